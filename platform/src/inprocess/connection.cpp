/*
 * Carries calls between two sides of one process by copying parcels, with a mutex-guarded table of
 * remote binders and a count of the strong references held for them. A call turns its target into
 * a counted local binder, copies the request in through Crossing, runs the binder on the caller's
 * thread and copies the reply back the same way. Making a remote binder adds a reference and its
 * release drops one, while closing takes all of them at once. References are dropped only after
 * the mutex is let go, since that may run code that calls back in.
 */
#include "inprocess/connection.h"

#include "binder.h"
#include "handles.h"
#include "hooks/hooks.h"
#include "hooks/trace.h"
#include "parcel.h"

#include <binder_host/inprocess_connection.h>

#include <unistd.h>

#include <utility>
#include <vector>

namespace binder_host {

namespace {

// The target of a remote binder on this connection is its local binder's
// address. It is only turned back into a pointer after it was found among the
// binders the connection holds references on.
Transport::Target targetOf(Binder* local) {
    return static_cast<Transport::Target>(reinterpret_cast<uintptr_t>(local));
}
Binder* localOf(Transport::Target target) {
    return reinterpret_cast<Binder*>(static_cast<uintptr_t>(target));
}

}  // namespace

// Binder objects crossing this connection, in either direction.
class InProcessConnection::Crossing final : public ObjectMapper {
public:
    explicit Crossing(InProcessConnection& connection) : connection_(connection) {}

    Binder* map(Binder* binder, binder_status_t* status) override {
        Binder* mapped;
        // The transport is compared too: a remote binder of some other connection has no target
        // here, so it is wrapped by remoteFor like a local one.
        if (binder->isRemote() &&
            static_cast<RemoteBinder*>(binder)->transport() == &connection_) {
            mapped = connection_.acquire(static_cast<RemoteBinder*>(binder)->target());
        } else {
            mapped = connection_.remoteFor(binder);
        }
        if (mapped == nullptr) *status = STATUS_DEAD_OBJECT;
        return mapped;
    }

private:
    InProcessConnection& connection_;
};

InProcessConnection::InProcessConnection() { countCreated(LiveKind::Connection); }

InProcessConnection::~InProcessConnection() { countDestroyed(LiveKind::Connection); }

// The constructor is private, which rules out make_shared; shared ownership must exist before
// remoteFor can call shared_from_this.
std::shared_ptr<InProcessConnection> InProcessConnection::create() {
    return std::shared_ptr<InProcessConnection>(new InProcessConnection);
}

Binder* InProcessConnection::remoteFor(Binder* local) {
    RemoteEntry replaced;
    RemoteBinder* fresh = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the lock that close() holds while it empties the tables, so no entry can
        // be added after they were taken.
        if (!open_.load(std::memory_order_relaxed)) return nullptr;
        if (RemoteBinder* live = remotes_.acquire(local, &replaced)) return live;
        fresh = new RemoteBinder(shared_from_this(), targetOf(local), descriptorOf(*local));
        if (local->isVintfStable()) fresh->markVintfStable();
        remotes_.insert(local, fresh);
        // Taken before the lock is released, so every key in held_ has at least one strong
        // reference behind it; acquire() relies on this.
        local->incStrong();
        ++held_[local];
    }
    // Not the last weak count of a replaced binder: its own is dropped only
    // after its release has returned.
    if (replaced.binder != nullptr) replaced.binder->decWeak();
    return fresh;
}

void InProcessConnection::close() {
    std::vector<RemoteEntry> remotes;
    std::unordered_map<Binder*, int32_t> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) return;
        open_.store(false, std::memory_order_release);
        // Both tables are emptied in the same locked step that marks the connection closed, so a
        // later release() finds no count and cannot drop a reference twice.
        remotes = remotes_.takeAll();
        held.swap(held_);
    }
    // Outside the lock: recipients and onDestroy may call back in.
    notifyDeath(remotes);
    // One drop per count: a binder whose dying remote and its successor were both unreleased has
    // count 2 and loses two references here.
    for (const auto& [local, count] : held) {
        for (int32_t i = 0; i < count; ++i) local->decStrong();
    }
}

// The address is only compared until it is found in held_. The new reference is taken under the
// lock because release() and close() remove the entry there before dropping theirs, so the binder
// cannot go in between.
Binder* InProcessConnection::acquire(Target target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(localOf(target));
    if (it == held_.end()) return nullptr;
    it->first->incStrong();
    return it->first;
}

binder_status_t InProcessConnection::transact(Target target, transaction_code_t code,
                                              binder_flags_t flags, const Parcel& request,
                                              Parcel* reply) {
    Binder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    // Owns the reference acquire() took and drops it on every return path, after the parcels
    // declared below are destroyed.
    StrongRef inFlight(local);
    Crossing crossing(*this);
    Parcel in;
    binder_status_t status = in.copyFrom(request, crossing);
    if (status != STATUS_OK) return status;
    Parcel out;
    // The caller is this process.
    ServedCall call(*local, code, flags, geteuid(), getpid());
    status = call.transact(in, &out);
    // Traced before the status check, so failed calls are recorded as well.
    call.trace(in.dataSize(), status, out);
    if (status != STATUS_OK) return status;
    // A one-way call has still run to its end by now; only its reply is discarded.
    if ((flags & FLAG_ONEWAY) != 0) return STATUS_OK;
    return reply->copyFrom(out, crossing);
}

binder_status_t InProcessConnection::ping(Target target) {
    Binder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    StrongRef inFlight(local);
    return local->ping();
}

binder_status_t InProcessConnection::dump(Target target, int fd, const char** args,
                                          uint32_t numArgs) {
    Binder* local = acquire(target);
    if (local == nullptr) return STATUS_DEAD_OBJECT;
    StrongRef inFlight(local);
    return local->dump(fd, args, numArgs);
}

void InProcessConnection::release(Target target, Binder* remote) {
    Binder* local = localOf(target);
    RemoteEntry removed{nullptr, 0};
    bool dropStrong = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (void)remotes_.remove(local, static_cast<RemoteBinder*>(remote), &removed);
        // After close the references are already gone.
        auto h = held_.find(local);
        if (h != held_.end()) {
            // With count 2, the first release leaves 1 and the entry stays for the successor; the
            // second reaches 0 and erases it.
            if (--h->second == 0) held_.erase(h);
            dropStrong = true;
        }
    }
    if (dropStrong) local->decStrong();
    if (removed.binder != nullptr) removed.binder->decWeak();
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
    // Stricter than Crossing::map: any remote binder is refused here, even one of another
    // connection.
    if (connection == nullptr || local == nullptr || fromHandle(local)->isRemote()) return nullptr;
    return toHandle(fromHandle(connection)->connection().remoteFor(fromHandle(local)));
}

void AHostConnection_close(AHostConnection* connection) {
    binder_host::recordCall(__func__, connection);
    if (connection != nullptr) fromHandle(connection)->connection().close();
}

void AHostConnection_delete(AHostConnection* connection) {
    binder_host::recordCall(__func__, connection);
    if (connection == nullptr) return;
    // The handle is just one share of the connection, so deleting it alone might leave the
    // connection open for other holders. After an earlier close this returns at once.
    fromHandle(connection)->connection().close();
    delete fromHandle(connection);
}

}  // extern "C"
