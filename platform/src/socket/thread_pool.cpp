/*
 * Waits on an epoll set and hands ready work items to threads, fairly by peer. The poll knows an
 * item by an id, which leads to its entry under workMutex_; thread counts and the peers' queues
 * live under poolMutex_, and the two locks are never held together. Each thread loops in serve():
 * nextWork() gathers events and picks an item, the item serves itself with no pool lock held, and
 * the result decides whether its descriptor is armed again.
 */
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
#include <iterator>
#include <thread>

namespace binder_host {

namespace {

// The epoll ids of the stop event, of the sweep's timer and of the queue's
// event.
constexpr uint64_t kStopId = 0;
constexpr uint64_t kSweepId = 1;
constexpr uint64_t kQueuedId = 2;

// After one report a one-shot registration stays in the set but is disabled, so whoever takes an
// event must arm it again with EPOLL_CTL_MOD or see that resume() does.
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
      queuedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      nextId_(kQueuedId + 1),
      maxThreads_(kDefaultMaxPoolThreads) {
    if (epoll_ < 0 || stopFd_ < 0 || sweepFd_ < 0 || queuedFd_ < 0) {
        std::fprintf(stderr, "zelnfc: cannot set up the thread pool: %s\n", std::strerror(errno));
        std::abort();
    }
    // Nothing reads the stop event, so once written it stays readable and reaches every thread
    // that polls.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd_, &ev);
    // Level-triggered: every thread in the poll looks at the queue while
    // anything waits there.
    ev.data.u64 = kQueuedId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, queuedFd_, &ev);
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
        // Ids are not reused, so an event or queue entry left over from removed work finds nothing
        // in work_.
        id = nextId_++;
        work_[id] = Entry{work, work->owner()};
        ids_[work.get()] = id;
    }
    if (first) {
        // A process that serves nothing never wakes for the sweep.
        const long sliceNs = long{kShmSleepSliceMs} * 1000000;
        // tv_nsec must stay below one second, hence the split: a slice of 1500 ms would give 1 s
        // and 500000000 ns. The first expiry is set too, as a zero it_value would leave the timer
        // off.
        itimerspec every{};
        every.it_interval.tv_sec = sliceNs / 1000000000;
        every.it_interval.tv_nsec = sliceNs % 1000000000;
        every.it_value = every.it_interval;
        (void)timerfd_settime(sweepFd_, 0, &every, nullptr);
    }
    // Registered only after the maps know the id: the event may fire at once, and nextWork() drops
    // an id it cannot find without arming it again.
    epoll_event ev{};
    ev.events = kServeEvents;
    ev.data.u64 = id;
    (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, work->fd(), &ev);
}

// Needs the descriptor still open, for the EPOLL_CTL_DEL. It does not wait for a thread that is
// serving the work, which holds its own reference. An id still queued is dropped when it is
// picked.
void ThreadPool::remove(const PoolWork* work) {
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, work->fd(), nullptr);
    std::shared_ptr<PoolWork> gone;  // let go of after the lock
    std::lock_guard<std::mutex> lock(workMutex_);
    auto id = ids_.find(work);
    if (id == ids_.end()) return;
    auto it = work_.find(id->second);
    if (it != work_.end()) {
        gone = std::move(it->second.work);
        work_.erase(it);
    }
    ids_.erase(id);
}

void ThreadPool::resume(const PoolWork* work, Resume when) {
    std::lock_guard<std::mutex> lock(workMutex_);
    auto id = ids_.find(work);
    if (id == ids_.end()) return;
    epoll_event again{};
    // A socket nobody fills has room: asking for room serves it at once.
    again.events = when == Resume::Now ? kRoomEvents : kServeEvents;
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
    // One thread is enough to begin with; beginLocked() adds the others as threads become busy.
    if (threads_ < maxThreads_ && !stopping_) spawnLocked();
}

