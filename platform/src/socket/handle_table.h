// The binder handles of one session, both ways, and the strong references
// they stand for.
//
//   exports   this side's binders that the peer holds, by the handle this
//             side gave out: one strong reference each while the peer holds
//             any, and the count the peer holds.
//   imports   the peer's binders, as remote binders of this session, by the
//             peer's handle; each counts the references received and not
//             yet released.
//   pins      the peer's binders named in a reply or a one-way transaction
//             this side sent, kept until the peer's Acquired frame says it
//             has taken them, so that a release never overtakes the frame.
//
// Thread-safe: one mutex guards the three tables, and is never held while a
// reference is dropped or a binder is made to run anything.
#pragma once

#include "remote_binders.h"
#include "socket/wire.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace binder_host {

class Binder;
class RemoteBinder;
class Transport;

class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // ---- Exports

    // The handle naming `binder` to the peer, counting one more reference
    // the peer holds (0, and nothing held, once the tables are emptied).
    uint64_t exportBinder(Binder* binder);
    // The binder of ours the peer names by `handle`, with a new strong
    // reference for the caller; null for a handle the peer was not given.
    [[nodiscard]] Binder* findExport(uint64_t handle);

    // ---- Imports

    struct Imported {
        Binder* binder;         // a new strong reference, or null
        RemoteEntry replaced;   // a dying remote binder that was replaced
    };
    // The remote binder for the peer's `handle`, counted as one more
    // reference received: the live one, or a new one on `transport` (with
    // the descriptor and stability its record gives). Null past
    // kMaxHandlesPerSession or kMaxImportedDescriptorBytes, and once the
    // tables are emptied. A replaced
    // binder's references go back to the peer, and its weak count is
    // dropped, by the caller.
    [[nodiscard]] Imported importBinder(uint64_t handle, std::string_view descriptor,
                                        bool vintfStable,
                                        const std::shared_ptr<Transport>& transport);
    // The remote binder `remote` of `handle` is released: its entry goes
    // when it is still `remote`'s, and *removed says how many references
    // the peer is owed back.
    bool forgetImport(uint64_t handle, const RemoteBinder* remote, RemoteEntry* removed);

    // ---- Pins

    // Keeps the references of `binders` (the peer's binders, named in a frame
    // about to go out) until the peer acquires them; empties `binders`. Once
    // the tables are emptied (takeAll) they are dropped at once instead.
    // False (nothing kept, the references dropped) past kMaxPinnedPerSession:
    // the peer does not acknowledge what it is sent.
    [[nodiscard]] bool pin(std::vector<Binder*>& binders);

    // ---- Frames of the peer's

    // Applies a Release frame's entries: the references the peer dropped.
    // On a fault the entries after the bad one are not applied.
    [[nodiscard]] wire::Fault applyReleases(const uint8_t* data, size_t size);
    // Applies an Acquired frame's entries: pins the peer has taken.
    [[nodiscard]] wire::Fault applyAcquired(const uint8_t* data, size_t size);

    // Neither side holds anything of the other's.
    bool holdsNothing();

    // Empties the tables of a session that has ended, for good: a binder
    // exported, imported or pinned later (by a call that raced the end) is
    // not held, since its frame can reach nobody. With no lock held the
    // caller drops every export's and pin's references, then tells the
    // imports of the death (see notifyDeath).
    struct Contents {
        std::vector<Binder*> references;  // one strong reference per entry
        std::vector<RemoteEntry> imports;
    };
    Contents takeAll();

private:
    struct Export {
        Binder* binder;  // one strong reference while the peer holds any
        uint32_t count;  // strong references the peer holds
    };
    struct Pin {
        Binder* binder;  // `count` strong references
        uint32_t count;  // records naming it sent, and not yet acquired
    };

    // Applies entries with `apply` under the lock, then drops the references
    // it collected.
    template <typename Apply>
    wire::Fault applyEntries(const uint8_t* data, size_t size, wire::Fault refused,
                             Apply&& apply);

    std::mutex mutex_;
    // Guarded by mutex_.
    bool closed_ = false;  // set by takeAll()
    std::unordered_map<uint64_t, Export> exports_;
    std::unordered_map<Binder*, uint64_t> exportHandles_;
    uint64_t nextHandle_ = kFirstHandle;
    RemoteBinderTable<uint64_t> imports_{RemoteBinderTable<uint64_t>::Counting::HandOuts};
    std::unordered_map<uint64_t, Pin> pins_;  // by the peer's handle
    uint32_t pinned_ = 0;                     // counts of pins_ in all
    size_t importedDescriptorBytes_ = 0;      // of the imports' descriptors

public:
    // The first handle a session gives out: the service's own binder in its
    // hello reply. Tests that speak the protocol directly name it.
    static constexpr uint64_t kFirstHandle = 1;
};

}  // namespace binder_host
