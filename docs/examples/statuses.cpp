// The guide's status reading, tested on statuses that really crossed the
// in-process connection. Regions between [guide:NAME] markers appear in
// docs/guide.md.

// [guide:next-step]
#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

// What a client does after a call, decided from its status alone.
enum class NextStep { Use, ServiceSaidNo, Reconnect, RetryLater, FixTheCall };

NextStep nextStep(const ndk::ScopedAStatus& status) {
    switch (status.getExceptionCode()) {
        case EX_NONE:
            return NextStep::Use;  // the out-parameter holds the result
        case EX_SERVICE_SPECIFIC:
            return NextStep::ServiceSaidNo;  // getServiceSpecificError() says why
        case EX_TRANSACTION_FAILED:
            switch (status.getStatus()) {
                case STATUS_DEAD_OBJECT:
                    return NextStep::Reconnect;  // the service's process is gone
                case STATUS_WOULD_BLOCK:
                case STATUS_TIMED_OUT:
                    return NextStep::RetryLater;
                default:
                    return NextStep::FixTheCall;  // too large, unknown method, bad data
            }
        default:
            return NextStep::FixTheCall;  // EX_ILLEGAL_ARGUMENT, EX_UNSUPPORTED_OPERATION, ...
    }
}
// [/guide:next-step]

#include "guide_examples.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/testing/MockZelNfc.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::MockZelNfc;

namespace guide {


namespace {

class GuideStatuses : public LiveCountsTest {};

TEST_F(GuideStatuses, NextStepFollowsStatusesAsTheyArriveFromTheService) {
    struct Case {
        const char* name;
        ndk::ScopedAStatus (*answer)();
        NextStep expected;
    };
    const Case cases[] = {
        {"ok", [] { return ndk::ScopedAStatus::ok(); }, NextStep::Use},
        {"service-specific", [] { return ndk::ScopedAStatus::fromServiceSpecificError(7); },
         NextStep::ServiceSaidNo},
        {"illegal argument",
         [] { return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT); },
         NextStep::FixTheCall},
        {"transport status from the service",
         [] { return ndk::ScopedAStatus::fromStatus(STATUS_WOULD_BLOCK); }, NextStep::RetryLater},
    };
    auto mock = ndk::SharedRefBase::make<MockZelNfc>();
    Remote remote(mock->asBinder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_CALL(*mock, isJcopUpdateRequired).WillOnce(c.answer);
        bool required = false;
        EXPECT_EQ(nextStep(remote.nfc->isJcopUpdateRequired(&required)), c.expected);
    }

    // Failures of the transport itself.
    const size_t savedLimit = AHost_getTransactionLimit();
    AHost_setTransactionLimit(1024);
    std::vector<uint8_t> response;
    ndk::ScopedAStatus tooLarge = remote.nfc->ioctl(1, std::vector<uint8_t>(2048), &response);
    AHost_setTransactionLimit(savedLimit);
    EXPECT_EQ(tooLarge.getStatus(), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(nextStep(tooLarge), NextStep::FixTheCall);

    AHostConnection_close(remote.connection);
    bool required = false;
    EXPECT_EQ(nextStep(remote.nfc->isJcopUpdateRequired(&required)), NextStep::Reconnect);
}

}  // namespace
}  // namespace guide
