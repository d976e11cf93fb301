// The one interface through which a remote binder reaches the object it
// stands for. A transport carries a whole transaction — target, code, flags
// and the request — to the serving side and brings back the transaction's
// status and reply. It says nothing of how: the in-process connection copies
// payloads inside this process; a socket transport frames them between two.
//
// Every method may be called from any thread, concurrently, and may be called
// after the transport has closed (it then answers STATUS_DEAD_OBJECT). A
// remote binder owns its transport through a shared_ptr, so a transport lives
// as long as any remote binder on it.
#pragma once

#include "payload.h"

#include <android/binder_ibinder.h>

#include <cstdint>

namespace binder_host {

class Binder;

class Transport {
public:
    // Names an object on the serving side. Opaque to everyone but the
    // transport that issued it.
    using Target = uint64_t;

    virtual ~Transport() = default;

    // Takes over the request. Returns the status the serving side answered
    // (the handler's result reaches the caller unchanged) or a transport
    // failure; *reply holds the reply only on STATUS_OK.
    [[nodiscard]] virtual binder_status_t transact(Target target, transaction_code_t code,
                                                   binder_flags_t flags, Payload&& request,
                                                   Payload* reply) = 0;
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
