/*
 * Exercises in-process connections, which hand out a remote binder standing for a local one, and
 * checks reference counts, death on close and calls that overlap a close. The fixture owns one
 * local binder backed by probe_ and one connection; a test obtains its remote from them and
 * releases that remote itself. Handler activity is read back through the probe, while lifetimes
 * are read from debug reference counts and the destroyed counter. The two threaded tests build
 * their own objects and compare live counts from before and after.
 */
#include "support/live_counts.h"
#include "support/test_service.h"

#include <android/binder_ibinder.h>
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using test_service::Probe;

// A test that gives up local_ or connection_ early sets the member to null, so TearDown passes
// null instead of releasing the same object twice.
class ConnectionTest : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        local_ = test_service::newProbeBinder(&probe_);
        connection_ = AHostConnection_newInProcess();
        ASSERT_NE(connection_, nullptr);
    }
    // The base TearDown runs last, after both fixture objects have been given up.
    void TearDown() override {
        AHostConnection_delete(connection_);
        AIBinder_decStrong(local_);
        LiveCountsTest::TearDown();
    }

    // A remote binder for local_ with the probe class associated.
    AIBinder* remote() {
        AIBinder* remote = AHostConnection_getRemote(connection_, local_);
        // This helper returns a value, so it can't use ASSERT macros, which need a void function;
        // after a failed check the test still goes on with the returned pointer.
        EXPECT_NE(remote, nullptr);
        EXPECT_TRUE(AIBinder_associateClass(remote, test_service::probeClass()));
        return remote;
    }

    // The binder keeps using this object by address, so it has to outlive local_; TearDown drops
    // the binder before the members are destroyed.
    Probe probe_;
    AIBinder* local_ = nullptr;
    AHostConnection* connection_ = nullptr;
};

TEST_F(ConnectionTest, OneRemoteBinderPerLocalWhileItLives) {
    // Calls getRemote directly because remote() would associate a class, and the null class and
    // null user data checked below would no longer hold.
    AIBinder* first = AHostConnection_getRemote(connection_, local_);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(AIBinder_isRemote(first));
    EXPECT_TRUE(AIBinder_isAlive(first));
    EXPECT_EQ(AIBinder_ping(first), STATUS_OK);
    EXPECT_EQ(AIBinder_getUserData(first), nullptr);
    EXPECT_EQ(AIBinder_getClass(first), nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 2);  // ours and the connection's

    // A repeated request returns the same object and adds a reference to the remote, not to the
    // local: the remote goes from 1 to 2 while local_ stays at 2.
    AIBinder* second = AHostConnection_getRemote(connection_, local_);
    EXPECT_EQ(second, first);
    EXPECT_EQ(AIBinder_debugGetRefCount(first), 2);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 2);

    // Both names point at one object, so the second release is its last, and that gives back the
    // connection's reference on local_ (2 to 1).
    AIBinder_decStrong(second);
    AIBinder_decStrong(first);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 1);

    // The count of 1 shows a newly made remote. Its address isn't compared with first, since freed
    // memory can be reused at the same place.
    AIBinder* again = AHostConnection_getRemote(connection_, local_);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(again), 1);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 2);
    AIBinder_decStrong(again);
}

TEST_F(ConnectionTest, RemoteBinderIsOnlyMadeForALocalOne) {
    AIBinder* remote = AHostConnection_getRemote(connection_, local_);
    // Null on either side is refused, and so is a binder that is itself remote, so remotes can't
    // be stacked. A closed connection refuses even a valid local binder.
    EXPECT_EQ(AHostConnection_getRemote(nullptr, local_), nullptr);
    EXPECT_EQ(AHostConnection_getRemote(connection_, nullptr), nullptr);
    EXPECT_EQ(AHostConnection_getRemote(connection_, remote), nullptr);
    AHostConnection_close(connection_);
    EXPECT_EQ(AHostConnection_getRemote(connection_, local_), nullptr);
    AIBinder_decStrong(remote);
}

TEST_F(ConnectionTest, VintfMarkIsSeenOnTheRemoteBinder) {
    // The mark is set before the remote exists, so this covers that order alone.
    AIBinder_markVintfStability(local_);
    AIBinder* remote = AHostConnection_getRemote(connection_, local_);
    EXPECT_TRUE(AHost_isVintfStable(remote));
    AIBinder_decStrong(remote);
}

