// A transport inside one process that behaves like a process boundary: each
// request is copied out of the caller's parcel into a fresh parcel on the
// serving side, and the reply likewise. Binder objects in those parcels cross
// as they would between processes: a binder arrives as this connection's
// remote binder for it (the same one while it lives), and a remote binder of
// this connection arrives as the binder it stands for. The two sides are one
// process, so the same rule serves both directions.
//
// While a remote binder made by remoteFor() lives, the connection holds one
// strong reference on the binder it stands for. Closing is a death: every
// live remote binder's recipients are called once, on the closing thread with
// no platform lock held, and the references are dropped; a call already in
// flight holds its own reference until it returns. Thread-safe throughout.
#pragma once

#include "handles.h"
#include "remote_binders.h"
#include "transport.h"

#include <binder_host/inprocess_connection.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace binder_host {

class RemoteBinder;

class InProcessConnection final : public Transport,
                                  public std::enable_shared_from_this<InProcessConnection> {
public:
    static std::shared_ptr<InProcessConnection> create();
    ~InProcessConnection() override;

    // The remote binder for `local` (any binder but a remote binder of this
    // connection), with a new strong reference for the caller: the same one
    // while it lives. Null once closed.
    Binder* remoteFor(Binder* local);
    // Idempotent. The caller must hold a shared_ptr to the connection, since
    // dropping the references may free the last remote binder on it.
    void close();

    binder_status_t transact(Target target, transaction_code_t code, binder_flags_t flags,
                             const Parcel& request, Parcel* reply) override;
    binder_status_t ping(Target target) override;
    binder_status_t dump(Target target, int fd, const char** args, uint32_t numArgs) override;
    bool isAlive() const override { return open_.load(std::memory_order_acquire); }
    void release(Target target, Binder* remote) override;

private:
    InProcessConnection();
    class Crossing;

    // `target`'s binder with a new strong reference, or null once closed.
    Binder* acquire(Target target);

    // Written under mutex_; read without it by isAlive().
    std::atomic<bool> open_{true};
    std::mutex mutex_;
    // Guarded by mutex_. The current remote binder of each local binder.
    RemoteBinderTable<Binder*> remotes_{RemoteBinderTable<Binder*>::Counting::None};
    // Guarded by mutex_. Strong references held on each local binder: one per
    // remote binder made for it that has not yet been released. A dying
    // remote binder and its successor may briefly both hold one.
    std::unordered_map<Binder*, int32_t> held_;
};

// The object behind AHostConnection: the caller's share of a connection.
class ConnectionHandle {
public:
    explicit ConnectionHandle(std::shared_ptr<InProcessConnection> connection)
        : connection_(std::move(connection)) {}

    InProcessConnection& connection() const { return *connection_; }

private:
    const std::shared_ptr<InProcessConnection> connection_;
};

BINDER_HOST_HANDLE(AHostConnection, ConnectionHandle)

}  // namespace binder_host
