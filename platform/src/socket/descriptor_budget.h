// The descriptors this process holds for its sessions, counted against
// budgets derived from its descriptor limit (RLIMIT_NOFILE), so that no peer
// can take the descriptors the process needs for itself and for its other
// peers.
//
// The process keeps a reserve out of every peer's reach (its listening
// sockets, the I/O loop, connections in their hello, descriptors on their
// way in). What is left is the process's budget for its sessions' control
// sockets, channels, dumps' descriptors and regions on their way; one peer
// process may hold a share of it. A descriptor past the peer's share or the
// process's budget is refused, and the session goes on: that shortage is
// this process's, whatever its limit, and a legitimate peer meets it. One
// session may hold no more than the protocol lets a peer make it hold
// (kMaxSessionDescriptors, whatever the limit); only a peer that breaks the
// protocol's other bounds goes past it, and that ends its session.
//
// The peers share the process's budget fairly (fair_share.h): when it is
// spent, a peer that holds fewer descriptors than another is served by
// closing a session of the largest holder's, one with no call in flight
// (the I/O loop, which knows the sessions, does it through the reclaimer it
// sets). Whole sessions go, never single channels: a peer's client ends its
// session when one of its channels closes. A peer at its fair part, or past
// its own share, is refused as before.
//
// Thread-safe: a take compares and counts in one step on each account, so
// that of two takes racing for the last descriptor exactly one wins.
#pragma once

#include "socket/fair_share.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace binder_host {

struct DescriptorBudgets {
    size_t limit;       // the soft limit they come from
    size_t process;     // the sessions of the process together
    size_t perPeer;     // the sessions of one peer process together
    size_t perSession;  // one session: the protocol's bound, under any limit
};

// The budgets under the limit of the moment.
DescriptorBudgets descriptorBudgets();

// What one holder (a session, or all the sessions of one peer process)
// holds.
using DescriptorAccount = ShareAccount;

// The account that the sessions with peer process `pid` share while any of
// them lives.
std::shared_ptr<DescriptorAccount> peerDescriptorAccount(pid_t pid);

// Descriptors counted against the process's budget now.
size_t processDescriptorsHeld();

// Whether a new session with peer process `pid` would find room for its
// control socket and a channel within the peer's share and the process's
// budget, after the peers that hold more than it made way.
bool descriptorsForNewSession(pid_t pid);

// Closes a session of `holder`'s (one whose going leaves it at least what
// the requester, holding `requesterHeld`, then holds) to make room for a
// peer that holds less; whether one went. Set once, by the I/O loop.
using DescriptorReclaimer = bool (*)(const ShareAccount& holder, size_t requesterHeld);
void setDescriptorReclaimer(DescriptorReclaimer reclaimer);

// One descriptor counted against a session, its peer and the process, for as
// long as the charge lives.
class DescriptorCharge {
public:
    enum class Outcome {
        Charged,
        OverShare,    // the peer's share or the process's budget is spent
        OverSession,  // the session would hold more than the protocol's bound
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

    // Charges one descriptor to *this when every budget has room for it;
    // otherwise *this is left as it was. The share and the process's budget
    // are asked first: a session past its bound whose share is spent too is
    // refused, and a session is never ended for a count another take held
    // for a moment. With Reclaiming::Allowed (a descriptor the peer offers,
    // read on its control socket), a spent process budget makes the peers
    // that hold more give way first.
    enum class Reclaiming { No, Allowed };
    [[nodiscard]] Outcome take(const std::shared_ptr<DescriptorAccount>& session,
                               const std::shared_ptr<DescriptorAccount>& peer,
                               Reclaiming reclaiming = Reclaiming::No);
    // Charges one descriptor of this process's own making on its way to the
    // peer (the region of a channel this side opens) against the peer's share
    // and the process's budget only: the session's bound counts what the
    // peer makes it hold.
    [[nodiscard]] bool takeOutsideSession(const std::shared_ptr<DescriptorAccount>& peer,
                                          Reclaiming reclaiming = Reclaiming::No);
    // Charges one descriptor that the process holds already, whatever the
    // budgets say (a session's control socket).
    void force(const std::shared_ptr<DescriptorAccount>& session,
               const std::shared_ptr<DescriptorAccount>& peer);
    // Whether a descriptor is charged here.
    bool held() const { return peer_ != nullptr; }
    // The peer process it is charged to (0: none).
    pid_t peerPid() const { return peer_ != nullptr ? peer_->holder : 0; }

private:
    void swap(DescriptorCharge& other) noexcept {
        session_.swap(other.session_);
        peer_.swap(other.peer_);
    }
    std::shared_ptr<DescriptorAccount> session_;  // null for a charge outside the session
    std::shared_ptr<DescriptorAccount> peer_;     // null while nothing is charged
};

}  // namespace binder_host
