#include "object_cache.h"

namespace binder_host {

#ifndef BINDER_HOST_HEAP_ONLY

namespace object_cache_detail {

BINDER_HOST_TLS Kept tlKept[kCachedKinds];

namespace {

// Gives back what the thread kept when it ends.
struct Reaper {
    bool armed = false;
    ~Reaper() {
        for (Kept& k : tlKept) {
            for (int i = 0; i < k.count; ++i) ::operator delete(k.blocks[i]);
            k.count = 0;
            k.state = -1;
        }
    }
};
thread_local Reaper tlReaper;

}  // namespace

void giveSlow(Kept& kept, void* block, size_t size) noexcept {
    if (kept.state == 0) {
        // The first use constructs the reaper, whose destructor then runs
        // when the thread ends.
        tlReaper.armed = true;
        for (Kept& k : tlKept) {
            if (k.state == 0) k.state = 1;
        }
        giveCached(static_cast<CachedKind>(&kept - tlKept), block, size);
        return;
    }
    ::operator delete(block);
}

}  // namespace object_cache_detail

#endif

}  // namespace binder_host