TEST_F(ConnectionTest, ServingSideGetsFreshParcels) {
    AIBinder* target = remote();
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(target, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(in, 41), STATUS_OK);
    // The transaction takes the request over and clears in, so its address and size are saved
    // beforehand for the comparisons below.
    const AParcel* sent = in;
    const int32_t sentSize = AParcel_getDataSize(in);
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_transact(target, test_service::kIncrement, &in, &reply, 0), STATUS_OK);
    EXPECT_NE(probe_.lastRequest, sent);
    EXPECT_NE(probe_.lastReply, reply);
    // The int32 is the last 4 bytes of the request, so the handler starts just past the header
    // written by prepareTransaction. With a 60-byte header the size would be 64 and the position
    // 60.
    EXPECT_EQ(probe_.positionAtEntry, sentSize - 4);
    int32_t answer = 0;
    ASSERT_EQ(AParcel_readInt32(reply, &answer), STATUS_OK);
    EXPECT_EQ(answer, 42);
    AParcel_delete(reply);
    AIBinder_decStrong(target);
}

TEST_F(ConnectionTest, ClosingKillsRemoteBindersAndDropsItsReferences) {
    AIBinder* target = remote();
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 2);
    // Close drops the connection's reference at once (2 to 1), even though target is still held.
    AHostConnection_close(connection_);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 1);
    EXPECT_FALSE(AIBinder_isAlive(target));
    EXPECT_EQ(AIBinder_ping(target), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_dump(target, 1, nullptr, 0), STATUS_DEAD_OBJECT);
    const int32_t one = 1;
    AParcel* reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target, test_service::kIncrement, &one, &reply),
              STATUS_DEAD_OBJECT);
    EXPECT_EQ(reply, nullptr);
    // The call is refused before the handler runs.
    EXPECT_EQ(probe_.transactions, 0);
    // A second close has to be harmless.
    AHostConnection_close(connection_);
    // Its release after the close must not drop the reference a second time.
    AIBinder_decStrong(target);
    EXPECT_EQ(AIBinder_debugGetRefCount(local_), 1);
    EXPECT_EQ(probe_.destroyed, 0);
}

TEST_F(ConnectionTest, RemoteBinderOutlivesTheConnectionHandleAndStaysDead) {
    AIBinder* target = remote();
    AHostConnection_delete(connection_);
    // Keeps TearDown from deleting the connection again.
    connection_ = nullptr;
    EXPECT_FALSE(AIBinder_isAlive(target));
    const int32_t one = 1;
    AParcel* reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target, test_service::kIncrement, &one, &reply),
              STATUS_DEAD_OBJECT);
    // Compared with 1 and not with an earlier count, so the test relies on no other connection
    // being alive in the process.
    EXPECT_EQ(AHost_getLiveCounts().connections, 1);  // kept by the remote binder
    AIBinder_decStrong(target);
}

// The only strong reference on the local binder besides the one a call holds
// is the connection's; closing in the middle of the call must not destroy the
// binder under its own handler.
TEST_F(ConnectionTest, CallInFlightKeepsItsBinderAliveThroughClose) {
    AIBinder* target = remote();
    AIBinder_decStrong(local_);
    local_ = nullptr;
    // The hook below captures nothing, so it reaches the connection and returns its findings
    // through probe->context. The -1 defaults differ from the expected 0 and 1, which exposes a
    // hook that did not run.
    struct Seen {
        AHostConnection* connection;
        int destroyedAfterClose = -1;
        int32_t refsAfterClose = -1;
    } seen{connection_};
    probe_.context = &seen;
    probe_.during = [](Probe* probe, AIBinder* self) {
        auto* s = static_cast<Seen*>(probe->context);
        // Inside the handler two references exist, the connection's and the call's. Close removes
        // the first, so self is still valid for the count read afterwards, which gives 1.
        AHostConnection_close(s->connection);
        s->destroyedAfterClose = probe->destroyed;
        s->refsAfterClose = AIBinder_debugGetRefCount(self);
    };
    AParcel* reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target, test_service::kCallback, nullptr, &reply), STATUS_OK);
    AParcel_delete(reply);
    EXPECT_EQ(seen.destroyedAfterClose, 0);
    EXPECT_EQ(seen.refsAfterClose, 1);
    // The call's own reference was the last one, so the binder is gone once the call returns,
    // although the dead remote is still held.
    EXPECT_EQ(probe_.destroyed, 1);
    AIBinder_decStrong(target);
}

