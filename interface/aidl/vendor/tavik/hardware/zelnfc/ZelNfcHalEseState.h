/*
 * Update states of the embedded secure element, as a service reports them
 * through IZelNfc::setEseUpdateState. The library passes every 64-bit value
 * through unchanged, including values that name no enumerator.
 */
#pragma once

#include <android/binder_enums.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::tavik::hardware::zelnfc {

enum class ZelNfcHalEseState : int64_t {
    IDLE = 0,
    JCOP_UPDATE_IN_PROGRESS = 1,
    JCOP_UPDATE_DONE = 2,
    LS_UPDATE_IN_PROGRESS = 3,
    LS_UPDATE_DONE = 4,
    UPDATE_FAILED = 5,
};

// The enumerator's name, or the decimal value for one that names none.
inline std::string toString(ZelNfcHalEseState state) {
    switch (state) {
        case ZelNfcHalEseState::IDLE: return "IDLE";
        case ZelNfcHalEseState::JCOP_UPDATE_IN_PROGRESS: return "JCOP_UPDATE_IN_PROGRESS";
        case ZelNfcHalEseState::JCOP_UPDATE_DONE: return "JCOP_UPDATE_DONE";
        case ZelNfcHalEseState::LS_UPDATE_IN_PROGRESS: return "LS_UPDATE_IN_PROGRESS";
        case ZelNfcHalEseState::LS_UPDATE_DONE: return "LS_UPDATE_DONE";
        case ZelNfcHalEseState::UPDATE_FAILED: return "UPDATE_FAILED";
    }
    return std::to_string(static_cast<int64_t>(state));
}

}  // namespace aidl::vendor::tavik::hardware::zelnfc

namespace ndk {

template <>
struct enum_values_trait<aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState> {
    using State = aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
    static constexpr State values[] = {
            State::IDLE,
            State::JCOP_UPDATE_IN_PROGRESS,
            State::JCOP_UPDATE_DONE,
            State::LS_UPDATE_IN_PROGRESS,
            State::LS_UPDATE_DONE,
            State::UPDATE_FAILED,
    };
};

}  // namespace ndk
