// A channel's region laid out in a heap buffer of exactly its size, for the
// tests and the fuzz target that write its bytes as a peer would: a read past
// the region's end is a heap overflow that AddressSanitizer reports, and
// under AddressSanitizer exposeOnly() makes every byte outside one slot read
// as out of bounds too. Also the raw writes of a slot's fields, at the
// offsets the layout documents, so that a test encodes a header on its own
// instead of through the writer it checks.
#pragma once

#include "shm/slot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ZELNFC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELNFC_TEST_ASAN 1
#endif
#endif
#if defined(ZELNFC_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace shm_test {

using binder_host::shm::RegionLayout;
using binder_host::shm::RegionView;
using binder_host::shm::SlotId;

class HeapRegion {
public:
    explicit HeapRegion(size_t payloadBytes)
        : layout_(payloadBytes),
          bytes_(static_cast<uint8_t*>(
                  std::aligned_alloc(binder_host::kShmLineSize, layout_.regionSize()))),
          view_(bytes_, layout_.regionSize(), layout_) {
        if (view_.valid()) view_.initialize();
    }
    ~HeapRegion() {
        exposeAll();
        std::free(bytes_);
    }
    HeapRegion(const HeapRegion&) = delete;
    HeapRegion& operator=(const HeapRegion&) = delete;

    const RegionLayout& layout() const { return layout_; }
    const RegionView& view() const { return view_; }
    uint8_t* bytes() const { return bytes_; }
    size_t size() const { return layout_.regionSize(); }

    // Under AddressSanitizer: only `slot`'s control line and payload may be
    // touched from now on.
    void exposeOnly(SlotId slot) {
#if defined(ZELNFC_TEST_ASAN)
        ASAN_POISON_MEMORY_REGION(bytes_, size());
        ASAN_UNPOISON_MEMORY_REGION(bytes_ + layout_.slotOffset(slot), binder_host::kShmLineSize);
        ASAN_UNPOISON_MEMORY_REGION(bytes_ + layout_.payloadOffset(slot),
                                    layout_.payloadCapacity());
#else
        (void)slot;
#endif
    }
    void exposeAll() {
#if defined(ZELNFC_TEST_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(bytes_, size());
#endif
    }

    // The slot's fields, written as a peer writes them.
    void setSequence(SlotId slot, uint32_t word) {
        put(layout_.slotOffset(slot) + binder_host::shm::kSequenceOffset, word);
    }
    void setHeader(SlotId slot, uint32_t length, uint16_t kind, uint16_t flags, uint64_t id) {
        const size_t at = layout_.slotOffset(slot) + binder_host::shm::kHeaderOffset;
        put(at + binder_host::shm::kLengthField, length);
        put(at + binder_host::shm::kKindField, kind);
        put(at + binder_host::shm::kFlagsField, flags);
        put(at + binder_host::shm::kTransactionIdField, id);
    }
    uint8_t* payload(SlotId slot) const { return bytes_ + layout_.payloadOffset(slot); }

private:
    template <typename T>
    void put(size_t at, T value) {
        std::memcpy(bytes_ + at, &value, sizeof value);
    }

    RegionLayout layout_;
    uint8_t* bytes_;
    RegionView view_;
};

}  // namespace shm_test
