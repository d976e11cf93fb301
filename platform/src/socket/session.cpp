#include "socket/session.h"

#include "base/peer_log.h"
#include "binder.h"
#include "hooks/transaction_limit.h"
#include "socket/call_stack.h"
#include "socket/incoming_channel.h"
#include "socket/thread_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace binder_host {

// ---- Life ---------------------------------------------------------------------

Session::Session(UniqueFd control, uid_t peerUid, pid_t peerPid, size_t peerLimit,
                 Carriers carriers)
    : control_(std::move(control)),
      peerUid_(peerUid),
      peerPid_(peerPid),
      peerLimit_(std::min<size_t>(peerLimit, kMaxParcelSize)),
      ownLimit_(std::min<size_t>(transactionLimit(), kMaxParcelSize)),
      sharedMemory_(carriers == Carriers::SharedMemory),
      descriptors_(std::make_shared<DescriptorAccount>()),
      peerDescriptors_(peerDescriptorAccount(peerPid)),
      peerMemory_(peerMemoryAccount(peerPid)),
      memory_(std::make_shared<SessionMemory>()),
      controlReader_(kMaxReleasesPerFrame * sizeof(wire::ReleaseEntry)) {
    controlCharge_.force(descriptors_, peerDescriptors_);
    controlReader_.chargeTo(peerMemory_, memory_);
    controlReader_.setOwner(
            std::make_shared<const DescriptorOwner>(DescriptorOwner{descriptors_, peerDescriptors_}));
}

std::shared_ptr<Session> Session::create(UniqueFd control, uid_t peerUid, pid_t peerPid,
                                         size_t peerLimit, Carriers carriers) {
    return std::shared_ptr<Session>(
            new Session(std::move(control), peerUid, peerPid, peerLimit, carriers));
}

Session::~Session() = default;

void Session::end(const char* reason, Blame blame) {
    if (alive_.exchange(false, std::memory_order_seq_cst) && blame != Blame::Nobody) {
        logPeerEvent("zelnfc: ended the session with pid %d: %s\n",
                     static_cast<int>(peerPid_), reason);
    }
    // Wakes every thread reading or writing any of the session's sockets;
    // the I/O thread sees the control socket hang up and finishes the rest.
    // Every caller does it, not only the first: a later one (finish(),
    // makeWay()) goes on to take the channels away, and may do so while the
    // first is still on its way here (writing its log line). A channel taken
    // away before it was shut down would keep the thread calling on it
    // waiting for as long as the peer holds the other end.
    ::shutdown(control_.get(), SHUT_RDWR);
    outgoing_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : incoming_) c->shutdown();
}

void Session::end(wire::Fault fault, const char* where) {
    if (!isAlive()) return;
    // Descriptors the kernel dropped are no fault of the peer's: the session
    // ends all the same (a frame of it is lost), saying why.
    const bool ours = fault == wire::Fault::DescriptorsDropped ||
                      fault == wire::Fault::ProcessMemorySpent;
    const std::string reason = std::string(ours ? "lost a frame" : where) + ": " +
                               wire::describe(fault);
    end(reason.c_str(), ours ? Blame::ThisProcess : Blame::Peer);
}

void Session::finish() {
    {
        // After a dump's thread that is reading the control socket: nothing
        // read there is taken up once the session is finished.
        std::lock_guard<std::mutex> reading(controlReadMutex_);
        if (finished_) return;
        finished_ = true;
        // The session may outlive this in the remote binders of the peer's
        // that its process still holds: the peer's descriptors go now.
        controlReader_.dropDescriptors();
        pendingRegion_.reset();
    }
    end("finished", Blame::Nobody);
    // Shut down, so nothing more comes: what the peer sent and nobody read
    // goes, with its descriptors.
    discardUnread(control_.get());
    std::vector<std::shared_ptr<IncomingChannel>> incoming;
    std::unordered_map<uint32_t, DumpDescriptor> descriptors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors.swap(dumpDescriptors_);
        incoming.swap(incoming_);
    }
    descriptors.clear();
    for (const auto& channel : incoming) {
        ThreadPool::get().remove(channel.get());
        channel->detach();
    }
    std::vector<std::shared_ptr<OutgoingChannel>> outgoing = outgoing_.takeAll();
    HandleTable::Contents held = handles_.takeAll();
    // No lock held: onDestroy and recipients may call back into the platform.
    // What the peer held goes first, so that whoever hears of the death
    // finds those references already dropped.
    dropReferences(held.references);
    notifyDeath(held.imports);
}

