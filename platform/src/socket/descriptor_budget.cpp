#include "socket/descriptor_budget.h"

#include "base/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace binder_host {

namespace {

FairShare& share() {
    static auto* descriptors = new FairShare;
    return *descriptors;
}

std::atomic<DescriptorReclaimer> gReclaimer{nullptr};

bool reclaim(const ShareAccount& holder, size_t requesterHeld) {
    const DescriptorReclaimer reclaimer = gReclaimer.load(std::memory_order_acquire);
    return reclaimer != nullptr && reclaimer(holder, requesterHeld);
}

// Counts one more on `held` when that leaves it within `bound`, compared and
// counted in one step.
bool reserve(std::atomic<size_t>& held, size_t bound) {
    size_t now = held.load(std::memory_order_relaxed);
    do {
        if (now >= bound) return false;
    } while (!held.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void unreserve(std::atomic<size_t>& held) { held.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace

DescriptorBudgets descriptorBudgets() {
    rlimit limit{};
    size_t soft = kMaxDescriptorLimitConsidered;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        soft = std::min<size_t>(static_cast<size_t>(limit.rlim_cur), soft);
    }
    DescriptorBudgets b{};
    b.limit = soft;
    const size_t reserve = std::max(kMinReservedDescriptors, soft / kReservedDescriptorsDivisor);
    b.process = soft > reserve ? soft - reserve : 0;
    b.perPeer = b.process / kPeerDescriptorShareDivisor;
    // Not the share: a session that a low limit leaves short is refused by
    // the share, and only a peer past the protocol's bound is ended.
    b.perSession = kMaxSessionDescriptors;
    return b;
}

std::shared_ptr<DescriptorAccount> peerDescriptorAccount(pid_t pid) {
    return share().account(pid);
}

size_t processDescriptorsHeld() { return share().held(); }

void setDescriptorReclaimer(DescriptorReclaimer reclaimer) {
    gReclaimer.store(reclaimer, std::memory_order_release);
}

bool descriptorsForNewSession(pid_t pid) {
    const DescriptorBudgets budgets = descriptorBudgets();
    const std::shared_ptr<DescriptorAccount> peer = peerDescriptorAccount(pid);
    if (peer->held.load(std::memory_order_relaxed) + 2 > budgets.perPeer) return false;
    for (int reclaimed = 0; processDescriptorsHeld() + 2 > budgets.process; ++reclaimed) {
        if (reclaimed == kMaxReclaimsPerTake) return false;
        bool freed = false;
        const size_t mine = peer->held.load(std::memory_order_relaxed);
        for (const std::shared_ptr<ShareAccount>& holder : share().givingWayTo(*peer)) {
            if (reclaim(*holder, mine)) {
                freed = true;
                break;
            }
        }
        if (!freed) return false;
        // The session that went gives its descriptors back as the threads
        // that still held its channels let go of them: a moment, before
        // another is made to go for the same two.
        for (int waited = 0; waited < kReclaimSettleMs &&
                             processDescriptorsHeld() + 2 > budgets.process;
             ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

DescriptorCharge::~DescriptorCharge() {
    if (peer_ == nullptr) return;
    if (session_ != nullptr) unreserve(session_->held);
    share().give(*peer_);
}

DescriptorCharge::Outcome DescriptorCharge::take(const std::shared_ptr<DescriptorAccount>& session,
                                                 const std::shared_ptr<DescriptorAccount>& peer,
                                                 Reclaiming reclaiming) {
    DescriptorCharge charge;
    if (!charge.takeOutsideSession(peer, reclaiming)) return Outcome::OverShare;
    // Last, so that nothing is ever given back on the session's account: its
    // count is only ever what it holds.
    if (!reserve(session->held, descriptorBudgets().perSession)) return Outcome::OverSession;
    charge.session_ = session;
    *this = std::move(charge);
    return Outcome::Charged;
}

bool DescriptorCharge::takeOutsideSession(const std::shared_ptr<DescriptorAccount>& peer,
                                          Reclaiming reclaiming) {
    const DescriptorBudgets budgets = descriptorBudgets();
    const FairShare::Take taken =
            reclaiming == Reclaiming::Allowed
                    ? share().takeOrReclaim(*peer, budgets.perPeer, budgets.process, reclaim,
                                            kMaxReclaimsPerTake)
                    : share().take(*peer, budgets.perPeer, budgets.process);
    if (taken != FairShare::Take::Taken) return false;
    DescriptorCharge charge;
    charge.peer_ = peer;
    *this = std::move(charge);
    return true;
}

void DescriptorCharge::force(const std::shared_ptr<DescriptorAccount>& session,
                             const std::shared_ptr<DescriptorAccount>& peer) {
    DescriptorCharge().swap(*this);
    session->held.fetch_add(1, std::memory_order_relaxed);
    share().force(*peer);
    session_ = session;
    peer_ = peer;
}

}  // namespace binder_host
