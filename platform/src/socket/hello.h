// The hello that opens a session, both halves: the client's Hello, the
// service's HelloReply (or Refused), and what the two agree on: each side's
// transaction size limit, and the shared-memory path when both offer it.
// The frames are the wire codec's (wire.h); platform/README.md describes them.
#pragma once

#include "socket/session.h"
#include "socket/wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace binder_host {

class Binder;

// Whether this process offers the shared-memory path in its hellos:
// ZELNFC_TRANSPORT=socket keeps it on the socket path entirely (base/settings.h).
bool offersSharedMemory();

// The carriers a session has when its client's hello carried `clientFlags`
// and its service's `serviceFlags`: the shared-memory path when both offer
// it (a version-1 peer that does not know it leaves the flag clear).
Session::Carriers agreedCarriers(uint32_t clientFlags, uint32_t serviceFlags);

// ---- The client's half --------------------------------------------------------

// What a client offers in its hello.
enum class Offer { SharedMemory, SocketOnly };

// Sends the Hello on the connected, non-blocking socket `fd`; the flags it
// carried in *flags. False when it could not be sent.
[[nodiscard]] bool sendHello(int fd, Offer offer, uint32_t* flags);

// The service's answer to a hello, read within the hello deadline.
struct HelloAnswer {
    enum class Kind {
        Reply,    // header, data and meta (the registered binder's record) are set
        Refused,  // reason is set
        Failed,   // no answer, or a malformed one: fault says which (None: none came)
    };
    Kind kind = Kind::Failed;
    wire::FrameHeader header{};
    wire::HelloData data{};
    std::vector<uint8_t> meta;
    std::string reason;
    wire::Fault fault = wire::Fault::None;
};
HelloAnswer readHelloAnswer(int fd);

// ---- The service's half -------------------------------------------------------

// Checks a client's Hello, read whole: Fault::None, and *hello set, when it
// may open a session.
[[nodiscard]] wire::Fault checkHello(const wire::FrameHeader& header, const uint8_t* data,
                                     wire::HelloData* hello);

// Sends the HelloReply of `session` (the registered binder `root` as its
// one object) on its control socket. False when it could not be sent.
[[nodiscard]] bool sendHelloReply(Session& session, Binder* root);

}  // namespace binder_host