bool Session::makeWay(const char* reason) {
    // No call may begin in between: a Busy that comes later finds the
    // session ended.
    constexpr int kMakingWay = -(1 << 24);
    int idle = 0;
    if (!busy_.compare_exchange_strong(idle, kMakingWay, std::memory_order_relaxed)) return false;
    logPeerEvent("zelnfc: closed a session of pid %d: %s\n", static_cast<int>(peerPid_), reason);
    end(reason, Blame::Nobody);
    busy_.fetch_sub(kMakingWay, std::memory_order_relaxed);
    std::vector<std::shared_ptr<IncomingChannel>> incoming;
    std::unordered_map<uint32_t, DumpDescriptor> descriptors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors.swap(dumpDescriptors_);
        incoming.swap(incoming_);
    }
    for (const auto& channel : incoming) {
        ThreadPool::get().remove(channel.get());
        channel->detach();
    }
    (void)outgoing_.takeAll();
    return true;
}

void Session::endIfIdle() {
    // Neither side holds anything of the other: nothing more can happen here.
    if (handles_.holdsNothing()) end("idle", Blame::Nobody);
}

void Session::release(Target target, Binder* remote) {
    // The remote binder's own reference on this session may be the last one.
    std::shared_ptr<Session> self = shared_from_this();
    RemoteEntry removed{nullptr, 0};
    if (!handles_.forgetImport(target, static_cast<RemoteBinder*>(remote), &removed)) return;
    if (removed.count > 0 && isAlive()) sendRelease(target, removed.count);
    remote->decWeak();
    endIfIdle();
}

// ---- Calling ------------------------------------------------------------------

