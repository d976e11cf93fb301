#include "socket/socket_faults.h"

#include <binder_host/test_hooks.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace binder_host {

bool socket_faults_detail::sendFaultSlow(int fd, const iovec* iov, size_t count) {
    if (faultFires(AHOST_FAULT_SOCKET_SEND)) {
        ::shutdown(fd, SHUT_RDWR);
        errno = EPIPE;  // what a send on the broken socket reports
        return true;
    }
    if (!faultFires(AHOST_FAULT_SOCKET_SEND_PARTIAL)) return false;
    // The first half of the frame, in one send that does not wait: the peer
    // sees a frame begin and the socket close before its end.
    constexpr size_t kMaxPieces = 8;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
    size_t left = total / 2;
    iovec half[kMaxPieces];
    size_t pieces = 0;
    for (size_t i = 0; i < count && pieces < kMaxPieces && left > 0; ++i) {
        const size_t take = std::min(iov[i].iov_len, left);
        half[pieces++] = iovec{iov[i].iov_base, take};
        left -= take;
    }
    if (pieces > 0) {
        msghdr message{};
        message.msg_iov = half;
        message.msg_iovlen = pieces;
        (void)::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd, SHUT_RDWR);
    errno = EPIPE;
    return true;
}

bool socket_faults_detail::receiveFaultSlow(int fd) {
    if (!faultFires(AHOST_FAULT_SOCKET_RECEIVE)) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
}

}  // namespace binder_host
