/*
 * Runs one detached I/O thread and a pool of serving threads behind a single Process object, which
 * the C functions at the end drive. The I/O thread takes an accepted connection through its hello
 * to a session, under one id in items_ all the way. Pool threads wait on a second epoll set, look
 * channels up in channels_ under the same mutex_, and serve requests with neither mutex_ nor
 * poolMutex_ held. When a control socket dies, the I/O thread withdraws that session's channels
 * from the pool. Thread counts are kept apart, under poolMutex_.
 */
#include "socket/process.h"

#include "binder.h"
#include "handles.h"
#include "hooks/hooks.h"
#include "base/clock.h"
#include "base/limits.h"
#include "hooks/transaction_limit.h"

#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace binder_host {

namespace {

// The pool's epoll id of the stop event.
constexpr uint64_t kStopId = 0;

// A connection accepted but not yet through its hello. It owns its root reference and its socket,
// and gives up both when destroyed, except that readHello sets fd to -1 once a session has taken
// the socket.
struct PendingHello {
    explicit PendingHello(int socket) : fd(socket), reader(sizeof(wire::HelloData)) {}
    ~PendingHello() {
        if (fd >= 0) ::close(fd);
        if (root != nullptr) root->decStrong();
    }
    int fd;
    uid_t uid = 0;
    pid_t pid = 0;
    Binder* root = nullptr;  // a strong reference
    // In monotonicMs() time and set once, at accept, so a peer that sends its hello a byte at a
    // time gains no extra time.
    int64_t deadline = 0;
    // The reader and its two buffers live here because a hello may arrive in pieces, over several
    // calls of readHello.
    FrameReader reader;
    std::vector<uint8_t> meta;
    Parcel data{Parcel::Internal{}};
};

struct Listener {
    ~Listener() {
        ::close(fd);
        root->decStrong();
    }
    int fd;
    Binder* root;  // a strong reference
    // 0 while accepting, otherwise the monotonicMs() time at which runTimers starts watching the
    // socket again.
    int64_t pausedUntil = 0;
};

// What the I/O thread watches under one id, with exactly one pointer set. An item with all three
// null is how find and take report an id that is gone.
struct IoItem {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<PendingHello> pending;
    std::shared_ptr<Session> session;
};

class Process {
public:
    // Leaked on purpose: its threads run until the process ends.
    static Process& get() {
        static Process* process = new Process;
        return *process;
    }

    // The socket must be non-blocking: acceptAll accepts until the call fails, and a blocking
    // socket would hold up the I/O thread once its queue is empty.
    void addListener(int fd, Binder* root) {
        auto listener = std::make_shared<Listener>();
        listener->fd = fd;
        listener->root = root;
        add(fd, IoItem{listener, nullptr, nullptr}, EPOLLIN);
    }

    // The I/O thread may read the control socket before this returns, so the session must be ready
    // for frames by then.
    void addSession(const std::shared_ptr<Session>& session) {
        add(session->controlFd(), IoItem{nullptr, nullptr, session}, EPOLLIN | EPOLLRDHUP);
    }

    void addIncoming(const std::shared_ptr<Channel>& channel) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = nextId_++;
            channel->pollId = id;
            // Entered before the epoll add: the watch is one-shot, so an event that found no entry
            // would be dropped by serve and the channel never watched again.
            channels_[id] = channel;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        (void)epoll_ctl(poolEpoll_, EPOLL_CTL_ADD, channel->fd(), &ev);
    }

    // Thread pool
    bool setMaxThreads(uint32_t count) {
        std::lock_guard<std::mutex> lock(poolMutex_);
        // Set by start() alone, so the maximum can still change while only joined threads serve.
        if (started_) return false;
        maxThreads_ = count;
        return true;
    }

    void start() {
        std::lock_guard<std::mutex> lock(poolMutex_);
        if (started_) return;
        started_ = true;
        // Starts one thread at most; serve adds more when the last idle thread gets work. None
        // starts when the maximum is 0 or joined threads already fill it.
        if (threads_ < maxThreads_ && !stopping_) spawnLocked();
    }

    void join() {
        {
            std::unique_lock<std::mutex> lock(poolMutex_);
            // With a maximum of 0 the pool starts no thread of its own and
            // one thread that joins serves alone.
            const uint32_t most = std::max<uint32_t>(maxThreads_, 1);
            // A thread gives its slot back only when the pool stops. With a maximum of 2 and two
            // threads serving, a third caller therefore waits here until stop() and then returns
            // without having served.
            slotFree_.wait(lock, [this, most] { return stopping_ || threads_ < most; });
            if (stopping_) return;
            ++threads_;
            ++idle_;
            publishLinger();
        }
        serve();
    }

