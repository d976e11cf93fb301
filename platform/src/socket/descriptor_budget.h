// The descriptors this process holds for its sessions, counted against
// budgets derived from its descriptor limit (RLIMIT_NOFILE), so that no peer
// can take the descriptors the process needs for itself and for its other
// peers.
//
// The process keeps a reserve out of every peer's reach (its listening
// sockets, the I/O loop, connections in their hello, descriptors on their
// way in). What is left is the process's budget for its sessions' control
// sockets, channels and dumps' descriptors; one peer process may hold a
// share of it, and one session no more than its own budget. A descriptor
// past the session's budget ends that session; one past the peer's share or
// the process's budget is refused, and the session goes on.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace binder_host {

struct DescriptorBudgets {
    size_t limit;       // the soft limit they come from
    size_t process;     // the sessions of the process together
    size_t perPeer;     // the sessions of one peer process together
    size_t perSession;  // one session
};

// The budgets under the limit of the moment.
DescriptorBudgets descriptorBudgets();

// What one holder (a session, or all the sessions of one peer process)
// holds.
struct DescriptorAccount {
    std::atomic<size_t> held{0};
};

// The account that the sessions with peer process `pid` share while any of
// them lives.
std::shared_ptr<DescriptorAccount> peerDescriptorAccount(pid_t pid);

// Descriptors counted against the process's budget now.
size_t processDescriptorsHeld();

// Whether a new session with peer process `pid` would find room for its
// control socket and a channel within the peer's share and the process's
// budget.
bool descriptorsForNewSession(pid_t pid);

// One descriptor counted against a session, its peer and the process, for as
// long as the charge lives.
class DescriptorCharge {
public:
    enum class Outcome {
        Charged,
        OverSession,  // the session would hold more than its budget
        OverShare,    // the peer's share or the process's budget is spent
    };

    DescriptorCharge() = default;
    DescriptorCharge(DescriptorCharge&& other) noexcept { swap(other); }
    DescriptorCharge& operator=(DescriptorCharge&& other) noexcept {
        DescriptorCharge(std::move(other)).swap(*this);
        return *this;
    }
    ~DescriptorCharge();
    DescriptorCharge(const DescriptorCharge&) = delete;
    DescriptorCharge& operator=(const DescriptorCharge&) = delete;

    // Charges one descriptor to *this when every budget has room for it.
    [[nodiscard]] Outcome take(const std::shared_ptr<DescriptorAccount>& session,
                               const std::shared_ptr<DescriptorAccount>& peer);
    // Charges one descriptor that the process holds already, whatever the
    // budgets say (a session's control socket).
    void force(const std::shared_ptr<DescriptorAccount>& session,
               const std::shared_ptr<DescriptorAccount>& peer);
    // Whether a descriptor is charged here.
    bool held() const { return session_ != nullptr; }

private:
    void swap(DescriptorCharge& other) noexcept {
        session_.swap(other.session_);
        peer_.swap(other.peer_);
    }
    std::shared_ptr<DescriptorAccount> session_;
    std::shared_ptr<DescriptorAccount> peer_;
};

}  // namespace binder_host
