/*
 * Serves calls between two sides of one process through remote binders whose target number is the
 * local binder's address. remoteFor() makes or reuses such a remote and takes a strong reference
 * on the local binder, counted in held_. transact(), ping() and dump() look the target up there
 * and hold a further reference while they call the binder. release() gives back one count when a
 * remote dies, and close() gives back those that are left. One mutex guards both maps, and
 * references are dropped only after it is unlocked. The C functions at the end wrap the connection
 * in a handle.
 */
#include "inprocess_connection.h"

#include "binder.h"
#include "handles.h"
#include "hooks.h"
#include "parcel.h"

#include <utility>
#include <vector>

namespace binder_host {

namespace {

// The target of a remote binder on this connection is its local binder's
// address. It is only turned back into a pointer after it was found among the
// binders the connection holds references on.
Transport::Target targetOf(LocalBinder* local) {
    return static_cast<Transport::Target>(reinterpret_cast<uintptr_t>(local));
}
LocalBinder* localOf(Transport::Target target) {
    return reinterpret_cast<LocalBinder*>(static_cast<uintptr_t>(target));
}

}  // namespace

InProcessConnection::InProcessConnection() { countCreated(LiveKind::Connection); }

InProcessConnection::~InProcessConnection() { countDestroyed(LiveKind::Connection); }

// remoteFor() calls shared_from_this(), which needs a shared_ptr owner, so the constructor is
// private and instances are made here.
std::shared_ptr<InProcessConnection> InProcessConnection::create() {
    return std::shared_ptr<InProcessConnection>(new InProcessConnection);
}

Binder* InProcessConnection::remoteFor(LocalBinder* local) {
    RemoteBinder* stale = nullptr;
    RemoteBinder* fresh = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) return nullptr;
        auto it = remotes_.find(local);
        if (it != remotes_.end()) {
            if (it->second->tryIncStrong()) return it->second;
            // Dying: its release will find it replaced and leave the map alone.
            stale = it->second;
        }
        fresh = new RemoteBinder(shared_from_this(), targetOf(local),
                                 local->localClass().descriptor());
        if (local->isVintfStable()) fresh->markVintfStable();
        // The map's own weak count: it keeps the entry's memory valid for tryIncStrong() after the
        // last strong reference has gone.
        fresh->incWeak();
        remotes_[local] = fresh;
        // Taken under the same lock as the count, so that held_ matches the references really
        // taken. With a dying remote not yet released, the count goes from 1 to 2.
        local->incStrong();
        ++held_[local];
    }
    // Not the last weak count: the dying binder's own is dropped only after
    // its release has returned.
    if (stale != nullptr) stale->decWeak();
    return fresh;
}

void InProcessConnection::close() {
    std::unordered_map<LocalBinder*, RemoteBinder*> remotes;
    std::unordered_map<LocalBinder*, int32_t> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) return;
        // Set under the lock, so a remoteFor() that gets the lock later returns null instead of
        // filling the emptied maps again.
        open_.store(false, std::memory_order_release);
        remotes.swap(remotes_);
        held.swap(held_);
    }
    // Outside the lock: these may run onDestroy, which may call back in.
    for (const auto& [local, count] : held) {
        for (int32_t i = 0; i < count; ++i) local->decStrong();
    }
    for (const auto& entry : remotes) entry.second->decWeak();
}

// Needs no look at open_: close() empties held_, so the lookup fails from then on. A found binder
// has at least one reference held by the connection, so incStrong() under the lock never revives a
// dead one.
LocalBinder* InProcessConnection::acquire(Target target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(localOf(target));
    if (it == held_.end()) return nullptr;
    it->first->incStrong();
    return it->first;
}

binder_status_t InProcessConnection::transact(Target target, transaction_code_t code,
                                              binder_flags_t flags, Payload&& request,
                                              Payload* reply) {
    LocalBinder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    StrongRef inFlight(local);
    Parcel in;
    binder_status_t status = in.adopt(std::move(request));
    if (status != STATUS_OK) return status;
    // The reply is built apart and copied over only on success, so a call that fails in receive()
    // leaves the caller's reply as it was.
    Parcel out;
    status = local->receive(code, flags, in, &out);
    if (status != STATUS_OK) return status;
    return out.copyTo(reply);
}

binder_status_t InProcessConnection::ping(Target target) {
    LocalBinder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    StrongRef inFlight(local);
    return local->ping();
}

binder_status_t InProcessConnection::dump(Target target, int fd, const char** args,
                                          uint32_t numArgs) {
    LocalBinder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    StrongRef inFlight(local);
    return local->dump(fd, args, numArgs);
}

void InProcessConnection::release(Target target, Binder* remote) {
    LocalBinder* local = localOf(target);
    bool dropMapWeak = false;
    bool dropStrong = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A successor may already stand in the map. Then its entry stays and only the held count
        // goes down, say from 2 to 1.
        auto it = remotes_.find(local);
        if (it != remotes_.end() && it->second == remote) {
            remotes_.erase(it);
            dropMapWeak = true;
        }
        // After close the references are already gone.
        auto h = held_.find(local);
        if (h != held_.end()) {
            if (--h->second == 0) held_.erase(h);
            dropStrong = true;
        }
    }
    if (dropStrong) local->decStrong();
    if (dropMapWeak) remote->decWeak();
}

}  // namespace binder_host

using binder_host::ConnectionHandle;
using binder_host::fromHandle;
using binder_host::toHandle;

extern "C" {

AHostConnection* AHostConnection_newInProcess(void) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    return toHandle(new ConnectionHandle(binder_host::InProcessConnection::create()));
}

AIBinder* AHostConnection_getRemote(AHostConnection* connection, AIBinder* local) {
    if (binder_host::enterCall(__func__, connection)) return nullptr;
    // The cast below holds only for a binder that is not remote, and remoteFor() dereferences its
    // argument, so both cases end here.
    if (connection == nullptr || local == nullptr || fromHandle(local)->isRemote()) return nullptr;
    auto* localBinder = static_cast<binder_host::LocalBinder*>(fromHandle(local));
    return toHandle(fromHandle(connection)->connection().remoteFor(localBinder));
}

void AHostConnection_close(AHostConnection* connection) {
    binder_host::recordCall(__func__, connection);
    if (connection != nullptr) fromHandle(connection)->connection().close();
}

void AHostConnection_delete(AHostConnection* connection) {
    binder_host::recordCall(__func__, connection);
    if (connection == nullptr) return;
    // Closed while the handle still owns its share, as close() requires. Later calls through
    // surviving remotes find no target and get STATUS_DEAD_OBJECT.
    fromHandle(connection)->connection().close();
    delete fromHandle(connection);
}

}  // extern "C"
