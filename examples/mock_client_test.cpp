// Client code tested against MockZelNfc behind a real binder, errors and death included.
#include <aidl/vendor/tavik/hardware/zelnfc/testing/MockZelNfc.h>
#include <binder_host/binder_host.h>
#include <gmock/gmock.h>

using namespace aidl::vendor::tavik::hardware::zelnfc;

// The client code under test.
std::string describeClock(IZelNfc& nfc) {
    std::string clock;
    ndk::ScopedAStatus status = nfc.getVendorParam("nfc.clock", &clock);
    if (status.getStatus() == STATUS_DEAD_OBJECT) return "service gone";
    return status.isOk() ? clock : "unset";
}

TEST(DescribeClock, ReportsValueErrorAndDeadService) {
    auto mock = ndk::SharedRefBase::make<MockZelNfc>();
    AHostConnection* connection = AHostConnection_newInProcess();
    auto nfc = IZelNfc::fromBinder(
            ndk::SpAIBinder(AHostConnection_getRemote(connection, mock->asBinder().get())));
    EXPECT_CALL(*mock, getVendorParam("nfc.clock", testing::_))
            .WillOnce([](auto&, std::string* v) { *v = "27MHz"; return ndk::ScopedAStatus::ok(); })
            .WillOnce([] { return ndk::ScopedAStatus::fromServiceSpecificError(1); });
    EXPECT_EQ(describeClock(*nfc), "27MHz");
    EXPECT_EQ(describeClock(*nfc), "unset");
    AHostConnection_close(connection);  // the service's process is gone
    EXPECT_EQ(describeClock(*nfc), "service gone");
    AHostConnection_delete(connection);
}

// A test that scripts one call and does not care about the others: NiceMock
// answers them OK without GoogleMock's warnings.
TEST(DescribeClock, NiceMockLetsOtherCallsPassQuietly) {
    auto mock = ndk::SharedRefBase::make<testing::NiceMock<MockZelNfc>>();
    AHostConnection* connection = AHostConnection_newInProcess();
    auto nfc = IZelNfc::fromBinder(
            ndk::SpAIBinder(AHostConnection_getRemote(connection, mock->asBinder().get())));
    ON_CALL(*mock, getVendorParam("nfc.clock", testing::_))
            .WillByDefault([](auto&, std::string* v) { *v = "13.56MHz"; return ndk::ScopedAStatus::ok(); });
    bool done = false;
    EXPECT_TRUE(nfc->resetEse(0, &done).isOk());  // not scripted: OK, and no warning
    EXPECT_EQ(describeClock(*nfc), "13.56MHz");
    nfc.reset();
    AHostConnection_delete(connection);
}
