// The layout of a channel's shared region, and the two ends of its slots:
// the writer that publishes a message into a slot and the reader that takes
// it out.
//
// A region holds, at fixed offsets that are multiples of kShmLineSize (so
// that the same layout holds for 32- and 64-bit processes, and no two groups
// of words share a cache line):
//
//   0        ended u32: 0 while the channel lives, then 1 + the side that
//            ended it (either side, or this process for a peer that hung up)
//   64       the caller's serving word u32
//   128      the service's serving word u32: 0 until that side first
//            comes to the channel, then 1 + the CPU it last ran on there;
//            it is never cleared, not while the side sleeps nor once it has
//            gone (shm/waiter.h says why; shm/spin_policy.h says who spins
//            on it)
//   192      request slot: sequence u32 | sleepers u32 | taken u32 |
//            beside u32 | length u32 | kind u16 | flags u16 |
//            transaction id u64 | socket frames u32 | zeros to 64
//   256      reply slot, laid out as the request slot
//   320      request payload: P bytes, P the payload size rounded up to 64
//   320 + P  reply payload, P bytes
//   320 + 2P end of the region
//
// Every word is in the first page, so that a channel whose messages are
// small keeps a page or two of the region resident, not all of it.
//
// The caller writes the request slot and reads the reply slot; the service
// the other way round. A writer writes the payload, then the header, then
// publishes by moving the count in the low 31 bits of the sequence word on
// by one (release); the reader acquire-loads that word and, seeing it one
// past the count it last took, takes the message. The top bit of the
// sequence word is set once, when the region ends, so that a waiter that
// looks at that word alone sees it move: ended tells why it moved.
// `sleepers` counts the readers that may be asleep (a channel's, on its
// socket); a writer that finds it not zero says so (doorbellDue()), and the
// layer above rings the reader. `taken` is the count of the last message
// the reader took: the slot is free for the next one when it equals the
// writer's count. The socket frames field is for the layer above (how many
// frames its sender had sent on the socket beside the slot before this
// message); it is not checked here. `beside` is for the layer above too:
// the frames the writer has sent on the socket beside the slot so far, moved
// after each, so that a reader spinning on the slot sees that one is on its
// way by the socket (a writer that never moves it leaves it 0).
//
// The peer can write any byte of the region at any moment, so its contents
// are input from outside: the reader copies the header out of the region
// once, each word with one atomic load (shm/peer_memory.h), and checks only
// that copy, checks the length against this side's own idea of the slot's
// size (nothing in the region says how large it is), never follows a
// pointer or offset found there, and lets the payload be copied only from
// within the message it checked, into memory of this side's own, before
// anything parses it (or read in place, by a reader that reads each value
// once: payloadAt()). A header that breaks a rule is reported as corrupt,
// with the rule (SlotFault), and the reader takes nothing from that slot
// again.
//
// The words are std::atomic<uint32_t>, which is lock-free and therefore
// address-free: two processes that map the same page at different addresses
// operate on the same word. A writer and a reader are each used by one
// thread at a time.
#pragma once

#include "base/limits.h"
#include "shm/peer_memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace binder_host::shm {

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the region's words must be lock-free to work across processes");
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the region's words must always be lock-free");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && alignof(std::atomic<uint32_t>) == 4,
              "a region word is exactly a 32-bit word");

enum class Side : uint32_t { Caller = 0, Service = 1 };
enum class SlotId : uint32_t { Request = 0, Reply = 1 };

// Request and Reply: a slot that carries one kind only. Frame: a channel's
// slot, which carries whole frames of the socket protocol either way.
enum class MessageKind : uint16_t { Request = 1, Reply = 2, Frame = 3 };

// Offsets within a slot's control line, and of the fields within its header.
inline constexpr size_t kSequenceOffset = 0;
inline constexpr size_t kSleepersOffset = 4;
inline constexpr size_t kTakenOffset = 8;
inline constexpr size_t kBesideOffset = 12;
inline constexpr size_t kHeaderOffset = 16;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kLengthField = 0;          // u32
inline constexpr size_t kKindField = 4;            // u16
inline constexpr size_t kFlagsField = 6;           // u16
inline constexpr size_t kTransactionIdField = 8;   // u64
inline constexpr size_t kSocketFramesField = 16;   // u32
static_assert(kHeaderOffset + kHeaderSize <= kShmLineSize);

// The sequence word: the count of messages published, and the mark of an
// ended region.
inline constexpr uint32_t kSequenceCountMask = 0x7fffffffu;
inline constexpr uint32_t kSequenceEndedBit = 0x80000000u;

// Flags a header may carry; none are defined yet.
inline constexpr uint16_t kKnownMessageFlags = 0;

// Where everything lies in a region whose slots carry `payloadBytes` each.
class RegionLayout {
public:
    static constexpr size_t kEndedOffset = 0;