void ThreadPool::join() {
    {
        std::unique_lock<std::mutex> lock(poolMutex_);
        // A maximum of 0 still lets one thread join. threads_ falls only at the end of serve(),
        // which also sets stopping_, so a caller that finds the pool full waits until the stop and
        // returns without serving.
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
    // Set before the write, as nextWork() heeds the stop event only when it also sees this flag.
    // No lock is taken, so a signal handler cannot deadlock here.
    stopRequested_.store(true, std::memory_order_relaxed);
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
}

bool ThreadPool::mayLinger() { return get().lingerAllowed_.load(std::memory_order_relaxed); }

bool ThreadPool::hasWaitingWork(pid_t owner) {
    if (anyQueued_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(poolMutex_);
        auto mine = peers_.find(owner);
        // Includes the asking thread, counted by beginLocked(): with its peer at 2, queued work of
        // a peer at 1 ends the wait.
        const uint32_t held = mine != peers_.end() ? mine->second.busy : 0;
        for (const auto& [pid, peer] : peers_) {
            if (!peer.queued.empty() && peer.busy < held) return true;
        }
    }
    epoll_event ev{};
    if (epoll_wait(epoll_, &ev, 1, 0) != 1) return false;
    const uint64_t id = ev.data.u64;
    // The stop event and the queue's are level-triggered: they are still
    // there. A one-shot one taken here is armed again to fire at once, for
    // the next poll.
    if (id == kStopId || id == kQueuedId) return true;
    epoll_event again{};
    again.data.u64 = id;
    // The sweep is left to a thread in the poll. The timer has not been read, so it fires again
    // once armed; without that, sweeping would end here.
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
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.work->fd(), &again);
    return true;
}

void ThreadPool::sweep() {
    // Reading clears the expiry. Otherwise the timer would still be readable when armed below, and
    // the sweep would run again without pause.
    uint64_t expirations = 0;
    (void)!::read(sweepFd_, &expirations, sizeof expirations);
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        for (const auto& [id, entry] : work_) {
            // Asked under workMutex_, so an implementation must not call add(), remove() or
            // resume().
            if (!entry.work->hasUnannouncedWork()) continue;
            // Served at once: a socket nobody fills has room.
            epoll_event now{};
            now.events = kRoomEvents;
            now.data.u64 = id;
            (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.work->fd(), &now);
        }
    }
    epoll_event again{};
    again.events = EPOLLIN | EPOLLONESHOT;
    again.data.u64 = kSweepId;
    (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, sweepFd_, &again);
}

void ThreadPool::spawnLocked() {
    // Counted before the thread runs, so that another caller taking the lock meanwhile sees it and
    // does not start one too many.
    ++threads_;
    ++idle_;
    publishLinger();
    std::thread([this] { serve(); }).detach();
}

void ThreadPool::beginLocked(pid_t owner) {
    Peer& peer = peers_[owner];
    ++peer.busy;
    // A growing number serves as the clock: the lower it is, the longer ago the peer was served,
    // and a new peer's 0 comes before all.
    peer.lastServed = ++picks_;
    // The last idle thread starts its successor, so that one stays in the poll. With a maximum of
    // 4 and one thread, idle_ drops to 0 and a second thread starts; with 4 threads none does.
    if (--idle_ == 0 && started_ && threads_ < maxThreads_ && !stopping_) spawnLocked();
    publishLinger();
}

void ThreadPool::doneLocked(pid_t owner) {
    auto it = peers_.find(owner);
    if (it != peers_.end() && it->second.busy > 0) --it->second.busy;
    ++idle_;
    publishLinger();
    // Past the limit, peers with nothing served or queued are forgotten. One that returns starts
    // with lastServed 0 and so wins ties.
    if (peers_.size() <= kPoolRememberedPeers) return;
    for (auto p = peers_.begin(); p != peers_.end();) {
        p = p->second.busy == 0 && p->second.queued.empty() ? peers_.erase(p) : std::next(p);
    }
}

// With work queued for A (2 busy), B (1 busy, last served at 9) and C (1 busy, last served at 4),
// C is picked. An empty queue would leave `best` at the end, which must not be dereferenced.
uint64_t ThreadPool::pickLocked(pid_t* owner) {
    auto best = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->second.queued.empty()) continue;
        if (best == peers_.end() || it->second.busy < best->second.busy ||
            (it->second.busy == best->second.busy &&
             it->second.lastServed < best->second.lastServed)) {
            best = it;
        }
    }
    const uint64_t id = best->second.queued.front();
    best->second.queued.pop_front();
    --queued_;
    *owner = best->first;
    beginLocked(best->first);
    signalQueuedLocked();
    return id;
}

