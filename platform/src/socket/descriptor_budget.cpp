#include "socket/descriptor_budget.h"

#include "base/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace binder_host {

namespace {

std::atomic<size_t> gProcessHeld{0};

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

std::mutex gPeersMutex;
std::unordered_map<pid_t, std::weak_ptr<DescriptorAccount>>& peers() {
    static auto* accounts = new std::unordered_map<pid_t, std::weak_ptr<DescriptorAccount>>;
    return *accounts;
}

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
    std::lock_guard<std::mutex> lock(gPeersMutex);
    auto& accounts = peers();
    std::shared_ptr<DescriptorAccount> account = accounts[pid].lock();
    if (account != nullptr) return account;
    // Peers that are gone leave expired entries: swept as they add up.
    if (accounts.size() > 2 * kMaxSessions) {
        for (auto it = accounts.begin(); it != accounts.end();) {
            it = it->second.expired() ? accounts.erase(it) : std::next(it);
        }
    }
    account = std::make_shared<DescriptorAccount>();
    accounts[pid] = account;
    return account;
}

size_t processDescriptorsHeld() { return gProcessHeld.load(std::memory_order_relaxed); }

bool descriptorsForNewSession(pid_t pid) {
    const DescriptorBudgets budgets = descriptorBudgets();
    const size_t peer = peerDescriptorAccount(pid)->held.load(std::memory_order_relaxed);
    return processDescriptorsHeld() + 2 <= budgets.process && peer + 2 <= budgets.perPeer;
}

DescriptorCharge::~DescriptorCharge() {
    if (peer_ == nullptr) return;
    if (session_ != nullptr) unreserve(session_->held);
    unreserve(peer_->held);
    unreserve(gProcessHeld);
}

DescriptorCharge::Outcome DescriptorCharge::take(const std::shared_ptr<DescriptorAccount>& session,
                                                 const std::shared_ptr<DescriptorAccount>& peer) {
    DescriptorCharge charge;
    if (!charge.takeOutsideSession(peer)) return Outcome::OverShare;
    // Last, so that nothing is ever given back on the session's account: its
    // count is only ever what it holds.
    if (!reserve(session->held, descriptorBudgets().perSession)) return Outcome::OverSession;
    charge.session_ = session;
    *this = std::move(charge);
    return Outcome::Charged;
}

bool DescriptorCharge::takeOutsideSession(const std::shared_ptr<DescriptorAccount>& peer) {
    const DescriptorBudgets budgets = descriptorBudgets();
    if (!reserve(peer->held, budgets.perPeer)) return false;
    if (!reserve(gProcessHeld, budgets.process)) {
        unreserve(peer->held);
        return false;
    }
    DescriptorCharge charge;
    charge.peer_ = peer;
    *this = std::move(charge);
    return true;
}

void DescriptorCharge::force(const std::shared_ptr<DescriptorAccount>& session,
                             const std::shared_ptr<DescriptorAccount>& peer) {
    DescriptorCharge().swap(*this);
    session->held.fetch_add(1, std::memory_order_relaxed);
    peer->held.fetch_add(1, std::memory_order_relaxed);
    gProcessHeld.fetch_add(1, std::memory_order_relaxed);
    session_ = session;
    peer_ = peer;
}

}  // namespace binder_host
