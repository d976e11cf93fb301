// Descriptors a peer sent: what they are, learnt without waiting, and their
// close, which never waits where the process serves anyone.
//
// A descriptor can be of a file system that a peer serves itself (FUSE, in
// a user namespace, needs no privilege). On one, fstat, fstatfs, reads,
// writes and faults on a mapping wait on that server, and every close(2)
// sends a flush that the kernel waits for uninterruptibly (SIGKILL does not
// end it), at exec and at exit too. So a received descriptor's kind is
// learnt only with calls that never reach a file system (descriptorKind),
// and one that is not a Unix socket, a memory file or a pipe is closed only
// on a closer thread: a thread of the platform's own that serves no one,
// one for each peer process with descriptors to close (at most
// kMaxCloserThreads), so that one peer's file system holds no other's
// closes. Each descriptor counts against its peer's budgets until it is
// closed (descriptor_budget.h), and against the peer's kMaxClosingPerPeer:
// past it the session that received one ends, and the peer gets no new
// session (descriptorsClosingFor).
//
// Thread-safe.
#pragma once

#include "base/unique_fd.h"
#include "socket/descriptor_budget.h"

#include <cstddef>
#include <memory>

namespace binder_host {

enum class DescriptorKind {
    None,       // no descriptor
    UnixSocket, // closes at once
    Socket,     // another family: its close may linger (SO_LINGER)
    Memory,     // a memfd or another tmpfs or hugetlbfs file: answers the seal query
    Pipe,       // a pipe or FIFO
    Other,      // anything else, a FUSE file among them
};

// The kind of `fd`, learnt with getsockopt and fcntl queries that no file
// system takes part in. Never waits.
DescriptorKind descriptorKind(int fd);

// Whether a descriptor of `kind` closes without waiting on anyone.
inline bool closesAtOnce(DescriptorKind kind) {
    return kind == DescriptorKind::None || kind == DescriptorKind::UnixSocket ||
           kind == DescriptorKind::Memory || kind == DescriptorKind::Pipe;
}

// Closes `fd` (of `kind`, from descriptorKind): at once when its kind closes
// without waiting, else on the closer thread, holding `charge` until then.
// Never waits.
void closeReceived(UniqueFd fd, DescriptorKind kind, DescriptorCharge charge = DescriptorCharge());

// The accounts a received descriptor is charged to while it waits for its
// close, when it holds no charge of its own.
struct DescriptorOwner {
    std::shared_ptr<DescriptorAccount> session;
    std::shared_ptr<DescriptorAccount> peer;
};

// One received descriptor, its kind learnt once, closed through
// closeReceived however its owner lets go of it. Move-only.
class ReceivedFd {
public:
    ReceivedFd() = default;
    // Adopts `fd`. With `owner`, a descriptor that must wait for the closer
    // and holds no charge then is charged to it, whatever the budgets say.
    explicit ReceivedFd(UniqueFd fd, std::shared_ptr<const DescriptorOwner> owner = nullptr);
    ~ReceivedFd() { reset(); }
    ReceivedFd(ReceivedFd&& other) noexcept = default;
    ReceivedFd& operator=(ReceivedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::move(other.fd_);
            kind_ = other.kind_;
            other.kind_ = DescriptorKind::None;
            charge_ = std::move(other.charge_);
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    ReceivedFd(const ReceivedFd&) = delete;
    ReceivedFd& operator=(const ReceivedFd&) = delete;

    int get() const noexcept { return fd_.get(); }
    bool valid() const noexcept { return fd_.valid(); }
    DescriptorKind kind() const noexcept { return kind_; }
    // The descriptor's charge against the budgets, while it is held.
    DescriptorCharge& charge() noexcept { return charge_; }

    // Charges a descriptor that must wait for the closer to its owner, when
    // it holds no charge yet: false when that took its session, its peer or
    // the process past a budget (it is charged all the same: it is held), or
    // when its peer has kMaxClosingPerPeer waiting for their close already.
    [[nodiscard]] bool chargeToOwner();
    // The descriptor, for an owner that closes it itself: only one whose
    // kind closes at once (else none, and this one goes to the closer).
    [[nodiscard]] UniqueFd takeClosableAtOnce();
    // Closes it through closeReceived.
    void reset() noexcept;

private:
    UniqueFd fd_;
    DescriptorKind kind_ = DescriptorKind::None;
    DescriptorCharge charge_;
    std::shared_ptr<const DescriptorOwner> owner_;
};

// Descriptors that wait for a closer thread now, those being closed among
// them: for tests and the tools.
size_t descriptorsWaitingToClose();
// Those of peer process `pid`.
size_t descriptorsClosingFor(pid_t pid);

}  // namespace binder_host
