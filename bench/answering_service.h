// The IZelNfc methods that the benchmarks' services answer alike, at once:
// each derived service adds getVendorParam, ioctl and isJcopUpdateRequired.
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>

#include <cstdint>
#include <string>

namespace zelnfc_bench {

// Holds no fields and takes no locks, so calls arriving on several threads at once cannot disturb
// each other here. Each method sets its result before returning ok(), and the answer does not
// depend on the arguments, which are left unnamed.
class AnsweringService : public aidl::vendor::tavik::hardware::zelnfc::BnZelNfc {
public:
    ndk::ScopedAStatus isLsUpdateRequired(bool* required) override {
        *required = false;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus resetEse(int64_t, bool* done) override {
        *done = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(
            aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState, bool* accepted) override {
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool* accepted) override {
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }
    // Nothing is kept: the name and value are dropped although the answer is true, so a derived
    // getVendorParam cannot find them here.
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&,
                                      bool* stored) override {
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }
};

}  // namespace zelnfc_bench
