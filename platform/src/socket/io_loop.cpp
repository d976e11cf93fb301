#include "socket/io_loop.h"

#include "base/clock.h"
#include "base/limits.h"
#include "base/peer_log.h"
#include "binder.h"
#include "parcel.h"
#include "socket/control_sender.h"
#include "socket/descriptor_budget.h"
#include "socket/frame_io.h"
#include "socket/hello.h"
#include "socket/incoming_channel.h"
#include "socket/memory_budget.h"
#include "socket/peer.h"
#include "socket/received_fd.h"
#include "socket/session.h"
#include "socket/thread_pool.h"
#include "socket/wire.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace binder_host {

struct Listener {
    Listener(UniqueFd socket, UniqueFd registration, Binder* service)
        : fd(std::move(socket)), lock(std::move(registration)), root(service) {}
    ~Listener() { root->decStrong(); }
    const UniqueFd fd;
    const UniqueFd lock;      // the registration's, held with flock
    Binder* const root;       // a strong reference
    int64_t pausedUntil = 0;  // guarded by IoLoop::mutex_
};

struct PendingHello {
    PendingHello(UniqueFd socket, PeerIdentity who, Binder* service)
        : fd(std::move(socket)),
          peer(who),
          root(service),
          deadline(monotonicMs() + kHelloDeadlineMs),
          // Read as channels are: a descriptor sent with the hello is
          // dropped by the kernel and never becomes one of this process's.
          reader(sizeof(wire::HelloData), DataLimit::Fixed, FrameReader::Descriptors::Refused) {
        root->incStrong();
    }
    ~PendingHello() { root->decStrong(); }
    UniqueFd fd;  // moves to the session once the hello is done
    const PeerIdentity peer;
    Binder* const root;  // a strong reference
    const int64_t deadline;
    FrameReader reader;
    std::vector<uint8_t> meta;
    Parcel data{Parcel::Internal{}};
    // Its place among the connections in their hello; given back as soon as
    // it is dropped or becomes a session.
    FairShare::Charge seat;
};

IoLoop& IoLoop::get() {
    // Never deleted, because the detached thread uses it for as long as the process runs.
    static IoLoop* loop = new IoLoop;
    return *loop;
}

namespace {

// The epoll id of the stop event; items count from 1.
constexpr uint64_t kStopId = 0;

}  // namespace

IoLoop::IoLoop()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), stopEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    if (!epoll_.valid() || !stopEvent_.valid() ||
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopEvent_.get(), &ev) != 0) {
        std::fprintf(stderr, "zelnfc: cannot set up the I/O loop: %s\n", std::strerror(errno));
        std::abort();
    }
    // The sessions it accepts are served by the pool, and a service's signal
    // handler may stop the pool: it exists from now on.
    (void)ThreadPool::get();
    setDescriptorReclaimer(&IoLoop::reclaimDescriptors);
    setMemoryReclaimer(&IoLoop::reclaimMemory);
    std::thread([this] { run(); }).detach();
}

void IoLoop::addListener(UniqueFd fd, UniqueFd lock, Binder* root) {
    const int raw = fd.get();
    add(raw,
        Item{std::make_shared<Listener>(std::move(fd), std::move(lock), root), nullptr, nullptr,
             0, 0, nullptr},
        EPOLLIN);
}

void IoLoop::stopServing() {
    const uint64_t one = 1;
    (void)!::write(stopEvent_.get(), &one, sizeof one);
}

bool IoLoop::waitStopped(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stoppedChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

bool IoLoop::hasStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void IoLoop::stop() {
    uint64_t count = 0;
    (void)!::read(stopEvent_.get(), &count, sizeof count);
    std::vector<Item> dropped;
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = items_.begin(); it != items_.end();) {
            Item& item = it->second;
            const bool accepted = item.session != nullptr && item.seat != nullptr;
            if (item.listener == nullptr && item.pending == nullptr && !accepted) {
                ++it;
                continue;
            }
            const int fd = item.listener ? item.listener->fd.get()
                           : item.pending ? item.pending->fd.get()
                                          : item.session->controlFd();
            (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            // An ended session is not finished here: finishing calls the
            // process's code (recipients, binders' destruction), which may
            // be ending meanwhile. It is kept till the process ends.
            if (accepted) {
                ended.push_back(item.session);
                ++it;
                continue;
            }
            dropped.push_back(std::move(item));
            it = items_.erase(it);
        }
    }
    for (const auto& session : ended) session->end("the service stopped", Session::Blame::Nobody);
    // The listening sockets and the registrations' locks close here.
    dropped.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    stoppedChanged_.notify_all();
}

