#include "socket/shm_carrier.h"

#include "hooks/hooks.h"
#include "parcel.h"

#include <android/binder_ibinder.h>
#include <binder_host/test_hooks.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace binder_host {

namespace {

using shm::ReadStatus;
using shm::Side;
using shm::SlotId;

SlotId writes(Side side) { return side == Side::Caller ? SlotId::Request : SlotId::Reply; }
SlotId reads(Side side) { return side == Side::Caller ? SlotId::Reply : SlotId::Request; }

// A count the peer wrote ahead of ours, modulo 2^32: `ahead` is at or past
// `ours` when the distance is less than half the range.
bool atOrPast(uint32_t ahead, uint32_t ours) { return ahead - ours < 0x80000000u; }

// The frames that may go by a slot: those that are answered (or answer).
bool goesBySlot(const wire::FrameHeader& h) {
    if (wire::isType(h, wire::FrameType::Transaction)) return (h.flags & FLAG_ONEWAY) == 0;
    return wire::isType(h, wire::FrameType::Reply) || wire::isType(h, wire::FrameType::Ping) ||
           wire::isType(h, wire::FrameType::Dump);
}

std::atomic<uint64_t> gSlotSent{0};
std::atomic<uint64_t> gSlotReceived{0};
std::atomic<uint64_t> gSocketBeside{0};
std::atomic<uint64_t> gDoorbells{0};

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

wire::FrameHeader doorbell() { return wire::makeHeader(wire::FrameType::Doorbell); }

}  // namespace





// A message read in place: it keeps the region mapped, and once the parcel
// no longer reads it, frees the slot for the writer's next.
class SlotLease final : public BorrowedBytes {
public:
    SlotLease(std::shared_ptr<const shm::Region> region, std::atomic<uint32_t>& taken,
              uint32_t count)
        : region_(std::move(region)), taken_(taken), count_(count) {}
    ~SlotLease() override { taken_.store(count_, std::memory_order_release); }

private:
    const std::shared_ptr<const shm::Region> region_;
    std::atomic<uint32_t>& taken_;
    const uint32_t count_;
};