    // Slots of `payloadBytes` (rounded up to kShmLineSize); not valid() past
    // kMaxShmSlotPayload.
    explicit constexpr RegionLayout(size_t payloadBytes)
        : payload_(payloadBytes <= kMaxShmSlotPayload
                           ? (payloadBytes + kShmLineSize - 1) / kShmLineSize * kShmLineSize
                           : 0),
          valid_(payloadBytes <= kMaxShmSlotPayload) {}

    constexpr bool valid() const { return valid_; }
    // Bytes a message's payload may have.
    constexpr size_t payloadCapacity() const { return payload_; }
    constexpr size_t regionSize() const {
        return payloadOffset(SlotId::Reply) + payload_;
    }

    static constexpr size_t servingOffset(Side side) {
        return kShmLineSize * (1 + static_cast<size_t>(side));
    }
    constexpr size_t slotOffset(SlotId slot) const {
        return (3 + static_cast<size_t>(slot)) * kShmLineSize;
    }
    constexpr size_t payloadOffset(SlotId slot) const {
        return 5 * kShmLineSize + static_cast<size_t>(slot) * payload_;
    }

private:
    size_t payload_;
    bool valid_;
};

static_assert(RegionLayout(0).regionSize() == 320);
static_assert(RegionLayout(1).regionSize() == 448);
static_assert(RegionLayout(kShmSlotPayload).payloadOffset(SlotId::Reply) == 320 + kShmSlotPayload);
static_assert(RegionLayout(kShmSlotPayload).regionSize() == 320 + 2 * kShmSlotPayload);

// The words and bytes of one slot, inside a mapped region.
struct SlotView {
    std::atomic<uint32_t>* sequence = nullptr;
    std::atomic<uint32_t>* sleepers = nullptr;
    std::atomic<uint32_t>* taken = nullptr;
    std::atomic<uint32_t>* beside = nullptr;
    uint8_t* header = nullptr;  // kHeaderSize bytes at kHeaderOffset
    uint8_t* payload = nullptr;
    size_t capacity = 0;
};

// A mapped region seen through its layout. Copyable: it points into memory
// that someone else (a Region, a test's buffer) owns and keeps.
class RegionView {
public:
    RegionView() = default;
    // `base` holds `size` bytes; the view is valid() only when they are
    // aligned to kShmLineSize and exactly the layout's region.
    RegionView(uint8_t* base, size_t size, const RegionLayout& layout);

    bool valid() const { return base_ != nullptr; }
    const RegionLayout& layout() const { return layout_; }

    // Puts zeroed words in a region this side made, before the peer sees it.
    void initialize() const;

    SlotView slot(SlotId slot) const;
    std::atomic<uint32_t>& ended() const { return *word(RegionLayout::kEndedOffset); }
    std::atomic<uint32_t>& serving(Side side) const {
        return *word(RegionLayout::servingOffset(side));
    }
    bool isEnded() const { return ended().load(std::memory_order_acquire) != 0; }

    // Ends the channel: records who ended it (the first to do so) and marks
    // both sequence words. Wakes nobody: a waiter spinning sees it on its
    // next look, and a channel's sleeper wakes with its socket's hang-up.
    // Safe from any thread, more than once, and from either process.
    void end(Side by) const;

    // The side's serving word: on the channel, on CPU `cpu`, or (cpu < 0)
    // not on the channel.
    void publishServing(Side side, int cpu) const;

private:
    std::atomic<uint32_t>* word(size_t offset) const {
        return reinterpret_cast<std::atomic<uint32_t>*>(base_ + offset);
    }

    uint8_t* base_ = nullptr;
    RegionLayout layout_{0};
};

// Publishes messages into one slot. The region must outlive it.
class SlotWriter {
public:
    SlotWriter() = default;
    explicit SlotWriter(const SlotView& slot) : slot_(slot) {}

    // Where the next message's payload goes, written in place before
    // publish(); capacity() bytes.
    uint8_t* payload() const { return slot_.payload; }
    size_t capacity() const { return slot_.capacity; }

    // Writes the header of a message whose `length` bytes are in payload()
    // and publishes it; doorbellDue() then says whether the reader may be
    // asleep. False, with nothing published, when `length` is past the slot.
    [[nodiscard]] bool publish(MessageKind kind, uint64_t transactionId, size_t length,
                               uint16_t flags = 0, uint32_t socketFrames = 0);
    // Whether the reader has taken every message published: the slot may
    // take the next one.
    bool isFree() const {
        return (slot_.taken->load(std::memory_order_acquire) & kSequenceCountMask) == count_;
    }
    // Whether the last publish found a reader that may be asleep, which the
    // layer above must ring.
    bool doorbellDue() const { return doorbellDue_; }

    // Messages published: the count the sequence word holds.
    uint32_t count() const { return count_; }

private:
    SlotView slot_;
    bool doorbellDue_ = false;
    uint32_t count_ = 0;
};