void IoLoop::addSession(const std::shared_ptr<Session>& session) {
    add(session->controlFd(), Item{nullptr, nullptr, session, 0, monotonicMs(), nullptr},
        EPOLLIN | EPOLLRDHUP);
}

uint64_t IoLoop::add(int fd, Item item, uint32_t events) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        // Stored before the descriptor is registered, so that an event arriving at once on the
        // loop's thread finds its item.
        items_[id] = std::move(item);
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    return id;
}

// Returns a copy, whose shared pointers keep the listener, hello or session alive after the lock
// is released, even if the entry is removed meanwhile. An unknown id gives an empty Item, which
// handle() ignores.
IoLoop::Item IoLoop::find(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? Item{} : it->second;
}

IoLoop::Item IoLoop::take(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return Item{};
    Item item = std::move(it->second);
    items_.erase(it);
    return item;
}

void IoLoop::run() {
    epoll_event events[32];
    for (;;) {
        const int n = epoll_wait(epoll_.get(), events, 32, nextTimeoutMs());
        // Listeners last: the hellos that have arrived are read before more
        // of a backlog is accepted, so that a flood of connections that say
        // nothing never pushes out one that has spoken.
        std::vector<uint64_t> listeners;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kStopId) {
                stop();
            } else if (isListener(id)) {
                listeners.push_back(id);
            } else {
                handle(id, events[i].events);
            }
        }
        for (uint64_t id : listeners) handle(id, EPOLLIN);
        runTimers();
    }
}

bool IoLoop::isListener(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    return it != items_.end() && it->second.listener != nullptr;
}

void IoLoop::handle(uint64_t id, uint32_t events) {
    Item item = find(id);
    if (item.listener) {
        acceptAll(id, *item.listener);
    } else if (item.pending) {
        readHello(id, *item.pending);
    } else if (item.session) {
        // Left as the stop left it (an event of the same batch).
        if (item.seat && hasStopped()) return;
        bool alive = true;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
            alive = item.session->onControlReadable();
        }
        if (!alive || (events & (EPOLLHUP | EPOLLERR)) != 0) finish(id);
    }
}

int IoLoop::nextTimeoutMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t next = -1;
    bool hasSessions = false;
    for (const auto& [id, item] : items_) {
        hasSessions = hasSessions || item.session != nullptr;
        int64_t at = 0;
        if (item.pending) {
            at = item.pending->deadline;
        } else if (item.listener && item.listener->pausedUntil != 0) {
            at = item.listener->pausedUntil;
        } else {
            continue;
        }
        if (next < 0 || at < next) next = at;
    }
    // Storage that channels give back is returned to the system soon after:
    // while any session is served, or storage is kept for the next large
    // calls, the loop looks every kTrimIntervalMs.
    const int64_t trimAt = lastTrimLookMs_ + kTrimIntervalMs;
    if ((hasSessions || Parcel::cachedStorageBytes() > 0) && (next < 0 || next > trimAt)) {
        next = trimAt;
    }
    // While replies or control frames wait for room, or frames are in
    // progress, the loop looks this often: it sends control frames on, and
    // ends the sessions whose peers stopped reading or stopped in a frame.
    const int64_t now = monotonicMs();
    const bool waiting = IncomingChannel::repliesWaiting() > 0 || ControlSender::waiting() > 0 ||
                         FrameReader::framesInProgress() > 0;
    if (waiting && (next < 0 || next > now + kStalledReplyCheckMs)) {
        next = now + kStalledReplyCheckMs;
    }
    if (next < 0) return -1;
    const int64_t wait = next - now;
    return wait <= 0 ? 0 : static_cast<int>(wait);
}

