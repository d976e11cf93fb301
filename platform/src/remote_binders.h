// The remote binders of one transport, by the key that names the object each
// stands for (the peer's handle in a socket session, the local binder in an
// in-process connection). Both transports keep one remote binder per object
// while it lives, replace one that is dying with a fresh one, and tell every
// live one of the transport's death; this table is that algorithm, written
// once.
//
// The table holds a weak count on each of its binders, so that a dying one
// (strong count at zero, its release on the way) can be told from a live one
// and stays valid until its entry goes. A table that counts references also
// counts the times each entry was handed out, for a peer that is told how
// many to release at once (the socket session's).
//
// Not thread-safe: the transport's own mutex guards it. What must happen
// after that mutex is let go (dropping a replaced binder's weak count,
// telling binders of a death) is handed back to the caller, since those
// calls may run user code.
#pragma once

#include "binder.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace binder_host {

struct RemoteEntry {
    RemoteBinder* binder;  // a weak count held by the table
    uint32_t count;        // times handed out, when the table counts them
};

// With no platform lock held: tells every binder of a dead transport's table
// (RemoteBinderTable::takeAll) of the death, once, then drops the table's
// weak counts. A binder already dying has nobody left to tell. The table's
// weak counts keep the binders valid meanwhile: no strong reference is taken,
// so a recipient, and whoever it tells, sees only the references the
// binder's holders have (and any holder may drop the last one).
void notifyDeath(const std::vector<RemoteEntry>& entries);

template <typename Key>
class RemoteBinderTable {
public:
    enum class Counting { HandOuts, None };
    explicit RemoteBinderTable(Counting counting) : counts_(counting == Counting::HandOuts) {}

    // The live binder for `key` with a new strong reference (counted as one
    // more hand-out), or null. A binder found dying, or whose count is
    // spent, leaves the table into *replaced (binder null when nothing was
    // replaced): the caller inserts a fresh binder for `key` and, once its
    // mutex is let go, drops the replaced one's weak count.
    RemoteBinder* acquire(const Key& key, RemoteEntry* replaced) {
        *replaced = RemoteEntry{nullptr, 0};
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        RemoteEntry& entry = it->second;
        if (entry.count < UINT32_MAX && entry.binder->tryIncStrong()) {
            if (counts_) ++entry.count;
            return entry.binder;
        }
        *replaced = entry;
        entries_.erase(it);
        return nullptr;
    }

    // Records `fresh` for `key`, which has no entry: the table takes a weak
    // count on it, and counts it handed out once.
    void insert(const Key& key, RemoteBinder* fresh) {
        fresh->incWeak();
        entries_[key] = RemoteEntry{fresh, counts_ ? 1u : 0u};
    }

    // Removes the entry of `key` when it is still `remote`'s (the release of
    // a replaced binder finds its successor there and leaves it alone). The
    // caller drops the removed entry's weak count once its mutex is let go.
    bool remove(const Key& key, const RemoteBinder* remote, RemoteEntry* removed) {
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.binder != remote) return false;
        *removed = it->second;
        entries_.erase(it);
        return true;
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Empties the table, for a transport that has died: see notifyDeath().
    std::vector<RemoteEntry> takeAll() {
        std::vector<RemoteEntry> all;
        all.reserve(entries_.size());
        for (const auto& item : entries_) all.push_back(item.second);
        entries_.clear();
        return all;
    }

private:
    const bool counts_;
    std::unordered_map<Key, RemoteEntry> entries_;
};

}  // namespace binder_host