void ThreadPool::signalQueuedLocked() {
    anyQueued_.store(queued_ > 0, std::memory_order_relaxed);
    // Only a change between empty and not empty touches the event: going from 0 to 3 writes once,
    // 3 to 1 does nothing, 1 to 0 reads it back to zero.
    if ((queued_ > 0) == queuedSignalled_) return;
    queuedSignalled_ = queued_ > 0;
    if (queuedSignalled_) {
        const uint64_t one = 1;
        (void)!::write(queuedFd_, &one, sizeof one);
    } else {
        uint64_t count = 0;
        (void)!::read(queuedFd_, &count, sizeof count);
    }
}

bool ThreadPool::nextWork(uint64_t* id, std::shared_ptr<PoolWork>* work, pid_t* owner) {
    for (;;) {
        // What is ready joins the queue first, so that the pick is among
        // everything that waits (with work queued, without waiting).
        const bool queued = anyQueued_.load(std::memory_order_relaxed);
        epoll_event events[kPoolPickAmong];
        // An interrupted wait returns -1, which the loop below treats as no events.
        const int n = epoll_wait(epoll_, events, kPoolPickAmong, queued ? 0 : -1);
        struct Ready {
            uint64_t id;
            pid_t owner;
        } ready[kPoolPickAmong];
        int count = 0;
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed: copy the id out before binding a
            // reference to it (find() takes one).
            const uint64_t got = events[i].data.u64;
            if (got == kStopId) {
                // Only noted here: other events of this batch are one-shot and already used up, so
                // their ids must be queued before the thread leaves.
                stop = stop || stopRequested_.load(std::memory_order_relaxed);
                continue;
            }
            if (got == kSweepId) {
                sweep();
                continue;
            }
            if (got == kQueuedId) continue;
            std::lock_guard<std::mutex> lock(workMutex_);
            auto it = work_.find(got);
            if (it != work_.end()) ready[count++] = {got, it->second.owner};
        }
        {
            std::lock_guard<std::mutex> lock(poolMutex_);
            if (stop) {
                // What this thread took stays queued for whoever serves
                // after the stop.
                for (int i = 0; i < count; ++i) {
                    peers_[ready[i].owner].queued.push_back(ready[i].id);
                    ++queued_;
                }
                signalQueuedLocked();
                return false;
            }
            if (count == 1 && queued_ == 0) {
                // Alone: served at once.
                *id = ready[0].id;
                *owner = ready[0].owner;
                beginLocked(ready[0].owner);
            } else {
                // pickLocked() updates the queue's event after taking one: with three items ready
                // and nothing queued before, two remain and other threads are woken for them.
                for (int i = 0; i < count; ++i) {
                    peers_[ready[i].owner].queued.push_back(ready[i].id);
                    ++queued_;
                }
                if (queued_ == 0) {
                    signalQueuedLocked();
                    continue;
                }
                *id = pickLocked(owner);
            }
        }
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            auto it = work_.find(*id);
            if (it != work_.end()) {
                *work = it->second.work;
                return true;
            }
        }
        // Removed while it waited.
        std::lock_guard<std::mutex> lock(poolMutex_);
        // The thread was already counted as busy for this owner, which has to be undone before it
        // polls again.
        doneLocked(*owner);
    }
}

void ThreadPool::serve() {
    uint64_t id = 0;
    pid_t owner = 0;
    std::shared_ptr<PoolWork> work;
    while (nextWork(&id, &work, &owner)) {
        const Served served = work->serveReady(&ThreadPool::mayLinger);
        // Parked work stays disabled until resume(), and work that is over stays so for good.
        if (served == Served::Again || served == Served::WantsRoom) {
            epoll_event again{};
            again.events = served == Served::Again ? kServeEvents : kRoomEvents;
            again.data.u64 = id;
            (void)epoll_ctl(epoll_, EPOLL_CTL_MOD, work->fd(), &again);
        }
        // May drop the last reference, so it comes before the lock: the destructor then runs
        // without poolMutex_ held.
        work.reset();
        std::lock_guard<std::mutex> lock(poolMutex_);
        doneLocked(owner);
    }
    std::lock_guard<std::mutex> lock(poolMutex_);
    // The first thread to leave sets this, which ends spawning and lingering and releases callers
    // waiting in join().
    stopping_ = true;
    --threads_;
    --idle_;
    publishLinger();
    slotFree_.notify_all();
}

}  // namespace binder_host
