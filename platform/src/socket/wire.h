// The wire format between two processes: the layout of every frame, and the
// pure functions that build the parts of frames and check what a peer sent.
// Nothing here touches a socket or a binder; every check names the rule that
// a frame broke, so that a session that ends over it can say why.
//
// The protocol itself (the header and records, every frame and what it
// carries, the rules a frame must keep, the hellos and the shared-memory
// path) is described once, in platform/README.md: "The socket protocol" and
// "The shared-memory path". The names here are the ones it uses.
#pragma once

#include "base/limits.h"

#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace binder_host::wire {

inline constexpr uint32_t kProtocolVersion = 1;

enum class FrameType : uint16_t {
    Hello = 1,
    HelloReply = 2,
    Channel = 3,
    Release = 4,
    Transaction = 5,
    Reply = 6,
    Ping = 7,
    Dump = 8,
    Acquired = 9,
    Descriptor = 10,
    Refused = 11,
    Doorbell = 12,
    Region = 13,
};
inline constexpr uint16_t kLastFrameType = 13;

// Hello and HelloReply header flags: the sender speaks the shared-memory
// path. Channel header flags: the Region frame just before it is the
// channel's region.
inline constexpr uint32_t kHelloSharedMemory = 1u << 0;
inline constexpr uint32_t kChannelWithRegion = 1u << 0;

struct FrameHeader {
    uint16_t type;
    uint16_t reserved;
    uint32_t length;
    uint64_t transactionId;
    uint64_t target;
    uint32_t code;
    uint32_t flags;
    uint32_t objectCount;
    uint32_t dataLength;
};
static_assert(sizeof(FrameHeader) == 40, "the header has no padding");

enum class ObjectKind : uint32_t {
    Null = 0,
    SenderBinder = 1,
    ReceiverBinder = 2,
};

struct ObjectRecord {
    uint32_t offset;
    uint32_t kind;
    uint64_t handle;
    uint32_t descriptorLength;
    uint32_t flags;
};
static_assert(sizeof(ObjectRecord) == 24, "the record has no padding");

// ObjectRecord::flags.
inline constexpr uint32_t kRecordVintfStable = 1u << 0;

// One entry of a Release or an Acquired frame.
struct ReleaseEntry {
    uint64_t handle;
    uint32_t count;
    uint32_t reserved;
};
static_assert(sizeof(ReleaseEntry) == 16, "the entry has no padding");

struct HelloData {
    uint32_t version;
    uint32_t transactionLimit;
};

inline constexpr size_t kDataAlignment = 64;

constexpr size_t padded8(size_t n) { return (n + 7) & ~size_t{7}; }
// Bytes of zeros after `metaLength` bytes of records.
constexpr size_t paddingAfter(size_t metaLength) {
    return (kDataAlignment - (sizeof(FrameHeader) + metaLength) % kDataAlignment) % kDataAlignment;
}
constexpr size_t recordSize(size_t descriptorLength) {
    return sizeof(ObjectRecord) + padded8(descriptorLength);
}

