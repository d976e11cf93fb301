/*
 * Update states of the embedded secure element, as a service reports them
 * through IZelNfc::setEseUpdateState. The library passes every 64-bit value
 * through unchanged, including values that name no enumerator.
 */
#pragma once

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
