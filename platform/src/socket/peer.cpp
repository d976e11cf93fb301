/*
 * Asks the kernel for the credentials of a connected socket's peer and compares its uid with this
 * process's effective uid; *peer is filled only when that lookup succeeds.
 */
#include "socket/peer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace binder_host {

PeerCheck checkPeer(int fd, PeerIdentity* peer) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return PeerCheck::Unknown;
    *peer = PeerIdentity{cred.uid, cred.pid};
    return cred.uid == geteuid() ? PeerCheck::SameUser : PeerCheck::OtherUser;
}

}  // namespace binder_host
