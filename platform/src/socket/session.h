// A session between this process and one peer process, over Unix sockets.
//
// The control socket is the session's life: when it hangs up the peer is
// dead. It carries the hello, channel offers, reference releases and the
// descriptors of dumps (every descriptor a session passes), and is read by
// the process's I/O thread (or by a thread serving a dump whose descriptor
// it has not read yet). Transactions travel on channels,
// socket pairs that the calling side creates and offers over the control
// socket: each calling thread takes a channel of its own for the whole call,
// writes its request and reads its own reply on it, with no hand-off to
// another thread. While it waits, the thread also serves requests that the
// peer sends back on that channel (callbacks nested in the call), so nested
// calls never deadlock. Channels the peer offered are served by this
// process's thread pool; a request is handled and answered by the thread that
// read it.
//
// Handles, their strong reference counts and death belong to the session. A
// frame that names one of the peer's binders by the peer's handle goes with a
// reference kept on it until the peer has taken the binder out of the frame
// (its reply to a two-way transaction, or its Acquired frame), so that a
// release sent on the control socket never overtakes the frame on its
// channel.
// Any protocol violation on any of its sockets ends the whole session; ending
// it shuts every socket down at once, so calls in flight and later calls
// answer STATUS_DEAD_OBJECT, and the I/O thread then notifies death
// recipients and drops the references the peer held.
//
// Thread-safe: every public method may be called from any thread.
#pragma once

#include "base/limits.h"
#include "parcel.h"
#include "transport.h"
#include "socket/wire.h"
#include "socket/frame_io.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace binder_host {

class RemoteBinder;
class Session;

// One socket of a session that carries transactions.
class Channel {
public:
    // Adopts `fd`, a blocking socket. `outgoing`: this process created it
    // for its calling threads; otherwise the peer offered it and the thread
    // pool serves it (reading without waiting, or bounded by the socket's
    // receive timeout, and sending without blocking).
    Channel(int fd, bool outgoing, size_t maxData);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return fd_; }
    bool outgoing() const { return outgoing_; }
    void shutdown();

    FrameReader reader;
    uint64_t lastTransactionId = 0;
    // While the channel is its session's spare: the reference the spare
    // slot holds (written by the thread parking it, taken by the thread
    // that takes it out).
    std::shared_ptr<Channel> parked;

    // Owned by the pool thread serving an incoming channel: the frame being
    // read, kept across partial reads.
    wire::FrameHeader poolHeader{};
    std::vector<uint8_t> poolMeta;
    Parcel poolData{Parcel::Internal{}};
    std::shared_ptr<Session> session;  // incoming channels only; cleared at the end
    uint64_t pollId = 0;
    // Held by the pool thread that serves the channel. The one-shot events
    // already give each channel one thread at a time; the mutex states it in
    // a form that checkers of data races see.
    std::mutex servingMutex;

private:
    const int fd_;
    const bool outgoing_;
};

class Session final : public Transport, public std::enable_shared_from_this<Session> {
public:
    // Adopts the connected, non-blocking control socket. `peerLimit` is the
    // peer's transaction size limit from its hello.
    static std::shared_ptr<Session> create(int controlFd, uid_t peerUid, pid_t peerPid,
                                           size_t peerLimit);
    ~Session() override;

    int controlFd() const { return controlFd_; }
    uid_t peerUid() const { return peerUid_; }
    pid_t peerPid() const { return peerPid_; }

    // The record naming `binder` as this side's, for a hello reply: the peer
    // gets one strong reference. False when the session is over.
    [[nodiscard]] bool exportRoot(Binder* binder, std::vector<uint8_t>* meta);
    // The binder a hello reply names, with a strong reference for the caller;
    // null for a malformed reply (the session is then ended).
    Binder* importRoot(const std::vector<uint8_t>& meta, uint32_t objectCount);

    // Transport
    binder_status_t transact(Target target, transaction_code_t code, binder_flags_t flags,
                             const Parcel& request, Parcel* reply) override;
    binder_status_t ping(Target target) override;
    binder_status_t dump(Target target, int fd, const char** args, uint32_t numArgs) override;
    bool isAlive() const override { return alive_.load(std::memory_order_acquire); }
    void release(Target target, Binder* remote) override;

    // Ends the session (idempotent): every socket is shut down. `reason` goes
    // to standard error when it is a fault of the peer's.
    void end(const char* reason, bool peerFault);

    // I/O thread (and a thread serving a dump): reads what the control
    // socket has. False when the session is over, and then finish() must
    // follow.
    [[nodiscard]] bool onControlReadable();
    // I/O thread, once: notifies death, drops what the peer held, and hands
    // back the incoming channels to take off the pool.
    std::vector<std::shared_ptr<Channel>> finish();

    // A pool thread: serves what the incoming channel has, and lingers on it
    // for the next request while `mayLinger` says so. False when the session
    // is over.
    [[nodiscard]] bool serveIncoming(const std::shared_ptr<Channel>& channel, bool (*mayLinger)());

    // The raw handle of a binder for tests that speak the protocol directly.
    static constexpr uint64_t kRootHandle = 1;

private:
    Session(int controlFd, uid_t peerUid, pid_t peerPid, size_t peerLimit);

    class Scope;