TEST_F(ConnectionTest, RemoteBinderInsideAParcelKeepsItsConnectionsReference) {
    AIBinder* target = remote();
    Probe otherProbe;
    AIBinder* other = test_service::newProbeBinder(&otherProbe);
    AIBinder* otherRemote = AHostConnection_getRemote(connection_, other);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(target, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, otherRemote), STATUS_OK);
    // After these two releases other is reachable only through the request parcel, so a parcel
    // that failed to take a reference would destroy it here.
    AIBinder_decStrong(otherRemote);
    AIBinder_decStrong(other);
    EXPECT_EQ(otherProbe.destroyed, 0);  // the parcel holds the remote, the remote the local
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_transact(target, test_service::kEchoBinder, &in, &reply, 0), STATUS_OK);
    EXPECT_EQ(otherProbe.destroyed, 0);
    // The request was used up by the call, so the echoed binder in the reply is what keeps other
    // alive; deleting the reply destroys it.
    AParcel_delete(reply);
    EXPECT_EQ(otherProbe.destroyed, 1);
    AIBinder_decStrong(target);
}

// Four threads take and release the same remote, so its count can reach zero while another thread
// asks for it. The connection must then return a usable remote, not one already being destroyed.
TEST(ConcurrencyPlatform, GetRemoteRacesTheRemoteBindersLastRelease) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                AIBinder* remote = AHostConnection_getRemote(connection, local);
                // The null test comes first so that ping gets a real binder. Failures are summed
                // here and checked once after the joins.
                if (remote == nullptr || AIBinder_ping(remote) != STATUS_OK) failures++;
                AIBinder_decStrong(remote);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Back to the test's own reference: 8000 rounds of get and release left none behind.
    EXPECT_EQ(AIBinder_debugGetRefCount(local), 1);
    AHostConnection_delete(connection);
    AIBinder_decStrong(local);
    EXPECT_EQ(probe.destroyed, 1);
    const AHostLiveCounts after = AHost_getLiveCounts();
    EXPECT_EQ(after.binders, before.binders);
    EXPECT_EQ(after.connections, before.connections);
}

TEST(ConcurrencyPlatform, TransactionsRaceTheClose) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, local);
    ASSERT_TRUE(AIBinder_associateClass(remote, test_service::probeClass()));
    // From here local may be destroyed by the close, so the pointer isn't used again.
    AIBinder_decStrong(local);  // the connection holds the only other reference

    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            started++;
            binder_status_t status = STATUS_OK;
            // Each thread keeps calling until a call fails, and the close is what ends the loop. A
            // wrong answer (5 must give 6) is counted but leaves the loop running.
            while (status == STATUS_OK) {
                const int32_t value = 5;
                AParcel* reply = nullptr;
                status = test_service::transactInt(remote, test_service::kIncrement, &value, &reply);
                int32_t answer = 0;
                if (status == STATUS_OK &&
                    (AParcel_readInt32(reply, &answer) != STATUS_OK || answer != 6)) {
                    unexpected++;
                }
                // Runs after a failed call too, when reply is still null.
                AParcel_delete(reply);
            }
            // A dead object is the one accepted way to stop; another error means the close was
            // seen half done.
            if (status != STATUS_DEAD_OBJECT) unexpected++;
        });
    }
    while (started.load() < 4 || probe.transactions.load() < 100) std::this_thread::yield();
    // The wait above ensures that the threads are running and 100 calls have been counted, so the
    // close lands among live traffic and not before the first call.
    AHostConnection_close(connection);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected, 0);
    // With the threads joined, no call holds the local binder any longer, so it is destroyed even
    // though remote is still held.
    EXPECT_EQ(probe.destroyed, 1);
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    // Taken after the last release, so a reply or request lost in the race would show up as a
    // higher parcel count.
    const AHostLiveCounts after = AHost_getLiveCounts();
    EXPECT_EQ(after.binders, before.binders);
    EXPECT_EQ(after.parcels, before.parcels);
    EXPECT_EQ(after.connections, before.connections);
}

}  // namespace
