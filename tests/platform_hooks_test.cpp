/*
 * Checks the host library's test hooks: live object counts, the call recorder, faults armed by
 * function name, and the transaction size limit. Ordinary binder and parcel calls are made, and
 * the tests compare what the hooks report or change. The hooks are shared by the whole process, so
 * the fixture resets recorder and faults after each test, and the limit test puts back the old
 * value itself. Reading the limit from the environment happens once per process and is therefore
 * tested in child processes.
 */
#include "support/live_counts.h"
#include "support/test_service.h"

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using test_service::Probe;

// Resets the hooks before the base TearDown, since an armed fault left behind would hit the next
// matching call, possibly in another test. Recording stops before the list is cleared, so nothing
// is added after the clearing.
class HooksTest : public LiveCountsTest {
protected:
    void TearDown() override {
        AHost_setRecording(false);
        AHost_clearRecordedCalls();
        AHost_clearFaults();
        LiveCountsTest::TearDown();
    }

    // Asks for the total with no buffer, then fills a vector of that size. The second total must
    // match, or calls were recorded in between and the copy is incomplete.
    static std::vector<AHostCall> recorded() {
        std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
        const size_t total = AHost_getRecordedCalls(calls.data(), calls.size());
        EXPECT_EQ(total, calls.size());
        return calls;
    }
};

TEST_F(HooksTest, LiveCountsFollowEveryKindOfObject) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    AParcel* parcel = AParcel_create();
    AStatus* status = AStatus_newOk();
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, binder);

    const AHostLiveCounts during = AHost_getLiveCounts();
    // Two more binders, because the remote counts as a binder alongside the local one. The checks
    // use differences, so objects that were already alive don't matter.
    EXPECT_EQ(during.binders, before.binders + 2);
    EXPECT_EQ(during.weaks, before.weaks + 1);
    EXPECT_EQ(during.parcels, before.parcels + 1);
    EXPECT_EQ(during.statuses, before.statuses + 1);
    EXPECT_EQ(during.connections, before.connections + 1);

    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AStatus_delete(status);
    AParcel_delete(parcel);
    AIBinder_Weak_delete(weak);
    AIBinder_decStrong(binder);
}

TEST_F(HooksTest, RecorderIsOffUntilTurnedOn) {
    AHost_clearRecordedCalls();
    AParcel_delete(AParcel_create());
    EXPECT_EQ(AHost_getRecordedCalls(nullptr, 0), 0u);
}

TEST_F(HooksTest, RecorderKeepsNamesAndObjectsInOrder) {
    AHost_clearRecordedCalls();
    AHost_setRecording(true);
    AParcel* parcel = AParcel_create();
    ASSERT_EQ(AParcel_writeInt32(parcel, 1), STATUS_OK);
    AParcel_delete(parcel);
    // Recorded even though its argument is null.
    AIBinder_incStrong(nullptr);
    AHost_setRecording(false);
    AParcel_delete(AParcel_create());  // not recorded

    const std::vector<AHostCall> calls = recorded();
    // Must stop the test on a mismatch, because the loop below indexes the four-entry expected
    // table by calls.size().
    ASSERT_EQ(calls.size(), 4u);
    // AParcel_create has a null object because it takes none. The parcel is already deleted here,
    // so its pointer serves only as a value to compare and isn't followed.
    const struct {
        const char* function;
        const void* object;
    } expected[] = {
        {"AParcel_create", nullptr},
        {"AParcel_writeInt32", parcel},
        {"AParcel_delete", parcel},
        {"AIBinder_incStrong", nullptr},
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(calls[i].function, expected[i].function);
        EXPECT_EQ(calls[i].object, expected[i].object);
    }
    AHostCall first{};
    // The return value is the number recorded, not the number copied: with room for 1 it still
    // gives 4.
    EXPECT_EQ(AHost_getRecordedCalls(&first, 1), 4u);
    EXPECT_STREQ(first.function, "AParcel_create");
    AHost_clearRecordedCalls();
    EXPECT_EQ(AHost_getRecordedCalls(nullptr, 0), 0u);
}

