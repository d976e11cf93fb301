// The channels this side made for its calls in one session, and the ones of
// them free for the next call.
//
// A thread that calls in a loop finds its channel in the spare slot, taken
// and given back without the lock; the other free channels wait under the
// lock. Past kMaxChannelsPerSession a calling thread waits for one to come
// free. Closing the pool (the session's end) shuts every channel down and
// wakes every waiter; later takes fail.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include "socket/channel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace binder_host {

class OutgoingChannel final : public Channel {
public:
    OutgoingChannel(UniqueFd fd, size_t maxData)
        : Channel(std::move(fd), Direction::Outgoing, maxData) {}

private:
    friend class ChannelPool;
    // While the channel is in the spare slot: the reference the slot holds,
    // written by the thread parking it, taken by the thread that takes it.
    std::shared_ptr<OutgoingChannel> parked_;
};

class ChannelPool {
public:
    ChannelPool() = default;
    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    enum class Taken {
        Free,    // *channel is a free channel, the caller's until given back
        Room,    // none free, but room for one more: the caller opens it
        Closed,  // the pool is closed
    };
    // Waits while every channel is busy and no more may be opened.
    [[nodiscard]] Taken take(std::shared_ptr<OutgoingChannel>* channel) {
        // A thread calling in a loop finds its channel in the spare slot.
        *channel = takeSpare();
        if (*channel == nullptr) return takeSlow(channel);
        if (isOpen()) return Taken::Free;
        channel->reset();
        return Taken::Closed;
    }
    // A channel the caller opened after Room, now in use by it. Shut down at
    // once when the pool closed meanwhile.
    void add(const std::shared_ptr<OutgoingChannel>& channel);
    // A channel taken or added is free again.
    void giveBack(std::shared_ptr<OutgoingChannel> channel);
    // A channel taken or added goes for good (the peer refused it).
    void discard(const std::shared_ptr<OutgoingChannel>& channel);

    // Idempotent.
    void close();
    // After close(): every channel, for the session to let go of.
    std::vector<std::shared_ptr<OutgoingChannel>> takeAll();

private:
    bool isOpen() const { return open_.load(std::memory_order_seq_cst); }
    // The spare channel, or null.
    std::shared_ptr<OutgoingChannel> takeSpare() {
        OutgoingChannel* spare = spare_.exchange(nullptr, std::memory_order_seq_cst);
        if (spare == nullptr) return nullptr;
        return std::move(spare->parked_);
    }
    // take() when the spare slot is empty.
    Taken takeSlow(std::shared_ptr<OutgoingChannel>* channel);

    std::atomic<bool> open_{true};
    // One free channel taken and given back without the lock; its reference
    // is its parked_. Emptied when the pool closes.
    std::atomic<OutgoingChannel*> spare_{nullptr};
    std::atomic<int> waiters_{0};  // threads waiting in channelFree_

    std::mutex mutex_;
    std::condition_variable channelFree_;
    // Guarded by mutex_.
    std::vector<std::shared_ptr<OutgoingChannel>> all_;
    std::vector<std::shared_ptr<OutgoingChannel>> idle_;
};

}  // namespace binder_host
