// Death notification and binder objects crossing the in-process connection.

#include "support/live_counts.h"
#include "support/test_service.h"

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using test_service::Probe;

// Counts calls of a recipient per cookie.
struct Deaths {
    // The cookie is used directly as the index, with no range check, so cookies given to
    // countDeath must lie between 0 and 3. The counters are atomic because the racing test lets
    // several threads and the close run at the same time.
    std::atomic<int> calls[4] = {};
};
// A recipient callback receives nothing but its cookie, so it finds the counters through this
// pointer. It has to be set before a link can fire and cleared only when no recipient is left to
// call.
Deaths* gDeaths = nullptr;
// The cookie is a small number carried in a pointer, not an address: cookie(2) arrives as the
// pointer value 2 and adds one to calls[2].
void countDeath(void* cookie) { gDeaths->calls[reinterpret_cast<intptr_t>(cookie)]++; }

class InProcessDeathTest : public LiveCountsTest {
protected:
    void SetUp() override {
        // The base set-up comes first here and the base tear-down last below, so everything the
        // fixture creates is also released between the two.
        LiveCountsTest::SetUp();
        gDeaths = &deaths_;
        local_ = test_service::newProbeBinder(&probe_);
        connection_ = AHostConnection_newInProcess();
        remote_ = AHostConnection_getRemote(connection_, local_);
        ASSERT_NE(remote_, nullptr);
        ASSERT_TRUE(AIBinder_associateClass(remote_, test_service::probeClass()));
        recipient_ = AIBinder_DeathRecipient_new(countDeath);
        ASSERT_NE(recipient_, nullptr);
    }
    void TearDown() override {
        // Released in the reverse order of SetUp: the remote binder goes before the connection it
        // came from, and the local binder goes last. gDeaths is cleared after that, when nothing
        // can call countDeath any more.
        AIBinder_DeathRecipient_delete(recipient_);
        AIBinder_decStrong(remote_);
        AHostConnection_delete(connection_);
        AIBinder_decStrong(local_);
        gDeaths = nullptr;
        LiveCountsTest::TearDown();
    }

    static void* cookie(intptr_t n) { return reinterpret_cast<void*>(n); }

    Deaths deaths_;
    Probe probe_;
    AIBinder* local_ = nullptr;
    AIBinder* remote_ = nullptr;
    AHostConnection* connection_ = nullptr;
    AIBinder_DeathRecipient* recipient_ = nullptr;
};

TEST_F(InProcessDeathTest, ClosingCallsEachLinkedRecipientOnce) {
    // One recipient linked with three cookies makes three separate links. A link is found by
    // recipient and cookie together, so unlinking cookie 3 leaves 1 and 2 in place.
    ASSERT_EQ(AIBinder_linkToDeath(remote_, recipient_, cookie(1)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_, recipient_, cookie(2)), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote_, recipient_, cookie(3)), STATUS_OK);
    ASSERT_EQ(AIBinder_unlinkToDeath(remote_, recipient_, cookie(3)), STATUS_OK);
    EXPECT_EQ(AIBinder_unlinkToDeath(remote_, recipient_, cookie(3)), STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(deaths_.calls[1], 0);

    // The second close must change nothing, or the counts below would be 2. They are read without
    // any waiting, so the callbacks have to be finished when the close returns.
    AHostConnection_close(connection_);
    AHostConnection_close(connection_);
    EXPECT_EQ(deaths_.calls[1], 1);
    EXPECT_EQ(deaths_.calls[2], 1);
    EXPECT_EQ(deaths_.calls[3], 0);
    EXPECT_FALSE(AIBinder_isAlive(remote_));
    // A link to a dead binder is refused by its status and does not call the recipient late, which
    // is why calls[1] is still 1 afterwards.
    EXPECT_EQ(AIBinder_linkToDeath(remote_, recipient_, cookie(1)), STATUS_DEAD_OBJECT);
    EXPECT_EQ(deaths_.calls[1], 1);
}

