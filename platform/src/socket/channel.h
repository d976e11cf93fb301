// One socket of a session that carries transactions: a socket pair that the
// calling side creates and offers over the control socket. The side that
// made it calls on it (Outgoing); the side that was offered it serves it
// with its thread pool (Incoming). Either side may also send a request the
// other way on it while a call there is open, for a callback nested in the
// call.
//
// A channel is used by one thread at a time: the thread whose call holds it,
// or the pool thread serving it. shutdown() may come from any thread.
#pragma once

#include "base/unique_fd.h"
#include "socket/descriptor_budget.h"
#include "socket/frame_io.h"
#include "socket/shm_link.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace binder_host {

class Channel {
public:
    enum class Direction { Outgoing, Incoming };

    // Adopts `fd`, a blocking socket. An outgoing channel's sends wait in
    // the socket (its send timeout is set); an incoming one is read without
    // waiting, or bounded by the socket's receive timeout, and its sends
    // never block.
    Channel(UniqueFd fd, Direction direction, size_t maxData);
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int fd() const { return fd_.get(); }
    Direction direction() const { return direction_; }
    SocketMode sendMode() const {
        return direction_ == Direction::Outgoing ? SocketMode::Blocking : SocketMode::NonBlocking;
    }
    FrameReader& reader() { return reader_; }
    // The channel's shared region, when it has one (shm_link.h): frames go
    // by its slots where they can. Set before the channel is first used.
    void attachLink(std::unique_ptr<ShmLink> link) { link_ = std::move(link); }
    ShmLink* link() const { return link_.get(); }

    // The next frame the peer sent, by the socket or the slot, in the order
    // sent (FrameReader::next).
    [[nodiscard]] FrameReader::Result receive(Wait wait, wire::FrameHeader* header,
                                              std::vector<uint8_t>* meta, Parcel* data) {
        if (link_ == nullptr) return reader_.next(fd(), wait, header, meta, data);
        return link_->receive(fd(), reader_, wait, header, meta, data);
    }
    // The rule the frame that receive() called malformed broke.
    wire::Fault fault() const {
        if (link_ != nullptr && link_->fault() != wire::Fault::None) return link_->fault();
        return reader_.fault();
    }
    // Whether the next frame is here already (a poll of the socket would not
    // report one read into the buffer, nor one in the slot).
    bool hasWholeFrame() {
        return reader_.hasWholeFrame() || (link_ != nullptr && link_->hasMessage());
    }
    // A pool thread that has served a request: spins for the next one as the
    // shared region's policy allows; false without a region.
    bool spinForNext() { return link_ != nullptr && link_->spinForNext(); }

    // sendFrame() (frame_io.h) on this channel, by the slot where the frame
    // goes there, waiting as sendMode() says.
    [[nodiscard]] bool sendFrame(const wire::FrameHeader& header, const uint8_t* meta,
                                 size_t metaLength, const uint8_t* data, size_t dataLength);
    // sendFrameOrKeep() on this channel, by the slot where the frame goes
    // there; what the socket cannot take now is appended to *kept.
    [[nodiscard]] SendResult sendFrameOrKeep(const wire::FrameHeader& header, const uint8_t* meta,
                                             size_t metaLength, const uint8_t* data,
                                             size_t dataLength, std::vector<uint8_t>* kept);
    // The id of the next request this side sends on the channel.
    uint64_t nextTransactionId() { return ++lastTransactionId_; }
    // Wakes whoever reads or writes the socket or waits on the region; any
    // thread.
    void shutdown();
    // The channel's socket, counted against its session's budgets.
    void holdCharge(DescriptorCharge charge) { charge_ = std::move(charge); }

private:
    const UniqueFd fd_;
    const Direction direction_;
    FrameReader reader_;
    uint64_t lastTransactionId_ = 0;
    DescriptorCharge charge_;
    std::unique_ptr<ShmLink> link_;
};

}  // namespace binder_host
