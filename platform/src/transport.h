// The one interface through which a remote binder reaches the object it
// stands for. A transport carries a whole transaction — target, code, flags
// and the request — to the serving side and brings back the transaction's
// status and reply. It says nothing of how: the in-process connection
// (inprocess/) copies parcels inside this process; the socket session
// (socket/session.h) frames them between two.
//
// Binder objects inside the request and the reply cross as they would between
// two processes: a binder of the sending side arrives as a remote binder on
// this transport, and a remote binder of this transport sent back arrives as
// the binder it stands for. The transport translates them; the parcels' owners
// never see the other side's objects.
//
// Every method may be called from any thread, concurrently, and may be called
// after the transport has closed (it then answers STATUS_DEAD_OBJECT). A
// remote binder owns its transport through a shared_ptr, so a transport lives
// as long as any remote binder on it. When a transport dies it calls
// RemoteBinder::notifyDied() on each of its live remote binders, once, with no
// platform lock held. Both transports keep their remote binders in a
// RemoteBinderTable (remote_binders.h), which does that; the interface
// itself holds no state.
#pragma once

#include <android/binder_ibinder.h>

#include <cstdint>

namespace binder_host {

class Binder;
class Parcel;

class Transport {
public:
    // Names an object on the serving side. Opaque to everyone but the
    // transport that issued it.
    using Target = uint64_t;

    virtual ~Transport() = default;

    // Carries the request (the caller keeps it). Returns the status the
    // serving side answered (the handler's result reaches the caller
    // unchanged) or a transport failure; `reply`, empty on entry, holds the
    // reply only on STATUS_OK. A one-way transaction answers STATUS_OK once
    // the request is on its way.
    [[nodiscard]] virtual binder_status_t transact(Target target, transaction_code_t code,
                                                   binder_flags_t flags, const Parcel& request,
                                                   Parcel* reply) = 0;
    [[nodiscard]] virtual binder_status_t ping(Target target) = 0;
    // `fd` and `args` are the caller's; a transport that crosses a process
    // passes them on as the platform can.
    [[nodiscard]] virtual binder_status_t dump(Target target, int fd, const char** args,
                                               uint32_t numArgs) = 0;
    [[nodiscard]] virtual bool isAlive() const = 0;

    // The remote binder `remote` for `target` has lost its last strong
    // reference: whatever the transport holds for it may go. Called once per
    // remote binder, with no platform lock held.
    virtual void release(Target target, Binder* remote) = 0;
};

}  // namespace binder_host
