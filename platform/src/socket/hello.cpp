#include "socket/hello.h"

#include "base/limits.h"
#include "base/settings.h"
#include "hooks/transaction_limit.h"
#include "parcel.h"
#include "socket/frame_io.h"

#include <algorithm>

namespace binder_host {

bool offersSharedMemory() { return transportSetting() == TransportSetting::Auto; }

Session::Carriers agreedCarriers(uint32_t clientFlags, uint32_t serviceFlags) {
    return (clientFlags & serviceFlags & wire::kHelloSharedMemory) != 0
                   ? Session::Carriers::SharedMemory
                   : Session::Carriers::SocketOnly;
}

bool sendHello(int fd, Offer offer, uint32_t* flags) {
    const wire::HelloData hello = wire::makeHello(transactionLimit());
    *flags = offer == Offer::SharedMemory && offersSharedMemory() ? wire::kHelloSharedMemory : 0;
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Hello, 0, 0, *flags);
    h.length = h.dataLength = sizeof hello;
    return sendFrame(fd, SocketMode::NonBlocking, h, nullptr, 0,
                     reinterpret_cast<const uint8_t*>(&hello), sizeof hello);
}

HelloAnswer readHelloAnswer(int fd) {
    HelloAnswer answer;
    // A hello reply, or a refusal with its reason; neither carries a
    // descriptor, so none sent with them is taken in.
    FrameReader reader(std::max(sizeof(wire::HelloData), kMaxRefusalLength), DataLimit::Fixed,
                       FrameReader::Descriptors::Refused);
    Parcel data{Parcel::Internal{}};
    const FrameReader::Result read =
            reader.next(fd, Wait::upTo(kHelloDeadlineMs), &answer.header, &answer.meta, &data);
    if (read == FrameReader::Result::Frame &&
        wire::isType(answer.header, wire::FrameType::Refused)) {
        const size_t length = std::min<size_t>(answer.header.dataLength, kMaxRefusalLength);
        answer.kind = HelloAnswer::Kind::Refused;
        answer.reason.assign(reinterpret_cast<const char*>(data.data()), length);
        return answer;
    }
    if (read == FrameReader::Result::Frame) {
        // The reply's one object is checked with the session's records.
        answer.fault = wire::decodeHello(answer.header, data.data(), wire::FrameType::HelloReply,
                                         answer.header.objectCount, &answer.data);
        if (answer.fault == wire::Fault::None) answer.kind = HelloAnswer::Kind::Reply;
    } else if (read == FrameReader::Result::Malformed) {
        answer.fault = reader.fault();
    }
    return answer;
}

wire::Fault checkHello(const wire::FrameHeader& header, const uint8_t* data,
                       wire::HelloData* hello) {
    return wire::decodeHello(header, data, wire::FrameType::Hello, 0, hello);
}

bool sendHelloReply(Session& session, Binder* root) {
    const wire::HelloData reply = wire::makeHello(transactionLimit());
    std::vector<uint8_t> meta;
    wire::FrameHeader out = wire::makeHeader(wire::FrameType::HelloReply, 0, 0,
                                             offersSharedMemory() ? wire::kHelloSharedMemory : 0);
    out.objectCount = 1;
    out.dataLength = sizeof reply;
    if (!session.exportRoot(root, &meta)) return false;
    out.length = static_cast<uint32_t>(meta.size()) + out.dataLength;
    return sendFrame(session.controlFd(), SocketMode::NonBlocking, out, meta.data(), meta.size(),
                     reinterpret_cast<const uint8_t*>(&reply), sizeof reply);
}

}  // namespace binder_host
