// Passing one descriptor over a Unix socket, with one byte of data: for
// tests and benchmarks that hand a descriptor to a child process.
#pragma once

#include "base/unique_fd.h"
#include "support/send_with_descriptor.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

namespace descriptor_passing {

inline bool sendDescriptor(int socket, int fd) {
    const char byte = 'r';
    return sendWithDescriptor(socket, &byte, 1, fd) == 1;
}

// The descriptor sendDescriptor() sent, or none.
inline binder_host::UniqueFd receiveDescriptor(int socket) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return binder_host::UniqueFd();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        return binder_host::UniqueFd();
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return binder_host::UniqueFd(fd);
}

}  // namespace descriptor_passing
