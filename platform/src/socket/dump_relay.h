// A dump's output on its way to the caller's descriptor.
//
// The service's dump callback writes into a pipe of the relay's own; a
// thread of the relay copies what comes to the caller's descriptor, which
// may be a pipe, a socket, a terminal or a regular file. The caller's
// descriptor is never made non-blocking (that would change the caller's open
// file too, and a regular file has no non-blocking write): the relay waits
// for room in it with poll, where poll can tell (pipes, sockets,
// terminals), and writes at most a pipe's atomic write at a time, which such
// a descriptor with room takes without blocking. A reader that takes nothing
// for kDumpStallMs ends the dump: the relay drops the rest of the
// callback's output (it goes on reading the pipe, so the callback never
// blocks on it nor meets a closed pipe) and the dump fails.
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

    UniqueFd sink_;
    DumpSink kind_ = DumpSink::Unusable;
    UniqueFd input_;
    UniqueFd output_;
    std::atomic<bool> complete_{true};
    std::thread thread_;
};

}  // namespace binder_host
