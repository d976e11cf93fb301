/*
 * Charges bytes to a peer's account and to the total of one process-wide FairShare, and mirrors
 * them in the session's counter for their kind. The share decides first, so a refused charge never
 * reaches the session's counter, and reset() takes back both. Only frames pass the reclaimer to
 * the share; regions take what room there is.
 */
#include "socket/memory_budget.h"

#include "base/limits.h"

namespace binder_host {

namespace {

FairShare& share() {
    // Never destroyed, so a charge released during process exit still has a share to give back to.
    static auto* memory = new FairShare;
    return *memory;
}

std::atomic<MemoryReclaimer> gReclaimer{nullptr};

}  // namespace

std::shared_ptr<MemoryAccount> peerMemoryAccount(pid_t pid) { return share().account(pid); }

size_t processMemoryHeld() { return share().held(); }

void setMemoryReclaimer(MemoryReclaimer reclaimer) {
    gReclaimer.store(reclaimer, std::memory_order_release);
}

MemoryCharge::Outcome MemoryCharge::add(const std::shared_ptr<MemoryAccount>& peer,
                                        const std::shared_ptr<SessionMemory>& session,
                                        size_t bytes, Kind kind) {
    // One peer_, session_ and kind_ describe all of bytes_. Holding 100 frame bytes, adding 50 of
    // a region gives back the 100 first, even if the 50 are then refused.
    if (bytes_ > 0 && (peer_ != peer || session_ != session || kind_ != kind)) reset();
    FairShare::Take taken;
    if (kind == Kind::Frame) {
        const FairShare::ReclaimUnits reclaim = [](const ShareAccount& holder,
                                                   size_t requesterHeld, size_t wanted) {
            const MemoryReclaimer reclaimer = gReclaimer.load(std::memory_order_acquire);
            return reclaimer != nullptr ? reclaimer(holder, requesterHeld, wanted) : size_t{0};
        };
        taken = share().takeOrHandOver(*peer, kPeerMemoryShare, kProcessMemoryBudget, bytes,
                                       reclaim, kMaxReclaimsPerTake);
    } else {
        taken = share().take(*peer, kPeerMemoryShare, kProcessMemoryBudget, bytes);
    }
    switch (taken) {
        case FairShare::Take::Taken:
            break;
        case FairShare::Take::OverCeiling:
            return Outcome::OverShare;
        case FairShare::Take::Full:
            return Outcome::OverBudget;
    }
    peer_ = peer;
    session_ = session;
    kind_ = kind;
    bytes_ += bytes;
    // sessionCount() reads session_ and kind_, so both are set above.
    if (std::atomic<size_t>* count = sessionCount()) {
        count->fetch_add(bytes, std::memory_order_relaxed);
    }
    return Outcome::Charged;
}

void MemoryCharge::reset() {
    if (bytes_ > 0) {
        // Must precede clearing session_ and peer_, which name the counter and account to lower.
        if (std::atomic<size_t>* count = sessionCount()) {
            count->fetch_sub(bytes_, std::memory_order_relaxed);
        }
        share().give(*peer_, bytes_);
    }
    bytes_ = 0;
    peer_.reset();
    session_.reset();
}

}  // namespace binder_host
