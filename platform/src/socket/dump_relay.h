// A dump's output on its way to the caller's descriptor.
//
// The service's dump callback writes into a pipe of the relay's own; a
// thread of the relay copies what comes to the caller's descriptor, which
// may be a pipe, a socket, a terminal or a regular file. That descriptor
// came from the peer and may be of a file system the peer serves, where a
// query or a close waits on it (received_fd.h): its kind is learnt without
// waiting (descriptorKind, and queries that the file's own object answers,
// never its file system), and it is closed through closeReceived, on the
// closer thread when its kind may wait. The caller's descriptor is never
// made non-blocking (that would change the caller's open file too, and a
// regular file has no non-blocking write). Instead a socket is written with
// MSG_DONTWAIT, and an anonymous pipe or a device (a terminal) through an
// open file of the relay's own (reopened through /proc/self/fd,
// non-blocking): neither can be of the peer's file system (a pipe lives in
// the kernel's, and a file system mounted without privilege opens no
// device). Either waits for room with poll. A named pipe, whose reopening
// would go through its file system, gets a write of at most a pipe's atomic
// size after a poll that found room (which another writer of the same
// descriptor may take first). A memory file is written at once, directly on
// the relay's thread; a regular file of any other file system, which may be
// one the peer serves and never answers, by a writer thread of its own that
// the relay waits for no longer than kDumpStallMs and then gives up on (the
// writer goes once its write returns; at most kMaxStuckDumpWriters are given
// up on at once, past which such a file is written on the relay's thread
// again, bounded only by the peer's share of dump threads). A reader that
// takes nothing for kDumpStallMs ends
// the dump: the relay drops the rest of the callback's output (it goes on
// reading the pipe, so the callback never blocks on it nor meets a closed
// pipe) and the dump fails.
//
// One thread at a time: the dump's.
#pragma once

#include "base/unique_fd.h"
#include "socket/received_fd.h"

#include <atomic>
#include <memory>
#include <thread>

namespace binder_host {

// What a dump's descriptor is, for how the relay writes it and waits on it.
enum class DumpSink {
    Socket,     // sent with MSG_DONTWAIT; poll says when it has room
    Reopened,   // an anonymous pipe or a device: written through a file of our own
    NamedPipe,  // a FIFO: a poll, then at most a pipe's atomic write
    Plain,      // a regular file: writes go at once
    Unusable,   // a directory, one not open for writing, or no descriptor
};
// The kind of a dump's descriptor, from its kind as received and queries
// that never reach a file system. Never waits.
DumpSink dumpSinkKind(const ReceivedFd& fd);

class DumpRelay {
public:
    // Takes the caller's descriptor, with its charge.
    explicit DumpRelay(ReceivedFd sink);
    ~DumpRelay();
    DumpRelay(const DumpRelay&) = delete;
    DumpRelay& operator=(const DumpRelay&) = delete;

    // Whether the relay runs: false when the descriptor is unusable or no
    // pipe or thread could be made (the descriptor is closed then).
    bool started() const { return thread_.joinable(); }
    // Whether the descriptor is one a dump can be written to.
    bool sinkUsable() const { return kind_ != DumpSink::Unusable; }
    // The descriptor the callback writes to.
    int input() const { return input_.get(); }
    // The callback has returned: closes the pipe's end it wrote to, waits
    // until the relay has passed the rest on (or dropped it), and closes the
    // caller's descriptor (through closeReceived). True when the reader took
    // everything.
    bool finish();

private:
    void run();

    // Writes what it can of `data` now; -1 with errno EAGAIN when the
    // reader has no room.
    ssize_t writeSome(const uint8_t* data, size_t size);
    // A write of a file that may wait on its file system, on the writer's
    // thread: its result, or -1 with errno ETIMEDOUT when it took longer
    // than kDumpStallMs (the writer is given up on).
    ssize_t writeBounded(const uint8_t* data, size_t size);

    // Closes the caller's descriptor: the file of our own first, which is
    // then never the device's last open file (whose close may wait for its
    // output to drain), then the caller's, through closeReceived.
    void closeSink();

    ReceivedFd sink_;
    DumpSink kind_ = DumpSink::Unusable;
    // The sink through an open file of our own, non-blocking (Reopened,
    // where it could be had).
    UniqueFd ownFile_;
    UniqueFd input_;
    UniqueFd output_;
    std::atomic<bool> complete_{true};
    // A regular file not of the kernel's own: written by its own thread.
    struct Writer;
    std::shared_ptr<Writer> writer_;
    bool boundedWrites_ = false;
    std::thread thread_;
};

}  // namespace binder_host
