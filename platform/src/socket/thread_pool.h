// The process's binder thread pool: the threads that serve the channels peers
// offered.
//
// Its threads wait on one epoll set with one-shot events, so each channel is
// served by one thread at a time, and a request is handled and answered by
// the thread that read it. A timer in the same set has one thread look over
// the work every kShmSleepSliceMs for what no poll reports
// (PoolWork::hasUnannouncedWork), so that work which relies on a ring that
// never came waits at most that long. Partial frames stay with the channel, so a
// stalled peer holds no thread. The pool grows on demand to its maximum,
// which counts the threads that joined it too; a maximum of 0 starts no
// thread of its own, and the one thread that joins serves alone.
//
// The threads are shared fairly among the peer processes whose work waits:
// a thread that finds several channels ready serves the one whose peer
// holds the fewest threads now, of those the one whose peer was served
// least recently, and leaves the others queued for the next free thread
// (woken for them). So a peer, or many processes of one attacker, that keep
// every thread busy with large or slow calls make another peer's call wait
// for the next thread that comes free, not behind all of theirs. A thread
// that would keep its channel for that peer's next call gives it up as soon
// as work of a peer holding fewer threads waits (hasWaitingWork).
//
// Thread-safe; stop() is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace binder_host {

// What serving a work item left it as.
enum class Served {
    Again,      // poll it again
    WantsRoom,  // poll it again once its descriptor can take more output
    Parked,     // a thread outside the pool has it; resume() puts it back
    Over,       // it is not polled again
};

// Something the pool serves whenever its descriptor is readable.
class PoolWork {
public:
    virtual ~PoolWork() = default;
    virtual int fd() const = 0;
    // The peer process the work is for (0: none), for the fair pick.
    virtual pid_t owner() const { return 0; }
    // Serves what is there. `mayLinger` says whether the thread may wait on
    // the descriptor for a moment after it is done, as long as another pool
    // thread is free to serve everyone else.
    virtual Served serveReady(bool (*mayLinger)()) = 0;
    // Whether something may wait that no poll of the descriptor reports (a
    // message in a shared slot whose ring was lost). Any thread; the pool
    // asks once every kShmSleepSliceMs and serves the work that says so.
    virtual bool hasUnannouncedWork() const { return false; }
};

class ThreadPool {
public:
    // Leaked on purpose: its threads run until the process ends.
    static ThreadPool& get();

    // Serves `work` until it is removed.
    void add(const std::shared_ptr<PoolWork>& work);
    void remove(const PoolWork* work);
    // Polls parked work again (nothing once it is removed): once its
    // descriptor has something to read, or at once, whether or not it has
    // (work that may have been handed something elsewhere meanwhile).
    enum class Resume { WhenReadable, Now };
    void resume(const PoolWork* work, Resume when = Resume::WhenReadable);

    // Whether work waits that no thread of the pool is free to take and
    // that the fair pick would serve before more of `owner`'s (work queued
    // of a peer holding fewer threads than it, or an event ready in the
    // poll): for a thread serving `owner` that would otherwise keep its
    // channel a while longer. The event stays for the poll.
    bool hasWaitingWork(pid_t owner);

    // False once the pool has started.
    bool setMaxThreads(uint32_t count);
    void start();
    // Serves as one of the pool's threads until stop().
    void join();
    // Makes join() return in every thread that joined, and ends the pool's
    // own threads.
    void stop();
    // Whether stop() was called.
    bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

private:
    ThreadPool();
    void spawnLocked();
    void serve();
    // Requires poolMutex_.
    void publishLinger() {
        lingerAllowed_.store(idle_ > 0 && !stopping_, std::memory_order_relaxed);
    }
    static bool mayLinger();
    // The next work to serve: from the queue when something waits there,
    // else from the poll. False once the pool stops.
    bool nextWork(uint64_t* id, std::shared_ptr<PoolWork>* work, pid_t* owner);
    // Requires poolMutex_, and queued_ > 0: takes the queued work of the
    // peer holding the fewest threads, served least recently, and counts
    // the thread as that peer's; its peer in *owner.
    uint64_t pickLocked(pid_t* owner);
    // Requires poolMutex_: counts the thread as serving `owner`'s work.
    void beginLocked(pid_t owner);
    // Requires poolMutex_: queuedFd_ readable exactly while work is queued.
    void signalQueuedLocked();
    // Requires poolMutex_: the thread serving work of `owner` is done.
    void doneLocked(pid_t owner);

    // Serves the work that hasUnannouncedWork() says may be waiting.
    void sweep();

    const int epoll_;
    const int stopFd_;
    const int sweepFd_;
    // Readable while work waits in queued_, for the threads in the poll.
    const int queuedFd_;
    std::atomic<bool> stopRequested_{false};

    std::mutex workMutex_;
    // Guarded by workMutex_.
    uint64_t nextId_;
    struct Entry {
        std::shared_ptr<PoolWork> work;
        pid_t owner;
    };
    std::unordered_map<uint64_t, Entry> work_;
    std::unordered_map<const PoolWork*, uint64_t> ids_;
    bool sweepArmed_ = false;

    std::mutex poolMutex_;
    std::condition_variable slotFree_;
    // Guarded by poolMutex_.
    uint32_t maxThreads_;
    bool started_ = false;
    bool stopping_ = false;
    uint32_t threads_ = 0;  // serving threads, joined ones included
    uint32_t idle_ = 0;     // of those, waiting for work
    // Each peer process whose work is served, waits, or was served lately.
    struct Peer {
        uint32_t busy = 0;        // threads serving its work now
        uint64_t lastServed = 0;  // picks_ when one last began to
        // Its work taken from the poll that no thread serves yet, in the
        // order it came.
        std::deque<uint64_t> queued;
    };
    std::unordered_map<pid_t, Peer> peers_;
    uint64_t picks_ = 0;
    size_t queued_ = 0;  // in all peers' queues
    bool queuedSignalled_ = false;  // queuedFd_ is readable
    // queued_ > 0, for hasWaitingWork without the lock.
    std::atomic<bool> anyQueued_{false};
    // idle_ > 0 && !stopping_, republished with every change of either, so
    // that a thread asking after every request reads a summary instead of
    // taking the lock: a stale answer only makes one wait shorter or longer.
    std::atomic<bool> lingerAllowed_{false};
};

}  // namespace binder_host
