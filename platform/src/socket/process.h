// The process's side of every session: one I/O thread and the thread pool.
//
// The I/O thread owns the listening sockets of the services this process
// registered, connections still in their hello, and every session's control
// socket: it accepts (checking the peer's uid before reading a byte), runs
// hellos, takes channel offers and releases, and finishes dead sessions,
// calling death recipients with no platform lock held. It never runs a
// transaction.
//
// The thread pool serves the channels peers offered: its threads wait on one
// epoll set with one-shot events, so each channel is read by one thread at a
// time, and a request is handled and answered by the thread that read it.
// Partial frames stay in the channel's buffer, so a stalled peer holds no
// thread. The pool grows on demand to its maximum, which counts the threads
// that joined it too.
#pragma once

#include "socket/session.h"

#include <memory>

namespace binder_host {

class Binder;

// Adopts the listening socket `fd`; the I/O thread accepts on it and hands
// each client a session whose root is `root` (the caller's reference is
// adopted).
void addListener(int fd, Binder* root);

}  // namespace binder_host
