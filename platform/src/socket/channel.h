// One socket of a session that carries transactions: a socket pair that the
// calling side creates and offers over the control socket. The side that
// made it calls on it (Outgoing); the side that was offered it serves it
// with its thread pool (Incoming). Either side may also send a request the
// other way on it while a call there is open, for a callback nested in the
// call.
//
// A channel carries its frames with a carrier: its socket's
// (socket_carrier.h), or, when it has a shared region, the shared-memory
// carrier (shm_carrier.h), which keeps the socket's beneath it. The channel
// only delegates: what goes where, and in what order, is the carrier's.
//
// A channel is used by one thread at a time: the thread whose call holds it,
// or the pool thread serving it. shutdown() may come from any thread.
#pragma once

#include "base/unique_fd.h"
#include "socket/descriptor_budget.h"
#include "socket/frame_codec.h"
#include "socket/frame_io.h"
#include "socket/memory_budget.h"
#include "socket/shm_carrier.h"
#include "socket/socket_carrier.h"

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
    // The socket's own carrier: for what only the socket says (a refusal
    // read before anything else, bytes of a frame begun).
    SocketCarrier& socket() { return socket_; }
    const SocketCarrier& socket() const { return socket_; }
    // Carries the channel's frames through `region` from now on. Set before
    // the channel is first used.
    void attachRegion(std::unique_ptr<ShmCarrier> region) { shm_ = std::move(region); }
    // The same, with the region's memory counted against its maker's share
    // for as long as it is mapped.
    void attachRegion(std::unique_ptr<ShmCarrier> region, MemoryCharge memory) {
        regionMemory_ = std::move(memory);
        shm_ = std::move(region);
    }
    ShmCarrier* region() const { return shm_.get(); }

    // The next frame the peer sent, by the socket or the slot, in the order
    // sent (FrameReader::next).
    [[nodiscard]] FrameReader::Result receive(Wait wait, wire::FrameHeader* header,
                                              std::vector<uint8_t>* meta, Parcel* data) {
        if (shm_ == nullptr) return socket_.receive(wait, header, meta, data);
        return shm_->receive(socket_, wait, header, meta, data);
    }
    // The rule the frame that receive() called malformed broke.
    wire::Fault fault() const {
        if (shm_ != nullptr && shm_->fault() != wire::Fault::None) return shm_->fault();
        return socket_.fault();
    }
    // Whether the next frame is here already (a poll of the socket would not
    // report one read into the buffer, nor one in the slot).
    bool hasWholeFrame() {
        return socket_.reader().hasWholeFrame() || (shm_ != nullptr && shm_->hasMessage());
    }
    // A pool thread that has served a request: spins for the next one as the
    // shared region's policy allows; false without a region.
    bool spinForNext() { return shm_ != nullptr && shm_->spinForNext(); }

    // Sends one frame, waiting as the direction says (SocketCarrier::send).
    [[nodiscard]] bool sendFrame(const wire::FrameHeader& header, const uint8_t* meta,
                                 size_t metaLength, const uint8_t* data, size_t dataLength) {
        const EncodedFrame frame(header, meta, metaLength, data, dataLength);
        return shm_ != nullptr ? shm_->send(socket_, frame) : socket_.send(frame);
    }
    // Sends one frame without waiting; what the socket cannot take now is
    // appended to *kept (SocketCarrier::sendOrKeep).
    [[nodiscard]] SendResult sendFrameOrKeep(const wire::FrameHeader& header, const uint8_t* meta,
                                             size_t metaLength, const uint8_t* data,
                                             size_t dataLength, std::vector<uint8_t>* kept) {
        const EncodedFrame frame(header, meta, metaLength, data, dataLength);
        return shm_ != nullptr ? shm_->sendOrKeep(socket_, frame, kept)
                               : socket_.sendOrKeep(frame, kept);
    }
    // The reply to a request being served may be written in place in the
    // slot it will go by, until takeStorageBack() (ShmCarrier).
    void lendStorage(Parcel* reply) {
        if (shm_ != nullptr) shm_->lendStorage(reply);
    }
    void takeStorageBack() {
        if (shm_ != nullptr) shm_->takeStorageBack();
    }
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
    SocketCarrier socket_;
    // Given back only once the region is unmapped.
    MemoryCharge regionMemory_;
    std::unique_ptr<ShmCarrier> shm_;
    uint64_t lastTransactionId_ = 0;
    DescriptorCharge charge_;
};

}  // namespace binder_host