    struct Export {
        Binder* binder;  // one strong reference while the peer holds any
        uint32_t count;  // strong references the peer holds
    };
    struct Import {
        RemoteBinder* binder;  // a weak count
        uint32_t count;        // references received and not yet released
    };
    struct Pin {
        Binder* binder;  // `count` strong references
        uint32_t count;  // records naming it sent, and not yet acquired
    };

    // Records for every object of `parcel` into *meta; references the frame
    // names by the peer's handle go to *held. Fails (nothing changed) when
    // the objects do not fit a frame.
    [[nodiscard]] binder_status_t exportObjects(const Parcel& parcel, std::vector<uint8_t>* meta,
                                                std::vector<Binder*>* held);
    // Attaches the objects the records describe to `data`. The handles of
    // this side's own binders among them go to *acquired when it is not
    // null, for an Acquired frame. False for a malformed table (a
    // violation).
    [[nodiscard]] bool importObjects(const std::vector<uint8_t>& meta, uint32_t objectCount,
                                     Parcel* data, std::vector<uint64_t>* acquired = nullptr);
    Binder* importOne(const wire::ObjectRecord& record, const char* descriptor);
    uint64_t exportOne(Binder* binder);
    [[nodiscard]] bool applyReleases(const Parcel& data);
    // Keeps the references of `binders` (the peer's binders, named in a
    // reply or a one-way transaction about to go out) until the peer's
    // Acquired frame; empties `binders`.
    void pin(std::vector<Binder*>& binders);
    [[nodiscard]] bool applyAcquired(const Parcel& data);
    // Tells the peer that the binders of its own that a frame of its named
    // (by these handles) are taken.
    void sendAcquired(std::vector<uint64_t>& handles);

    // A channel for this thread's call: the one it is already using with
    // this session (a nested call; *owned stays empty), or a free one, which
    // *owned then holds. Null with *status when there is none.
    Channel* acquireChannel(std::shared_ptr<Channel>* owned, binder_status_t* status);
    void releaseChannel(std::shared_ptr<Channel> channel);
    // The spare channel, or null.
    std::shared_ptr<Channel> takeSpare();
    std::shared_ptr<Channel> openChannel(binder_status_t* status);

    // Sends `header` with `meta`/`data` on `channel` and waits for its reply,
    // serving nested requests meanwhile. On STATUS_OK the reply's data and
    // objects are in *reply when it is not null.
    // A one-way transaction returns once sent; `held` is then pinned.
    binder_status_t call(wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                         const uint8_t* data, size_t dataLength, Parcel* reply,
                         std::vector<Binder*>* held);
    // The descriptor of the peer's dump `id` (the caller owns it), or -1
    // when the peer sent none.
    int takeDumpDescriptor(uint32_t id);
    // Serves one request frame read from `channel`. False on a violation
    // (the session is ended).
    [[nodiscard]] bool serveRequest(Channel& channel, const wire::FrameHeader& header,
                                    const std::vector<uint8_t>& meta, Parcel& data);
    [[nodiscard]] bool sendReply(Channel& channel, uint64_t transactionId, binder_status_t status,
                                 const Parcel* reply);
    [[nodiscard]] bool sendControl(const wire::FrameHeader& header, const uint8_t* data,
                                   size_t dataLength, int passFd);
    void sendRelease(uint64_t handle, uint32_t count);
    void endIfIdle();

    const int controlFd_;
    const uid_t peerUid_;
    const pid_t peerPid_;
    const size_t peerLimit_;
    const size_t ownLimit_;
    std::atomic<bool> alive_{true};
    bool finished_ = false;  // guarded by controlReadMutex_

    // Read by the I/O thread, and by a thread serving a dump whose
    // descriptor the I/O thread has not read yet.
    std::mutex controlReadMutex_;
    FrameReader controlReader_;  // guarded by controlReadMutex_
    std::vector<uint8_t> controlMeta_;
    Parcel controlData_{Parcel::Internal{}};
    std::atomic<uint32_t> nextDumpId_{0};
    std::mutex controlSendMutex_;  // one frame at a time on the control socket

    std::mutex mutex_;
    std::condition_variable channelFree_;
    // Guarded by mutex_.
    std::unordered_map<uint64_t, Export> exports_;
    std::unordered_map<Binder*, uint64_t> exportHandles_;
    uint64_t nextHandle_ = kRootHandle;
    std::unordered_map<uint64_t, Import> imports_;
    std::unordered_map<uint64_t, Pin> pins_;  // by the peer's handle
    // Descriptors of the peer's dumps, by the dump's code, until served.
    std::unordered_map<uint32_t, int> dumpDescriptors_;
    std::vector<std::shared_ptr<Channel>> idle_;
    // One idle channel taken and given back without the lock: a thread
    // calling in a loop finds its channel here. Its reference is
    // Channel::parked. Emptied when the session ends.
    std::atomic<Channel*> spare_{nullptr};
    std::atomic<int> channelWaiters_{0};  // threads waiting in channelFree_
    std::vector<std::shared_ptr<Channel>> outgoing_;
    std::vector<std::shared_ptr<Channel>> incoming_;
};

// Tells the I/O thread and the thread pool about sessions and channels
// (defined with them).
void registerSession(const std::shared_ptr<Session>& session);
void registerIncomingChannel(const std::shared_ptr<Channel>& channel);

}  // namespace binder_host
