// A session between this process and one peer process, over Unix sockets:
// the socket transport.
//
// The control socket is the session's life: when it hangs up the peer is
// dead. It carries the hello, channel offers, reference releases and the
// descriptors of dumps (every descriptor a session passes), and is read by
// the process's I/O thread (or by a thread serving a dump whose descriptor
// it has not read yet). Transactions travel on channels (channel.h): each
// calling thread takes a channel of its own for the whole call, writes its
// request and reads its own reply on it, with no hand-off to another thread.
// While it waits, the thread also serves requests that the peer sends back
// on that channel (callbacks nested in the call), so nested calls never
// deadlock. Channels the peer offered are served by the thread pool; a
// request is handled and answered by the thread that read it.
//
// Handles and their references are in the session's handle table
// (handle_table.h). Any protocol violation on any of its sockets ends the
// whole session; ending it shuts every socket down at once, so calls in
// flight and later calls answer STATUS_DEAD_OBJECT, and the I/O thread then
// finishes it: death recipients are told, the references the peer held are
// dropped.
//
// The class's work is in four files, one job each: session.cpp (its life and
// the calls this side makes), session_objects.cpp (binder objects into and
// out of frames), session_serving.cpp (the requests the peer makes) and
// session_control.cpp (the control socket).
//
// Thread-safe: every public method may be called from any thread, but for
// the three that say they are the I/O thread's (onControlReadable,
// finish, sendOnOrEndIfStalled).
#pragma once

#include "base/unique_fd.h"
#include "parcel.h"
#include "socket/channel_pool.h"
#include "socket/control_sender.h"
#include "socket/descriptor_budget.h"
#include "socket/frame_io.h"
#include "socket/handle_table.h"
#include "socket/memory_budget.h"
#include "socket/shm_carrier.h"
#include "socket/thread_pool.h"
#include "socket/wire.h"
#include "transport.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace binder_host {

class IncomingChannel;

class Session final : public Transport, public std::enable_shared_from_this<Session> {
public:
    // The carriers a session's channels may have, as the hellos agreed.
    enum class Carriers {
        SocketOnly,
        // Both hellos offered the shared-memory path: the channels this side
        // opens carry a region (shm_carrier.h) where one can be made, and
        // the peer's may.
        SharedMemory,
    };
    // Adopts the connected, non-blocking control socket. `peerLimit` is the
    // peer's transaction size limit from its hello.
    static std::shared_ptr<Session> create(UniqueFd control, uid_t peerUid, pid_t peerPid,
                                           size_t peerLimit,
                                           Carriers carriers = Carriers::SocketOnly);
    ~Session() override;

    int controlFd() const { return control_.get(); }
    uid_t peerUid() const { return peerUid_; }
    pid_t peerPid() const { return peerPid_; }

    // The record naming `binder` as this side's, for a hello reply: the peer
    // gets one strong reference. False when its descriptor cannot travel.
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

    // Whose doing the end of a session is: the peer's (a violation), this
    // process's (it ran out of something), both reported on standard error;
    // or nobody's (the peer went away, the session is idle or finished).
    enum class Blame { Peer, ThisProcess, Nobody };
    // Ends the session (idempotent): every socket is shut down by the time
    // it returns, whichever thread ended it first.
    void end(const char* reason, Blame blame);
    void end(wire::Fault fault, const char* where);

    // I/O thread (and a thread serving a dump): reads what the control
    // socket has. False when the session is over, and then finish() must
    // follow.
    [[nodiscard]] bool onControlReadable();
    // I/O thread, once: notifies death, drops what the peer held, and takes
    // the incoming channels off the thread pool.
    void finish();
    // I/O thread, while frames wait for room somewhere or are in progress:
    // sends on what the control socket takes, and ends the session when a
    // reply or a control frame of its has waited for room longer than the
    // send deadline (its peer does not read), or a frame the peer began on
    // its control socket or a channel it offered has not been finished
    // within the frame deadline while nothing more of it waits unread.
    void sendOnOrEndIfStalled(int64_t now);

    // Whether a call is in flight on the session, either way; and a count
    // that moves with every call and request, for telling that none came.
    bool isBusy() const { return busy_.load(std::memory_order_relaxed) > 0; }
    uint64_t activity() const { return activity_.load(std::memory_order_relaxed); }
    // Descriptors the session holds now.
    size_t descriptorsHeld() const { return descriptors_->held.load(std::memory_order_relaxed); }
    // Bytes of frames in progress the session holds now, and of those and
    // the regions of its channels together (memory_budget.h).
    size_t frameMemoryHeld() const { return memory_->frames.load(std::memory_order_relaxed); }
    size_t memoryHeld() const { return memory_->total(); }

    // Ends the session to make room for a peer that holds less (fair_share.h),
    // unless a call is in flight on it either way (then false, and nothing
    // changes): checked and ended in one step, so that a call that has begun
    // is never cut. The descriptors of its channels and dumps go at once; its
    // control socket when the I/O thread finishes it.
    [[nodiscard]] bool makeWay(const char* reason);

