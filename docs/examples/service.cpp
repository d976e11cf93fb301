// The guide's service: a vendor-parameter store, and the tests that hold it to
// what the guide says about it. Regions between [guide:NAME] markers appear in
// docs/guide.md verbatim.

#include "guide_examples.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

namespace guide {

// [guide:service]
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

std::shared_ptr<BnZelNfc> makeParamService() {
    return ndk::SharedRefBase::make<ParamService>();
}

namespace {

class GuideService : public LiveCountsTest {};

TEST_F(GuideService, AnswersAsTheGuideDescribesOverTheWire) {
    // [guide:publish]
    std::shared_ptr<ParamService> service = ndk::SharedRefBase::make<ParamService>();
    ndk::SpAIBinder binder = service->asBinder();  // hand this to clients
    // [/guide:publish]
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
