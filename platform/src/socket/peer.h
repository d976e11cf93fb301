// Who is at the other end of a Unix socket, as the kernel says: checked
// before a byte of theirs is read, in both directions (a service serves only
// its own user's clients, and a client talks only to its own user's
// services).
#pragma once

#include <sys/types.h>

namespace binder_host {

struct PeerIdentity {
    uid_t uid;
    pid_t pid;
};

enum class PeerCheck {
    SameUser,   // *peer holds the peer's identity
    OtherUser,  // *peer holds it too: refused
    Unknown,    // the kernel would not say
};

// Whether the peer of connected socket `fd` runs as this process's
// effective user.
[[nodiscard]] PeerCheck checkPeer(int fd, PeerIdentity* peer);

}  // namespace binder_host
