#include "socket/channel.h"

#include <sys/socket.h>

#include <utility>

namespace binder_host {

Channel::Channel(UniqueFd fd, Direction direction, size_t maxData)
    : fd_(std::move(fd)),
      direction_(direction),
      reader_(maxData, FrameReader::DataLimit::FollowsTransactionLimit,
              FrameReader::Descriptors::Refused) {}

void Channel::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace binder_host
