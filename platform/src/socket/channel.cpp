/*
 * Sets up a channel over its socket, with sends that wait or not by direction, and ends both its
 * transports on shutdown.
 */
#include "socket/channel.h"

#include <sys/socket.h>

#include <utility>

namespace binder_host {

namespace {

SocketMode sendModeOf(Channel::Direction direction) {
    return direction == Channel::Direction::Outgoing ? SocketMode::Blocking
                                                     : SocketMode::NonBlocking;
}

}  // namespace

// fd_ must stay declared before socket_, which is built from the descriptor fd_ already owns.
Channel::Channel(UniqueFd fd, Direction direction, size_t maxData)
    : fd_(std::move(fd)),
      direction_(direction),
      socket_(fd_.get(), sendModeOf(direction), maxData) {}

// Leaves the descriptor open until destruction, so its number cannot be reused under a thread
// still blocked on it.
void Channel::shutdown() {
    if (shm_ != nullptr) shm_->end();
    ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace binder_host