void IoLoop::runTimers() {
    const int64_t now = monotonicMs();
    std::vector<uint64_t> expired;
    std::vector<std::shared_ptr<Session>> sessions;
    const bool repliesWaiting = IncomingChannel::repliesWaiting() > 0 ||
                                ControlSender::waiting() > 0 ||
                                FrameReader::framesInProgress() > 0;
    // Moves with every connection and with every call of every session.
    uint64_t activity;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        activity = nextId_;
        for (auto& [id, item] : items_) {
            if (item.session) {
                lookAtActivity(item, now);
                activity += item.session->activity();
            }
            if (repliesWaiting && item.session) sessions.push_back(item.session);
            if (item.pending && item.pending->deadline <= now) expired.push_back(id);
            if (item.listener && item.listener->pausedUntil != 0 &&
                item.listener->pausedUntil <= now) {
                item.listener->pausedUntil = 0;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = id;
                (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, item.listener->fd.get(), &ev);
            }
        }
    }
    for (uint64_t id : expired) dropPending(id);
    for (const auto& session : sessions) session->sendOnOrEndIfStalled(now);
    trimMemory(now, activity);
}

// Requires mutex_. Makes quietSinceMs the last look at which the session was active. A busy
// session counts as active even when its counter stands still, so one long call does not make it
// look idle.
void IoLoop::lookAtActivity(Item& item, int64_t now) {
    const uint64_t activity = item.session->activity();
    if (activity != item.activity || item.session->isBusy()) {
        item.activity = activity;
        item.quietSinceMs = now;
    }
}

std::shared_ptr<FairShare::Charge> IoLoop::admitSession(pid_t pid, std::string* reason) {
    // The stop ended the sessions it accepted but left them unfinished:
    // none of them is closed for a newcomer, and no newcomer is served.
    if (hasStopped()) {
        *reason = "the service stopped";
        return nullptr;
    }
    const std::shared_ptr<ShareAccount> account = sessions_.account(pid);
    const FairShare::Reclaim reclaim = [this](const ShareAccount& holder, size_t requesterHeld) {
        return closeForFairShare(holder, requesterHeld);
    };
    FairShare::Take taken = sessions_.takeOrReclaim(*account, kMaxSessionsPerPeer, kMaxSessions,
                                                    reclaim, kMaxReclaimsPerTake);
    if (taken == FairShare::Take::OverCeiling) {
        // Its own oldest idle session makes way, if it has one.
        const int64_t now = monotonicMs();
        uint64_t idlest = 0;
        std::shared_ptr<Session> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int64_t quietSince = 0;
            for (auto& [id, item] : items_) {
                if (!item.seat || item.session->peerPid() != pid) continue;
                lookAtActivity(item, now);
                if (now - item.quietSinceMs < kSessionIdleMs) continue;
                if (idlest == 0 || item.quietSinceMs < quietSince) {
                    idlest = id;
                    quietSince = item.quietSinceMs;
                }
            }
            if (idlest != 0) evicted = items_[idlest].session;
        }
        if (evicted == nullptr) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "pid %d has %zu sessions with this service, none of them idle",
                          static_cast<int>(pid), kMaxSessionsPerPeer);
            *reason = text;
            return nullptr;
        }
        evicted->end("closed as its peer's oldest idle session, to make room for a new one",
                     Session::Blame::Nobody);
        finish(idlest);
        taken = sessions_.takeOrReclaim(*account, kMaxSessionsPerPeer, kMaxSessions, reclaim,
                                        kMaxReclaimsPerTake);
    }
    if (taken != FairShare::Take::Taken) {
        *reason = "the service serves as many sessions as it can";
        return nullptr;
    }
    return std::make_shared<FairShare::Charge>(&sessions_, account);
}

bool IoLoop::maySeatSession(pid_t pid) {
    if (sessions_.held() < kMaxSessions) return true;
    const std::shared_ptr<ShareAccount> account = sessions_.account(pid);
    const size_t mine = account->held.load(std::memory_order_relaxed);
    for (const std::shared_ptr<ShareAccount>& holder : sessions_.givingWayTo(*account)) {
        if (FairShare::mayReclaim(holder->held.load(std::memory_order_relaxed), 1, mine)) {
            return true;
        }
    }
    return false;
}