TEST_F(HooksTest, FaultFiresOnTheNthCallOnlyAndThenDisarms) {
    AParcel* parcel = AParcel_create();
    // Calls are counted per function name: the int64 write doesn't count, the first int32 write
    // passes with the fault still armed, the second fails and disarms it, and the third succeeds.
    AHost_failCall("AParcel_writeInt32", 2, STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_writeInt64(parcel, 1), STATUS_OK);  // another function
    EXPECT_EQ(AParcel_writeInt32(parcel, 1), STATUS_OK);
    EXPECT_TRUE(AHost_isFaultArmed("AParcel_writeInt32"));
    EXPECT_EQ(AParcel_writeInt32(parcel, 2), STATUS_NO_MEMORY);
    EXPECT_FALSE(AHost_isFaultArmed("AParcel_writeInt32"));
    EXPECT_EQ(AParcel_writeInt32(parcel, 3), STATUS_OK);
    // 8 bytes for the int64 plus 4 for each of the two int32 writes that succeeded; a partial
    // write by the faulted call would make it larger.
    EXPECT_EQ(AParcel_getDataSize(parcel), 16);  // the faulted write wrote nothing

    AHost_failCall("AParcel_readInt32", 1, STATUS_BAD_VALUE);
    EXPECT_TRUE(AHost_isFaultArmed("AParcel_readInt32"));
    AHost_clearFaults();
    EXPECT_FALSE(AHost_isFaultArmed("AParcel_readInt32"));
    // Skips the int64 to reach the first int32; without this the read would start at the end of
    // the data. It succeeds only because the fault was cleared.
    ASSERT_EQ(AParcel_setDataPosition(parcel, 8), STATUS_OK);
    int32_t value = 0;
    EXPECT_EQ(AParcel_readInt32(parcel, &value), STATUS_OK);
    AParcel_delete(parcel);
}

TEST_F(HooksTest, FaultedConstructorsReturnNull) {
    Probe probe;
    AHost_failCall("AIBinder_Class_define", 1, STATUS_NO_MEMORY);
    EXPECT_EQ(AIBinder_Class_define("zelnfc.test.IFault", test_service::onCreate,
                                    test_service::onDestroy, test_service::onTransact),
              nullptr);
    // The fault fires inside newProbeBinder, which passes the null on. No object was created, so
    // the probe's create count stays 0.
    AHost_failCall("AIBinder_new", 1, STATUS_NO_MEMORY);
    EXPECT_EQ(test_service::newProbeBinder(&probe), nullptr);
    EXPECT_EQ(probe.created, 0);
    AHost_failCall("AParcel_create", 1, STATUS_NO_MEMORY);
    EXPECT_EQ(AParcel_create(), nullptr);

    AIBinder* binder = test_service::newProbeBinder(&probe);
    // This function returns bool, so the armed status can't be seen by the caller: even STATUS_OK
    // comes out as false. The next call succeeds because the fault is used up.
    AHost_failCall("AIBinder_associateClass", 1, STATUS_OK);
    EXPECT_FALSE(AIBinder_associateClass(binder, test_service::probeClass()));
    EXPECT_TRUE(AIBinder_associateClass(binder, test_service::probeClass()));
    AIBinder_decStrong(binder);
}

TEST_F(HooksTest, FaultedTransactionStillTakesTheRequest) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    AHost_failCall("AIBinder_prepareTransaction", 1, STATUS_NO_MEMORY);
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_NO_MEMORY);
    // A failed prepare leaves no parcel, so there is nothing to delete and in can be passed again
    // below.
    EXPECT_EQ(in, nullptr);

    ASSERT_EQ(AIBinder_prepareTransaction(binder, &in), STATUS_OK);
    AHost_failCall("AIBinder_transact", 1, STATUS_DEAD_OBJECT);
    AParcel* reply = nullptr;
    EXPECT_EQ(AIBinder_transact(binder, test_service::kIncrement, &in, &reply, 0), STATUS_DEAD_OBJECT);
    // Even a faulted transact consumes the request and clears in, as a real one does, so callers
    // don't delete it on failure. The handler isn't reached.
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(probe.transactions, 0);
    AIBinder_decStrong(binder);
}

