// When a waiter on a shared region spins, and for how long, before it sleeps.
//
// A wake-up from a sleep across CPUs costs 20-50 µs on the machines this
// runs on, and a round trip through shared memory whose waiter spins costs
// about one. But a spinner holds its CPU: spinning on the CPU its peer
// needs to answer starves the peer (a thousand times slower than sleeping),
// and spinning on an answer that is far off only burns the CPU. So:
//
//   adaptive (the default)  spin only while the peer publishes that it is
//                           serving (on the channel: working, spinning or
//                           asleep in its wait, last on that CPU) on another
//                           CPU than ours, for kMaxSpinUs, then sleep; a
//                           spin that finds itself preempted (its CPU has
//                           other work) stops at once. A policy whose spins
//                           keep running out (more than kSpinMissesToRest of
//                           2^kSpinMissShift, on average) spins only every
//                           kSpinProbeEvery-th wait until one pays again;
//   off                     never spin: sleep at once;
//   always                  spin for kMaxSpinUs whatever the peer's CPU, then
//                           sleep (for benchmarks).
//
// Why the whole of kMaxSpinUs and not a budget learned from how soon answers
// came: a side that goes to sleep wakes 20-50 µs after its ring, so the
// answer to a call whose peer slept comes that much later than usual. A
// spin shorter than a wake-up then runs out too, the spinner sleeps as
// well, and from then on each side rings the other on every call. A spin
// that lasts a wake-up is what lets a pair that fell asleep once spin again
// on the next call.
//
// ZELNFC_SPIN=off|adaptive|always picks it for the process, read once; any
// other value is the default.
//
// A policy is one waiter's (it learns that waiter's waits); not
// thread-safe.
#pragma once

#include "base/limits.h"

#include <cstdint>

namespace binder_host::shm {

enum class SpinMode { Off, Adaptive, Always };

// ZELNFC_SPIN's value read as a mode: `text` may be null (unset).
SpinMode spinModeFromText(const char* text);

// The process's mode: ZELNFC_SPIN, read on the first call.
SpinMode processSpinMode();

class SpinPolicy {
public:
    static constexpr int64_t kDefaultCapNs = int64_t{kMaxSpinUs} * 1000;

    // The process's mode.
    SpinPolicy();
    // `capNs` is kMaxSpinUs but in tests, which give a longer one to be sure
    // to catch a waiter while it spins.
    explicit SpinPolicy(SpinMode mode, int64_t capNs = kDefaultCapNs);

    SpinMode mode() const { return mode_; }

    // How long the next wait may spin at most; 0 when it sleeps at once.
    // Each call is one wait: a resting policy spins on every
    // kSpinProbeEvery-th.
    int64_t budgetNs();

    // Whether a waiter on `ownCpu` (-1 when unknown) spins while the peer's
    // serving word holds `peerServing`.
    bool spinsFor(int ownCpu, uint32_t peerServing) const;

    // Learns how a spin ended: with the word moving, or not (it ran out, or
    // was preempted).
    void recordSpin(bool paid);

    // Whether it spins only to probe, its spins having kept running out.
    bool resting() const;

private:
    SpinMode mode_;
    int64_t capNs_;
    // The recent share of spins that ran out, in 2^kSpinMissShift-ths of
    // 2^kSpinMissShift: each spin moves it by 1/2^kSpinMissShift of the way.
    uint32_t missAverage_ = 0;
    uint32_t waitsResting_ = 0;
};

}  // namespace binder_host::shm