    // Whether a thread that has served a request may wait on its channel for
    // the next: only while another thread is free for everyone else.
    // Asked after every request, so it reads a summary instead of taking
    // the pool's lock: a stale answer only makes one wait shorter or longer.
    bool mayLinger() const { return lingerAllowed_.load(std::memory_order_relaxed); }

    // Async-signal-safe.
    void stop() {
        // Set before the write, because a thread woken by the event leaves only if it sees this
        // flag.
        stopRequested_.store(true, std::memory_order_relaxed);
        const uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }

private:
    Process()
        : ioEpoll_(epoll_create1(EPOLL_CLOEXEC)),
          poolEpoll_(epoll_create1(EPOLL_CLOEXEC)),
          stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (ioEpoll_ < 0 || poolEpoll_ < 0 || stopFd_ < 0) {
            std::fprintf(stderr, "binder: cannot set up the process's event loops: %s\n",
                         std::strerror(errno));
            std::abort();
        }
        epoll_event ev{};
        // Level-triggered, and the counter is not read back, so one write keeps the event ready
        // and wakes every serving thread, not just the first.
        ev.events = EPOLLIN;
        ev.data.u64 = kStopId;
        (void)epoll_ctl(poolEpoll_, EPOLL_CTL_ADD, stopFd_, &ev);
        // Started last, since the loop uses the epoll set and the maps at once.
        std::thread([this] { ioLoop(); }).detach();
    }

    void add(int fd, IoItem item, uint32_t events) {
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Ids only grow and are not reused the way descriptor numbers are, so a late event for
            // a dropped item cannot reach a newer one.
            id = nextId_++;
            items_[id] = std::move(item);
        }
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        (void)epoll_ctl(ioEpoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    IoItem find(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(id);
        // Copies the pointers, so the object outlives its entry when a handler drops the item it
        // is working on.
        return it == items_.end() ? IoItem{} : it->second;
    }

    IoItem take(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(id);
        if (it == items_.end()) return IoItem{};
        IoItem item = std::move(it->second);
        items_.erase(it);
        return item;
    }

    void ioLoop() {
        epoll_event events[32];
        for (;;) {
            const int n = epoll_wait(ioEpoll_, events, 32, nextTimeoutMs());
            // A wait interrupted by a signal returns -1, which skips this loop and goes on to the
            // timers.
            for (int i = 0; i < n; ++i) handle(events[i].data.u64, events[i].events);
            runTimers();
        }
    }

    int nextTimeoutMs() {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t next = -1;
        for (const auto& [id, item] : items_) {
            int64_t at = 0;
            if (item.pending) at = item.pending->deadline;
            else if (item.listener && item.listener->pausedUntil != 0) at = item.listener->pausedUntil;
            else continue;
            if (next < 0 || at < next) next = at;
        }
        if (next < 0) return -1;
        // With the nearest time at 5000, a clock of 4200 gives a wait of 800 ms; a clock of 5100
        // gives 0, so runTimers acts without delay. With no timer set, the loop waits for events
        // alone.
        const int64_t wait = next - monotonicMs();
        return wait <= 0 ? 0 : static_cast<int>(wait);
    }

    void runTimers() {
        const int64_t now = monotonicMs();
        // Ids are collected under the lock and dropped after it: dropPending locks mutex_ itself,
        // and erasing would disturb the iteration.
        std::vector<uint64_t> expired;
        std::vector<std::shared_ptr<Listener>> resumed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, item] : items_) {
                if (item.pending && item.pending->deadline <= now) expired.push_back(id);
                if (item.listener && item.listener->pausedUntil != 0 &&
                    item.listener->pausedUntil <= now) {
                    item.listener->pausedUntil = 0;
                    epoll_event ev{};
                    // The watch is level-triggered, so clients that stayed queued during the pause
                    // are reported as soon as it is restored.
                    ev.events = EPOLLIN;
                    ev.data.u64 = id;
                    (void)epoll_ctl(ioEpoll_, EPOLL_CTL_MOD, item.listener->fd, &ev);
                }
            }
        }
        for (uint64_t id : expired) dropPending(id);
    }

    // For the id of a pending hello, or one that is gone (0 included), since take removes whatever
    // entry it finds. The socket leaves the epoll set here and closes with the last reference to
    // the hello.
    void dropPending(uint64_t id) {
        IoItem item = take(id);
        if (item.pending) (void)epoll_ctl(ioEpoll_, EPOLL_CTL_DEL, item.pending->fd, nullptr);
    }

    void handle(uint64_t id, uint32_t events) {
        IoItem item = find(id);
        if (item.listener) {
            acceptAll(id, *item.listener);
        } else if (item.pending) {
            readHello(id, *item.pending);
        } else if (item.session) {
            bool alive = true;
            // Reading comes before the hang-up test, so frames that arrived ahead of the peer's
            // exit still reach the session. EPOLLRDHUP alone does not finish it:
            // onControlReadable's answer decides.
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
                alive = item.session->onControlReadable();
            }
            if (!alive || (events & (EPOLLHUP | EPOLLERR)) != 0) finish(id);
        }
    }

    void finish(uint64_t id) {
        // Taking the item first turns a second call for the same id into a no-op.
        IoItem item = take(id);
        if (!item.session) return;
        (void)epoll_ctl(ioEpoll_, EPOLL_CTL_DEL, item.session->controlFd(), nullptr);
        std::vector<std::shared_ptr<Channel>> incoming = item.session->finish();
        for (const auto& channel : incoming) {
            (void)epoll_ctl(poolEpoll_, EPOLL_CTL_DEL, channel->fd(), nullptr);
            // Declared before the lock and so destroyed after it: if this is the last reference,
            // the session is destroyed without mutex_ held.
            std::shared_ptr<Session> session;
            std::lock_guard<std::mutex> lock(mutex_);
            channels_.erase(channel->pollId);
            // serve copies channel->session under the same mutex_. A thread already serving keeps
            // its own copy; a later event finds no entry in channels_.
            session.swap(channel->session);
        }
    }

    size_t countPending() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t pending = 0;
        for (const auto& entry : items_) pending += entry.second.pending ? 1 : 0;
        return pending;
    }

    uint64_t oldestPending() {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t oldest = 0;
        int64_t deadline = 0;
        for (const auto& [id, item] : items_) {
            // Every hello gets the same allowance, so the earliest deadline marks the oldest
            // connection. A result of 0 means there is none, as no item has that id.
            if (item.pending && (oldest == 0 || item.pending->deadline < deadline)) {
                oldest = id;
                deadline = item.pending->deadline;
            }
        }
        return oldest;
    }

    // Counts accepted sessions together with those given to addSession, since both live in items_.
    size_t countSessions() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t sessions = 0;
        for (const auto& entry : items_) sessions += entry.second.session ? 1 : 0;
        return sessions;
    }

    void acceptAll(uint64_t id, Listener& listener) {
        for (;;) {
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // These concern one attempt or one client that gave up, so the next in the queue
                // is tried. An empty queue (EAGAIN) falls through to the return below.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: rest instead of spinning on the
                    // connection that stays queued.
                    std::lock_guard<std::mutex> lock(mutex_);
                    listener.pausedUntil = monotonicMs() + kAcceptBackoffMs;
                    epoll_event ev{};
                    // The event mask stays 0: the listener keeps its place in the set but reports
                    // no clients until runTimers restores EPOLLIN.
                    ev.data.u64 = id;
                    (void)epoll_ctl(ioEpoll_, EPOLL_CTL_MOD, listener.fd, &ev);
                }
                return;
            }
            // Before any byte the peer sends is read.
            ucred cred{};
            socklen_t length = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
                ::close(fd);
                continue;
            }
            if (cred.uid != geteuid()) {
                std::fprintf(stderr,
                             "binder: refused a client of uid %u (pid %d): this service serves "
                             "uid %u only\n",
                             static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid),
                             static_cast<unsigned>(geteuid()));
                ::close(fd);
                continue;
            }
            if (countSessions() >= kMaxSessions) {
                ::close(fd);
                continue;
            }
            // A flood of connections that never say hello pushes out its
            // own oldest, not the clients that come after it.
            if (countPending() >= kMaxPendingHellos) dropPending(oldestPending());
            // From here the hello owns the socket, so dropping it also closes the connection.
            auto pending = std::make_shared<PendingHello>(fd);
            pending->uid = cred.uid;
            pending->pid = cred.pid;
            listener.root->incStrong();
            pending->root = listener.root;
            pending->deadline = monotonicMs() + kHelloDeadlineMs;
            add(fd, IoItem{nullptr, pending, nullptr}, EPOLLIN | EPOLLRDHUP);
        }
    }

    void readHello(uint64_t id, PendingHello& pending) {
        wire::FrameHeader h;
        const FrameReader::Result r = pending.reader.next(pending.fd, 0, &h, &pending.meta, &pending.data);
        // Keeps what has come so far and waits for the next event; the deadline set at accept
        // still runs.
        if (r == FrameReader::Result::NeedMore) return;
        wire::HelloData hello{};
        bool valid = r == FrameReader::Result::Frame &&
                     h.type == static_cast<uint16_t>(wire::FrameType::Hello) &&
                     h.objectCount == 0 && h.dataLength == sizeof hello;
        if (valid) {
            std::memcpy(&hello, pending.data.data(), sizeof hello);
            valid = hello.version == wire::kProtocolVersion && hello.transactionLimit > 0;
        }
        if (!valid) {
            // A peer that simply closes gets no message, as when it connected only to see whether
            // anyone listens.
            if (r != FrameReader::Result::Closed) {
                std::fprintf(stderr, "binder: dropped a connection from pid %d: bad hello\n",
                             static_cast<int>(pending.pid));
            }
            dropPending(id);
            return;
        }
        // The socket now belongs to the session.
        IoItem item = take(id);
        std::shared_ptr<Session> session =
                Session::create(pending.fd, pending.uid, pending.pid, hello.transactionLimit);
        // Keeps ~PendingHello from closing the session's socket. The root reference stays with the
        // hello, so it is still held when exportRoot uses it below.
        pending.fd = -1;
        // The field has 32 bits, so a larger limit is reported as UINT32_MAX instead of being cut
        // to its low bits.
        wire::HelloData reply{wire::kProtocolVersion,
                              static_cast<uint32_t>(std::min<size_t>(transactionLimit(), UINT32_MAX))};
        std::vector<uint8_t> meta;
        wire::FrameHeader out{};
        out.type = static_cast<uint16_t>(wire::FrameType::HelloReply);
        out.objectCount = 1;
        out.dataLength = sizeof reply;
        bool sent = session->exportRoot(pending.root, &meta);
        // Computed only now because exportRoot fills meta, whose size is part of the frame's
        // length.
        out.length = static_cast<uint32_t>(meta.size()) + out.dataLength;
        sent = sent && sendFrame(session->controlFd(), false, out, meta.data(), meta.size(),
                                 reinterpret_cast<const uint8_t*>(&reply), sizeof reply);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Reuses the hello's id: the socket is still in the epoll set under it, so the
            // session's events arrive with no further epoll_ctl.
            items_[id] = IoItem{nullptr, nullptr, session};
        }
        if (!sent) {
            session->end("hello reply failed", false);
            // Works only because the session was entered above even though the reply failed.
            finish(id);
        }
    }

    // Thread pool

    void spawnLocked() {
        // Counted before the thread runs, so that another thread getting busy in the meantime does
        // not start one too many.
        ++threads_;
        ++idle_;
        publishLinger();
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        for (;;) {
            epoll_event ev{};
            // Takes one event at a time, leaving other ready channels to other threads.
            const int n = epoll_wait(poolEpoll_, &ev, 1, -1);
            if (n <= 0) continue;
            // epoll_event is packed: copy the id out before binding a
            // reference to it (find() takes one).
            const uint64_t id = ev.data.u64;
            if (id == kStopId) {
                if (stopRequested_.load(std::memory_order_relaxed)) break;
                continue;
            }
            std::shared_ptr<Channel> channel;
            std::shared_ptr<Session> session;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = channels_.find(id);
                // The session was finished after the event was queued. The counts have not changed
                // yet, so going back to wait needs no correction.
                if (it == channels_.end()) continue;
                channel = it->second;
                session = channel->session;
            }
            if (!session) continue;
            {
                std::lock_guard<std::mutex> lock(poolMutex_);
                // With a maximum of 2 and one thread, the first request takes idle_ from 1 to 0
                // and starts a second thread, making idle_ 1 again. When that one gets busy too,
                // threads_ is 2 and the pool stays as it is. Without start(), joined threads never
                // add others.
                if (--idle_ == 0 && started_ && threads_ < maxThreads_ && !stopping_) spawnLocked();
                publishLinger();
            }
            {
                // Once the channel is re-armed below, another thread may get its next event before
                // this one has left the block; the mutex makes it wait.
                std::lock_guard<std::mutex> serving(channel->servingMutex);
                if (session->serveIncoming(channel, [] { return Process::get().mayLinger(); })) {
                    // One-shot delivery switched the channel off when it was reported, so it must
                    // be armed again. A false result leaves it off.
                    epoll_event again{};
                    again.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
                    again.data.u64 = channel->pollId;
                    (void)epoll_ctl(poolEpoll_, EPOLL_CTL_MOD, channel->fd(), &again);
                }
            }
            std::lock_guard<std::mutex> lock(poolMutex_);
            ++idle_;
            publishLinger();
        }
        std::lock_guard<std::mutex> lock(poolMutex_);
        stopping_ = true;
        --threads_;
        // A thread leaves from its wait, where it still counts as idle, so both counts go down.
        --idle_;
        publishLinger();
        // Wakes callers blocked in join(), which see stopping_ and return. Nothing sets stopping_
        // back, so a stopped pool stays stopped.
        slotFree_.notify_all();
    }

    const int ioEpoll_;
    const int poolEpoll_;
    const int stopFd_;
    std::atomic<bool> stopRequested_{false};

    // Shared by the I/O thread, the pool and callers that register. No method here holds it
    // together with poolMutex_, so the two need no locking order.
    std::mutex mutex_;
    // Guarded by mutex_.
    uint64_t nextId_ = kStopId + 1;
    std::unordered_map<uint64_t, IoItem> items_;
    // By pollId; finish removes the entries of a dead session.
    std::unordered_map<uint64_t, std::shared_ptr<Channel>> channels_;

    std::mutex poolMutex_;
    std::condition_variable slotFree_;
    // Guarded by poolMutex_.
    uint32_t maxThreads_ = kDefaultMaxPoolThreads;
    bool started_ = false;
    bool stopping_ = false;
    uint32_t threads_ = 0;  // serving threads, joined ones included
    uint32_t idle_ = 0;     // of those, waiting for work
    // idle_ > 0 && !stopping_, republished with every change of either.
    std::atomic<bool> lingerAllowed_{false};

    // Requires poolMutex_.
    void publishLinger() {
        lingerAllowed_.store(idle_ > 0 && !stopping_, std::memory_order_relaxed);
    }
};

}  // namespace

