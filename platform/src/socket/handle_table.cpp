/*
 * Keeps the reference counts of one session for the binders that cross its socket in either
 * direction. Exports and pins grow as frames are sent and shrink as the peer's Release and
 * Acquired frames are applied, while imports grow and shrink with the remote binders made here.
 * The table work is done under mutex_, and references that must go are collected there and dropped
 * once it is released. takeAll() sets closed_ for good, after which exportBinder(), importBinder()
 * and pin() hold nothing new.
 */
#include "socket/handle_table.h"

#include "binder.h"

#include <string>

namespace binder_host {

uint64_t HandleTable::exportBinder(Binder* binder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frame it goes in can no longer reach the peer: nothing is held.
    if (closed_) return 0;
    // A binder that is already exported keeps its handle: two calls for one binder give the same
    // handle with a count of 2, backed by the single incStrong() below.
    auto it = exportHandles_.find(binder);
    if (it != exportHandles_.end()) {
        ++exports_[it->second].count;
        return it->second;
    }
    const uint64_t handle = nextHandle_++;
    binder->incStrong();
    exports_[handle] = Export{binder, 1};
    exportHandles_[binder] = handle;
    return handle;
}

Binder* HandleTable::findExport(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = exports_.find(handle);
    if (it == exports_.end()) return nullptr;
    // Taken while the lock is held, so that applyReleases() on another thread cannot remove the
    // export and drop its reference before the caller has its own.
    it->second.binder->incStrong();
    return it->second.binder;
}

HandleTable::Imported HandleTable::importBinder(uint64_t handle, std::string_view descriptor,
                                                bool vintfStable,
                                                const std::shared_ptr<Transport>& transport) {
    Imported result{nullptr, RemoteEntry{nullptr, 0}};
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return result;
    if (RemoteBinder* live = imports_.acquire(handle, &result.replaced)) {
        result.binder = live;
        return result;
    }
    // The dying binder's descriptor was counted when it was imported. It comes off before the
    // bounds are checked, so the new one is not charged on top of it. If a bound then refuses the
    // import, the caller still gets the replaced entry to settle.
    if (result.replaced.binder != nullptr) {
        importedDescriptorBytes_ -= result.replaced.binder->descriptor().size();
    }
    if (imports_.size() >= kMaxHandlesPerSession ||
        importedDescriptorBytes_ + descriptor.size() > kMaxImportedDescriptorBytes) {
        return result;
    }
    importedDescriptorBytes_ += descriptor.size();
    auto* fresh = new RemoteBinder(transport, handle, std::string(descriptor));
    if (vintfStable) fresh->markVintfStable();
    imports_.insert(handle, fresh);
    result.binder = fresh;
    return result;
}

bool HandleTable::forgetImport(uint64_t handle, const RemoteBinder* remote, RemoteEntry* removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!imports_.remove(handle, remote, removed)) return false;
    importedDescriptorBytes_ -= removed->binder->descriptor().size();
    return true;
}

bool HandleTable::pin(std::vector<Binder*>& binders) {
    if (binders.empty()) return true;
    bool kept = false;
    bool finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished = closed_;
        // The list is kept whole or not at all: if 3 binders come and only 2 more fit, none is
        // pinned.
        if (!closed_ && pinned_ + binders.size() <= kMaxPinnedPerSession) {
            for (Binder* b : binders) {
                // try_emplace() leaves an existing pin alone, so a binder listed twice ends as one
                // entry with a count of 2, and pinned_ grows by 2. The cast requires that the list
                // holds only remote binders.
                Pin& p = pins_.try_emplace(static_cast<RemoteBinder*>(b)->target(), Pin{b, 0})
                                 .first->second;
                ++p.count;
            }
            pinned_ += static_cast<uint32_t>(binders.size());
            binders.clear();
            kept = true;
        }
    }
    // Nobody will acquire them (the session has finished or is over the
    // bound): they go at once.
    dropReferences(binders);
    // An ended session counts as success although nothing was kept; only passing the bound gives
    // false.
    return kept || finished;
}

template <typename Apply>
wire::Fault HandleTable::applyEntries(const uint8_t* data, size_t size, wire::Fault refused,
                                      Apply&& apply) {
    // Declared outside the lock's scope so that it outlives it. When a fault stops the walk, the
    // entries before it have already changed the tables, and their references still have to go.
    std::vector<Binder*> dropped;
    wire::Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault = wire::forEachEntry(data, size, refused, [&](const wire::ReleaseEntry& entry) {
            return apply(entry, dropped);
        });
    }
    dropReferences(dropped);
    return fault;
}

wire::Fault HandleTable::applyReleases(const uint8_t* data, size_t size) {
    auto apply = [&](const wire::ReleaseEntry& entry, std::vector<Binder*>& dropped) {
        auto it = exports_.find(entry.handle);
        // The peer cannot give back more than it holds: with a count of 3, a release of 2 leaves
        // 1, and another release of 2 is refused with the count still 1.
        if (it == exports_.end() || entry.count > it->second.count) return false;
        it->second.count -= entry.count;
        if (it->second.count == 0) {
            dropped.push_back(it->second.binder);
            // The reverse entry goes first, because its key is read through the iterator that the
            // next line invalidates. A later export of the same binder gets a new handle.
            exportHandles_.erase(it->second.binder);
            exports_.erase(it);
        }
        return true;
    };
    return applyEntries(data, size, wire::Fault::ReleaseOfUnheldHandle, apply);
}

wire::Fault HandleTable::applyAcquired(const uint8_t* data, size_t size) {
    auto apply = [&](const wire::ReleaseEntry& entry, std::vector<Binder*>& dropped) {
        auto it = pins_.find(entry.handle);
        if (it == pins_.end() || entry.count > it->second.count) return false;
        // Each acquired record stood for one strong reference, so the binder is listed that many
        // times. The check above keeps the number within what the pin holds.
        dropped.insert(dropped.end(), entry.count, it->second.binder);
        it->second.count -= entry.count;
        pinned_ -= entry.count;
        if (it->second.count == 0) pins_.erase(it);
        return true;
    };
    return applyEntries(data, size, wire::Fault::AcquiredUnpinnedHandle, apply);
}

bool HandleTable::holdsNothing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return imports_.empty() && exports_.empty();
}

HandleTable::Contents HandleTable::takeAll() {
    Contents contents;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // An export owns one reference whatever its count, while a pin owns as many as its count: an
    // export with count 5 adds one entry here, a pin with count 5 adds five.
    for (const auto& entry : exports_) contents.references.push_back(entry.second.binder);
    for (const auto& entry : pins_) {
        contents.references.insert(contents.references.end(), entry.second.count,
                                   entry.second.binder);
    }
    exports_.clear();
    exportHandles_.clear();
    pins_.clear();
    pinned_ = 0;
    importedDescriptorBytes_ = 0;
    contents.imports = imports_.takeAll();
    return contents;
}

}  // namespace binder_host
