// A channel the peer offered, as this process's thread pool serves it: the
// frame being read stays here across partial reads, so a peer that sends
// slowly holds no thread. One pool thread at a time serves it; the session
// it belongs to lets go of it when it finishes.
#pragma once

#include "base/limits.h"
#include "parcel.h"
#include "socket/channel.h"
#include "socket/thread_pool.h"
#include "socket/wire.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace binder_host {

class Session;

// Whether bytes (or the end of the stream) wait unread on socket `fd`.
bool hasUnreadBytes(int fd);

class IncomingChannel final : public Channel,
                              public PoolWork,
                              public std::enable_shared_from_this<IncomingChannel> {
public:
    // Adopts `fd`; serves requests for `session`.
    IncomingChannel(UniqueFd fd, size_t maxData, std::shared_ptr<Session> session);

    // Takes the socket `fd` offered by a peer as a channel of this process:
    // false when it is not a connected Unix stream socket, or already a
    // channel of some session here (a peer may not offer one socket twice).
    // A channel made for it lets go of the claim when it goes.
    [[nodiscard]] static bool claimSocket(int fd);

    int fd() const override { return Channel::fd(); }
    pid_t owner() const override { return owner_; }
    Served serveReady(bool (*mayLinger)()) override;
    bool hasUnannouncedWork() const override {
        return region() != nullptr && region()->hasUnannouncedMessage();
    }
    // Requires servingMutex_. Nothing is left to serve for now: the channel
    // keeps only kChannelIdleCapacity of storage for the next request.
    void idle();
    // The session has finished: nothing more is served here.
    void detach();

    // Whether a reply has waited for room since before `now` less the send
    // deadline. Any thread.
    bool replyStalled(int64_t now) const {
        const int64_t since = replyWaitingSince_.load(std::memory_order_relaxed);
        return since != 0 && now - since >= kSendDeadlineMs;
    }
    // Whether the frame being read has been in progress since before `now`
    // less the frame deadline, with nothing more of it unread in the
    // socket. Any thread.
    bool frameStalled(int64_t now) const;
    // Channels of the process with a reply waiting for room.
    static int repliesWaiting() { return gRepliesWaiting.load(std::memory_order_relaxed); }

    ~IncomingChannel() override;

private:
    friend class Session;

    const pid_t owner_;  // the peer process
    std::mutex sessionMutex_;
    std::shared_ptr<Session> session_;  // guarded by sessionMutex_; null once detached

    // Held by the thread that serves the channel: a pool thread, or the
    // thread of a dump it handed the channel to. The pool's one-shot events
    // already give each channel one thread at a time; the mutex states it in
    // a form that checkers of data races see. It guards the frame being read
    // below.
    std::mutex servingMutex_;
    wire::FrameHeader header_{};
    std::vector<uint8_t> meta_;
    Parcel data_{Parcel::Internal{}};
    // The part of a reply that the socket had no room for: the pool serves
    // nothing more here until it has gone (guarded by servingMutex_). When it
    // started waiting, or 0.
    std::vector<uint8_t> unsent_;
    std::atomic<int64_t> replyWaitingSince_{0};
    // The socket's identity, claimed with claimSocket().
    uint64_t socketDevice_ = 0;
    uint64_t socketInode_ = 0;

    void keepReply(int64_t now);
    void replyGone();
    static std::atomic<int> gRepliesWaiting;
};

}  // namespace binder_host
