// Test hooks of the host platform: live-object counts, the call recorder and
// fault injection. Every public C function enters through recordCall() or
// enterCall(); when neither recording nor a fault is armed that costs one
// relaxed atomic load. All functions here may be called from any thread.
#pragma once

#include <android/binder_status.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace binder_host {

enum class LiveKind { Binder, Weak, Parcel, Status, Connection };
inline constexpr int kLiveKinds = 5;

namespace hooks_detail {

inline constexpr uint32_t kRecording = 1u << 0;
inline constexpr uint32_t kFaultsArmed = 1u << 1;

// Which of the slow paths are wanted; written under the hooks mutex, read
// without it on every call.
extern std::atomic<uint32_t> gActive;
extern std::atomic<int64_t> gLive[kLiveKinds];

// Whether the entered function has a way to report a failure.
enum class Entry { MayFail, RecordOnly };

std::optional<binder_status_t> enterSlow(const char* function, const void* object, Entry entry);
bool faultSlow(const char* name);

}  // namespace hooks_detail

inline void countCreated(LiveKind kind) {
    hooks_detail::gLive[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
}
inline void countDestroyed(LiveKind kind) {
    hooks_detail::gLive[static_cast<int>(kind)].fetch_sub(1, std::memory_order_relaxed);
}

// Entry of a C function that can fail: records the call and returns the
// status of an armed fault that fires on it. `function` must be static text
// (__func__ is).
[[nodiscard]] inline std::optional<binder_status_t> enterCall(const char* function,
                                                              const void* object) {
    if (hooks_detail::gActive.load(std::memory_order_relaxed) == 0) return std::nullopt;
    return hooks_detail::enterSlow(function, object, hooks_detail::Entry::MayFail);
}

// Entry of a C function that has no way to report a failure: records only.
inline void recordCall(const char* function, const void* object) {
    if (hooks_detail::gActive.load(std::memory_order_relaxed) == 0) return;
    (void)hooks_detail::enterSlow(function, object, hooks_detail::Entry::RecordOnly);
}

// Whether any fault is armed at all: one relaxed load.
inline bool faultsArmed() {
    const uint32_t active = hooks_detail::gActive.load(std::memory_order_relaxed);
    return (active & hooks_detail::kFaultsArmed) != 0;
}

// A fault point inside the platform that is not a C function of its own (the
// socket transport's send and receive): true when a fault armed on `name`
// fires here. Never recorded, so that recorded traces stay the C API's calls.
// `name` must be static text.
[[nodiscard]] inline bool faultFires(const char* name) {
    return faultsArmed() && hooks_detail::faultSlow(name);
}

}  // namespace binder_host