// Which rule of the format a frame broke.
enum class Fault {
    None,
    // The header.
    UnknownType,
    ReservedHeaderBits,
    DataLongerThanFrame,
    DataOverLimit,
    RecordsTooLong,
    DataMisaligned,
    TooManyObjects,
    RecordsShorterThanCount,
    // The bytes between the header and the data.
    PaddingNotZero,
    RecordTruncated,
    UnknownObjectKind,
    NullWithHandle,
    DescriptorTooLong,
    DescriptorTruncated,
    ReceiverWithDescriptor,
    UnknownHandle,
    ObjectOutsideData,
    // The stream.
    EndInsideFrame,
    NoMemoryForFrame,
    DescriptorsDropped,  // by the kernel: this process is out of descriptors
    TooManyDescriptors,
    OverSessionDescriptorBudget,
    FrameStalled,         // begun and not complete within kFrameDeadlineMs
    OverPeerMemoryShare,  // a frame in progress past its peer's share of memory
    ProcessMemorySpent,   // past the process's budget: not the peer's doing alone
    // A hello.
    NotAHello,
    HelloWithObjects,
    HelloSize,
    UnsupportedVersion,
    ZeroTransactionLimit,
    // A Release or Acquired frame.
    EntriesSize,
    ZeroCount,
    ReleaseOfUnheldHandle,
    AcquiredUnpinnedHandle,
    // The control socket.
    ObjectsWhereNoneBelong,
    UnexpectedFrame,
    OfferWithoutSocket,
    OfferOfAnUsedSocket,
    TooManyChannels,
    DescriptorFrameWithoutDescriptor,
    TooManyPendingDumps,
    DuplicateDumpId,
    RegionFrameMalformed,
    RegionNotForAChannel,
    ChannelWithoutItsRegion,
    RegionRefused,
    // A channel's shared region.
    SlotCorrupt,
    SlotFrameSize,
    SlotOutOfOrder,
    UnexpectedInSlot,
    // A dump's arguments.
    DumpArgsTruncated,
    TooManyDumpArgs,
    DumpArgsTooLong,
    DumpArgTruncated,
    DumpArgsTrailingBytes,
};

// The rule, in words, for diagnostics: static text.
const char* describe(Fault fault);

inline FrameHeader makeHeader(FrameType type, uint64_t target = 0, uint32_t code = 0,
                              uint32_t flags = 0) {
    FrameHeader h{};
    h.type = static_cast<uint16_t>(type);
    h.target = target;
    h.code = code;
    h.flags = flags;
    return h;
}

inline bool isType(const FrameHeader& header, FrameType type) {
    return header.type == static_cast<uint16_t>(type);
}

// Transaction, Ping or Dump: a frame that asks for a Reply.
inline bool isRequest(const FrameHeader& header) {
    return isType(header, FrameType::Transaction) || isType(header, FrameType::Ping) ||
           isType(header, FrameType::Dump);
}

// ---- Frames ---------------------------------------------------------------

// Both checks below run on every frame: inline.

// The rules every header keeps, whatever its type; `maxData` is the most
// parcel data the receiver takes.
[[nodiscard]] inline Fault checkHeader(const FrameHeader& h, size_t maxData) {
    if (h.type == 0 || h.type > kLastFrameType) return Fault::UnknownType;
    if (h.reserved != 0) return Fault::ReservedHeaderBits;
    if (h.dataLength > h.length) return Fault::DataLongerThanFrame;
    if (h.dataLength > maxData) return Fault::DataOverLimit;
    const size_t metaLength = h.length - h.dataLength;
    if (metaLength > kMaxFrameMetaSize) return Fault::RecordsTooLong;
    if ((sizeof h + metaLength) % kDataAlignment != 0) return Fault::DataMisaligned;
    if (h.objectCount > kMaxObjectsPerTransaction) return Fault::TooManyObjects;
    if (h.objectCount * sizeof(ObjectRecord) > metaLength) return Fault::RecordsShorterThanCount;
    return Fault::None;
}

// The body before the data of a frame without objects: only padding.
[[nodiscard]] inline Fault checkPaddingOnly(const uint8_t* meta, size_t length) {
    static constexpr uint8_t kZeros[kDataAlignment] = {};
    if (length >= kDataAlignment || std::memcmp(meta, kZeros, length) != 0) {
        return Fault::PaddingNotZero;
    }
    return Fault::None;
}

// ---- Object records ---------------------------------------------------------

// Writes `record` and its descriptor (zero-padded) at `out`, which has room
// for recordSize(descriptor.size()) bytes; returns the bytes written.
size_t encodeRecord(uint8_t* out, ObjectRecord record, std::string_view descriptor);

