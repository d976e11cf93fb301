/*
 * Sends a channel's frames one of two ways: by the shared region when a link is attached and
 * accepts the frame, otherwise by the socket. For a frame placed in the region the link may ask
 * for a doorbell, a bare header sent on the socket. Frames that go by the socket are reported to
 * the link.
 */
#include "socket/channel.h"

#include <sys/socket.h>

#include <utility>

namespace binder_host {

Channel::Channel(UniqueFd fd, Direction direction, size_t maxData)
    : fd_(std::move(fd)),
      direction_(direction),
      reader_(maxData, FrameReader::DataLimit::FollowsTransactionLimit,
              FrameReader::Descriptors::Refused) {}

void Channel::shutdown() {
    // Shut down but not closed: the descriptor keeps its number until the channel is destroyed, so
    // a thread still using it cannot reach another file.
    if (link_ != nullptr) link_->end();
    ::shutdown(fd_.get(), SHUT_RDWR);
}

namespace {

wire::FrameHeader doorbell() { return wire::makeHeader(wire::FrameType::Doorbell); }

}  // namespace

bool Channel::sendFrame(const wire::FrameHeader& header, const uint8_t* meta, size_t metaLength,
                        const uint8_t* data, size_t dataLength) {
    if (link_ != nullptr) {
        bool ring = false;
        if (link_->trySend(header, meta, metaLength, data, dataLength, &ring)) {
            return !ring ||
                   binder_host::sendFrame(fd(), sendMode(), doorbell(), nullptr, 0, nullptr, 0);
        }
    }
    if (!binder_host::sendFrame(fd(), sendMode(), header, meta, metaLength, data, dataLength)) {
        return false;
    }
    if (link_ != nullptr) link_->sentOnSocket();
    return true;
}

SendResult Channel::sendFrameOrKeep(const wire::FrameHeader& header, const uint8_t* meta,
                                    size_t metaLength, const uint8_t* data, size_t dataLength,
                                    std::vector<uint8_t>* kept) {
    if (link_ != nullptr) {
        bool ring = false;
        if (link_->trySend(header, meta, metaLength, data, dataLength, &ring)) {
            if (!ring) return SendResult::Sent;
            // The frame itself is already in the slot; the result and *kept concern only the
            // doorbell.
            return binder_host::sendFrameOrKeep(fd(), doorbell(), nullptr, 0, nullptr, 0, kept);
        }
    }
    const SendResult result = binder_host::sendFrameOrKeep(fd(), header, meta, metaLength, data,
                                                           dataLength, kept);
    // Kept bytes count too, since they still have to go by the socket.
    if (link_ != nullptr && result != SendResult::Failed) link_->sentOnSocket();
    return result;
}

}  // namespace binder_host
