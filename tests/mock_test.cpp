// MockZelNfc's own promises: a call without an expectation answers OK over
// the wire for every method, the mock leaves nothing alive behind it, and it
// serves across a socket session as well as an in-process connection.

#include <aidl/vendor/tavik/hardware/zelnfc/testing/MockZelNfc.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/ipc_process.h"
#include "support/live_counts.h"

#include <cstdlib>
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

// Registered in a registry directory of its own and reached through its
// socket, the mock's scripted answers cross a real session.
// GoogleMock prints an eSE state by its name and a status by its
// description, in printed values and in the message of a failed expectation.
TEST(MockZelNfcPrinters, StatesAndStatusesReadAsWords) {
    struct Case {
        const char* name;
        std::string printed;
        std::string expected;
    };
    const Case cases[] = {
            {"named state", testing::PrintToString(ZelNfcHalEseState::LS_UPDATE_DONE),
             "LS_UPDATE_DONE"},
            {"unnamed state", testing::PrintToString(static_cast<ZelNfcHalEseState>(42)), "42"},
            {"ok status", testing::PrintToString(ndk::ScopedAStatus::ok()),
             ndk::ScopedAStatus::ok().getDescription()},
            {"service error",
             testing::PrintToString(
                     ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "no such key")),
             ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "no such key")
                     .getDescription()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.printed, c.expected);
    }
    EXPECT_NE(cases[3].printed.find("no such key"), std::string::npos) << cases[3].printed;

    // A call that matches no expectation names the state it got and the
    // one expected.
    static const auto unexpectedCall = [] {
        auto mock = ndk::SharedRefBase::make<MockZelNfc>();
        EXPECT_CALL(*mock, setEseUpdateState(ZelNfcHalEseState::JCOP_UPDATE_DONE, testing::_))
                .Times(testing::AnyNumber());
        bool accepted = false;
        (void)mock->setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, &accepted);
    };
    EXPECT_NONFATAL_FAILURE(unexpectedCall(), "setEseUpdateState(UPDATE_FAILED");
    EXPECT_NONFATAL_FAILURE(unexpectedCall(), "is equal to JCOP_UPDATE_DONE");
    // A status matched by a GoogleMock matcher prints as its description.
    EXPECT_NONFATAL_FAILURE(
            EXPECT_THAT(ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE),
                        testing::Truly([](const ndk::ScopedAStatus& s) { return s.isOk(); })),
            "EX_ILLEGAL_STATE");
}

// NiceMock: calls without an expectation answer OK and GoogleMock says
// nothing about them.
TEST(MockZelNfcPrinters, NiceMockIsQuietAboutCallsWithoutExpectations) {
    auto nice = ndk::SharedRefBase::make<testing::NiceMock<MockZelNfc>>();
    auto naggy = ndk::SharedRefBase::make<MockZelNfc>();
    bool done = false;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(nice->resetEse(1, &done).isOk());
    const std::string quiet = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(naggy->resetEse(1, &done).isOk());
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    EXPECT_NE(warned.find("Uninteresting mock function call"), std::string::npos) << warned;
}

TEST(MockZelNfcOverSocket, ScriptedAnswersAndErrorsCrossASocketSession) {
    ipc_process::TempDir registry;
    ASSERT_FALSE(registry.path().empty());
    ASSERT_EQ(setenv("ZELNFC_REGISTRY_DIR", registry.path().c_str(), 1), 0);
    // The registry keeps the service for the rest of the process.
    auto mock = ndk::SharedRefBase::make<MockZelNfc>();
    testing::Mock::AllowLeak(mock.get());
    ASSERT_EQ(AServiceManager_addService(mock->asBinder().get(), "mock-test"), EX_NONE);
    ABinderProcess_startThreadPool();
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath("mock-test", path, sizeof path), 0);
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(ndk::SpAIBinder(AHost_checkServiceAt(path)));
    ASSERT_NE(nfc, nullptr);
    ASSERT_TRUE(nfc->isRemote());

    EXPECT_CALL(*mock, ioctl(7, std::vector<uint8_t>{1, 2, 3}, testing::_))
            .WillOnce([](int64_t, const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
                out->assign(data.rbegin(), data.rend());
                return ndk::ScopedAStatus::ok();
            });
    EXPECT_CALL(*mock, getVendorParam("nfc.clock", testing::_)).WillOnce([] {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(3, "not configured");
    });
    std::vector<uint8_t> response;
    ASSERT_TRUE(nfc->ioctl(7, {1, 2, 3}, &response).isOk());
    EXPECT_EQ(response, (std::vector<uint8_t>{3, 2, 1}));
    std::string clock;
    ndk::ScopedAStatus status = nfc->getVendorParam("nfc.clock", &clock);
    EXPECT_EQ(status.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(status.getServiceSpecificError(), 3);
    EXPECT_STREQ(status.getMessage(), "not configured");

    EXPECT_TRUE(testing::Mock::VerifyAndClearExpectations(mock.get()));
    nfc.reset();
    AHost_stopThreadPool();
    unsetenv("ZELNFC_REGISTRY_DIR");
}

}  // namespace
