#include "socket/thread_pool.h"

#include "base/limits.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace binder_host {

namespace {

// The epoll ids of the stop event and of the sweep's timer.
constexpr uint64_t kStopId = 0;
constexpr uint64_t kSweepId = 1;

constexpr uint32_t kServeEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kRoomEvents = EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

ThreadPool& ThreadPool::get() {
    static ThreadPool* pool = new ThreadPool;
    return *pool;
}

ThreadPool::ThreadPool()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sweepFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      nextId_(kSweepId + 1),
      maxThreads_(kDefaultMaxPoolThreads) {
    if (epoll_ < 0 || stopFd_ < 0 || sweepFd_ < 0) {
        std::fprintf(stderr, "zelnfc: cannot set up the thread pool: %s\n", std::strerror(errno));
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd_, &ev);
    // One-shot: one thread sweeps at a time, and arms it again after.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kSweepId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, sweepFd_, &ev);
}

void ThreadPool::add(const std::shared_ptr<PoolWork>& work) {
    uint64_t id;
    bool first;
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        first = !sweepArmed_;
        sweepArmed_ = true;
        id = nextId_++;
        work_[id] = work;
        ids_[work.get()] = id;
    }
    if (first) {
        // A process that serves nothing never wakes for the sweep.
        const long sliceNs = long{kShmSleepSliceMs} * 1000000;
        itimerspec every{};
        every.it_interval.tv_sec = sliceNs / 1000000000;
        every.it_interval.tv_nsec = sliceNs % 1000000000;
        every.it_value = every.it_interval;
        (void)timerfd_settime(sweepFd_, 0, &every, nullptr);
    }
    epoll_event ev{};
    ev.events = kServeEvents;
    ev.data.u64 = id;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, work->fd(), &ev);
}

void ThreadPool::remove(const PoolWork* work) {
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, work->fd(), nullptr);
    std::shared_ptr<PoolWork> gone;  // let go of after the lock
    std::lock_guard<std::mutex> lock(workMutex_);
    auto id = ids_.find(work);
    if (id == ids_.end()) return;
    auto it = work_.find(id->second);
    if (it != work_.end()) {
        gone = std::move(it->second);
        work_.erase(it);
    }
    ids_.erase(id);
}

void ThreadPool::resume(const PoolWork* work, bool now) {
    std::lock_guard<std::mutex> lock(workMutex_);
    auto id = ids_.find(work);
    if (id == ids_.end()) return;
    epoll_event again{};
    // A socket nobody fills has room: asking for room serves it at once.
    again.events = now ? kRoomEvents : kServeEvents;
    again.data.u64 = id->second;
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, work->fd(), &again);
}

bool ThreadPool::setMaxThreads(uint32_t count) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (started_) return false;
    maxThreads_ = count;
    return true;
}

void ThreadPool::start() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (started_) return;
    started_ = true;
    if (threads_ < maxThreads_ && !stopping_) spawnLocked();
}

void ThreadPool::join() {
    {
        std::unique_lock<std::mutex> lock(poolMutex_);
        const uint32_t most = std::max<uint32_t>(maxThreads_, 1);
        slotFree_.wait(lock, [this, most] { return stopping_ || threads_ < most; });
        if (stopping_) return;
        ++threads_;
        ++idle_;
        publishLinger();
    }
    serve();
}

void ThreadPool::stop() {
    stopRequested_.store(true, std::memory_order_relaxed);
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
}

bool ThreadPool::mayLinger() { return get().lingerAllowed_.load(std::memory_order_relaxed); }

bool ThreadPool::hasWaitingWork() {
    epoll_event ev{};
    if (epoll_wait(epoll_, &ev, 1, 0) != 1) return false;
    const uint64_t id = ev.data.u64;
    // The stop event is level-triggered: it is still there. A one-shot one
    // taken here is armed again to fire at once, for the next poll.
    if (id == kStopId) return true;
    epoll_event again{};
    again.data.u64 = id;
    if (id == kSweepId) {
        again.events = EPOLLIN | EPOLLONESHOT;
        (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, sweepFd_, &again);
        return false;
    }
    std::lock_guard<std::mutex> lock(workMutex_);
    auto it = work_.find(id);
    if (it == work_.end()) return false;
    // A socket nobody fills has room: the event comes back at once.
    again.events = kRoomEvents;
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second->fd(), &again);
    return true;
}

void ThreadPool::sweep() {
    uint64_t expirations = 0;
    (void)!::read(sweepFd_, &expirations, sizeof expirations);
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        for (const auto& [id, work] : work_) {
            if (!work->hasUnannouncedWork()) continue;
            // Served at once: a socket nobody fills has room.
            epoll_event now{};
            now.events = kRoomEvents;
            now.data.u64 = id;
            (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, work->fd(), &now);
        }
    }
    epoll_event again{};
    again.events = EPOLLIN | EPOLLONESHOT;
    again.data.u64 = kSweepId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, sweepFd_, &again);
}

void ThreadPool::spawnLocked() {
    ++threads_;
    ++idle_;
    publishLinger();
    std::thread([this] { serve(); }).detach();
}

void ThreadPool::serve() {
    for (;;) {
        epoll_event ev{};
        const int n = epoll_wait(epoll_, &ev, 1, -1);
        if (n <= 0) continue;
        // epoll_event is packed: copy the id out before binding a reference
        // to it (find() takes one).
        const uint64_t id = ev.data.u64;
        if (id == kStopId) {
            if (stopRequested_.load(std::memory_order_relaxed)) break;
            continue;
        }
        if (id == kSweepId) {
            sweep();
            continue;
        }
        std::shared_ptr<PoolWork> work;
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            auto it = work_.find(id);
            if (it == work_.end()) continue;
            work = it->second;
        }
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            if (--idle_ == 0 && started_ && threads_ < maxThreads_ && !stopping_) spawnLocked();
            publishLinger();
        }
        const Served served = work->serveReady(&ThreadPool::mayLinger);
        if (served == Served::Again || served == Served::WantsRoom) {
            epoll_event again{};
            again.events = served == Served::Again ? kServeEvents : kRoomEvents;
            again.data.u64 = id;
            (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, work->fd(), &again);
        }
        std::lock_guard<std::mutex> lock(poolMutex_);
        ++idle_;
        publishLinger();
    }
    std::lock_guard<std::mutex> lock(poolMutex_);
    stopping_ = true;
    --threads_;
    --idle_;
    publishLinger();
    slotFree_.notify_all();
}

}  // namespace binder_host