// Walks the `count` records of `meta`, checking each, and calls
// visit(record, descriptor) for each one that keeps the rules; a visit that
// returns false stops the walk. After the last record only zeros may
// follow, fewer than one alignment unit. Returns Fault::None when every
// record was visited and accepted; the first broken rule otherwise, or
// `refused` when a visit said no.
template <typename Visit>
[[nodiscard]] Fault forEachRecord(const std::vector<uint8_t>& meta, uint32_t count, Fault refused,
                                  Visit&& visit) {
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ObjectRecord record;
        if (meta.size() - at < sizeof record) return Fault::RecordTruncated;
        std::memcpy(&record, meta.data() + at, sizeof record);
        at += sizeof record;
        std::string_view descriptor;
        switch (static_cast<ObjectKind>(record.kind)) {
            case ObjectKind::Null:
                if (record.handle != 0 || record.descriptorLength != 0) {
                    return Fault::NullWithHandle;
                }
                break;
            case ObjectKind::SenderBinder: {
                if (record.descriptorLength > kMaxDescriptorLength) {
                    return Fault::DescriptorTooLong;
                }
                const size_t room = padded8(record.descriptorLength);
                if (meta.size() - at < room) return Fault::DescriptorTruncated;
                descriptor = std::string_view(reinterpret_cast<const char*>(meta.data() + at),
                                              record.descriptorLength);
                at += room;
                break;
            }
            case ObjectKind::ReceiverBinder:
                if (record.descriptorLength != 0) return Fault::ReceiverWithDescriptor;
                break;
            default:
                return Fault::UnknownObjectKind;
        }
        if (!visit(record, descriptor)) return refused;
    }
    if (meta.size() - at >= kDataAlignment) return Fault::PaddingNotZero;
    for (size_t i = at; i < meta.size(); ++i) {
        if (meta[i] != 0) return Fault::PaddingNotZero;
    }
    return Fault::None;
}

// ---- Hello --------------------------------------------------------------------

// The data of this side's hello or hello reply.
HelloData makeHello(size_t transactionLimit);

// Checks a hello (or hello reply: `type`) whose header and data were read:
// the version must be ours and the limit positive. `objects`: the records
// the frame must carry (0 for a hello, 1 for its reply).
[[nodiscard]] Fault decodeHello(const FrameHeader& header, const uint8_t* data, FrameType type,
                                uint32_t objects, HelloData* hello);

// A Refused frame's code, on a channel offered with a region: 0 when the
// channel is refused; kRefusedRegion when only its region is, and a channel
// offered without one would be taken (a peer that does not know the code
// reads it as the channel's refusal).
inline constexpr uint32_t kRefusedRegion = 1;

// ---- Release and Acquired -------------------------------------------------------

// Calls apply(entry) for each entry of a Release or Acquired frame's data;
// one that returns false stops the walk. Fault::None when all were applied;
// `refused` when one was refused; otherwise the broken rule, found before
// anything is applied for a list of the wrong size.
template <typename Apply>
[[nodiscard]] Fault forEachEntry(const uint8_t* data, size_t size, Fault refused, Apply&& apply) {
    if (size == 0 || size % sizeof(ReleaseEntry) != 0) return Fault::EntriesSize;
    for (size_t at = 0; at < size; at += sizeof(ReleaseEntry)) {
        ReleaseEntry entry;
        std::memcpy(&entry, data + at, sizeof entry);
        if (entry.count == 0) return Fault::ZeroCount;
        if (!apply(entry)) return refused;
    }
    return Fault::None;
}

// ---- Dump arguments -----------------------------------------------------------

// The data of a Dump: STATUS_BAD_VALUE past kMaxDumpArgs arguments or
// kMaxDumpArgBytes bytes, STATUS_UNEXPECTED_NULL for a null argument.
[[nodiscard]] binder_status_t encodeDumpArgs(const char** args, uint32_t count,
                                             std::vector<uint8_t>* out);
[[nodiscard]] Fault decodeDumpArgs(const uint8_t* data, size_t size,
                                   std::vector<std::string>* args);

}  // namespace binder_host::wire