enum class ReadStatus {
    Ok,         // a message, peeked: its header checked, its payload still in the slot
    Unchanged,  // nothing published since the last message taken
    Corrupt,    // the slot broke a rule (ReadResult::fault); it stays so
};

// The rule a slot broke, in the order the reader checks them.
enum class SlotFault {
    None,
    Sequence,  // the count moved by other than one
    Length,    // the payload is longer than the slot
    Kind,      // not the kind of message this slot carries
    Flags,     // a flag this side does not know
};

const char* slotFaultName(SlotFault fault);

// A peeked message's header, in the reader's own memory.
struct Message {
    MessageKind kind = MessageKind::Request;
    uint16_t flags = 0;
    uint64_t transactionId = 0;
    uint32_t socketFrames = 0;
    size_t length = 0;
};

struct [[nodiscard]] ReadResult {
    ReadStatus status = ReadStatus::Unchanged;
    SlotFault fault = SlotFault::None;
    Message message;
};

// Takes messages out of one slot: checks the header of the next message
// (peek()), copies its payload out from within it to where it belongs
// (copyOut(), copyFieldsOut()), then frees the slot for the writer's next
// (release()). The region must outlive it.
class SlotReader {
public:
    SlotReader() = default;
    // Reads `slot`, which carries messages of `kind`; `startCount` is the
    // count its sequence word holds before the first message (0 in a fresh
    // region).
    SlotReader(const SlotView& slot, MessageKind kind, uint32_t startCount = 0);

    // Looks at the sequence word once and checks the header of the message
    // published since the last one taken, if there is one, leaving its
    // payload in the slot. The message stays the one peeked until release();
    // peeking again returns it again, from the same copy of its header.
    ReadResult peek();
    // Copies `length` bytes at `offset` of the peeked message's payload to
    // `to`; false (nothing copied) past its length.
    [[nodiscard]] bool copyOut(size_t offset, void* to, size_t length) const;
    // The same for fields that are checked once copied: each word read once
    // (shm/peer_memory.h).
    [[nodiscard]] bool copyFieldsOut(size_t offset, void* to, size_t length) const {
        if (!peeked_ || offset > peekedMessage_.length || length > peekedMessage_.length - offset) {
            return false;
        }
        copyFieldsFromPeer(to, slot_.payload + offset, length);
        return true;
    }
    // Where `length` bytes at `offset` of the peeked message's payload lie
    // in the region, for a reader that reads them in place (each value once,
    // as they may change); null past its length.
    const uint8_t* payloadAt(size_t offset, size_t length) const {
        if (!peeked_ || offset > peekedMessage_.length || length > peekedMessage_.length - offset) {
            return nullptr;
        }
        return slot_.payload + offset;
    }
    // Whether `length` bytes at `offset` of the peeked message's payload
    // are zeros (read once, as copyFieldsOut reads them); false past its
    // length too.
    [[nodiscard]] bool fieldsAreZero(size_t offset, size_t length) const {
        if (!peeked_ || offset > peekedMessage_.length || length > peekedMessage_.length - offset) {
            return false;
        }
        return peerBytesAreZero(slot_.payload + offset, length);
    }
    // The peeked message is taken: the writer may publish the next one.
    void release() {
        take();
        slot_.taken->store(last_, std::memory_order_release);
    }
    // The first half of release(), for a reader that reads the message in
    // place: the next peek() looks past it, but the writer may not publish
    // the next one until its count (peekedCount() before the take) is stored
    // in takenWord(), which any thread may do once the payload is no longer
    // read.
    void take();
    std::atomic<uint32_t>& takenWord() const { return *slot_.taken; }
    // The count of the message peeked: what takenWord() is given once the
    // message is done with.
    uint32_t peekedCount() const { return peekedCount_; }

    // The count of the last message taken: a waiter waits for the sequence
    // word to move from it.
    uint32_t lastCount() const { return last_; }

    // Whether a message has been published since the last one taken (the
    // count in the sequence word moved; its ended bit is not a message),
    // with a sequentially consistent load: the look a waiter takes after
    // counting itself in `sleepers`. A writer publishes, then loads
    // `sleepers`; the waiter counts itself, then loads the word. Only with
    // both loads sequentially consistent is one of the two sure to see the
    // other's write: with an acquire load here (an RCpc load on aarch64, any
    // load on POWER) both may read the old values, the writer rings nobody
    // and the waiter sleeps on a published message.
    bool hasMovedSinceLast() const {
        return (slot_.sequence->load(std::memory_order_seq_cst) & kSequenceCountMask) != last_;
    }

private:
    SlotView slot_;
    bool peeked_ = false;
    Message peekedMessage_;
    uint32_t peekedCount_ = 0;
    MessageKind kind_ = MessageKind::Request;
    uint32_t last_ = 0;
    SlotFault fault_ = SlotFault::None;
};

}  // namespace binder_host::shm
