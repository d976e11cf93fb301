// MockZelNfc's own promises: a call without an expectation answers OK over
// the wire for every method, and the mock leaves nothing alive behind it.

#include <aidl/vendor/tavik/hardware/zelnfc/testing/MockZelNfc.h>
#include <binder_host/binder_host.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/live_counts.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::MockZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

class MockZelNfcTest : public LiveCountsTest {};

TEST_F(MockZelNfcTest, EveryMethodWithoutAnExpectationAnswersOkThroughAConnection) {
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus(IZelNfc&)> call;
    };
    std::string text;
    std::vector<uint8_t> bytes;
    bool flag = false;
    const Case cases[] = {
        {"getVendorParam", [&](IZelNfc& nfc) { return nfc.getVendorParam("k", &text); }},
        {"ioctl", [&](IZelNfc& nfc) { return nfc.ioctl(1, {1, 2}, &bytes); }},
        {"isJcopUpdateRequired", [&](IZelNfc& nfc) { return nfc.isJcopUpdateRequired(&flag); }},
        {"isLsUpdateRequired", [&](IZelNfc& nfc) { return nfc.isLsUpdateRequired(&flag); }},
        {"resetEse", [&](IZelNfc& nfc) { return nfc.resetEse(0, &flag); }},
        {"setEseUpdateState",
         [&](IZelNfc& nfc) { return nfc.setEseUpdateState(ZelNfcHalEseState::IDLE, &flag); }},
        {"setZelTransitConfig", [&](IZelNfc& nfc) { return nfc.setZelTransitConfig("c", &flag); }},
        {"setVendorParam", [&](IZelNfc& nfc) { return nfc.setVendorParam("k", "v", &flag); }},
    };
    auto mock = ndk::SharedRefBase::make<testing::NiceMock<MockZelNfc>>();
    AHostConnection* connection = AHostConnection_newInProcess();
    {
        std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(
                ndk::SpAIBinder(AHostConnection_getRemote(connection, mock->asBinder().get())));
        ASSERT_NE(nfc, nullptr);
        ASSERT_TRUE(nfc->isRemote());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ndk::ScopedAStatus status = c.call(*nfc);
            EXPECT_TRUE(status.isOk()) << status.getDescription();
        }
    }
    AHostConnection_delete(connection);
}

}  // namespace
