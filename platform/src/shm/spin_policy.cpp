/*
 * Decides whether a waiter spins before it sleeps and for how long, from a mode and a running
 * average of its past waits. What recordWait learns, budgetNs turns into a time limit, while
 * spinsFor compares the two sides' CPUs. The average starts at the cap and moves only towards
 * samples clamped to 0 through the cap, so it stays in that range.
 */
#include "shm/spin_policy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace binder_host::shm {

SpinMode spinModeFromText(const char* text) {
    if (text == nullptr) return SpinMode::Adaptive;
    if (std::strcmp(text, "off") == 0) return SpinMode::Off;
    if (std::strcmp(text, "always") == 0) return SpinMode::Always;
    return SpinMode::Adaptive;
}

SpinMode processSpinMode() {
    static const SpinMode mode = spinModeFromText(std::getenv("ZELNFC_SPIN"));
    return mode;
}

SpinPolicy::SpinPolicy() : SpinPolicy(processSpinMode()) {}

SpinPolicy::SpinPolicy(SpinMode mode, int64_t capNs)
    : mode_(mode), capNs_(std::max<int64_t>(capNs, 0)), averageNs_(capNs_) {}

int64_t SpinPolicy::budgetNs() const {
    switch (mode_) {
        case SpinMode::Off: return 0;
        case SpinMode::Always: return capNs_;
        case SpinMode::Adaptive: break;
    }
    // Dividing the cap first keeps the product below from overflowing or passing the cap.
    if (averageNs_ >= capNs_ / kSpinBudgetFactor) return capNs_;
    return averageNs_ * kSpinBudgetFactor;
}

bool SpinPolicy::spinsFor(int ownCpu, uint32_t peerServing) const {
    switch (mode_) {
        case SpinMode::Off: return false;
        case SpinMode::Always: return true;
        case SpinMode::Adaptive: break;
    }
    if (ownCpu < 0 || peerServing == 0) return false;
    // The word holds 1 + the CPU: 4 means CPU 3, so a waiter on CPU 2 spins and one on CPU 3 does
    // not.
    return peerServing - 1 != static_cast<uint32_t>(ownCpu);
}

void SpinPolicy::recordWait(int64_t waitedNs) {
    // A wait past the cap says only that spinning would not have been enough;
    // counted as the cap, it cannot drag the average out for long.
    const int64_t sample = std::clamp<int64_t>(waitedNs, 0, capNs_);
    averageNs_ += (sample - averageNs_) / (int64_t{1} << kSpinAverageShift);
}

}  // namespace binder_host::shm