    // The raw handle of a binder for tests that speak the protocol directly.
    static constexpr uint64_t kRootHandle = HandleTable::kFirstHandle;

private:
    friend class IncomingChannel;

    // One call or request in flight, for the whole of its scope.
    class Busy {
    public:
        explicit Busy(Session& session) : session_(session) {
            session_.busy_.fetch_add(1, std::memory_order_relaxed);
            // Any change will do: no atomic increment needed.
            session_.activity_.store(session_.activity_.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
        }
        ~Busy() { session_.busy_.fetch_sub(1, std::memory_order_relaxed); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Session& session_;
    };

    Session(UniqueFd control, uid_t peerUid, pid_t peerPid, size_t peerLimit, Carriers carriers);

    // ---- Binder objects (session_objects.cpp)

    // Records for every object of `parcel` into *meta; references the frame
    // names by the peer's handle go to *held. Fails (nothing changed) when
    // the objects do not fit a frame.
    [[nodiscard]] binder_status_t exportObjects(const Parcel& parcel, std::vector<uint8_t>* meta,
                                                std::vector<Binder*>* held);
    // Attaches the objects the records describe to `data`. The handles of
    // this side's own binders among them go to *acquired when it is not
    // null, for an Acquired frame. Fault::None, or the rule the table broke
    // (a violation).
    [[nodiscard]] wire::Fault importObjects(const std::vector<uint8_t>& meta,
                                            uint32_t objectCount, Parcel* data,
                                            std::vector<uint64_t>* acquired = nullptr);
    Binder* importOne(const wire::ObjectRecord& record, std::string_view descriptor);
    bool isOurs(const Binder* binder) const;

    // Why a channel offered is refused: for want of a descriptor (or of
    // memory to map its region at all), or only its region, for want of
    // room in its maker's share of memory.
    enum class Refusal { None, Channel, Region };

    // ---- Calling (session.cpp)

    // Sends `header` with `meta`/`data` on a channel and waits for its
    // reply, serving nested requests meanwhile. On STATUS_OK the reply's data
    // and objects are in *reply when it is not null. A one-way transaction
    // returns once sent; `held` is then pinned.
    binder_status_t call(wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                         const uint8_t* data, size_t dataLength, Parcel* reply,
                         std::vector<Binder*>* held);
    // Reads the reply to `header` on `channel`, serving the peer's nested
    // requests that come first. A channel the peer refused (it has no
    // descriptor to spare for it) answers STATUS_NO_MEMORY and sets
    // *refused; the session goes on.
    binder_status_t awaitReply(Channel& channel, const wire::FrameHeader& header, Parcel* into,
                               Refusal* refused);
    // Whether a channel just offered, whose request could not go, was
    // refused by the peer rather than broken, and why.
    static Refusal wasRefused(Channel& channel);
    // call() on one channel; *refused says whether the peer refused it.
    // Inlined into call(): a call refused its region is rare, the first try
    // is every call's.
    __attribute__((always_inline)) inline binder_status_t callOnce(
            wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                             const uint8_t* data, size_t dataLength, Parcel* reply,
                             std::vector<Binder*>* held, Refusal* refused);
    // A new channel, offered to the peer; null with *status when none can be
    // made.
    std::shared_ptr<OutgoingChannel> openChannel(binder_status_t* status);
    void endIfIdle();

    // ---- Serving (session_serving.cpp)

    // What serving one request came to.
    enum class Serve {
        Answered,
        Violation,  // the session is ended
        HandedOff,  // a dump's thread has the channel and answers
        Pending,    // the reply waits with the channel for room in its socket
    };
    // Serves one request frame read from `channel`. `pooled` is the channel
    // again when a pool thread serves it, which may then hand it to a dump's
    // thread; null when a calling thread serves a request nested in its call.
    [[nodiscard]] Serve serveRequest(Channel& channel, const wire::FrameHeader& header,
                                     const std::vector<uint8_t>& meta, Parcel& data,
                                     IncomingChannel* pooled = nullptr);
    [[nodiscard]] Serve serveTransaction(Channel& channel, Binder& target,
                                         const wire::FrameHeader& header,
                                         const std::vector<uint8_t>& meta, Parcel& data,
                                         IncomingChannel* pooled);
    [[nodiscard]] Serve servePing(Channel& channel, Binder& target,
                                  const wire::FrameHeader& header, IncomingChannel* pooled);
    [[nodiscard]] Serve serveDump(Channel& channel, Binder& target,
                                  const wire::FrameHeader& header, const Parcel& data,
                                  IncomingChannel* pooled);
    // Runs the service's dump callback as the peer's request, its output
    // relayed to `fd` (dump_relay.h), and closes `fd` once it returns
    // (through the closer when its kind may wait).
    binder_status_t runDump(Channel& channel, Binder& target, ReceivedFd fd,
                            const std::vector<std::string>& args);
    // A dump's own thread: runs it, answers, and gives the channel back to
    // the pool. Adopts the reference on `target`.
    void dumpAndAnswer(const std::shared_ptr<IncomingChannel>& channel, Binder* target,
                       ReceivedFd fd, const std::vector<std::string>& args,
                       uint64_t transactionId);
    // Sends the reply to `transactionId`: from a pool thread (`pooled`) as
    // far as its socket takes it now, otherwise waiting up to the send
    // deadline.
    [[nodiscard]] Serve answer(Channel& channel, uint64_t transactionId, binder_status_t status,
                               const Parcel* reply, IncomingChannel* pooled);
    // A pool thread: serves what the incoming channel has, and lingers on it
    // for the next request while `mayLinger` says so.
    [[nodiscard]] Served serveIncoming(IncomingChannel& channel, bool (*mayLinger)());

    // ---- The control socket (session_control.cpp)

    // One frame read from the control socket; Fault::None, or the rule it
    // broke.
    [[nodiscard]] wire::Fault onControlFrame(const wire::FrameHeader& header);
    [[nodiscard]] wire::Fault onChannelOffer(const wire::FrameHeader& header);
    [[nodiscard]] wire::Fault onRelease();
    [[nodiscard]] wire::Fault onDescriptor(const wire::FrameHeader& header);
    [[nodiscard]] wire::Fault onRegion(const wire::FrameHeader& header);
    // The region of the channel offer just read, mapped, and its memory
    // charged to the peer; null with Fault::None when the channel goes
    // without one (or this process could not map it, or the peer's share of
    // memory has no room for it, and *refuse says why to refuse).
    [[nodiscard]] wire::Fault takeOfferedRegion(const wire::FrameHeader& header,
                                                std::unique_ptr<ShmCarrier>* carrier,
                                                MemoryCharge* memory, Refusal* refuse);
    // Sends a control frame, or leaves it to the I/O thread once the socket
    // is full; false (the session ended) when it cannot go.
    [[nodiscard]] bool sendControl(const wire::FrameHeader& header, const uint8_t* data,
                                   size_t dataLength, int passFd);
    // Ends the session after a control frame could not go.
    void controlFailed();
    void sendRelease(uint64_t handle, uint32_t count);
    // Tells the peer that the binders of its own that a frame of its named
    // (by these handles) are taken.
    void sendAcquired(std::vector<uint64_t>& handles);
    // A descriptor the peer sent for its dump `id`, with its kind and its
    // charge: none when this process refused it for want of descriptors to
    // spare.
    struct DumpDescriptor {
        ReceivedFd fd;
    };
    // The descriptor of the peer's dump `id`; nullopt when the peer sent
    // none.
    std::optional<DumpDescriptor> takeDumpDescriptor(uint32_t id);
    // A channel the peer offered (a Unix socket) that this process has no
    // descriptor to spare for (or no memory for its region): told so on the
    // channel itself, and closed.
    void refuseChannel(ReceivedFd fd, Refusal why = Refusal::Channel);

    const UniqueFd control_;
    const uid_t peerUid_;
    const pid_t peerPid_;
    const size_t peerLimit_;
    const size_t ownLimit_;
    const bool sharedMemory_;
    std::atomic<bool> alive_{true};
    std::atomic<int> busy_{0};
    std::atomic<uint64_t> activity_{0};

    HandleTable handles_;
    ChannelPool outgoing_;

    // The descriptors the session holds, and those that all the sessions
    // with its peer process hold; the control socket's is the first.
    const std::shared_ptr<DescriptorAccount> descriptors_;
    const std::shared_ptr<DescriptorAccount> peerDescriptors_;
    DescriptorCharge controlCharge_;
    // The memory that all the sessions with its peer process hold on its
    // behalf: frames in progress, regions mapped (memory_budget.h).
    const std::shared_ptr<MemoryAccount> peerMemory_;
    // What this session holds of it, by kind.
    const std::shared_ptr<SessionMemory> memory_;

    // Read by the I/O thread, and by a thread serving a dump whose
    // descriptor the I/O thread has not read yet.
    std::mutex controlReadMutex_;
    // Guarded by controlReadMutex_.
    bool finished_ = false;
    // The region a Region frame passed, for the Channel frame that follows;
    // `refused` when this process had no descriptor to spare for it.
    struct PendingRegion {
        ReceivedFd fd;  // with its charge
        bool refused = false;
    };
    std::optional<PendingRegion> pendingRegion_;
    FrameReader controlReader_;
    std::vector<uint8_t> controlMeta_;
    Parcel controlData_{Parcel::Internal{}};

    ControlSender controlSender_{control_.get()};
    // Held while a region and its channel offer go, so that no other frame
    // with a descriptor comes between the two.
    std::mutex offerMutex_;
    std::atomic<uint32_t> nextDumpId_{0};
    // The peer refused a region of ours for want of memory: the channels
    // this side opens from now on go without one (the socket path).
    std::atomic<bool> regionsRefused_{false};

    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::shared_ptr<IncomingChannel>> incoming_;
    // Descriptors of the peer's dumps, by the dump's code, until served.
    std::unordered_map<uint32_t, DumpDescriptor> dumpDescriptors_;
};

}  // namespace binder_host