TEST_F(InProcessDeathTest, LinkingNeedsARemoteBinderAndARecipient) {
    // A binder that lives in this process cannot die separately from its user, so both linking and
    // unlinking a local one are invalid operations, even with a good recipient.
    EXPECT_EQ(AIBinder_linkToDeath(local_, recipient_, nullptr), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_unlinkToDeath(local_, recipient_, nullptr), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_linkToDeath(nullptr, recipient_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_linkToDeath(remote_, nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
}

TEST_F(InProcessDeathTest, DeletedRecipientIsNeverCalled) {
    AIBinder_DeathRecipient* other = AIBinder_DeathRecipient_new(countDeath);
    ASSERT_EQ(AIBinder_linkToDeath(remote_, other, cookie(1)), STATUS_OK);
    // The second link is the control: calls[2] reaching 1 shows that the close did deliver deaths,
    // so the 0 for cookie 1 comes from the deletion alone.
    ASSERT_EQ(AIBinder_linkToDeath(remote_, recipient_, cookie(2)), STATUS_OK);
    AIBinder_DeathRecipient_delete(other);
    AHostConnection_close(connection_);
    EXPECT_EQ(deaths_.calls[1], 0);
    EXPECT_EQ(deaths_.calls[2], 1);
}

// A recipient may delete itself from its own callback.
AIBinder_DeathRecipient* gSelfDeleting = nullptr;
TEST_F(InProcessDeathTest, RecipientMayDeleteItselfWhileCalled) {
    // A lambda without captures converts to the plain function pointer the API takes, so it must
    // reach its own recipient through a global. This deletion is the one release of the recipient;
    // the test body has none.
    gSelfDeleting = AIBinder_DeathRecipient_new([](void* c) {
        countDeath(c);
        AIBinder_DeathRecipient_delete(gSelfDeleting);
    });
    ASSERT_EQ(AIBinder_linkToDeath(remote_, gSelfDeleting, cookie(1)), STATUS_OK);
    AHostConnection_close(connection_);
    EXPECT_EQ(deaths_.calls[1], 1);
}

// A recipient runs on its binder's holders' references alone: the count it
// (or whoever it tells of the death) reads is theirs, with nothing of the
// platform's in it that goes a moment later, and a holder may drop the last
// one from the callback, the binder then gone once the notice is over.
struct Watched {
    AIBinder* binder = nullptr;
    int32_t countSeen = -1;
};
Watched gWatched;
TEST_F(InProcessDeathTest, RecipientSeesOnlyTheHoldersReferencesAndMayDropTheLast) {
    gWatched = Watched{remote_, -1};
    AIBinder_DeathRecipient* dropping = AIBinder_DeathRecipient_new([](void*) {
        gWatched.countSeen = AIBinder_debugGetRefCount(gWatched.binder);
        AIBinder_decStrong(gWatched.binder);
    });
    ASSERT_EQ(AIBinder_linkToDeath(remote_, dropping, nullptr), STATUS_OK);
    const int64_t binders = AHost_getLiveCounts().binders;
    AHostConnection_close(connection_);
    // The fixture's reference went in the callback.
    remote_ = nullptr;
    EXPECT_EQ(gWatched.countSeen, 1);
    EXPECT_EQ(AHost_getLiveCounts().binders, binders - 1);
    AIBinder_DeathRecipient_delete(dropping);
}

// Without the fixture, this test sets and clears gDeaths itself and compares the live binder
// counts before and after.
TEST(ConcurrencyInProcessDeath, LinksRacingTheCloseAreCalledOnceOrRefused) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    Deaths deaths;
    gDeaths = &deaths;
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, local);
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(countDeath);
    std::atomic<int> linked{0};
    std::vector<std::thread> threads;
    for (intptr_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread repeats the same recipient and cookie up to 200 times, and every
                // accepted link counts separately. If the threads get 57, 80 and 12 links
                // accepted, the close owes 149 calls in all.
                binder_status_t s = AIBinder_linkToDeath(remote, recipient, reinterpret_cast<void*>(t + 1));
                if (s == STATUS_OK) linked++;
                // Death is final, so further attempts by this thread would be refused as well.
                if (s == STATUS_DEAD_OBJECT) return;
            }
        });
    }
    // Nothing holds the threads back until this point, so the close may land before, among or
    // after their links. The sum must match in all these cases.
    AHostConnection_close(connection);
    // The joins come before the comparison because linked still grows while a thread runs.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(deaths.calls[1] + deaths.calls[2] + deaths.calls[3], linked.load());
    AIBinder_DeathRecipient_delete(recipient);
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AIBinder_decStrong(local);
    gDeaths = nullptr;
    const AHostLiveCounts after = AHost_getLiveCounts();
    EXPECT_EQ(after.binders, before.binders);
}

// The serving side of the crossing tests: code 1 reads two binders and
// reports what it saw; it replies with both, then with its own binder.
struct Seen {
    // Kept for comparing addresses only: crossingTransact gives up its references to both binders
    // before it returns.
    AIBinder* first = nullptr;
    AIBinder* second = nullptr;
    bool firstRemote = false;
    uid_t uid = 0;
    pid_t pid = 0;
};
Seen gSeen;

binder_status_t crossingTransact(AIBinder* self, transaction_code_t, const AParcel* in,
                                 AParcel* out) {
    AIBinder* a = nullptr;
    AIBinder* b = nullptr;
    if (AParcel_readStrongBinder(in, &a) != STATUS_OK || AParcel_readStrongBinder(in, &b) != STATUS_OK) {
        // When the second read fails, the first has already given a reference in a, which must be
        // dropped here.
        AIBinder_decStrong(a);
        return STATUS_BAD_VALUE;
    }
    gSeen.first = a;
    gSeen.second = b;
    gSeen.firstRemote = AIBinder_isRemote(a);
    gSeen.uid = AIBinder_getCallingUid();
    gSeen.pid = AIBinder_getCallingPid();
    // The reply order is a, b, self, and the test reads it back in that order. A failed write
    // skips the rest, but both references are dropped either way.
    binder_status_t status = AParcel_writeStrongBinder(out, a);
    if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, b);
    if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, self);
    AIBinder_decStrong(a);
    AIBinder_decStrong(b);
    return status;
}
void* keepArgs(void* args) { return args; }
void noDestroy(void*) {}
AIBinder_Class* crossingClass() {
    // Defined once, on first use, so that creating the service and associating the remote binder
    // use the same class pointer.
    static AIBinder_Class* clazz =
            AIBinder_Class_define("zelnfc.test.ICrossing", keepArgs, noDestroy, crossingTransact);
    return clazz;
}

