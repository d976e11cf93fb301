// The platform's one clock: the monotonic steady clock, which every process
// on the machine shares (so timestamps of several processes line up).
#pragma once

#include <chrono>
#include <cstdint>

namespace binder_host {

inline int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

inline int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

}  // namespace binder_host
