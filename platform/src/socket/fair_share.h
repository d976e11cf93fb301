// One resource of the process (its sessions, its connections in their hello,
// its descriptors, the bytes of memory its peers decide the size of) shared
// fairly among the peer processes that hold it.
//
// Each peer process holds an account of what it holds, in the resource's
// table of holders for as long as anything of it lives. A take compares and
// counts in one step, first against the peer's ceiling (its most, whatever
// the others hold), then against the resource's capacity. When the
// resource is full the rule is max-min: a peer that holds less than another
// is served first, by reclaiming from the largest holder. The table says who
// gives way (givingWayTo: the holders holding more than the requester,
// largest first) and whether a thing of a given size may go (mayReclaim);
// the resource's owner picks the thing that goes (a session with no call in
// flight, the oldest connection still in its hello) and ends it. A peer that
// holds as much as any other is at its fair part: it is refused as before,
// and nothing of anyone else's goes for it.
//
// The unit of fairness is the peer process, as the kernel named it when it
// connected (SO_PEERCRED). Every peer runs as this process's user (peer.h
// refuses the others before reading a byte), so a grouping by uid would put
// all of them in one group and is not made.
//
// Thread-safe: the table has a mutex of its own, held only to find or list
// accounts, never while a thing is reclaimed; counts are atomics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace binder_host {

// What one holder holds of a resource.
struct ShareAccount {
    ShareAccount() = default;
    explicit ShareAccount(pid_t who) : holder(who) {}
    const pid_t holder = 0;
    std::atomic<size_t> held{0};
};

class FairShare {
public:
    FairShare() = default;
    FairShare(const FairShare&) = delete;
    FairShare& operator=(const FairShare&) = delete;

    // The account of peer process `pid`, shared by whatever it holds while
    // any of it lives (and listed in the table as long).
    std::shared_ptr<ShareAccount> account(pid_t pid);
    // Units held of the resource by every account together.
    size_t held() const { return total_.load(std::memory_order_relaxed); }

    enum class Take {
        Taken,
        OverCeiling,  // the account holds its ceiling: its own things may make way
        Full,         // the resource is spent: the holders that give way may
    };
    // `units` for `account` when that leaves it within `ceiling` and the
    // resource within `capacity`, compared and counted in one step on each;
    // otherwise nothing is counted.
    [[nodiscard]] Take take(ShareAccount& account, size_t ceiling, size_t capacity,
                            size_t units = 1);
    // Units counted whatever the bounds say (a thing already held).
    void force(ShareAccount& account, size_t units = 1);
    // Gives back units taken or forced.
    void give(ShareAccount& account, size_t units = 1);

    // The max-min rule: the accounts of the table that hold more than
    // `requester`, largest first; they give way to it when the resource is
    // full. Empty when it holds as much as anyone: its fair part.
    [[nodiscard]] std::vector<std::shared_ptr<ShareAccount>> givingWayTo(
            const ShareAccount& requester) const;
    // Whether a thing of `size` units may go from a holder holding
    // `holderHeld` for a requester holding `requesterHeld` and wanting
    // `wanted` more: the holder keeps at least what the requester then
    // holds, so that nothing comes back the other way at once. A requester
    // that holds nothing is served by anyone who holds anything.
    [[nodiscard]] static bool mayReclaim(size_t holderHeld, size_t size, size_t requesterHeld,
                                         size_t wanted = 1);

    // A take of `units` that, when the resource is full, asks the holders
    // that give way (largest first) to `reclaim` a thing of theirs for the
    // requester, and takes again after each that freed something; at most
    // `maxReclaims` things go for one take. `reclaim` runs with no lock of
    // the table held; it gets the holder and what the requester holds, and
    // says whether something of the holder's went.
    using Reclaim = std::function<bool(const ShareAccount& holder, size_t requesterHeld)>;
    [[nodiscard]] Take takeOrReclaim(ShareAccount& account, size_t ceiling, size_t capacity,
                                     const Reclaim& reclaim, int maxReclaims,
                                     size_t units = 1);

    // The same for a resource whose things let go of their units a moment
    // after they are told to go (memory a reader on another thread still
    // holds while it stops): `reclaim` says how many units of the holder's
    // went, for a requester wanting `wanted` more; once what went covers
    // the take, the take is counted at once, past the capacity for as long
    // as those units take to come back, rather than lost to whoever takes
    // next. The ceiling still holds.
    using ReclaimUnits =
            std::function<size_t(const ShareAccount& holder, size_t requesterHeld, size_t wanted)>;
    [[nodiscard]] Take takeOrHandOver(ShareAccount& account, size_t ceiling, size_t capacity,
                                      size_t units, const ReclaimUnits& reclaim,
                                      int maxReclaims);

    // One unit of a resource, given back when the charge goes.
    class Charge {
    public:
        Charge() = default;
        // Adopts a unit already taken or forced on `account`.
        Charge(FairShare* share, std::shared_ptr<ShareAccount> account)
            : share_(share), account_(std::move(account)) {}
        Charge(Charge&& other) noexcept { swap(other); }
        Charge& operator=(Charge&& other) noexcept {
            Charge(std::move(other)).swap(*this);
            return *this;
        }
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge() { reset(); }
        void reset() {
            if (account_ != nullptr) share_->give(*account_);
            account_.reset();
        }
        const std::shared_ptr<ShareAccount>& account() const { return account_; }

    private:
        void swap(Charge& other) noexcept {
            std::swap(share_, other.share_);
            account_.swap(other.account_);
        }
        FairShare* share_ = nullptr;
        std::shared_ptr<ShareAccount> account_;  // null while nothing is charged
    };

private:
    std::atomic<size_t> total_{0};
    mutable std::mutex mutex_;
    // Guarded by mutex_. Peers that are gone leave expired entries, swept as
    // they add up.
    std::unordered_map<pid_t, std::weak_ptr<ShareAccount>> accounts_;
    size_t sweepAt_ = 64;
};

}  // namespace binder_host
