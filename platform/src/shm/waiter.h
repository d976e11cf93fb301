// Waiting for a slot's sequence word to move by spinning on it: a bounded
// spin, as the spin policy allows (shm/spin_policy.h: only while the peer
// serves on another CPU, for kMaxSpinUs, cut short by a preemption, taking
// turns with another spinner of this process on the same CPU, and
// rarely once spins keep running out; ZELNFC_SPIN=off never spins, =always
// spins to the cap), until the word moves, the region ends, or the slot's
// `beside` count says a frame is on its way by the socket.
//
// It never sleeps. A channel's waits (socket/shm_carrier.h) sleep on the
// channel's socket once the spin is over, counted in the slot's `sleepers`
// word: the peer rings there, and whatever else comes (a frame too large for
// the slot, the peer hanging up) wakes them too.
//
// The waiter publishes its CPU in its side's serving word when a spin begins
// and whenever it finds itself moved while it spins; the word stays set when
// the spin ends and the side sleeps, since the side is still the channel's
// and a ring is about to wake it where it last ran (its next spin publishes
// where that is). Were it cleared, a side that found its peer asleep would
// sleep too, and the peer after it, so that two busy sides never spun again.
// Nor is it cleared when a caller's call returns: the next call of a caller
// in a loop comes a moment later, and the pool thread spinning for it would
// give up in between. A word that says a side is there when it has gone
// costs the other side one spin, no more (shm/spin_policy.h).
//
// One waiter waits for one side on one slot, with its own policy; it is used
// by one thread at a time. The region must outlive it.
#pragma once

#include "shm/slot.h"
#include "shm/spin_policy.h"

#include <cstdint>

namespace binder_host::shm {

enum class WaitResult {
    Moved,     // the count moved from the one waited on
    TimedOut,  // the spin ended first (or never began): the word did not move
    Ended,     // the region ended (either side, or this process)
};

const char* waitResultName(WaitResult result);

// What a waiter has done, for tests and benchmarks.
struct WaitStats {
    uint64_t spins = 0;      // looks at the word while spinning
    uint64_t preempted = 0;  // spins cut short by a preemption
    uint64_t yields = 0;     // turns given to a spinner of this process on the same CPU
};

class Waiter {
public:
    // Waits on `slot` of `region` for `self`, whose peer is the other side.
    Waiter(const RegionView& region, SlotId slot, Side self, SpinPolicy policy);

    // Spins, as the policy allows, until the count in the sequence word is
    // no longer `lastCount` (SlotReader::lastCount()) or the region ends:
    // TimedOut when the word did not move meanwhile. Moved also when the
    // slot's `beside` count gets ahead of `besideTaken`, the frames taken
    // from the socket beside the slot: one is on its way there.
    // `atLeastNs`: a spin the policy allows at all lasts at least this long
    // (a wait for a peer that had to be woken first).
    [[nodiscard]] WaitResult spin(uint32_t lastCount, uint32_t besideTaken = 0,
                                  int64_t atLeastNs = 0);

    const WaitStats& stats() const { return stats_; }
    const SpinPolicy& policy() const { return policy_; }

private:
    // Moved or Ended when the words say so, else TimedOut (meaning: not yet).
    WaitResult look(uint32_t lastCount) const;

    RegionView region_;
    SlotView slot_;
    Side self_;
    Side peer_;
    SpinPolicy policy_;
    WaitStats stats_;
};

}  // namespace binder_host::shm
