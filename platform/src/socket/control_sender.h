// Sending on a session's control socket without waiting on the peer.
//
// Any thread sends control frames (channel offers, releases, acquisitions,
// dumps' descriptors). A frame the socket has no room for now waits, with
// the frames after it and in their order, in a backlog that the I/O thread
// sends on as the socket takes more; so a peer that stops reading its
// control socket holds no thread. The backlog is bounded, and the I/O thread
// ends a session whose backlog has waited past the send deadline.
//
// Thread-safe.
#pragma once

#include "base/unique_fd.h"
#include "socket/wire.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace binder_host {

class ControlSender {
public:
    // `fd` stays the caller's.
    explicit ControlSender(int fd) : fd_(fd) {}
    ~ControlSender();
    ControlSender(const ControlSender&) = delete;
    ControlSender& operator=(const ControlSender&) = delete;

    // Sends the frame, or keeps what the socket has no room for (with a copy
    // of `passFd`, the caller's, when nothing of it went). False when the
    // socket failed or the backlog would pass kMaxControlBacklog (errno
    // EAGAIN: the peer does not read): the session is over.
    [[nodiscard]] bool send(const wire::FrameHeader& header, const uint8_t* data,
                            size_t dataLength, int passFd);
    // send(), then waits until the frame has gone, up to kSendDeadlineMs: for
    // a frame that must reach the peer before what the caller sends next
    // elsewhere (a dump's descriptor, before the dump). A calling thread's.
    [[nodiscard]] bool sendAndWait(const wire::FrameHeader& header, const uint8_t* data,
                                   size_t dataLength, int passFd);
    // I/O thread: sends what the backlog has room for. False when the socket
    // failed.
    [[nodiscard]] bool flush();
    // Whether the backlog has waited since before `now` less the send deadline.
    bool stalled(int64_t now) const;
    // Senders of the process with a backlog.
    static int waiting() { return gWaiting.load(std::memory_order_relaxed); }

private:
    struct Pending {
        std::vector<uint8_t> bytes;  // what is left of the frame
        UniqueFd passFd;             // until the frame's first byte goes
        uint64_t sequence;
    };

    // Requires mutex_. send(), saying which frame it was.
    bool sendLocked(const wire::FrameHeader& header, const uint8_t* data, size_t dataLength,
                    int passFd, uint64_t* sequence);
    // Requires mutex_. Sends from the backlog's front what the socket takes.
    bool flushLocked();
    // Requires mutex_.
    void markWaiting(bool waiting);

    const int fd_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::deque<Pending> backlog_;
    size_t backlogBytes_ = 0;
    uint64_t nextSequence_ = 1;
    uint64_t sentSequence_ = 0;  // every frame up to this one has gone
    std::atomic<int64_t> waitingSince_{0};

    static std::atomic<int> gWaiting;
};

}  // namespace binder_host
