// Per-thread reuse of the storage of parcels and statuses.
//
// Every call makes and deletes a few of each; a thread keeps the storage of
// the last ones it deleted and hands it to the next ones it makes, which
// saves the allocator's work on every call. Storage of any other size goes
// to the heap as usual. Builds with a sanitizer always use the heap, so that
// a use after delete is still caught.
//
// The common case (storage kept, or room to keep it) is inline: a few loads
// relative to the thread pointer, no call.
#pragma once

#include "tls.h"

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BINDER_HOST_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
#define BINDER_HOST_HEAP_ONLY 1
#endif
#endif

namespace binder_host {

enum class CachedKind { Parcel, Status };
inline constexpr int kCachedKinds = 2;

#ifdef BINDER_HOST_HEAP_ONLY

inline void* takeCached(CachedKind, size_t size) { return ::operator new(size); }
inline void giveCached(CachedKind, void* block, size_t) noexcept { ::operator delete(block); }

#else

namespace object_cache_detail {

// A call keeps at most two of each alive at once (a request and its reply;
// a transport status and the one the reply carries).
inline constexpr int kKept = 2;

struct Kept {
    void* blocks[kKept];
    size_t size;  // of the blocks kept
    int count;
    // 0 until the thread first gives storage back (its reaper is armed
    // then), 1 while it keeps, -1 once the thread is ending.
    int state;
};

// Plain data, so that every access is a load relative to the thread pointer.
extern BINDER_HOST_TLS Kept tlKept[kCachedKinds];

// Arms the thread's reaper, or frees `block` once the thread is ending.
void giveSlow(Kept& kept, void* block, size_t size) noexcept;

}  // namespace object_cache_detail

// Storage for an object of `size` bytes; throws std::bad_alloc as new does.
inline void* takeCached(CachedKind kind, size_t size) {
    object_cache_detail::Kept& k = object_cache_detail::tlKept[static_cast<int>(kind)];
    if (k.count > 0 && k.size == size) return k.blocks[--k.count];
    return ::operator new(size);
}

// Takes back storage from takeCached.
inline void giveCached(CachedKind kind, void* block, size_t size) noexcept {
    object_cache_detail::Kept& k = object_cache_detail::tlKept[static_cast<int>(kind)];
    if (k.state > 0 && k.count < object_cache_detail::kKept && (k.count == 0 || k.size == size)) {
        k.size = size;
        k.blocks[k.count++] = block;
        return;
    }
    object_cache_detail::giveSlow(k, block, size);
}

#endif

}  // namespace binder_host