void addListener(int fd, Binder* root) { Process::get().addListener(fd, root); }

void registerSession(const std::shared_ptr<Session>& session) { Process::get().addSession(session); }

void registerIncomingChannel(const std::shared_ptr<Channel>& channel) {
    Process::get().addIncoming(channel);
}

}  // namespace binder_host

extern "C" {

// The first use of Process, here or in the calls below, also creates the epoll sets and starts the
// I/O thread.
void ABinderProcess_startThreadPool(void) {
    binder_host::recordCall(__func__, nullptr);
    binder_host::Process::get().start();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    binder_host::recordCall(__func__, nullptr);
    return binder_host::Process::get().setMaxThreads(numThreads);
}

// The calling thread serves requests itself and comes back only once the pool is stopped.
void ABinderProcess_joinThreadPool(void) {
    binder_host::recordCall(__func__, nullptr);
    binder_host::Process::get().join();
}

void AHost_stopThreadPool(void) { binder_host::Process::get().stop(); }

// Reads constants only, so asking for the limits starts no thread and opens no descriptor.
AHostSocketLimits AHost_getSocketLimits(void) {
    using namespace binder_host;
    // Zeroed first, so a field not set below reads as 0.
    AHostSocketLimits limits{};
    limits.protocolVersion = wire::kProtocolVersion;
    limits.frameHeaderSize = sizeof(wire::FrameHeader);
    limits.maxFrameMetaSize = kMaxFrameMetaSize;
    limits.maxObjectsPerTransaction = kMaxObjectsPerTransaction;
    limits.maxDescriptorLength = kMaxDescriptorLength;
    limits.maxChannelsPerSession = kMaxChannelsPerSession;
    limits.maxDumpArgs = kMaxDumpArgs;
    limits.maxDumpArgBytes = kMaxDumpArgBytes;
    limits.maxCallDepth = kMaxCallDepth;
    limits.sendDeadlineMs = kSendDeadlineMs;
    limits.helloDeadlineMs = kHelloDeadlineMs;
    limits.defaultMaxPoolThreads = kDefaultMaxPoolThreads;
    limits.maxPendingDumps = static_cast<uint32_t>(kMaxPendingDumps);
    return limits;
}

}  // extern "C"
