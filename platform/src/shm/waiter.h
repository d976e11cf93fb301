// Waiting for a slot's sequence word to move: a bounded spin, as the spin
// policy allows (shm/spin_policy.h: only while the peer serves on another
// CPU, for kMaxSpinUs, cut short by a preemption, and rarely once spins keep
// running out; ZELNFC_SPIN=off never spins, =always spins to the cap), then
// sleep on the word with FUTEX_WAIT until it moves, the region ends, or the
// wait's timeout passes.
//
// A sleep lasts at most kShmSleepSliceMs at a time: a peer that publishes
// without waking delays the waiter by no more than that. Before it sleeps,
// the waiter counts itself in the slot's `sleepers` word, so that a writer
// makes the wake system call only then.
//
// The waiter publishes its CPU in its side's serving word when a wait
// begins, whenever it finds itself moved while it spins, and when it wakes;
// the word stays set while it sleeps, since the side is still the channel's
// and a publish is about to wake it where it last ran. (Were it cleared, a
// side that found its peer asleep would sleep too, and the peer after it,
// so that two busy sides never spun again.) A side clears the word when it
// leaves the channel (RegionView::publishServing with no CPU).
//
// A channel's waits (socket/shm_carrier.h) use only the spin: they sleep on the
// channel's socket, where the peer rings and where whatever else comes (a
// frame too large for the slot, the peer hanging up) wakes them too.
//
// One waiter waits for one side on one slot, with its own policy; it is used
// by one thread at a time. The region must outlive it.
#pragma once

#include "base/limits.h"
#include "shm/slot.h"
#include "shm/spin_policy.h"

#include <cstdint>

namespace binder_host::shm {

enum class WaitResult {
    Moved,     // the count moved from the one waited on
    TimedOut,  // the timeout passed first
    Ended,     // the region ended (either side, or this process)
};

const char* waitResultName(WaitResult result);

// What a waiter has done, for tests and benchmarks.
struct WaitStats {
    uint64_t waits = 0;
    uint64_t spins = 0;          // looks at the word while spinning
    uint64_t sleeps = 0;         // futex sleeps begun
    uint64_t wakeups = 0;        // sleeps ended by a wake
    uint64_t sliceTimeouts = 0;  // sleeps that ran out their slice
    uint64_t preempted = 0;      // spins cut short by a preemption
};

class Waiter {
public:
    // Waits on `slot` of `region` for `self`, whose peer is the other side.
    // `sleepSliceMs` is kShmSleepSliceMs but in tests, which give a longer
    // one so that a lost wake shows as a wait that never ends.
    Waiter(const RegionView& region, SlotId slot, Side self, SpinPolicy policy,
           int sleepSliceMs = kShmSleepSliceMs);

    // Waits until the count in the sequence word is no longer `lastCount`
    // (SlotReader::lastCount()), the region ends, or `timeoutMs` pass.
    [[nodiscard]] WaitResult wait(uint32_t lastCount, int timeoutMs);
    // Only the spin of a wait, as the policy allows: TimedOut when the word
    // did not move meanwhile. Never sleeps. Moved also when the slot's
    // `beside` count gets ahead of `besideTaken`, the frames taken from the
    // socket beside the slot: one is on its way there.
    // `atLeastNs`: a spin the policy allows at all lasts at least this long
    // (a wait for a peer that had to be woken first).
    [[nodiscard]] WaitResult spin(uint32_t lastCount, uint32_t besideTaken = 0,
                                  int64_t atLeastNs = 0);

    const WaitStats& stats() const { return stats_; }
    const SpinPolicy& policy() const { return policy_; }

private:
    // Moved or Ended when the words say so, else TimedOut (meaning: not yet).
    WaitResult look(uint32_t lastCount) const;
    // The spin, from `start`, for at most the policy's budget and up to
    // `deadline`; the CPU it runs on is in *cpu.
    WaitResult spinUntil(uint32_t lastCount, uint32_t besideTaken, int64_t start,
                         int64_t deadline, int64_t atLeastNs, int* cpu);
    // One futex sleep of at most `sliceNs`.
    WaitResult sleepOnce(uint32_t lastCount, uint32_t word, int64_t sliceNs);

    RegionView region_;
    SlotView slot_;
    Side self_;
    Side peer_;
    SpinPolicy policy_;
    int sleepSliceMs_;
    WaitStats stats_;
};

}  // namespace binder_host::shm
