#include "shm/spin_policy.h"

#include "base/settings.h"

#include <algorithm>
#include <string>

namespace binder_host::shm {

namespace {

SpinMode modeOf(SpinSetting setting) {
    switch (setting) {
        case SpinSetting::Off: return SpinMode::Off;
        case SpinSetting::Always: return SpinMode::Always;
        case SpinSetting::Adaptive: break;
    }
    return SpinMode::Adaptive;
}

}  // namespace

// The settings unit reads the text; its warning is the process's to give.
SpinMode spinModeFromText(const char* text) {
    std::string warnings;
    return modeOf(spinFrom(text, &warnings));
}

SpinMode processSpinMode() { return modeOf(spinSetting()); }

SpinPolicy::SpinPolicy() : SpinPolicy(processSpinMode()) {}

SpinPolicy::SpinPolicy(SpinMode mode, int64_t capNs)
    : mode_(mode), capNs_(std::max<int64_t>(capNs, 0)) {}

bool SpinPolicy::resting() const {
    return mode_ == SpinMode::Adaptive &&
           missAverage_ > (uint32_t{kSpinMissesToRest} << kSpinMissShift);
}

int64_t SpinPolicy::budgetNs() {
    switch (mode_) {
        case SpinMode::Off: return 0;
        case SpinMode::Always: return capNs_;
        case SpinMode::Adaptive: break;
    }
    if (!resting()) return capNs_;
    return ++waitsResting_ % kSpinProbeEvery == 0 ? capNs_ : 0;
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

void SpinPolicy::recordSpin(bool paid) {
    // A fixed-point average of misses: 1 << kSpinMissShift is one spin's
    // worth, so the average lies between 0 and (1 << 2 * kSpinMissShift).
    const uint32_t sample = paid ? 0 : uint32_t{1} << (2 * kSpinMissShift);
    const uint32_t rest = uint32_t{kSpinMissesToRest} << kSpinMissShift;
    if (paid && resting()) {
        // A probe that paid: the answers come within a spin again.
        missAverage_ = rest;
    } else {
        missAverage_ = missAverage_ - (missAverage_ >> kSpinMissShift) + (sample >> kSpinMissShift);
    }
    if (!resting()) waitsResting_ = 0;
}

}  // namespace binder_host::shm
