// The process's I/O thread: the one thread that watches the sockets of the
// socket transport that are not channels.
//
// It owns the listening sockets of the services this process registered,
// connections still in their hello, and every session's control socket: it
// accepts (checking the peer's uid before reading a byte), runs hellos,
// hands each control socket's frames to its session, and finishes dead
// sessions, calling death recipients with no platform lock held. It never
// runs a transaction: the thread pool serves channels.
//
// It shares the sessions it serves and the connections in their hello
// fairly among peer processes (fair_share.h), and closes sessions for the
// descriptor budget's fair rule (descriptor_budget.h).
//
// Thread-safe: any thread may add to it.
#pragma once

#include "base/unique_fd.h"
#include "socket/fair_share.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace binder_host {

class Binder;
class Session;
struct Listener;
struct PendingHello;

class IoLoop {
public:
    // Leaked on purpose: its thread runs until the process ends.
    static IoLoop& get();

    // Adopts the listening socket `fd` and its registration's `lock`; each
    // client it accepts gets a session whose root is `root` (the caller's
    // reference is adopted).
    void addListener(UniqueFd fd, UniqueFd lock, Binder* root);

    // Stops serving: closes every listening socket with its registration's
    // lock, so that another service may register the names at once, drops
    // the hellos under way and ends the sessions it accepted (their peers
    // hear of the death). Sessions this process opened go on. Runs on the
    // I/O thread, which never waits on a peer or a descriptor of one; this
    // only asks for it. Async-signal-safe.
    void stopServing();
    // Waits up to `ms` for the stop that stopServing asked for: whether it
    // is done.
    bool waitStopped(int ms);
    // Watches the control socket of a session this process opened.
    void addSession(const std::shared_ptr<Session>& session);

private:
    // One thing the loop watches: exactly one of the three is set.
    struct Item {
        std::shared_ptr<Listener> listener;
        std::shared_ptr<PendingHello> pending;
        std::shared_ptr<Session> session;
        // A session's activity when last looked at, and since when it has
        // not moved (while nothing was in flight).
        uint64_t activity = 0;
        int64_t quietSinceMs = 0;
        // A session this process serves (a listener of its accepted it, and
        // the stop ends it): its place among the sessions its peer process
        // holds. None for a session this process opened.
        std::shared_ptr<FairShare::Charge> seat;
    };

    IoLoop();
    void run();
    uint64_t add(int fd, Item item, uint32_t events);
    Item find(uint64_t id);
    Item take(uint64_t id);
    void handle(uint64_t id, uint32_t events);

    // Timers: hellos that ran out of time, listeners resting after running
    // out of descriptors.
    int nextTimeoutMs();
    void runTimers();
    // Returns the C library's free memory to the system after channels gave
    // back a burst's worth of storage, or once calls have stopped (the
    // process's `activity` has not moved since the last look) after some.
    void trimMemory(int64_t now, uint64_t activity);

    void acceptAll(uint64_t id, Listener& listener);
    // On the I/O thread, once stopServing() asked for it.
    void stop();
    bool hasStopped();
    // A place for one more session of peer `pid`: within its own
    // kMaxSessionsPerPeer (or after its oldest idle session was closed) and
    // the process's kMaxSessions (or after a session of a peer that holds
    // more was closed). Null when refused, with the reason in *reason; after
    // the stop, always (the sessions it ended are kept, never finished for
    // a newcomer).
    std::shared_ptr<FairShare::Charge> admitSession(pid_t pid, std::string* reason);
    // Whether a new session of peer `pid` may find a place once the others
    // have made way: checked when it connects, before its hello.
    bool maySeatSession(pid_t pid);
    // Closes the session of `holder`'s that has been quiet the longest, with
    // no call in flight, for a peer holding `requesterHeld` sessions; whether
    // one went.
    bool closeForFairShare(const ShareAccount& holder, size_t requesterHeld);
    // The descriptor budget's reclaimer: closes the session of `holder`'s
    // with the most descriptors among those with no call in flight that may
    // go. Any thread; finishing the session is left to the I/O thread, which
    // sees its control socket shut.
    static bool reclaimDescriptors(const ShareAccount& holder, size_t requesterHeld);
    // The memory budget's reclaimer: closes the sessions of `holder`'s with
    // the most frame memory (then the most memory) among those with no call
    // being served, until they held `wanted`, each only while its going
    // leaves `holder` at least what the requester, wanting `wanted` more,
    // then holds; the bytes they held. Any thread, as above.
    static size_t reclaimMemory(const ShareAccount& holder, size_t requesterHeld, size_t wanted);
    // A place among the connections in their hello for one more of `pid`'s,
    // made by dropping a connection that has said nothing: its own oldest
    // past its own share, the oldest of a peer that holds more once all are
    // taken. Charged to *charge.
    void seatHello(pid_t pid, FairShare::Charge* charge);
    // Requires mutex_. Brings an item's record of its session's activity up
    // to date.
    static void lookAtActivity(Item& item, int64_t now);
    void readHello(uint64_t id, PendingHello& pending);
    void dropPending(uint64_t id);
    void finish(uint64_t id);
    bool isListener(uint64_t id);
    // Reads what has come of the hellos of peer process `pid` (0: of any).
    void readPendingHellos(pid_t pid);
    // The oldest connection in its hello of peer process `pid` (0: of any).
    uint64_t oldestPending(pid_t pid = 0);

    const UniqueFd epoll_;
    const UniqueFd stopEvent_;
    // I/O thread only: storage given back since the last trim, when the loop
    // last looked, the activity it saw then, and whether there was any since
    // the last trim.
    size_t untrimmedBytes_ = 0;
    int64_t lastTrimLookMs_ = 0;
    uint64_t lastActivity_ = 0;
    bool activeSinceTrim_ = false;

    // The sessions this process serves and the connections in their hello,
    // by peer process. The charges are held by the items.
    FairShare sessions_;
    FairShare hellos_;

    std::mutex mutex_;
    std::condition_variable stoppedChanged_;
    // Guarded by mutex_.
    bool stopped_ = false;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Item> items_;
};

}  // namespace binder_host