std::shared_ptr<OutgoingChannel> Session::openChannel(binder_status_t* status) {
    // Counted against the same budgets as the channels the peer offers.
    DescriptorCharge charge;
    if (charge.take(descriptors_, peerDescriptors_) != DescriptorCharge::Outcome::Charged) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    timeval deadline{kSendDeadlineMs / 1000, (kSendDeadlineMs % 1000) * 1000};
    (void)setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    std::shared_ptr<OutgoingChannel> channel;
    try {
        channel = std::make_shared<OutgoingChannel>(std::move(ours), ownLimit_);
    } catch (const std::bad_alloc&) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    channel->holdCharge(std::move(charge));
    channel->socket().reader().chargeTo(peerMemory_, memory_);
    // A region goes with the channel where both sides speak shared memory
    // and one can be made; the channel works without one all the same.
    std::unique_ptr<ShmCarrier> region;
    // Its region, of this side's making, is outside the session's bound.
    DescriptorCharge regionCharge;
    if (sharedMemory_ && !regionsRefused_.load(std::memory_order_relaxed) &&
        regionCharge.takeOutsideSession(peerDescriptors_)) {
        region = ShmCarrier::create(ownLimit_);
    }
    {
        std::lock_guard<std::mutex> offering(offerMutex_);
        if (region != nullptr &&
            !sendControl(wire::makeHeader(wire::FrameType::Region), nullptr, 0,
                         region->regionDescriptor())) {
            *status = STATUS_DEAD_OBJECT;
            return nullptr;
        }
        const uint32_t flags = region != nullptr ? wire::kChannelWithRegion : 0;
        if (!sendControl(wire::makeHeader(wire::FrameType::Channel, 0, 0, flags), nullptr, 0,
                         theirs.get())) {
            *status = STATUS_DEAD_OBJECT;
            return nullptr;
        }
    }
    if (region != nullptr) {
        region->closeRegionDescriptor();
        // A caller asleep waiting for its reply looks at the slot again at
        // least this often (shm_carrier.h).
        timeval slice{0, kShmSleepSliceMs * 1000};
        (void)setsockopt(channel->fd(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        channel->attachRegion(std::move(region));
    }
    outgoing_.add(channel);
    return channel;
}

binder_status_t Session::call(wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                              const uint8_t* data, size_t dataLength, Parcel* reply,
                              std::vector<Binder*>* held) {
    Refusal refused = Refusal::None;
    const binder_status_t status = callOnce(header, meta, data, dataLength, reply, held, &refused);
    if (__builtin_expect(refused != Refusal::Region, 1)) return status;
    const bool oneway = wire::isType(header, wire::FrameType::Transaction) &&
                        (header.flags & FLAG_ONEWAY) != 0;
    // The peer has no room for another region of ours and would take the
    // channel without one: this session's channels go without a region from
    // now on, and the call goes again on one (the peer never read it). A
    // one-way call is not sent twice: its binders are pinned already.
    regionsRefused_.store(true, std::memory_order_relaxed);
    if (oneway) return status;
    return callOnce(header, meta, data, dataLength, reply, held, &refused);
}

binder_status_t Session::callOnce(wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                                  const uint8_t* data, size_t dataLength, Parcel* reply,
                                  std::vector<Binder*>* held, Refusal* refused) {
    *refused = Refusal::None;
    if (openCallDepth() >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    const Busy busy(*this);
    // A call nested in one this thread waits on (or in a request it serves)
    // goes on that channel, where the peer's thread is waiting.
    Channel* channel = activeChannel(this);
    // Empty when the call goes on a channel this thread already uses.
    std::shared_ptr<OutgoingChannel> owned;
    if (channel == nullptr) {
        switch (outgoing_.take(&owned)) {
            case ChannelPool::Taken::Free:
                break;
            case ChannelPool::Taken::Room: {
                binder_status_t status = STATUS_OK;
                owned = openChannel(&status);
                if (owned == nullptr) return status;
                break;
            }
            case ChannelPool::Taken::Closed:
                return STATUS_DEAD_OBJECT;
        }
        channel = owned.get();
    }
    header.transactionId = channel->nextTransactionId();
    const bool oneway = wire::isType(header, wire::FrameType::Transaction) &&
                        (header.flags & FLAG_ONEWAY) != 0;
    // No reply will say when the peer has taken its binders: pinned before
    // the frame goes, since its Acquired may come at once.
    if (oneway && held != nullptr && !handles_.pin(*held)) {
        end("the peer does not acknowledge the binders it is sent", Blame::Peer);
        return STATUS_DEAD_OBJECT;
    }
    if (!channel->sendFrame(header, meta.data(), meta.size(), data, dataLength)) {
        // A channel just offered may have been refused and closed before
        // the request went: that refusal is waiting on it.
        if (owned != nullptr) *refused = wasRefused(*owned);
        if (*refused != Refusal::None) {
            // Only a channel with a region is refused for it.
            if (owned->region() == nullptr) *refused = Refusal::Channel;
            outgoing_.discard(owned);
            return STATUS_NO_MEMORY;
        }
        end("send failed", Blame::Nobody);
        return STATUS_DEAD_OBJECT;
    }
    if (oneway) {
        if (owned != nullptr) outgoing_.giveBack(std::move(owned));
        return STATUS_OK;
    }
    // Made only for a call whose caller wants no reply (a ping, a dump).
    std::optional<Parcel> scratch;
    if (reply == nullptr) scratch.emplace();
    const binder_status_t status =
            awaitReply(*channel, header, reply != nullptr ? reply : &*scratch, refused);
    if (status == STATUS_DEAD_OBJECT && !isAlive()) return status;
    if (*refused != Refusal::None) {
        if (owned == nullptr || owned->region() == nullptr) *refused = Refusal::Channel;
        if (owned != nullptr) outgoing_.discard(owned);
        return status;
    }
    if (owned != nullptr) outgoing_.giveBack(std::move(owned));
    return status;
}

Session::Refusal Session::wasRefused(Channel& channel) {
    std::vector<uint8_t> meta;
    Parcel data{Parcel::Internal{}};
    wire::FrameHeader h;
    if (channel.socket().receive(Wait::none(), &h, &meta, &data) != FrameReader::Result::Frame ||
        !wire::isType(h, wire::FrameType::Refused)) {
        return Refusal::None;
    }
    return h.code == wire::kRefusedRegion ? Refusal::Region : Refusal::Channel;
}

binder_status_t Session::awaitReply(Channel& channel, const wire::FrameHeader& header,
                                    Parcel* into, Refusal* refused) {
    CallScope scope(this, &channel, CallScope::Kind::Call);
    std::vector<uint8_t> replyMeta;
    std::vector<uint64_t> acquired;
    for (;;) {
        wire::FrameHeader h;
        const FrameReader::Result r = channel.receive(Wait::forever(), &h, &replyMeta, into);
        if (r == FrameReader::Result::Malformed) {
            end(channel.fault(), "malformed frame");
            return STATUS_DEAD_OBJECT;
        }
        if (r != FrameReader::Result::Frame) {
            end("channel closed", Blame::Nobody);
            return STATUS_DEAD_OBJECT;
        }
        if (wire::isType(h, wire::FrameType::Refused) && header.transactionId == 1) {
            // The channel's first request: the peer refused the channel.
            into->clear();
            *refused = h.code == wire::kRefusedRegion ? Refusal::Region : Refusal::Channel;
            return STATUS_NO_MEMORY;
        }
        if (wire::isType(h, wire::FrameType::Reply)) {
            if (h.transactionId != header.transactionId) {
                end("reply to another transaction", Blame::Peer);
                return STATUS_DEAD_OBJECT;
            }
            binder_status_t status = static_cast<binder_status_t>(h.code);
            if (status == STATUS_OK) {
                const wire::Fault fault = importObjects(replyMeta, h.objectCount, into, &acquired);
                if (fault != wire::Fault::None) {
                    end(fault, "malformed object table");
                    status = STATUS_DEAD_OBJECT;
                }
            }
            if (status == STATUS_OK) sendAcquired(acquired);
            if (status != STATUS_OK) into->clear();
            if (status == STATUS_FAILED_TRANSACTION) noteReplyNotSent(ownLimit_);
            return status;
        }
        if (!wire::isRequest(h)) {
            end("unexpected frame", Blame::Peer);
            return STATUS_DEAD_OBJECT;
        }
        // A callback nested in this call: serve it here.
        if (serveRequest(channel, h, replyMeta, *into) == Serve::Violation) {
            return STATUS_DEAD_OBJECT;
        }
        into->clear();
    }
}

binder_status_t Session::transact(Target target, transaction_code_t code, binder_flags_t flags,
                                  const Parcel& request, Parcel* reply) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    if (static_cast<size_t>(request.dataSize()) > peerLimit_) {
        noteSizeRefusal(false, true, static_cast<size_t>(request.dataSize()), peerLimit_);
        return STATUS_FAILED_TRANSACTION;
    }
    // Before the objects are counted as the peer's: a call refused here never
    // reaches it.
    if (openCallDepth() >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    std::vector<uint8_t> meta;
    std::vector<Binder*> held;
    binder_status_t status = exportObjects(request, &meta, &held);
    if (status != STATUS_OK) return status;
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Transaction, target, code, flags);
    h.objectCount = static_cast<uint32_t>(request.objects().size());
    h.dataLength = static_cast<uint32_t>(request.dataSize());
    h.length = static_cast<uint32_t>(meta.size()) + h.dataLength;
    status = call(h, meta, request.data(), h.dataLength, reply, &held);
    // A two-way request was read before its reply came: nothing it names by
    // handle can be released too early.
    dropReferences(held);
    return status;
}

binder_status_t Session::ping(Target target) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Ping, target);
    return call(h, {}, nullptr, 0, nullptr, nullptr);
}

binder_status_t Session::dump(Target target, int fd, const char** args, uint32_t numArgs) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    if (fd < 0) return STATUS_BAD_VALUE;
    std::vector<uint8_t> data;
    const binder_status_t encoded = wire::encodeDumpArgs(args, numArgs, &data);
    if (encoded != STATUS_OK) return encoded;
    // Refused here rather than in call(), so that no descriptor goes
    // ahead of a dump that is never sent.
    if (openCallDepth() >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    // The descriptor goes first, on the control socket; the dump names it.
    const uint32_t id = nextDumpId_.fetch_add(1, std::memory_order_relaxed);
    // It must be there before the dump: this thread waits until it has gone.
    if (!controlSender_.sendAndWait(wire::makeHeader(wire::FrameType::Descriptor, 0, id), nullptr,
                                    0, fd)) {
        controlFailed();
        return STATUS_DEAD_OBJECT;
    }
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Dump, target, id);
    h.length = h.dataLength = static_cast<uint32_t>(data.size());
    return call(h, {}, data.data(), data.size(), nullptr, nullptr);
}

}  // namespace binder_host
