#include "shm/slot.h"

#include "shm/peer_memory.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace binder_host::shm {

namespace {

template <typename T>
void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

template <typename T>
T get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

RegionView::RegionView(uint8_t* base, size_t size, const RegionLayout& layout) : layout_(layout) {
    if (base == nullptr || !layout.valid() || size != layout.regionSize() ||
        reinterpret_cast<uintptr_t>(base) % kShmLineSize != 0) {
        return;
    }
    base_ = base;
}

void RegionView::initialize() const {
    // The words only: a new memory file reads as zeros already, and its
    // payload pages cost memory only once written.
    for (size_t line = 0; line < 3; ++line) std::memset(base_ + line * kShmLineSize, 0, kShmLineSize);
    for (SlotId id : {SlotId::Request, SlotId::Reply}) {
        std::memset(base_ + layout_.slotOffset(id), 0, kShmLineSize);
    }
    new (base_ + RegionLayout::kEndedOffset) std::atomic<uint32_t>(0);
    new (base_ + RegionLayout::servingOffset(Side::Caller)) std::atomic<uint32_t>(0);
    new (base_ + RegionLayout::servingOffset(Side::Service)) std::atomic<uint32_t>(0);
    for (SlotId id : {SlotId::Request, SlotId::Reply}) {
        new (base_ + layout_.slotOffset(id) + kSequenceOffset) std::atomic<uint32_t>(0);
        new (base_ + layout_.slotOffset(id) + kSleepersOffset) std::atomic<uint32_t>(0);
        new (base_ + layout_.slotOffset(id) + kTakenOffset) std::atomic<uint32_t>(0);
        new (base_ + layout_.slotOffset(id) + kBesideOffset) std::atomic<uint32_t>(0);
    }
}

SlotView RegionView::slot(SlotId id) const {
    const size_t at = layout_.slotOffset(id);
    SlotView view;
    view.sequence = word(at + kSequenceOffset);
    view.sleepers = word(at + kSleepersOffset);
    view.taken = word(at + kTakenOffset);
    view.beside = word(at + kBesideOffset);
    view.header = base_ + at + kHeaderOffset;
    view.payload = base_ + layout_.payloadOffset(id);
    view.capacity = layout_.payloadCapacity();
    return view;
}

void RegionView::end(Side by) const {
    uint32_t live = 0;
    ended().compare_exchange_strong(live, 1 + static_cast<uint32_t>(by), std::memory_order_seq_cst);
    // The ended word is set before the sequence words move, so that whoever
    // sees a word move (acquire) sees why. The bit is only ever set, so two
    // ends cannot put a word back to a value a waiter saw.
    for (SlotId id : {SlotId::Request, SlotId::Reply}) {
        slot(id).sequence->fetch_or(kSequenceEndedBit, std::memory_order_seq_cst);
    }
}

void RegionView::publishServing(Side side, int cpu) const {
    serving(side).store(cpu < 0 ? 0 : 1 + static_cast<uint32_t>(cpu), std::memory_order_relaxed);
}

bool SlotWriter::publish(MessageKind kind, uint64_t transactionId, size_t length, uint16_t flags,
                         uint32_t socketFrames) {
    doorbellDue_ = false;
    if (length > slot_.capacity) return false;
    put(slot_.header + kLengthField, static_cast<uint32_t>(length));
    put(slot_.header + kKindField, static_cast<uint16_t>(kind));
    put(slot_.header + kFlagsField, flags);
    put(slot_.header + kTransactionIdField, transactionId);
    put(slot_.header + kSocketFramesField, socketFrames);

    // The count is this side's own, never read back from the region; only
    // the ended bit is kept from what the word holds.
    count_ = (count_ + 1) & kSequenceCountMask;
    uint32_t word = slot_.sequence->load(std::memory_order_relaxed);
    while (!slot_.sequence->compare_exchange_weak(word, (word & kSequenceEndedBit) | count_,
                                                  std::memory_order_seq_cst,
                                                  std::memory_order_relaxed)) {
    }
    // Sequentially consistent with the waiter's increment of `sleepers` and
    // its load of the sequence word (SlotReader::hasMovedSinceLast): either
    // it sees the new count and does not sleep, or this sees it counted and
    // the doorbell is due.
    doorbellDue_ = slot_.sleepers->load(std::memory_order_seq_cst) != 0;
    return true;
}

const char* slotFaultName(SlotFault fault) {
    switch (fault) {
        case SlotFault::None: return "none";
        case SlotFault::Sequence: return "the sequence moved by other than one";
        case SlotFault::Length: return "a payload longer than its slot";
        case SlotFault::Kind: return "a message of the wrong kind for its slot";
        case SlotFault::Flags: return "unknown message flags";
    }
    return "unknown";
}

SlotReader::SlotReader(const SlotView& slot, MessageKind kind, uint32_t startCount)
    : slot_(slot), kind_(kind), last_(startCount & kSequenceCountMask) {}

bool SlotReader::copyOut(size_t offset, void* to, size_t length) const {
    if (!peeked_ || offset > peekedMessage_.length || length > peekedMessage_.length - offset) {
        return false;
    }
    if (length > 0) std::memcpy(to, slot_.payload + offset, length);
    return true;
}

void SlotReader::take() {
    if (!peeked_) return;
    peeked_ = false;
    last_ = peekedCount_;
}

ReadResult SlotReader::peek() {
    ReadResult result;
    if (fault_ != SlotFault::None) {
        result.status = ReadStatus::Corrupt;
        result.fault = fault_;
        return result;
    }
    if (peeked_) {
        result.status = ReadStatus::Ok;
        result.message = peekedMessage_;
        return result;
    }
    const uint32_t count = slot_.sequence->load(std::memory_order_acquire) & kSequenceCountMask;
    if (count == last_) return result;

    // One copy of the header; the peer may rewrite the region's bytes while
    // or after they are read, so nothing below looks at them again.
    uint8_t header[kHeaderSize];
    copyFieldsFromPeer(header, slot_.header, sizeof header);
    const uint32_t length = get<uint32_t>(header + kLengthField);
    const uint16_t kind = get<uint16_t>(header + kKindField);
    const uint16_t flags = get<uint16_t>(header + kFlagsField);
    const uint64_t id = get<uint64_t>(header + kTransactionIdField);

    SlotFault fault = SlotFault::None;
    if (count != ((last_ + 1) & kSequenceCountMask)) {
        fault = SlotFault::Sequence;
    } else if (length > slot_.capacity) {
        fault = SlotFault::Length;
    } else if (kind != static_cast<uint16_t>(kind_)) {
        fault = SlotFault::Kind;
    } else if ((flags & ~kKnownMessageFlags) != 0) {
        fault = SlotFault::Flags;
    }
    if (fault != SlotFault::None) {
        fault_ = fault;
        result.status = ReadStatus::Corrupt;
        result.fault = fault;
        return result;
    }

    peeked_ = true;
    peekedCount_ = count;
    peekedMessage_.kind = kind_;
    peekedMessage_.flags = flags;
    peekedMessage_.transactionId = id;
    peekedMessage_.socketFrames = get<uint32_t>(header + kSocketFramesField);
    peekedMessage_.length = length;
    result.status = ReadStatus::Ok;
    result.message = peekedMessage_;
    return result;
}

}  // namespace binder_host::shm
