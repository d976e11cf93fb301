// The guide's notes on the host platform, as code that runs. Regions between
// [guide:NAME] markers appear in docs/guide.md.

// [guide:uid]
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <sys/types.h>

// Lets only `allowed` through. The allowed uid is the service's to be told,
// not a constant: on the host every caller is this process's own uid.
ndk::ScopedAStatus checkCaller(uid_t allowed) {
    if (AIBinder_getCallingUid() != allowed) {
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, "caller not allowed");
    }
    return ndk::ScopedAStatus::ok();
}
// [/guide:uid]

// [guide:limit]
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <binder_host/test_hooks.h>

#include <cstdint>
#include <vector>

// A test can lower the limit to reach it cheaply; ZELNFC_TRANSACTION_LIMIT
// (bytes) sets it for a whole process.
void limitedCalls(aidl::vendor::tavik::hardware::zelnfc::IZelNfc& nfc,
                  ndk::ScopedAStatus* request, ndk::ScopedAStatus* reply) {
    std::vector<uint8_t> response;
    AHost_setTransactionLimit(4096);
    *request = nfc.ioctl(1, std::vector<uint8_t>(8192), &response);
    *reply = nfc.ioctl(1, {}, &response);  // the service answers 8 KiB
    // Both: EX_TRANSACTION_FAILED carrying STATUS_FAILED_TRANSACTION.
}
// [/guide:limit]

#include "guide_examples.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/testing/MockZelNfc.h>
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::MockZelNfc;

namespace guide {


namespace {

class GuideHost : public LiveCountsTest {};

TEST_F(GuideHost, CallerIsThisProcessAndRunsOnTheCallingThread) {
    auto mock = ndk::SharedRefBase::make<MockZelNfc>();
    Remote remote(mock->asBinder());
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_CALL(*mock, resetEse)
            .WillOnce([&](int64_t, bool*) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                return checkCaller(geteuid());
            })
            .WillOnce([](int64_t, bool*) { return checkCaller(geteuid() + 1); });
    bool done = false;
    EXPECT_TRUE(remote.nfc->resetEse(0, &done).isOk());
    EXPECT_EQ(remote.nfc->resetEse(0, &done).getExceptionCode(), EX_SECURITY);
}

TEST_F(GuideHost, TransactionLimitRefusesOversizedRequestsAndReplies) {
    auto mock = ndk::SharedRefBase::make<MockZelNfc>();
    Remote remote(mock->asBinder());
    const size_t savedLimit = AHost_getTransactionLimit();
    EXPECT_CALL(*mock, ioctl).WillOnce([](int64_t, const std::vector<uint8_t>&,
                                           std::vector<uint8_t>* out) {
        out->assign(8192, 0xab);
        return ndk::ScopedAStatus::ok();
    });
    ndk::ScopedAStatus request;
    ndk::ScopedAStatus reply;
    limitedCalls(*remote.nfc, &request, &reply);
    AHost_setTransactionLimit(savedLimit);
    if (std::getenv("ZELNFC_TRANSACTION_LIMIT") == nullptr) {
        EXPECT_EQ(savedLimit, size_t{1} << 20) << "the default limit is 1 MiB";
    }
    EXPECT_EQ(request.getStatus(), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(reply.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(reply.getStatus(), STATUS_FAILED_TRANSACTION);
}

}  // namespace
}  // namespace guide