bool IoLoop::closeForFairShare(const ShareAccount& holder, size_t requesterHeld) {
    if (!FairShare::mayReclaim(holder.held.load(std::memory_order_relaxed), 1, requesterHeld)) {
        return false;
    }
    // Quiet the longest first; one with a call in flight never goes.
    const int64_t now = monotonicMs();
    std::vector<std::pair<int64_t, uint64_t>> candidates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, item] : items_) {
            if (!item.seat || item.session->peerPid() != holder.holder) continue;
            lookAtActivity(item, now);
            if (!item.session->isBusy()) candidates.emplace_back(item.quietSinceMs, id);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates) {
        // Only the session: the item's seat must go with the item, in
        // finish(), for the place to be free when the take is tried again.
        const std::shared_ptr<Session> session = find(candidate.second).session;
        const char* reason = "closed to make room for a process with fewer sessions";
        if (!session || !session->makeWay(reason)) continue;
        finish(candidate.second);
        return true;
    }
    return false;
}

bool IoLoop::reclaimDescriptors(const ShareAccount& holder, size_t requesterHeld) {
    IoLoop& loop = get();
    std::vector<std::pair<size_t, std::shared_ptr<Session>>> candidates;
    {
        std::lock_guard<std::mutex> lock(loop.mutex_);
        for (const auto& [id, item] : loop.items_) {
            if (!item.seat || item.session->peerPid() != holder.holder ||
                item.session->isBusy() || !item.session->isAlive()) {
                continue;
            }
            candidates.emplace_back(item.session->descriptorsHeld(), item.session);
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    const size_t held = holder.held.load(std::memory_order_relaxed);
    for (const auto& [descriptors, session] : candidates) {
        if (!FairShare::mayReclaim(held, descriptors, requesterHeld)) continue;
        if (session->makeWay("closed to make room for a process with fewer descriptors")) {
            return true;
        }
    }
    return false;
}

size_t IoLoop::reclaimMemory(const ShareAccount& holder, size_t requesterHeld, size_t wanted) {
    IoLoop& loop = get();
    struct Candidate {
        size_t frames;
        size_t total;
        std::shared_ptr<Session> session;
    };
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::mutex> lock(loop.mutex_);
        for (const auto& [id, item] : loop.items_) {
            if (!item.seat || item.session->peerPid() != holder.holder ||
                item.session->isBusy() || !item.session->isAlive()) {
                continue;
            }
            const size_t total = item.session->memoryHeld();
            if (total > 0) {
                candidates.push_back({item.session->frameMemoryHeld(), total, item.session});
            }
        }
    }
    // A frame in progress is its peer's unfinished send: the session holding
    // the most of them goes first, one holding only regions last.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.frames != b.frames ? a.frames > b.frames : a.total > b.total;
    });
    // Sessions go until what they held covers the want: a holder that
    // spreads its memory thinly over many sessions gives way as one that
    // holds it in one does, each going only while the holder keeps at least
    // what the requester then holds.
    size_t held = holder.held.load(std::memory_order_relaxed);
    size_t freed = 0;
    for (const Candidate& c : candidates) {
        if (freed >= wanted) break;
        if (!FairShare::mayReclaim(held, c.total, requesterHeld, wanted)) continue;
        if (c.session->makeWay("closed to make room for a process holding less memory")) {
            held -= c.total;
            freed += c.total;
        }
    }
    return freed;
}

