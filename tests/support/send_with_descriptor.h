// One message with one descriptor attached, for tests and benchmarks and
// for the helper programs they start, which see none of the platform's
// headers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>

namespace descriptor_passing {

// Sends `length` bytes at `data` on `socket` with `fd` attached, in one
// message: the bytes sent, or -1.
inline ssize_t sendWithDescriptor(int socket, const void* data, size_t length, int fd) {
    iovec iov{const_cast<void*>(data), length};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &message, MSG_NOSIGNAL);
}

}  // namespace descriptor_passing
