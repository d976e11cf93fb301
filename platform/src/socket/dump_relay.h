// A dump's output on its way to the caller's descriptor.
//
// The service's dump callback writes into a pipe of the relay's own; a
// thread of the relay copies what comes to the caller's descriptor, which
// may be a pipe, a socket, a terminal or a regular file. The caller's
// descriptor is never made non-blocking (that would change the caller's open
// file too, and a regular file has no non-blocking write). Instead a socket
// is written with MSG_DONTWAIT, and a pipe or a terminal through an open
// file of the relay's own (reopened through /proc/self/fd, non-blocking);
// either waits for room with poll. Where neither can be had, a write of at
// most a pipe's atomic size follows a poll that found room (which another
// writer of the same descriptor may take first). A regular file is written
// at once. A reader that takes nothing for kDumpStallMs ends the dump: the
// relay drops the rest of the callback's output (it goes on reading the
// pipe, so the callback never blocks on it nor meets a closed pipe) and the
// dump fails.
//
// One thread at a time: the dump's.
#pragma once

#include "base/unique_fd.h"

#include <atomic>
#include <thread>

namespace binder_host {

// What a dump's descriptor is, for how the relay waits on it.
enum class DumpSink {
    Pollable,  // a pipe, a socket, a terminal: poll says when it has room
    Plain,     // a regular file or a block device: writes go at once
    Unusable,  // a directory, or not a descriptor at all
};
// The descriptor's kind, and its close: the only two places that touch the
// caller's descriptor besides the relay's writes.
DumpSink dumpSinkKind(int fd);
void closeDumpSink(UniqueFd fd);

class DumpRelay {
public:
    // Takes the caller's descriptor.
    explicit DumpRelay(UniqueFd sink);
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
    // caller's descriptor. True when the reader took everything.
    bool finish();

private:
    void run();

    // Writes what it can of `data` now; -1 with errno EAGAIN when the
    // reader has no room.
    ssize_t writeSome(const uint8_t* data, size_t size);

    UniqueFd sink_;
    DumpSink kind_ = DumpSink::Unusable;
    // How the sink is written without blocking: a socket's send flag, or an
    // open file of our own; neither for a plain file, or where none could
    // be had.
    bool isSocket_ = false;
    UniqueFd ownFile_;
    UniqueFd input_;
    UniqueFd output_;
    std::atomic<bool> complete_{true};
    std::thread thread_;
};

}  // namespace binder_host
