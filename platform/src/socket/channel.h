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

#include <cstdint>
#include <utility>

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
    // The id of the next request this side sends on the channel.
    uint64_t nextTransactionId() { return ++lastTransactionId_; }
    // Wakes whoever reads or writes the socket; any thread.
    void shutdown();
    // The channel's socket, counted against its session's budgets.
    void holdCharge(DescriptorCharge charge) { charge_ = std::move(charge); }

private:
    const UniqueFd fd_;
    const Direction direction_;
    FrameReader reader_;
    uint64_t lastTransactionId_ = 0;
    DescriptorCharge charge_;
};

}  // namespace binder_host