class InProcessCrossingTest : public LiveCountsTest {};

TEST_F(InProcessCrossingTest, BindersCrossAsRemoteAndComeBackAsThemselves) {
    AIBinder* service = AIBinder_new(crossingClass(), nullptr);
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, service);
    // A transaction can be prepared only on a binder that has a class, so this must come before
    // AIBinder_prepareTransaction.
    ASSERT_TRUE(AIBinder_associateClass(remote, crossingClass()));
    Probe probe;
    AIBinder* mine = test_service::newProbeBinder(&probe);

    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, mine), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, mine), STATUS_OK);
    AParcel* reply = nullptr;
    // The transaction takes over the request parcel, so the test deletes only the reply.
    ASSERT_EQ(AIBinder_transact(remote, FIRST_CALL_TRANSACTION, &in, &reply, 0), STATUS_OK);

    // The serving side saw one remote binder for ours, read twice.
    EXPECT_TRUE(gSeen.firstRemote);
    EXPECT_EQ(gSeen.first, gSeen.second);
    // Both sides share one process, yet the serving side must not get our pointer directly. It has
    // to see a remote binder standing for it.
    EXPECT_NE(gSeen.first, mine);
    EXPECT_EQ(gSeen.uid, geteuid());
    EXPECT_EQ(gSeen.pid, getpid());

    AIBinder* back1 = nullptr;
    AIBinder* back2 = nullptr;
    AIBinder* theirs = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &back1), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(reply, &back2), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(reply, &theirs), STATUS_OK);
    // Each binder read from the reply has its own reference, so the three outlive the parcel and
    // are released one by one below.
    AParcel_delete(reply);
    // Ours came home as ours; theirs arrived as the connection's remote binder.
    EXPECT_EQ(back1, mine);
    EXPECT_EQ(back2, mine);
    EXPECT_EQ(theirs, remote);
    AIBinder_decStrong(back1);
    AIBinder_decStrong(back2);
    AIBinder_decStrong(theirs);
    // Only our own reference and nothing held for the other side is left.
    EXPECT_EQ(AIBinder_debugGetRefCount(mine), 1);

    AIBinder_decStrong(mine);
    EXPECT_EQ(probe.destroyed, 1);
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AIBinder_decStrong(service);
}

TEST_F(InProcessCrossingTest, OutsideATransactionTheCallerIsThisProcess) {
    EXPECT_EQ(AIBinder_getCallingUid(), geteuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

}  // namespace

namespace {

// Large arrays are copied in and out of parcels by a path that depends on
// how the caller's buffer lies against the parcel's modulo a page; every
// placement must give back the same bytes.
TEST(LargeByteArrays, SurviveEveryPlacementAgainstTheParcel) {
    // Comes to 12411 bytes: three blocks of 4096 and a tail that is no multiple of 4, so a copy
    // has to handle an uneven end as well.
    constexpr int32_t kLength = 3 * 4096 + 123;
    std::vector<int8_t> backing(kLength + 4096 + 64);
    // The odd factor takes the bytes through all 256 values before they repeat, so a copy shifted
    // by less than 256 bytes cannot compare equal.
    for (size_t i = 0; i < backing.size(); ++i) backing[i] = static_cast<int8_t>(i * 131 + 7);
    // The 1040 offsets run from 0 to 4156, a little over 4096. The last slice ends at 4156 + 12411
    // = 16567, within the 16571 bytes of backing.
    for (size_t offset = 0; offset < 4096 + 64; offset += 4) {
        SCOPED_TRACE(offset);
        AParcel* parcel = AParcel_create();
        ASSERT_EQ(AParcel_writeByteArray(parcel, backing.data() + offset, kLength), STATUS_OK);
        ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
        std::vector<int8_t> back;
        // The callback is told the length, sizes the vector to it and hands back the vector's own
        // buffer for the parcel to fill.
        ASSERT_EQ(AParcel_readByteArray(parcel, &back,
                                        [](void* data, int32_t length, int8_t** out) {
                                            auto* v = static_cast<std::vector<int8_t>*>(data);
                                            v->resize(static_cast<size_t>(length));
                                            *out = v->data();
                                            return true;
                                        }),
                  STATUS_OK);
        AParcel_delete(parcel);
        ASSERT_EQ(back.size(), static_cast<size_t>(kLength));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), backing.begin() + static_cast<ptrdiff_t>(offset)));
    }
}

}  // namespace