void IoLoop::seatHello(pid_t pid, FairShare::Charge* charge) {
    const std::shared_ptr<ShareAccount> account = hellos_.account(pid);
    FairShare::Take taken = hellos_.take(*account, kMaxPendingHellosPerPeer, kMaxPendingHellos);
    // Hellos that have come are read first: only a connection that has said
    // nothing is pushed out.
    if (taken == FairShare::Take::OverCeiling) {
        readPendingHellos(pid);
        taken = hellos_.take(*account, kMaxPendingHellosPerPeer, kMaxPendingHellos);
        if (taken == FairShare::Take::OverCeiling) {
            dropPending(oldestPending(pid));
            taken = hellos_.take(*account, kMaxPendingHellosPerPeer, kMaxPendingHellos);
        }
    }
    if (taken == FairShare::Take::Full) {
        readPendingHellos(0);
        taken = hellos_.takeOrReclaim(
                *account, kMaxPendingHellosPerPeer, kMaxPendingHellos,
                [this](const ShareAccount& holder, size_t requesterHeld) {
                    if (!FairShare::mayReclaim(holder.held.load(std::memory_order_relaxed), 1,
                                               requesterHeld)) {
                        return false;
                    }
                    const uint64_t oldest = oldestPending(holder.holder);
                    if (oldest == 0) return false;
                    dropPending(oldest);
                    return true;
                },
                1);
    }
    if (taken == FairShare::Take::Full) {
        // It holds as many as anyone: its own oldest goes.
        const uint64_t own = oldestPending(pid);
        dropPending(own != 0 ? own : oldestPending());
        taken = hellos_.take(*account, kMaxPendingHellosPerPeer, kMaxPendingHellos);
    }
    // The loop is the only taker: a place was made above. Should one not
    // have been, the connection still counts, so that the next makes way.
    if (taken != FairShare::Take::Taken) hellos_.force(*account);
    *charge = FairShare::Charge(&hellos_, account);
}

void IoLoop::trimMemory(int64_t now, uint64_t activity) {
    if (now - lastTrimLookMs_ < kTrimIntervalMs) return;
    lastTrimLookMs_ = now;
    untrimmedBytes_ += Parcel::takeBytesGivenBack();
    const bool quiet = activity == lastActivity_;
    lastActivity_ = activity;
    // The storage kept for the next large calls goes once calls have stopped.
    if (quiet) Parcel::dropCachedStorage();
    // A burst's worth of storage given back goes back at once; whatever the
    // calls freed besides, once they have stopped for a while.
    if (untrimmedBytes_ < kTrimAfterBytes && !(quiet && activeSinceTrim_)) {
        activeSinceTrim_ = activeSinceTrim_ || !quiet;
        return;
    }
    untrimmedBytes_ = 0;
    activeSinceTrim_ = false;
    (void)malloc_trim(0);
}

void IoLoop::dropPending(uint64_t id) {
    Item item = take(id);
    if (!item.pending) return;
    item.pending->seat.reset();
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, item.pending->fd.get(), nullptr);
}

// Whoever takes the entry out finishes the session, so a second call for the same id does nothing.
// That matters when admitSession() ends a session whose own event is still waiting in the current
// batch.
void IoLoop::finish(uint64_t id) {
    Item item = take(id);
    if (!item.session) return;
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, item.session->controlFd(), nullptr);
    item.session->finish();
}

// Tries every pending hello of one process, or of all with pid 0. The list is copied first because
// readHello() locks mutex_ and changes items_ as it goes.
void IoLoop::readPendingHellos(pid_t pid) {
    std::vector<std::pair<uint64_t, std::shared_ptr<PendingHello>>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, item] : items_) {
            if (item.pending && (pid == 0 || item.pending->peer.pid == pid)) {
                pending.emplace_back(id, item.pending);
            }
        }
    }
    for (const auto& [id, hello] : pending) readHello(id, *hello);
}

// Every hello gets the same time allowance, so the earliest deadline belongs to the oldest
// connection. Returns 0 when none matches.
uint64_t IoLoop::oldestPending(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t oldest = 0;
    int64_t deadline = 0;
    for (const auto& [id, item] : items_) {
        if (!item.pending || (pid != 0 && item.pending->peer.pid != pid)) continue;
        if (oldest == 0 || item.pending->deadline < deadline) {
            oldest = id;
            deadline = item.pending->deadline;
        }
    }
    return oldest;
}

