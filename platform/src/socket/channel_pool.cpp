#include "socket/channel_pool.h"

#include "base/limits.h"

#include <algorithm>
#include <utility>

namespace binder_host {

ChannelPool::Taken ChannelPool::takeSlow(std::shared_ptr<OutgoingChannel>* channel) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!isOpen()) return Taken::Closed;
        if (!idle_.empty()) {
            *channel = std::move(idle_.back());
            idle_.pop_back();
            return Taken::Free;
        }
        if (all_.size() < kMaxChannelsPerSession) return Taken::Room;
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        // A channel parked before the count went up is not announced.
        *channel = takeSpare();
        if (*channel == nullptr) channelFree_.wait(lock);
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        if (*channel != nullptr) {
            if (isOpen()) return Taken::Free;
            channel->reset();
        }
    }
}

void ChannelPool::add(const std::shared_ptr<OutgoingChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(channel);
    if (!isOpen()) channel->shutdown();
}

void ChannelPool::giveBack(std::shared_ptr<OutgoingChannel> channel) {
    OutgoingChannel* const raw = channel.get();
    raw->parked_ = std::move(channel);
    OutgoingChannel* empty = nullptr;
    if (!spare_.compare_exchange_strong(empty, raw, std::memory_order_seq_cst)) {
        // The slot is taken: the channel joins the others under the lock.
        channel = std::move(raw->parked_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isOpen()) return;
        idle_.push_back(std::move(channel));
        if (waiters_.load(std::memory_order_relaxed) > 0) channelFree_.notify_one();
        return;
    }
    // Parked. Either close() emptied the slot after this or it sees the pool
    // closed here and takes the channel back itself (unless a caller already
    // took it, which finds the pool closed too).
    if (!isOpen()) {
        std::shared_ptr<OutgoingChannel> back = takeSpare();
        return;
    }
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        channelFree_.notify_one();
    }
}

void ChannelPool::discard(const std::shared_ptr<OutgoingChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.erase(std::remove(all_.begin(), all_.end(), channel), all_.end());
    if (waiters_.load(std::memory_order_relaxed) > 0) channelFree_.notify_one();
}

void ChannelPool::close() {
    open_.store(false, std::memory_order_seq_cst);
    std::vector<std::shared_ptr<OutgoingChannel>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : all_) c->shutdown();
        idle.swap(idle_);
        channelFree_.notify_all();
    }
    std::shared_ptr<OutgoingChannel> spare = takeSpare();
}

std::vector<std::shared_ptr<OutgoingChannel>> ChannelPool::takeAll() {
    std::vector<std::shared_ptr<OutgoingChannel>> all;
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(all_);
    return all;
}

}  // namespace binder_host
