// Fuzz target: the reader of a shared region's slot, fed region contents a
// peer may have written, against the target's own reading of the rules.
//
// Input:  [payload bytes: u8] [mode: u8] [start count: u32] [asked id: u64]
//         [the region's bytes, from offset 0; the rest of the region is zero]
//   the payload bytes give the layout (rounded up to 64: 0 to 256 bytes a
//   slot); mode bit 0 picks the reply slot (else the request slot), bit 1
//   reads it as the reply to `asked id`.
//
// The region lies in a heap buffer of exactly its size with everything
// outside the slot being read poisoned (AddressSanitizer), so a read past
// the slot is a crash. Checks: the outcome and the fault are those of the
// first rule the slot's words break, in the documented order (the count moved
// by exactly one; a length within the slot; the slot's own kind; no unknown
// flag; for a reply, the asked id); a message taken has exactly the slot's
// payload bytes, in the reader's aligned buffer; reading again finds nothing
// new after a message, and the same fault after a corrupt one.

#include "fuzz_support.h"
#include "support/heap_region.h"

#include "shm/slot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using binder_host::shm::kFlagsField;
using binder_host::shm::kHeaderOffset;
using binder_host::shm::kKindField;
using binder_host::shm::kKnownMessageFlags;
using binder_host::shm::kLengthField;
using binder_host::shm::kSequenceCountMask;
using binder_host::shm::kSequenceOffset;
using binder_host::shm::kTransactionIdField;
using binder_host::shm::MessageKind;
using binder_host::shm::ReadResult;
using binder_host::shm::ReadStatus;
using binder_host::shm::SlotFault;
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;

template <typename T>
T at(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelnfc_fuzz::Input input(data, size);
    const size_t payloadBytes = input.byte();
    const uint8_t mode = input.byte();
    const uint32_t start = input.u32();
    const uint64_t askedId = uint64_t{input.u32()} | uint64_t{input.u32()} << 32;
    const bool isReply = (mode & 1) != 0;
    const bool checkId = (mode & 2) != 0;
    const SlotId slot = isReply ? SlotId::Reply : SlotId::Request;
    const MessageKind kind = isReply ? MessageKind::Reply : MessageKind::Request;

    shm_test::HeapRegion region(payloadBytes);
    FUZZ_CHECK(region.view().valid());
    std::memset(region.bytes(), 0, region.size());
    const std::vector<uint8_t> contents = input.bytes(region.size());
    if (!contents.empty()) std::memcpy(region.bytes(), contents.data(), contents.size());

    // The rules, read from a copy of the bytes the reader is about to see.
    const size_t capacity = region.layout().payloadCapacity();
    const uint8_t* line = region.bytes() + region.layout().slotOffset(slot);
    const uint32_t count = at<uint32_t>(line, kSequenceOffset) & kSequenceCountMask;
    const uint32_t length = at<uint32_t>(line, kHeaderOffset + kLengthField);
    const uint16_t written = at<uint16_t>(line, kHeaderOffset + kKindField);
    const uint16_t flags = at<uint16_t>(line, kHeaderOffset + kFlagsField);
    const uint64_t id = at<uint64_t>(line, kHeaderOffset + kTransactionIdField);
    const std::vector<uint8_t> payload(region.payload(slot), region.payload(slot) + capacity);

    ReadStatus expected = ReadStatus::Corrupt;
    SlotFault fault = SlotFault::None;
    if (count == (start & kSequenceCountMask)) {
        expected = ReadStatus::Unchanged;
    } else if (count != ((start + 1) & kSequenceCountMask)) {
        fault = SlotFault::Sequence;
    } else if (length > capacity) {
        fault = SlotFault::Length;
    } else if (written != static_cast<uint16_t>(kind)) {
        fault = SlotFault::Kind;
    } else if ((flags & ~kKnownMessageFlags) != 0) {
        fault = SlotFault::Flags;
    } else if (checkId && id != askedId) {
        fault = SlotFault::TransactionId;
    } else {
        expected = ReadStatus::Ok;
    }

    SlotReader reader(region.view().slot(slot), kind, start);
    FUZZ_CHECK(reader.valid());
    region.exposeOnly(slot);
    const ReadResult first = checkId ? reader.read(askedId) : reader.read();
    FUZZ_CHECK(first.status == expected);
    FUZZ_CHECK(first.fault == fault);
    if (first.status == ReadStatus::Ok) {
        FUZZ_CHECK(first.message.length == length);
        FUZZ_CHECK(first.message.length <= capacity);
        FUZZ_CHECK(first.message.kind == kind);
        FUZZ_CHECK(first.message.transactionId == id);
        FUZZ_CHECK(!checkId || first.message.transactionId == askedId);
        const auto address = reinterpret_cast<uintptr_t>(first.message.data);
        FUZZ_CHECK(address % binder_host::kShmLineSize == 0);
        FUZZ_CHECK(length == 0 || std::memcmp(first.message.data, payload.data(), length) == 0);
        FUZZ_CHECK(reader.lastCount() == count);
    } else {
        FUZZ_CHECK(reader.lastCount() == (start & kSequenceCountMask));
    }

    const ReadResult second = checkId ? reader.read(askedId) : reader.read();
    if (first.status == ReadStatus::Corrupt) {
        FUZZ_CHECK(second.status == ReadStatus::Corrupt && second.fault == first.fault);
    } else {
        FUZZ_CHECK(second.status == ReadStatus::Unchanged);
    }
    region.exposeAll();
    return 0;
}
