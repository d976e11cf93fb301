#include "socket/memory_budget.h"

#include "base/limits.h"

#include <mutex>
#include <unordered_map>

namespace binder_host {

namespace {

std::atomic<size_t> gProcessHeld{0};

std::mutex gPeersMutex;
std::unordered_map<pid_t, std::weak_ptr<MemoryAccount>>& peers() {
    static auto* accounts = new std::unordered_map<pid_t, std::weak_ptr<MemoryAccount>>;
    return *accounts;
}

}  // namespace

std::shared_ptr<MemoryAccount> peerMemoryAccount(pid_t pid) {
    std::lock_guard<std::mutex> lock(gPeersMutex);
    auto& accounts = peers();
    std::shared_ptr<MemoryAccount> account = accounts[pid].lock();
    if (account != nullptr) return account;
    // Peers that are gone leave expired entries: swept as they add up.
    if (accounts.size() > 2 * kMaxSessions) {
        for (auto it = accounts.begin(); it != accounts.end();) {
            it = it->second.expired() ? accounts.erase(it) : std::next(it);
        }
    }
    account = std::make_shared<MemoryAccount>();
    accounts[pid] = account;
    return account;
}

size_t processMemoryHeld() { return gProcessHeld.load(std::memory_order_relaxed); }

MemoryCharge::Outcome MemoryCharge::add(const std::shared_ptr<MemoryAccount>& peer,
                                        size_t bytes) {
    if (peer_ != nullptr && peer_ != peer) reset();
    // Counted first, then compared: two charges at once never both slip in.
    const size_t peerHeld = peer->held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const size_t processHeld = gProcessHeld.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (peerHeld > kPeerMemoryShare || processHeld > kProcessMemoryBudget) {
        peer->held.fetch_sub(bytes, std::memory_order_relaxed);
        gProcessHeld.fetch_sub(bytes, std::memory_order_relaxed);
        return peerHeld > kPeerMemoryShare ? Outcome::OverShare : Outcome::OverBudget;
    }
    peer_ = peer;
    bytes_ += bytes;
    return Outcome::Charged;
}

void MemoryCharge::reset() {
    if (bytes_ > 0) {
        peer_->held.fetch_sub(bytes_, std::memory_order_relaxed);
        gProcessHeld.fetch_sub(bytes_, std::memory_order_relaxed);
    }
    bytes_ = 0;
    peer_.reset();
}

}  // namespace binder_host
