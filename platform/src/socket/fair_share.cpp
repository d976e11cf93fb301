/*
 * Keeps count of a resource in two places, each account's own units and the total over all
 * accounts, and decides whose units may go when the total is spent. take is the base step;
 * takeOrReclaim and takeOrHandOver repeat it, between tries calling back into the resource's owner
 * for each holder that givingWayTo lists. The counts are relaxed atomics, so they order no other
 * memory, while the map from pid to account is guarded by the mutex. Units taken or forced must be
 * given back in the same number, or the counts drift.
 */
#include "socket/fair_share.h"

#include <algorithm>

namespace binder_host {

namespace {

// Counts `units` more on `held` when that leaves it within `bound`, compared
// and counted in one step.
bool reserve(std::atomic<size_t>& held, size_t bound, size_t units) {
    size_t now = held.load(std::memory_order_relaxed);
    do {
        // Subtracting instead of adding cannot wrap: with a bound of 10 and 8 held, 3 units fail
        // because 3 > 2. The first test matters because force and takeOrHandOver can leave a count
        // above its bound.
        if (now > bound || units > bound - now) return false;
    } while (!held.compare_exchange_weak(now, now + units, std::memory_order_relaxed));
    return true;
}

}  // namespace

std::shared_ptr<ShareAccount> FairShare::account(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new pid gets an empty entry here, whose lock yields null just as an expired one does.
    std::shared_ptr<ShareAccount> account = accounts_[pid].lock();
    if (account != nullptr) return account;
    // The sweep may erase this pid's own entry too, as it is still empty or expired, so the map is
    // indexed again below.
    if (accounts_.size() > sweepAt_) {
        for (auto it = accounts_.begin(); it != accounts_.end();) {
            it = it->second.expired() ? accounts_.erase(it) : std::next(it);
        }
        // Doubling what survived spreads the cost of sweeps: with 100 live accounts the next one
        // comes past 200 entries.
        sweepAt_ = std::max<size_t>(64, 2 * accounts_.size());
    }
    account = std::make_shared<ShareAccount>(pid);
    accounts_[pid] = account;
    return account;
}

FairShare::Take FairShare::take(ShareAccount& account, size_t ceiling, size_t capacity,
                                size_t units) {
    if (!reserve(account.held, ceiling, units)) return Take::OverCeiling;
    if (!reserve(total_, capacity, units)) {
        // The account was counted first, so a refusal by the total must undo it; until then other
        // threads may see the higher count.
        account.held.fetch_sub(units, std::memory_order_relaxed);
        return Take::Full;
    }
    return Take::Taken;
}

void FairShare::force(ShareAccount& account, size_t units) {
    account.held.fetch_add(units, std::memory_order_relaxed);
    total_.fetch_add(units, std::memory_order_relaxed);
}

void FairShare::give(ShareAccount& account, size_t units) {
    account.held.fetch_sub(units, std::memory_order_relaxed);
    total_.fetch_sub(units, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<ShareAccount>> FairShare::givingWayTo(
        const ShareAccount& requester) const {
    const size_t mine = requester.held.load(std::memory_order_relaxed);
    // Counts are copied beside their accounts, since the atomics may change during the sort and
    // its comparisons must stay consistent.
    std::vector<std::pair<size_t, std::shared_ptr<ShareAccount>>> larger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : accounts_) {
            std::shared_ptr<ShareAccount> account = entry.second.lock();
            if (account == nullptr || account.get() == &requester) continue;
            const size_t held = account->held.load(std::memory_order_relaxed);
            if (held > mine) larger.emplace_back(held, std::move(account));
        }
    }
    std::stable_sort(larger.begin(), larger.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::shared_ptr<ShareAccount>> order;
    order.reserve(larger.size());
    for (auto& entry : larger) order.push_back(std::move(entry.second));
    return order;
}

// Example: with 10 held, 4 held by the requester and 3 wanted, a thing of size 3 may go (7 - 4 =
// 3), but one of size 4 may not (6 - 4 = 2).
bool FairShare::mayReclaim(size_t holderHeld, size_t size, size_t requesterHeld,
                           size_t wanted) {
    if (size == 0 || size > holderHeld) return false;
    if (requesterHeld == 0) return true;
    // Compared without a sum that could wrap: the requester's count and
    // want are ours, but a size may be of anything.
    return holderHeld - size >= requesterHeld && holderHeld - size - requesterHeld >= wanted;
}

FairShare::Take FairShare::takeOrReclaim(ShareAccount& account, size_t ceiling, size_t capacity,
                                         const Reclaim& reclaim, int maxReclaims,
                                         size_t units) {
    Take taken = take(account, ceiling, capacity, units);
    // OverCeiling ends the loop as well, because nothing taken from others lowers this account's
    // own count.
    for (int reclaimed = 0; taken == Take::Full && reclaimed < maxReclaims;) {
        bool freed = false;
        const size_t mine = account.held.load(std::memory_order_relaxed);
        // The order is computed anew each round, as the last reclaim may have changed who holds
        // most.
        for (const std::shared_ptr<ShareAccount>& holder : givingWayTo(account)) {
            if (reclaim(*holder, mine)) {
                freed = true;
                break;
            }
        }
        if (!freed) break;
        ++reclaimed;
        taken = take(account, ceiling, capacity, units);
    }
    return taken;
}

FairShare::Take FairShare::takeOrHandOver(ShareAccount& account, size_t ceiling,
                                          size_t capacity, size_t units,
                                          const ReclaimUnits& reclaim, int maxReclaims) {
    Take taken = take(account, ceiling, capacity, units);
    size_t handed = 0;
    for (int reclaimed = 0; taken == Take::Full && reclaimed < maxReclaims; ++reclaimed) {
        size_t freed = 0;
        const size_t mine = account.held.load(std::memory_order_relaxed);
        for (const std::shared_ptr<ShareAccount>& holder : givingWayTo(account)) {
            // Asks only for what is still missing: 100 units with 60 handed over asks for 40. The
            // min keeps the subtraction from wrapping once more than enough went.
            freed = reclaim(*holder, mine, units - std::min(handed, units));
            if (freed > 0) break;
        }
        if (freed == 0) break;
        handed += freed;
        taken = take(account, ceiling, capacity, units);
        if (taken == Take::Full && handed >= units) {
            // What went is the requester's, whether or not it is back yet.
            if (!reserve(account.held, ceiling, units)) return Take::OverCeiling;
            // With a full capacity of 100, a take of 30 against 40 handed over brings the total to
            // 130, then 90 once those 40 are given back.
            total_.fetch_add(units, std::memory_order_relaxed);
            return Take::Taken;
        }
    }
    return taken;
}

}  // namespace binder_host