void IoLoop::acceptAll(uint64_t id, Listener& listener) {
    // A batch at a time; the listener stays readable for the next round.
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        UniqueFd fd(accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: rest instead of spinning on the
                // connection that stays queued.
                std::lock_guard<std::mutex> lock(mutex_);
                listener.pausedUntil = monotonicMs() + kAcceptBackoffMs;
                epoll_event ev{};
                ev.data.u64 = id;
                (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener.fd.get(), &ev);
            }
            return;
        }
        // Before any byte the peer sends is read.
        PeerIdentity peer{};
        const PeerCheck check = checkPeer(fd.get(), &peer);
        if (check == PeerCheck::Unknown) continue;
        if (check == PeerCheck::OtherUser) {
            logPeerEvent(
                         "zelnfc: refused a client of uid %u (pid %d): this service serves "
                         "uid %u only\n",
                         static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid),
                         static_cast<unsigned>(geteuid()));
            continue;
        }
        // A peer that holds as many sessions as anyone, with every place
        // taken, is told so before its hello: nothing would make way.
        if (!maySeatSession(peer.pid)) {
            sendRefusal(fd.get(), "the service serves as many sessions as it can");
            continue;
        }
        // A flood of connections that never say hello pushes out its own
        // oldest, or those of a peer holding more: never the connections of
        // a peer that holds fewer.
        FairShare::Charge seat;
        seatHello(peer.pid, &seat);
        const int raw = fd.get();
        auto pending = std::make_shared<PendingHello>(std::move(fd), peer, listener.root);
        pending->seat = std::move(seat);
        add(raw, Item{nullptr, std::move(pending), nullptr, 0, 0, nullptr}, EPOLLIN | EPOLLRDHUP);
    }
}

void IoLoop::readHello(uint64_t id, PendingHello& pending) {
    wire::FrameHeader h;
    const FrameReader::Result r =
            pending.reader.next(pending.fd.get(), Wait::none(), &h, &pending.meta, &pending.data);
    if (r == FrameReader::Result::NeedMore) return;
    wire::HelloData hello{};
    wire::Fault fault = wire::Fault::None;
    if (r == FrameReader::Result::Frame) {
        fault = checkHello(h, pending.data.data(), &hello);
    } else if (r == FrameReader::Result::Malformed) {
        fault = pending.reader.fault();
    }
    if (r != FrameReader::Result::Frame || fault != wire::Fault::None) {
        if (r != FrameReader::Result::Closed) {
            logPeerEvent("zelnfc: dropped a connection from pid %d: bad hello (%s)\n",
                         static_cast<int>(pending.peer.pid), wire::describe(fault));
        }
        dropPending(id);
        return;
    }
    // A peer whose closes wait on its own file system gets no more
    // descriptors of ours to fill.
    if (descriptorsClosingFor(pending.peer.pid) >= kMaxClosingPerPeer ||
        !descriptorsForNewSession(pending.peer.pid)) {
        const char* reason = "the service has no descriptor to spare for another session";
        logPeerEvent("zelnfc: refused a session of pid %d: %s\n",
                     static_cast<int>(pending.peer.pid), reason);
        sendRefusal(pending.fd.get(), reason);
        dropPending(id);
        return;
    }
    std::string refusal;
    std::shared_ptr<FairShare::Charge> seat = admitSession(pending.peer.pid, &refusal);
    if (seat == nullptr) {
        logPeerEvent("zelnfc: refused a session of pid %d: %s\n",
                     static_cast<int>(pending.peer.pid), refusal.c_str());
        sendRefusal(pending.fd.get(), refusal.c_str());
        dropPending(id);
        return;
    }
    // The socket now belongs to the session.
    Item item = take(id);
    pending.seat.reset();
    std::shared_ptr<Session> session = Session::create(
            std::move(pending.fd), pending.peer.uid, pending.peer.pid, hello.transactionLimit,
            agreedCarriers(h.flags, offersSharedMemory() ? wire::kHelloSharedMemory : 0));
    const bool sent = sendHelloReply(*session, pending.root);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_[id] = Item{nullptr, nullptr, session, 0, monotonicMs(), std::move(seat)};
    }
    if (!sent) {
        session->end("hello reply failed", Session::Blame::Nobody);
        finish(id);
    }
}

}  // namespace binder_host
