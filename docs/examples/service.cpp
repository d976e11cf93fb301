// The guide's service: a vendor-parameter store, and the tests that hold it to
// what the guide says about it. Regions between [guide:NAME] markers appear in
// docs/guide.md verbatim; each compiles as shown after the ones before it.

// [guide:service]
#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

// Service-specific error codes: part of this service's contract with its
// clients, so they are named and documented.
constexpr int32_t kErrorNoSuchParam = 1;

class ParamService : public BnZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = params_.find(key);
        if (found == params_.end()) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kErrorNoSuchParam,
                                                                           key.c_str());
        }
        *value = found->second;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* stored) override {
        // No service can store a value under an empty key: the caller
        // should not have asked, so it is an exception, not an error of
        // this service's own.
        if (key.empty()) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "empty key");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        params_[key] = value;
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    // This service has no secure element.
    ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return unsupported(); }
    ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return unsupported(); }
    ndk::ScopedAStatus resetEse(int64_t, bool*) override { return unsupported(); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override {
        return unsupported();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override {
        return unsupported();
    }

private:
    static ndk::ScopedAStatus unsupported() {
        return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
    }

    std::mutex mutex_;  // guards params_: calls arrive on any binder thread
    std::map<std::string, std::string> params_;
};
// [/guide:service]

// [guide:publish]
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <memory>

// Makes the service and hands out its binder; the object lives as long as
// references to the binder do.
ndk::SpAIBinder publishParamService() {
    std::shared_ptr<ParamService> service = ndk::SharedRefBase::make<ParamService>();
    return service->asBinder();  // hand this to clients
}
// [/guide:publish]

#include "guide_examples.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

namespace guide {

std::shared_ptr<BnZelNfc> makeParamService() {
    return ndk::SharedRefBase::make<ParamService>();
}

namespace {

class GuideService : public LiveCountsTest {};

TEST_F(GuideService, AnswersAsTheGuideDescribesOverTheWire) {
    ndk::SpAIBinder binder = publishParamService();
    ASSERT_TRUE(AHost_isVintfStable(binder.get()));

    Remote remote(binder);
    bool stored = false;
    ASSERT_TRUE(remote.nfc->setVendorParam("nfc.clock", "27.12MHz", &stored).isOk());
    EXPECT_TRUE(stored);
    std::string value;
    ASSERT_TRUE(remote.nfc->getVendorParam("nfc.clock", &value).isOk());
    EXPECT_EQ(value, "27.12MHz");

    ndk::ScopedAStatus missing = remote.nfc->getVendorParam("nfc.other", &value);
    EXPECT_EQ(missing.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(missing.getServiceSpecificError(), kErrorNoSuchParam);
    EXPECT_STREQ(missing.getMessage(), "nfc.other");

    ndk::ScopedAStatus empty = remote.nfc->setVendorParam("", "x", &stored);
    EXPECT_EQ(empty.getExceptionCode(), EX_ILLEGAL_ARGUMENT);
    bool required = false;
    EXPECT_EQ(remote.nfc->resetEse(0, &required).getExceptionCode(), EX_UNSUPPORTED_OPERATION);
}

}  // namespace
}  // namespace guide
