// Per-thread reuse of the storage of parcels and statuses.
//
// Every call makes and deletes a few of each; a thread keeps the storage of
// the last ones it deleted and hands it to the next ones it makes, which
// saves the allocator's work on every call. Storage of any other size goes
// to the heap as usual. Builds with a sanitizer always use the heap, so that
// a use after delete is still caught.
#pragma once

#include <cstddef>

namespace binder_host {

enum class CachedKind { Parcel, Status };
inline constexpr int kCachedKinds = 2;

// Storage for an object of `size` bytes; throws std::bad_alloc as new does.
void* takeCached(CachedKind kind, size_t size);
// Takes back storage from takeCached.
void giveCached(CachedKind kind, void* block, size_t size) noexcept;

}  // namespace binder_host
