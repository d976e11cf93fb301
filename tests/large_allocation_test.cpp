// Writes of 2^31 elements, which need 2 GiB of memory each: a separate
// program carrying the ctest label `large_allocation`, which sanitizer runs
// leave out.

#include "support/live_counts.h"

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kTooLong = size_t{1} << 31;

class LargeAllocation : public LiveCountsTest {
protected:
    void TearDown() override {
        AHost_setRecording(false);
        AHost_clearRecordedCalls();
        LiveCountsTest::TearDown();
    }

    struct Attempt {
        binder_status_t status;
        bool calledPlatformWrite;
    };

    // Writes `value` with the recorder on.
    template <typename Value>
    static Attempt attemptWrite(AParcel* parcel, const Value& value) {
        AHost_clearRecordedCalls();
        AHost_setRecording(true);
        Attempt attempt{ndk::AParcel_writeData(parcel, value), false};
        AHost_setRecording(false);
        std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
        AHost_getRecordedCalls(calls.data(), calls.size());
        for (const AHostCall& call : calls) {
            attempt.calledPlatformWrite |= std::strncmp(call.function, "AParcel_write", 13) == 0;
        }
        return attempt;
    }
};

TEST_F(LargeAllocation, WriteDataRefusesTwoToThe31BeforeWritingAnything) {
    // Where size_t is 32 bits the containers stop short of 2^31 elements
    // (their max_size() is at most PTRDIFF_MAX), so the refusal cannot be
    // reached there; the count limit itself is checked on every build by
    // LengthLimit.CountsUpToInt32MaxFit, and the longest vector that such a
    // build can make by the test below.
    if (std::string().max_size() < kTooLong || std::vector<uint8_t>().max_size() < kTooLong) {
        GTEST_SKIP() << "no std::string or byte vector of 2^31 elements exists here: max_size() "
                     << std::string().max_size() << " and " << std::vector<uint8_t>().max_size();
    }
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK);
    const int32_t size = AParcel_getDataSize(parcel.get());
    const int32_t position = AParcel_getDataPosition(parcel.get());
    {
        const std::string text(kTooLong, 'z');
        const Attempt attempt = attemptWrite(parcel.get(), text);
        EXPECT_EQ(attempt.status, STATUS_BAD_VALUE);
        EXPECT_FALSE(attempt.calledPlatformWrite);
    }
    {
        const std::vector<uint8_t> bytes(kTooLong, 0x5a);
        const Attempt attempt = attemptWrite(parcel.get(), bytes);
        EXPECT_EQ(attempt.status, STATUS_BAD_VALUE);
        EXPECT_FALSE(attempt.calledPlatformWrite);
    }
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), size);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), position);
}

// A byte vector of INT32_MAX elements has a count the wire can carry, but
// with its count field it is one word more than a parcel may hold: the parcel
// refuses it before growing, on a 32-bit build as well, where this is the
// longest byte vector there can be.
TEST_F(LargeAllocation, LongestCountableByteArrayIsRefusedByTheParcelUnchanged) {
    constexpr size_t kLongest = INT32_MAX;
    ASSERT_LE(kLongest, std::vector<uint8_t>().max_size());
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 7), STATUS_OK);
    const int32_t size = AParcel_getDataSize(parcel.get());
    const int32_t position = AParcel_getDataPosition(parcel.get());

    const std::vector<uint8_t> bytes(kLongest, 0x5a);
    const Attempt attempt = attemptWrite(parcel.get(), bytes);
    EXPECT_EQ(attempt.status, STATUS_NO_MEMORY);
    EXPECT_TRUE(attempt.calledPlatformWrite) << "the count fits: the platform's write decides";
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), size);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), position);
}

}  // namespace
