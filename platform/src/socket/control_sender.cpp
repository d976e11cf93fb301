/*
 * Gives each frame a sequence number and sends it at once, or queues it behind the frames already
 * waiting. Flushing works from the front of the backlog and advances the number last sent, which a
 * waiting sender compares with its own frame's. One mutex guards the queue, while the start of the
 * wait and the process-wide count are atomics that are read without it.
 */
#include "socket/control_sender.h"

#include "base/clock.h"
#include "base/limits.h"
#include "socket/frame_io.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace binder_host {

std::atomic<int> ControlSender::gWaiting{0};

ControlSender::~ControlSender() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes this sender out of the process-wide count if it still has a backlog.
    markWaiting(false);
}

void ControlSender::markWaiting(bool waiting) {
    if (waiting) {
        // Keeps the first time: partial progress does not restart the deadline, only an emptied
        // backlog does.
        if (waitingSince_.load(std::memory_order_relaxed) != 0) return;
        waitingSince_.store(monotonicMs(), std::memory_order_relaxed);
        gWaiting.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The exchange makes repeated calls harmless: gWaiting drops only if a wait was marked.
    if (waitingSince_.exchange(0, std::memory_order_relaxed) != 0) {
        gWaiting.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool ControlSender::stalled(int64_t now) const {
    const int64_t since = waitingSince_.load(std::memory_order_relaxed);
    return since != 0 && now - since >= kSendDeadlineMs;
}

bool ControlSender::flushLocked() {
    while (!backlog_.empty()) {
        Pending& front = backlog_.front();
        const size_t before = front.bytes.size();
        const SendResult result = sendKept(fd_, &front.bytes, front.passFd.get());
        if (result == SendResult::Failed) return false;
        // What remains in the buffer is unsent: 100 bytes before and 40 after take 60 off the
        // total.
        backlogBytes_ -= before - front.bytes.size();
        // Once part of the frame has gone, the descriptor has gone with it, so the copy is closed
        // and not sent again.
        if (result != SendResult::KeptWithDescriptor) front.passFd.reset();
        if (result != SendResult::Sent) break;
        sentSequence_ = front.sequence;
        backlog_.pop_front();
    }
    markWaiting(!backlog_.empty());
    return true;
}

bool ControlSender::send(const wire::FrameHeader& header, const uint8_t* data, size_t dataLength,
                         int passFd) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t sequence;
    return sendLocked(header, data, dataLength, passFd, &sequence);
}

bool ControlSender::sendLocked(const wire::FrameHeader& header, const uint8_t* data,
                               size_t dataLength, int passFd, uint64_t* sequenceOut) {
    // Frames go in order: after the backlog, if any is left.
    if (!backlog_.empty() && !flushLocked()) return false;
    const uint64_t sequence = nextSequence_++;
    *sequenceOut = sequence;
    std::vector<uint8_t> kept;
    SendResult result;
    if (backlog_.empty()) {
        result = sendFrameOrKeep(fd_, header, nullptr, 0, data, dataLength, &kept, passFd);
    } else {
        // All of it waits: gathered as the socket would have taken it.
        result = SendResult::KeptWithDescriptor;
        // Header, padding and data go into one buffer, and the length counts the padding as well
        // as the data.
        wire::FrameHeader h = header;
        const size_t padding = wire::paddingAfter(0);
        h.length = static_cast<uint32_t>(padding + dataLength);
        kept.resize(sizeof h + padding, 0);
        std::memcpy(kept.data(), &h, sizeof h);
        kept.insert(kept.end(), data, data + dataLength);
        if (passFd < 0) result = SendResult::Kept;
    }
    if (result == SendResult::Failed) return false;
    if (result == SendResult::Sent) {
        sentSequence_ = sequence;
        return true;
    }
    if (backlogBytes_ + kept.size() > kMaxControlBacklog) {
        errno = EAGAIN;  // the peer does not read
        return false;
    }
    UniqueFd copy;
    // The caller keeps passFd and may close it after this returns, so the backlog needs its own
    // duplicate.
    if (result == SendResult::KeptWithDescriptor && passFd >= 0) {
        copy.reset(fcntl(passFd, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) return false;
    }
    backlogBytes_ += kept.size();
    backlog_.push_back(Pending{std::move(kept), std::move(copy), sequence});
    markWaiting(true);
    return true;
}

bool ControlSender::sendAndWait(const wire::FrameHeader& header, const uint8_t* data,
                                size_t dataLength, int passFd) {
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sendLocked(header, data, dataLength, passFd, &sequence)) return false;
    }
    const int64_t deadline = monotonicMs() + kSendDeadlineMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Another thread may have flushed the frame meanwhile. While frame 7 waits,
            // sentSequence_ is at most 6.
            if (sentSequence_ >= sequence) return true;
            if (!flushLocked()) return false;
            if (sentSequence_ >= sequence) return true;
        }
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            errno = EAGAIN;
            return false;
        }
        // Polls without the mutex so that other threads can send and flush; the result is ignored
        // because the loop checks the sequence and the deadline again.
        pollfd p{fd_, POLLOUT, 0};
        (void)poll(&p, 1, static_cast<int>(left));
    }
}

bool ControlSender::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushLocked();
}

}  // namespace binder_host