TEST_F(HooksTest, FaultInsideAHandlerReachesTheCaller) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    // Armed before the call and used up by the handler's own read of the argument; its error
    // becomes the transaction's status, and no reply is handed out.
    AHost_failCall("AParcel_readInt32", 1, STATUS_NOT_ENOUGH_DATA);
    const int32_t one = 1;
    AParcel* reply = nullptr;
    EXPECT_EQ(test_service::transactInt(binder, test_service::kIncrement, &one, &reply),
              STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(reply, nullptr);
    AIBinder_decStrong(binder);
}

TEST_F(HooksTest, TransactionLimitDefaultsToOneMebibyte) {
    // With the variable set, the built-in default can't be observed.
    if (std::getenv("ZELNFC_TRANSACTION_LIMIT") != nullptr) {
        GTEST_SKIP() << "ZELNFC_TRANSACTION_LIMIT is set";
    }
    // The limit is shared by the process, so it is restored at the end. The checks are EXPECTs,
    // which don't return early and so can't skip the restore.
    const size_t saved = AHost_getTransactionLimit();
    EXPECT_EQ(saved, size_t{1} << 20);
    AHost_setTransactionLimit(4096);
    EXPECT_EQ(AHost_getTransactionLimit(), 4096u);
    AHost_setTransactionLimit(saved);
}

// The limit is read from the environment once per process, so each case runs
// in a fresh process: the threadsafe death-test style re-executes this
// program, and the child sets the variable before anything reads the limit.
TEST(TransactionLimitDeathTest, IsReadOnceFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* value;
        size_t expected;
    };
    // Counts past what size_t holds (where it is 32 bits) are the largest
    // limit there is, never what is left of them cut to 32 bits: no parcel
    // comes near either, so every build lets the same transactions through.
    constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
    // The minimum is taken in 64 bits before the cast. With a 32-bit size_t, 2^32 gives
    // 4294967295, where a bare cast would give 0, and 2^32 + 4096 would be cut to 4096.
    const auto largestUpTo = [](uint64_t count) {
        return static_cast<size_t>(std::min<uint64_t>(count, std::numeric_limits<size_t>::max()));
    };
    // Text that isn't wholly a positive number falls back to the default of 1048576 bytes. So does
    // a number too big for 64 bits, which is treated as unreadable and not as the largest limit.
    const Case cases[] = {
        {"a count of bytes", "4096", 4096},
        {"not a number", "lots", size_t{1} << 20},
        {"trailing junk", "4096k", size_t{1} << 20},
        {"zero", "0", size_t{1} << 20},
        {"negative", "-5", size_t{1} << 20},
        {"2^32", "4294967296", largestUpTo(kTwoTo32)},
        {"2^32 + 4096", "4294971392", largestUpTo(kTwoTo32 + 4096)},
        {"past every integer type", "99999999999999999999999", size_t{1} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child exits with 1 if the first read is wrong and with 2 if the later value 12
        // changes the limit, so the exit code tells which check failed. _Exit ends the child at
        // once, without running exit handlers or static destructors.
        EXPECT_EXIT(
                {
                    setenv("ZELNFC_TRANSACTION_LIMIT", c.value, 1);
                    if (AHost_getTransactionLimit() != c.expected) std::_Exit(1);
                    setenv("ZELNFC_TRANSACTION_LIMIT", "12", 1);
                    std::_Exit(AHost_getTransactionLimit() == c.expected ? 0 : 2);
                },
                ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
