// Fuzz target: the reader of a shared region's slot, fed region contents a
// peer may have written, against the target's own reading of the rules: the
// tests' standalone reader (tests/support/standalone_slot.h), which takes a
// message out through the platform's SlotReader and checks a reply's id, and
// the platform's reader as a channel uses it, peeking and copying out.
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
// new after a message, and the same fault after a corrupt one. A peek finds
// the same (the id aside, which a peek does not check), copies out only
// within the message peeked, and a release takes it.

#include "fuzz_support.h"
#include "support/heap_region.h"
#include "support/standalone_slot.h"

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
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;
using shm_test::StandaloneReader;
using shm_test::TakeFault;
using shm_test::TakeResult;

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
    TakeFault fault = TakeFault::None;
    if (count == (start & kSequenceCountMask)) {
        expected = ReadStatus::Unchanged;
    } else if (count != ((start + 1) & kSequenceCountMask)) {
        fault = TakeFault::Sequence;
    } else if (length > capacity) {
        fault = TakeFault::Length;
    } else if (written != static_cast<uint16_t>(kind)) {
        fault = TakeFault::Kind;
    } else if ((flags & ~kKnownMessageFlags) != 0) {
        fault = TakeFault::Flags;
    } else if (checkId && id != askedId) {
        fault = TakeFault::TransactionId;
    } else {
        expected = ReadStatus::Ok;
    }

    StandaloneReader reader(region.view().slot(slot), kind, start);
    FUZZ_CHECK(reader.valid());
    region.exposeOnly(slot);
    const TakeResult first = checkId ? reader.read(askedId) : reader.read();
    FUZZ_CHECK(first.status == expected);
    FUZZ_CHECK(first.fault == fault);
    if (first.status == ReadStatus::Ok) {
        FUZZ_CHECK(first.message.length == length);
        FUZZ_CHECK(first.message.length <= capacity);
        FUZZ_CHECK(first.message.kind == kind);
        FUZZ_CHECK(first.message.transactionId == id);
        FUZZ_CHECK(!checkId || first.message.transactionId == askedId);
        const auto address = reinterpret_cast<uintptr_t>(first.data);
        FUZZ_CHECK(address % binder_host::kShmLineSize == 0);
        FUZZ_CHECK(length == 0 || std::memcmp(first.data, payload.data(), length) == 0);
        FUZZ_CHECK(reader.lastCount() == count);
    } else {
        FUZZ_CHECK(reader.lastCount() == (start & kSequenceCountMask));
    }

    const TakeResult second = checkId ? reader.read(askedId) : reader.read();
    if (first.status == ReadStatus::Corrupt) {
        FUZZ_CHECK(second.status == ReadStatus::Corrupt && second.fault == first.fault);
    } else {
        FUZZ_CHECK(second.status == ReadStatus::Unchanged);
    }

    // A channel's reader on the same words: the header is checked again from
    // the region (the release above moved only `taken`).
    const bool idFault = fault == TakeFault::TransactionId;
    SlotReader peeker(region.view().slot(slot), kind, start);
    const ReadResult peeked = peeker.peek();
    FUZZ_CHECK(peeked.status == (idFault ? ReadStatus::Ok : expected));
    FUZZ_CHECK(shm_test::takeFaultOf(peeked.fault) == (idFault ? TakeFault::None : fault));
    // The largest slot: 255 payload bytes rounded up to a line.
    uint8_t out[256];
    FUZZ_CHECK(capacity <= sizeof out);
    if (peeked.status == ReadStatus::Ok) {
        FUZZ_CHECK(peeked.message.length == length && peeked.message.transactionId == id);
        const ReadResult again = peeker.peek();
        FUZZ_CHECK(again.status == ReadStatus::Ok && again.message.length == length);
        FUZZ_CHECK(peeker.copyOut(0, out, length));
        FUZZ_CHECK(length == 0 || std::memcmp(out, payload.data(), length) == 0);
        FUZZ_CHECK(peeker.copyFieldsOut(0, out, length));
        FUZZ_CHECK(length == 0 || std::memcmp(out, payload.data(), length) == 0);
        FUZZ_CHECK(peeker.copyOut(length, out, 0));
        FUZZ_CHECK(!peeker.copyOut(length, out, 1));
        FUZZ_CHECK(!peeker.copyOut(0, out, size_t{length} + 1));
        FUZZ_CHECK(!peeker.copyOut(size_t{length} + 1, out, 0));
        FUZZ_CHECK(!peeker.copyFieldsOut(length, out, 1));
        FUZZ_CHECK(!peeker.copyFieldsOut(0, out, size_t{length} + 1));
        FUZZ_CHECK(peeker.lastCount() == (start & kSequenceCountMask));
        peeker.release();
        FUZZ_CHECK(peeker.lastCount() == count);
        FUZZ_CHECK(peeker.peek().status == ReadStatus::Unchanged);
    } else {
        FUZZ_CHECK(!peeker.copyOut(0, out, 0));
        peeker.release();
        FUZZ_CHECK(peeker.lastCount() == (start & kSequenceCountMask));
        const ReadResult again = peeker.peek();
        FUZZ_CHECK(again.status == peeked.status && again.fault == peeked.fault);
    }
    region.exposeAll();
    return 0;
}