std::shared_ptr<shm::Region> ShmCarrier::share(shm::Region region) {
    try {
        return std::make_shared<shm::Region>(std::move(region));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ShmCarrier::ShmCarrier(std::shared_ptr<shm::Region> region, Side side, size_t maxData)
    : region_(std::move(region)),
      view_(region_->data(), region_->size(), kLayout),
      side_(side),
      decoder_(maxData, DataLimit::FollowsTransactionLimit),
      writer_(view_.slot(writes(side))),
      reader_(view_.slot(reads(side)), shm::MessageKind::Frame, 0) {}

ShmCarrier::~ShmCarrier() = default;

std::unique_ptr<ShmCarrier> ShmCarrier::create(size_t maxData) {
    shm::Region region;
    if (!shm::Region::create(kLayout.regionSize(), &region).ok()) return nullptr;
    std::shared_ptr<shm::Region> shared = share(std::move(region));
    if (shared == nullptr) return nullptr;
    std::unique_ptr<ShmCarrier> link(
            new (std::nothrow) ShmCarrier(std::move(shared), Side::Caller, maxData));
    if (link == nullptr || !link->view_.valid()) return nullptr;
    link->view_.initialize();
    // The service starts in its pool's poll: the first request rings it.
    link->view_.slot(SlotId::Request).sleepers->store(1, std::memory_order_relaxed);
    return link;
}

std::unique_ptr<ShmCarrier> ShmCarrier::adopt(UniqueFd fd, size_t maxData,
                                              shm::RegionResult* result) {
    shm::Region region;
    *result = shm::Region::adopt(std::move(fd), kLayout.regionSize(), &region);
    if (!result->ok()) return nullptr;
    std::shared_ptr<shm::Region> shared = share(std::move(region));
    std::unique_ptr<ShmCarrier> link(
            shared == nullptr ? nullptr
                              : new (std::nothrow) ShmCarrier(std::move(shared), Side::Service, maxData));
    if (link == nullptr || !link->view_.valid()) {
        *result = shm::RegionResult{shm::RegionStatus::MapFailed, ENOMEM};
        return nullptr;
    }
    // Counted among the request slot's sleepers by its maker, and in the
    // pool's poll from the start.
    link->parked_ = true;
    link->inPoolAt_.store(0, std::memory_order_release);
    return link;
}

// ---- Sending --------------------------------------------------------------------

void ShmCarrier::sentOnSocket() {
    ++socketSent_;
    // Told in the slot too, for a reader that spins on it meanwhile.
    view_.slot(writes(side_)).beside->store(socketSent_, std::memory_order_release);
    count(gSocketBeside);
}

bool ShmCarrier::trySlot(const EncodedFrame& frame, bool* ringDoorbell) {
    *ringDoorbell = false;
    if (!goesBySlot(frame.header())) return false;
    const size_t total = frame.size();
    if (lent_ || total > writer_.capacity() || !writer_.isFree() || view_.isEnded()) return false;
    frame.copyTo(writer_.payload());
    // A fault point: a header of another kind of slot.
    const shm::MessageKind kind = faultFires(AHOST_FAULT_SHM_CORRUPT_HEADER)
                                          ? shm::MessageKind::Request
                                          : shm::MessageKind::Frame;
    if (!writer_.publish(kind, 0, total, 0, socketSent_)) return false;
    *ringDoorbell = writer_.doorbellDue();
    if (faultFires(AHOST_FAULT_SHM_EXIT_BEFORE_DOORBELL)) _exit(86);
    if (faultFires(AHOST_FAULT_SHM_NO_DOORBELL)) *ringDoorbell = false;
    if (*ringDoorbell) count(gDoorbells);
    count(gSlotSent);
    return true;
}

bool ShmCarrier::send(SocketCarrier& socket, const EncodedFrame& frame) {
    bool ring = false;
    if (trySlot(frame, &ring)) {
        rang_ = ring;
        return !ring || socket.send(EncodedFrame(doorbell(), nullptr, 0, nullptr, 0));
    }
    if (!socket.send(frame)) return false;
    sentOnSocket();
    return true;
}

SendResult ShmCarrier::sendOrKeep(SocketCarrier& socket, const EncodedFrame& frame,
                                  std::vector<uint8_t>* kept) {
    bool ring = false;
    if (trySlot(frame, &ring)) {
        rang_ = ring;
        if (!ring) return SendResult::Sent;
        return socket.sendOrKeep(EncodedFrame(doorbell(), nullptr, 0, nullptr, 0), kept);
    }
    const SendResult result = socket.sendOrKeep(frame, kept);
    if (result != SendResult::Failed) sentOnSocket();
    return result;
}

// ---- Receiving ------------------------------------------------------------------

bool ShmCarrier::hasMessage() {
    const shm::ReadResult r = reader_.peek();
    return r.status != ReadStatus::Unchanged;
}

bool ShmCarrier::park() {
    if (!parked_) {
        parked_ = true;
        view_.slot(reads(side_)).sleepers->fetch_add(1, std::memory_order_seq_cst);
    }
    // Against the writer's publish, then its look at the sleepers: both
    // sequentially consistent (SlotReader::hasMovedSinceLast).
    if (!reader_.hasMovedSinceLast()) return false;
    unpark();
    return true;
}

void ShmCarrier::unpark() {
    if (!parked_) return;
    parked_ = false;
    view_.slot(reads(side_)).sleepers->fetch_sub(1, std::memory_order_seq_cst);
}

bool ShmCarrier::hasUnannouncedMessage() const {
    const uint32_t at = inPoolAt_.load(std::memory_order_acquire);
    if (at == kNotInPool) return false;
    const uint32_t word = view_.slot(reads(side_)).sequence->load(std::memory_order_seq_cst);
    return (word & shm::kSequenceEndedBit) == 0 && (word & shm::kSequenceCountMask) != at;
}

bool ShmCarrier::spinForNext() {
    if (waiter_ == nullptr) return false;
    return waiter_->spin(reader_.lastCount(), socketRead_) == shm::WaitResult::Moved;
}

bool ShmCarrier::frameComesBySocket() const {
    const uint32_t beside = view_.slot(reads(side_)).beside->load(std::memory_order_acquire);
    return beside != socketRead_ && atOrPast(beside, socketRead_);
}

FrameReader::Result ShmCarrier::deliver(const shm::Message& message, wire::FrameHeader* header,
                                        std::vector<uint8_t>* meta, Parcel* data) {
    wire::FrameHeader h;
    if (message.length < sizeof h || !reader_.copyFieldsOut(0, &h, sizeof h)) {
        return malformed(wire::Fault::SlotFrameSize);
    }
    const wire::Fault fault = decoder_.checkHeader(h);
    if (fault != wire::Fault::None) return malformed(fault);
    if (sizeof h + size_t{h.length} != message.length) return malformed(wire::Fault::SlotFrameSize);
    if (!goesBySlot(h)) return malformed(wire::Fault::UnexpectedInSlot);
    const size_t metaLength = FrameDecoder::metaLength(h);
    if (h.objectCount == 0) {
        // Padding only: fewer than 64 bytes when the frame is sound, each
        // word read once and found zero (the decoder's rule for it, within
        // a message the reader checked).
        if (metaLength >= wire::kDataAlignment || !reader_.fieldsAreZero(sizeof h, metaLength)) {
            return malformed(wire::Fault::PaddingNotZero);
        }
        meta->clear();
    } else {
        // The records go straight where the decoder would keep them; their
        // parser checks them, and the padding after them, in that copy.
        try {
            meta->resize(metaLength);
        } catch (const std::bad_alloc&) {
            return malformed(wire::Fault::NoMemoryForFrame);
        }
        if (!reader_.copyOut(sizeof h, meta->data(), metaLength)) {
            return malformed(wire::Fault::SlotFrameSize);
        }
    }
    if (!readsInPlace(h) || !view(h, sizeof h + metaLength, data)) {
        uint8_t* storage = data->prepareReceive(static_cast<int32_t>(h.dataLength));
        if (storage == nullptr) return malformed(wire::Fault::NoMemoryForFrame);
        if (!reader_.copyOut(sizeof h + metaLength, storage, h.dataLength)) {
            return malformed(wire::Fault::SlotFrameSize);
        }
        reader_.release();
    }
    count(gSlotReceived);
    *header = h;
    return FrameReader::Result::Frame;
}

bool ShmCarrier::view(const wire::FrameHeader& h, size_t at, Parcel* data) {
    const uint8_t* bytes = reader_.payloadAt(at, h.dataLength);
    if (bytes == nullptr || !data->readyToView()) return false;
    std::unique_ptr<SlotLease> lease(
            new (std::nothrow) SlotLease(region_, reader_.takenWord(), reader_.peekedCount()));
    if (lease == nullptr) return false;
    reader_.take();
    data->viewPeerBytes(bytes, static_cast<int32_t>(h.dataLength), std::move(lease));
    return true;
}

void ShmCarrier::lendStorage(Parcel* reply) {
    if (lent_ || !writer_.isFree() || view_.isEnded()) return;
    constexpr size_t at = EncodedFrame::kDataOffsetAlone;
    lent_ = true;
    reply->offerStorage(writer_.payload() + at, static_cast<int32_t>(writer_.capacity() - at));
}

FrameReader::Result ShmCarrier::fromSocket(const wire::FrameHeader& header, bool* deliverIt) {
    *deliverIt = false;
    if (wire::isType(header, wire::FrameType::Doorbell)) {
        if (header.dataLength != 0 || header.objectCount != 0) {
            return malformed(wire::Fault::UnexpectedFrame);
        }
        return FrameReader::Result::Frame;
    }
    // A slot message published before this frame was sent would count
    // fewer socket frames than this one.
    const shm::ReadResult waiting = reader_.peek();
    if (waiting.status == ReadStatus::Corrupt) return malformed(wire::Fault::SlotCorrupt);
    if (waiting.status == ReadStatus::Ok &&
        !atOrPast(waiting.message.socketFrames, socketRead_ + 1)) {
        return malformed(wire::Fault::SlotOutOfOrder);
    }
    ++socketRead_;
    *deliverIt = true;
    return FrameReader::Result::Frame;
}

FrameReader::Result ShmCarrier::endedUnlessPublished() {
    // A message published before the end is taken as the socket's last bytes
    // would be; the next receive() finds the end.
    return reader_.peek().status == ReadStatus::Ok ? FrameReader::Result::NeedMore
                                                   : FrameReader::Result::Closed;
}

FrameReader::Result ShmCarrier::receive(SocketCarrier& carrier, Wait wait,
                                        wire::FrameHeader* header, std::vector<uint8_t>* meta,
                                        Parcel* data) {
    FrameReader& socket = carrier.reader();
    inPoolAt_.store(kNotInPool, std::memory_order_relaxed);
    unpark();
    if (waiter_ == nullptr) {
        // A caller waits for its reply; a pool thread for the channel's next
        // request, which may come after the caller's calls elsewhere.
        const shm::SpinPolicy policy(shm::processSpinMode(),
                                     int64_t{side_ == Side::Service ? kMaxServeSpinUs
                                                                    : kMaxSpinUs} *
                                             1000);
        waiter_.reset(new (std::nothrow) shm::Waiter(view_, reads(side_), side_, policy));
        if (waiter_ == nullptr) return malformed(wire::Fault::NoMemoryForFrame);
    }
    if (side_ == Side::Service) view_.publishServing(side_, sched_getcpu());
    int doorbells = 0;
    for (;;) {
        const shm::ReadResult slot = reader_.peek();
        if (slot.status == ReadStatus::Corrupt) return malformed(wire::Fault::SlotCorrupt);
        const bool waiting = slot.status == ReadStatus::Ok;
        if (waiting && slot.message.socketFrames == socketRead_) {
            return deliver(slot.message, header, meta, data);
        }
        if (waiting && !atOrPast(slot.message.socketFrames, socketRead_)) {
            return malformed(wire::Fault::SlotOutOfOrder);
        }
        // The socket next: frames the slot message says come first, or
        // whatever is there.
        Wait socketWait = Wait::none();
        if (waiting || socket.hasBuffered() || frameComesBySocket()) {
            // Sent whole before the slot message was published: there by now,
            // unless the peer lied (then a caller waits as on the socket).
            socketWait = wait;
        } else if (!wait.readsWithoutWaiting()) {
            // A pool thread lingering for the next request, or a caller
            // waiting for its reply: a spin while the policy allows, then a
            // sleep in a read of the socket, where the peer rings, bounded by
            // the socket's receive timeout (for a caller kShmSleepSliceMs, so
            // that a ring that never comes delays it by no more than that).
            // A peer rung awake answers a wake-up later than one that spun.
            const shm::WaitResult spun = waiter_->spin(
                    reader_.lastCount(), socketRead_,
                    rang_ ? int64_t{kMaxServeSpinUs} * 1000 : 0);
            rang_ = false;
            if (spun == shm::WaitResult::Ended &&
                endedUnlessPublished() == FrameReader::Result::Closed) {
                return FrameReader::Result::Closed;
            }
            if (spun != shm::WaitResult::TimedOut) continue;
            if (park()) continue;
            socketWait = Wait::socketTimeout();
        }
        const FrameReader::Result r = carrier.receive(socketWait, header, meta, data);
        unpark();
        if (r == FrameReader::Result::Frame) {
            bool deliverIt = false;
            const FrameReader::Result checked = fromSocket(*header, &deliverIt);
            if (checked != FrameReader::Result::Frame || deliverIt) return checked;
            // A doorbell: look at the slot again. A peer that sends nothing
            // else holds a pool thread for no more than a few of them: the
            // pool polls the socket again and serves everyone else between.
            if (wait.comesBack() && ++doorbells >= kDoorbellsPerServe) {
                if (side_ == Side::Service && park()) continue;
                return backToPool();
            }
            continue;
        }
        if (r == FrameReader::Result::Closed && !waiting &&
            reader_.peek().status == ReadStatus::Ok) {
            // Published before the peer hung up: taken as the socket's last
            // bytes would be.
            continue;
        }
        if (r != FrameReader::Result::NeedMore) return r;
        if (!wait.comesBack()) {
            // A caller's sleep ran out its slice, or a frame has begun.
            if (view_.isEnded()) return FrameReader::Result::Closed;
            continue;
        }
        // Back to the pool's poll, as a sleeper of the slot, unless a message
        // came meanwhile.
        if (side_ == Side::Service && !waiting && park()) continue;
        return backToPool();
    }
}

FrameReader::Result ShmCarrier::backToPool() {
    if (side_ == Side::Service && parked_) {
        inPoolAt_.store(reader_.lastCount(), std::memory_order_release);
    }
    return FrameReader::Result::NeedMore;
}

}  // namespace binder_host

// The process's counts of what went by the slots.
extern "C" AHostSharedMemoryCounts AHost_getSharedMemoryCounts(void) {
    using namespace binder_host;
    AHostSharedMemoryCounts counts{};
    counts.slotFramesSent = gSlotSent.load(std::memory_order_relaxed);
    counts.slotFramesReceived = gSlotReceived.load(std::memory_order_relaxed);
    counts.socketFramesBesideSlots = gSocketBeside.load(std::memory_order_relaxed);
    counts.doorbellsRung = gDoorbells.load(std::memory_order_relaxed);
    return counts;
}
