// When a waiter on a shared region spins, and for how long, before it sleeps.
//
// A wake-up from a futex sleep across CPUs costs about 25 µs on the machines
// this runs on, and a round trip through shared memory whose waiter spins
// costs about one. But a spinner holds its CPU: spinning on the CPU its peer
// needs to answer starves the peer (a thousand times slower than sleeping),
// and spinning long on an answer that is far off only burns the CPU. So:
//
//   adaptive (the default)  spin only while the peer publishes that it is
//                           serving (on the channel: working, spinning or
//                           asleep in its wait, last on that CPU) on another
//                           CPU than ours, and at most for the budget: the
//                           average of recent waits (each counted as at most
//                           kMaxSpinUs, the average moving by 1/8 of the
//                           difference with each) times kSpinBudgetFactor,
//                           never more than kMaxSpinUs; then sleep;
//   off                     never spin: sleep on the futex at once;
//   always                  spin for kMaxSpinUs whatever the peer's CPU, then
//                           sleep (for benchmarks).
//
// ZELNFC_SPIN=off|adaptive|always picks it for the process, read once; any
// other value is the default. The average starts at the cap, so a fresh
// channel spins up to the cap until it has learned its peer. A wait that
// ends otherwise than by the word moving (timed out, ended) teaches nothing.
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
    int64_t budgetNs() const;

    // Whether a waiter on `ownCpu` (-1 when unknown) spins while the peer's
    // serving word holds `peerServing`.
    bool spinsFor(int ownCpu, uint32_t peerServing) const;

    // Learns from a wait that ended with the word moving after `waitedNs`.
    void recordWait(int64_t waitedNs);

    // The average it has learned.
    int64_t averageNs() const { return averageNs_; }

private:
    SpinMode mode_;
    int64_t capNs_;
    int64_t averageNs_;
};

}  // namespace binder_host::shm
