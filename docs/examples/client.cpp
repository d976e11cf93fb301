// The guide's client code and the tests that run it against the guide's
// service. Regions between [guide:NAME] markers appear in docs/guide.md.

#include "guide_examples.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;

namespace guide {

// [guide:client]
// The reader's clock setting: empty when the service has none, nullopt when
// the call failed for any other reason (the status says which).
std::optional<std::string> readClock(IZelNfc& nfc, ndk::ScopedAStatus* failure) {
    std::string clock;
    ndk::ScopedAStatus status = nfc.getVendorParam("nfc.clock", &clock);
    if (status.isOk()) return clock;
    if (status.getExceptionCode() == EX_SERVICE_SPECIFIC && status.getServiceSpecificError() == 1) {
        return std::string();  // the service's kErrorNoSuchParam
    }
    *failure = std::move(status);
    return std::nullopt;
}
// [/guide:client]

// [guide:death]
// Called once when the service's process dies or its connection closes, on a
// platform thread: keep it short and thread-safe.
void onServiceDied(void* cookie) {
    static_cast<std::atomic<bool>*>(cookie)->store(true);
}

binder_status_t watchService(const ndk::SpAIBinder& binder,
                             ndk::ScopedAIBinder_DeathRecipient* recipient,
                             std::atomic<bool>* died) {
    recipient->reset(AIBinder_DeathRecipient_new(onServiceDied));
    return AIBinder_linkToDeath(binder.get(), recipient->get(), died);
}
// [/guide:death]

namespace {

class GuideClient : public LiveCountsTest {};

TEST_F(GuideClient, ReadsValueEmptyAndFailureAndSeesTheServiceDie) {
    std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::BnZelNfc> service = makeParamService();
    ndk::SpAIBinder local = service->asBinder();
    AHostConnection* connection = AHostConnection_newInProcess();
    // [guide:connect]
    // On the host, a connection stands in for the process boundary: the
    // client gets a remote binder, as it would from another process.
    ndk::SpAIBinder binder(AHostConnection_getRemote(connection, local.get()));
    // Empty when the binder is empty or serves another interface.
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    // [/guide:connect]
    ASSERT_NE(nfc, nullptr);
    ASSERT_TRUE(nfc->isRemote());

    ndk::ScopedAIBinder_DeathRecipient recipient;
    std::atomic<bool> died{false};
    ASSERT_EQ(watchService(binder, &recipient, &died), STATUS_OK);

    ndk::ScopedAStatus failure;
    EXPECT_EQ(readClock(*nfc, &failure), std::string());
    bool stored = false;
    ASSERT_TRUE(nfc->setVendorParam("nfc.clock", "13.56MHz", &stored).isOk());
    EXPECT_EQ(readClock(*nfc, &failure), std::string("13.56MHz"));

    AHostConnection_close(connection);
    EXPECT_TRUE(died.load());
    EXPECT_EQ(readClock(*nfc, &failure), std::nullopt);
    EXPECT_EQ(failure.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(failure.getStatus(), STATUS_DEAD_OBJECT);

    nfc.reset();
    binder.reset();
    recipient.reset();
    AHostConnection_delete(connection);
}

}  // namespace
}  // namespace guide
