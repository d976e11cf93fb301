// The socket transport's fault points (AHOST_FAULT_SOCKET_* in test_hooks.h):
// a send or a receive made to fail as when the peer vanishes at that moment.
// While no fault is armed each costs one relaxed load. Any thread.
#pragma once

#include "hooks/hooks.h"

#include <sys/uio.h>

#include <cstddef>

namespace binder_host {

namespace socket_faults_detail {

bool sendFaultSlow(int fd, const iovec* iov, size_t count);
bool receiveFaultSlow(int fd);

}  // namespace socket_faults_detail

// At the start of sending the frame gathered in `iov`: true when a send
// fault fired. Whatever the fault lets out has gone, and `fd` is shut down.
[[nodiscard]] inline bool sendFaultFires(int fd, const iovec* iov, size_t count) {
    return faultsArmed() && socket_faults_detail::sendFaultSlow(fd, iov, count);
}

// After a receive on `fd` got bytes or the end of the stream: true when the
// receive fault fired. What was received is to be dropped; `fd` is shut down.
[[nodiscard]] inline bool receiveFaultFires(int fd) {
    return faultsArmed() && socket_faults_detail::receiveFaultSlow(fd);
}

}  // namespace binder_host
