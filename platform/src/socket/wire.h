// The wire format between two processes.
//
// Every message is a frame: a fixed 40-byte header, then `length` bytes of
// body. The body starts with one record per binder object (each followed by
// its descriptor, zero-padded to 8 bytes), then zeros up to the next multiple
// of 64 bytes from the frame's start, and ends with `dataLength` bytes of
// parcel data. The padding puts the data on the same 64-byte alignment as the
// buffers it is copied between:
//
//   header  type u16 | reserved u16 | length u32 | transaction id u64 |
//           target handle u64 | code u32 | flags u32 | object count u32 |
//           data length u32
//   record  offset u32 (of the object in the data) | kind u32 | handle u64 |
//           descriptor length u32 | reserved u32 | descriptor bytes
//
// All fields are little-endian. A session opens with Hello (client) and
// HelloReply (service: the registered binder as its one object); data of
// both: protocol version u32, the sender's transaction size limit u32. Then:
//
//   control socket   Channel (one socket passed with SCM_RIGHTS: the peer's
//                    end of a new channel), Release (pairs of handle u64,
//                    count u32, reserved u32: strong references dropped),
//                    Acquired (pairs as in Release: ReceiverBinder records
//                    taken out of replies and one-way transactions),
//                    Descriptor (one descriptor passed with SCM_RIGHTS, for
//                    the Dump with the same code; sent before that Dump)
//   channel socket   Transaction, Ping, Dump (code: its Descriptor's; data:
//                    argc u32, then per argument length u32 and the bytes
//                    zero-padded to 4), and Reply (code: the status; objects
//                    and data only on STATUS_OK)
//
// Descriptors travel only on the control socket, so that channels are read
// with plain recv(); a descriptor sent on a channel is closed unread.
//
// A handle is a number the exporting side gave out in this session, never a
// pointer. SenderBinder names a binder of the frame's sender (with its
// descriptor, and one strong reference for the receiver to release later);
// ReceiverBinder names one of the receiver's own binders that it gave out
// before; its sender keeps a reference on that binder until the receiver has
// taken it (the reply to a two-way transaction says so, for a reply or a
// one-way transaction the receiver sends Acquired), so that the sender's
// release cannot reach the receiver first.
#pragma once

#include <cstddef>
#include <cstdint>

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
};
inline constexpr uint16_t kLastFrameType = 10;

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
    uint32_t reserved;
};
static_assert(sizeof(ObjectRecord) == 24, "the record has no padding");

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

}  // namespace binder_host::wire
