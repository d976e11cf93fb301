/*
 * Counts descriptors at three levels (session, peer and whole process) and derives each level's
 * budget from the process's descriptor limit. A charge adds one to all three counts and its
 * destructor takes them back; take() keeps a charge only within the budgets, while force() checks
 * none. Peer accounts are found by pid through weak references, so the map keeps no account alive.
 */
#include "socket/descriptor_budget.h"

#include "base/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace binder_host {

namespace {

std::atomic<size_t> gProcessHeld{0};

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
    // A low limit can be below the reserve: 50 with a reserve of 64 gives 0, where the subtraction
    // would wrap to a huge unsigned value.
    b.process = soft > reserve ? soft - reserve : 0;
    b.perPeer = b.process / kPeerDescriptorShareDivisor;
    b.perSession = std::min(kMaxSessionDescriptors, b.perPeer);
    return b;
}

std::shared_ptr<DescriptorAccount> peerDescriptorAccount(pid_t pid) {
    std::lock_guard<std::mutex> lock(gPeersMutex);
    auto& accounts = peers();
    // Indexing adds an empty entry for a new pid; the sweep below may erase it as expired, and the
    // later assignment puts it back.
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
    // Only a look, which reserves nothing: with 10 per peer, 8 held passes and 9 does not.
    return processDescriptorsHeld() + 2 <= budgets.process && peer + 2 <= budgets.perPeer;
}

DescriptorCharge::~DescriptorCharge() {
    // A null session_ means that no charge is held, so there is nothing to give back.
    if (session_ == nullptr) return;
    session_->held.fetch_sub(1, std::memory_order_relaxed);
    peer_->held.fetch_sub(1, std::memory_order_relaxed);
    gProcessHeld.fetch_sub(1, std::memory_order_relaxed);
}

DescriptorCharge::Outcome DescriptorCharge::take(const std::shared_ptr<DescriptorAccount>& session,
                                                 const std::shared_ptr<DescriptorAccount>& peer) {
    const DescriptorBudgets budgets = descriptorBudgets();
    // Counted first, then compared: two takes at once never both slip in.
    DescriptorCharge charge;
    charge.force(session, peer);
    // The count already includes this charge: with a budget of 4 the fourth passes and the fifth
    // is refused, the local charge undoing its counts on return.
    if (session->held.load(std::memory_order_relaxed) > budgets.perSession) {
        return Outcome::OverSession;
    }
    if (peer->held.load(std::memory_order_relaxed) > budgets.perPeer ||
        gProcessHeld.load(std::memory_order_relaxed) > budgets.process) {
        return Outcome::OverShare;
    }
    *this = std::move(charge);
    return Outcome::Charged;
}

void DescriptorCharge::force(const std::shared_ptr<DescriptorAccount>& session,
                             const std::shared_ptr<DescriptorAccount>& peer) {
    // The temporary takes over any earlier charge and gives it back before the new one is counted.
    DescriptorCharge().swap(*this);
    session->held.fetch_add(1, std::memory_order_relaxed);
    peer->held.fetch_add(1, std::memory_order_relaxed);
    gProcessHeld.fetch_add(1, std::memory_order_relaxed);
    session_ = session;
    peer_ = peer;
}

}  // namespace binder_host
