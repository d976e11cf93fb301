#include "object_cache.h"

#include "tls.h"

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

#ifdef BINDER_HOST_HEAP_ONLY

void* takeCached(CachedKind, size_t size) { return ::operator new(size); }

void giveCached(CachedKind, void* block, size_t) noexcept { ::operator delete(block); }

#else

namespace {

// A call keeps at most two of each alive at once (a request and its reply;
// a transport status and the one the reply carries).
constexpr int kKept = 2;

struct Kept {
    void* blocks[kKept];
    size_t size;  // of the blocks kept
    int count;
    bool closed;  // the thread is ending: no more keeping
};

// Plain data, so that every access is a load relative to the thread pointer.
BINDER_HOST_TLS Kept tlKept[kCachedKinds];
BINDER_HOST_TLS bool tlReaperArmed;

// Gives back what the thread kept when it ends.
struct Reaper {
    bool armed = false;
    ~Reaper() {
        for (Kept& k : tlKept) {
            for (int i = 0; i < k.count; ++i) ::operator delete(k.blocks[i]);
            k.count = 0;
            k.closed = true;
        }
    }
};
thread_local Reaper tlReaper;

}  // namespace

void* takeCached(CachedKind kind, size_t size) {
    Kept& k = tlKept[static_cast<int>(kind)];
    if (k.count > 0 && k.size == size) return k.blocks[--k.count];
    return ::operator new(size);
}

void giveCached(CachedKind kind, void* block, size_t size) noexcept {
    Kept& k = tlKept[static_cast<int>(kind)];
    if (!tlReaperArmed) {
        // The first use constructs the reaper, whose destructor then runs
        // when the thread ends.
        tlReaperArmed = true;
        tlReaper.armed = true;
    }
    if (!k.closed && k.count < kKept && (k.count == 0 || k.size == size)) {
        k.size = size;
        k.blocks[k.count++] = block;
        return;
    }
    ::operator delete(block);
}

#endif

}  // namespace binder_host
