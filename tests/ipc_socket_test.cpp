// Across real processes: the test service program runs as its own process and
// these tests call it over the Unix-socket transport.

#include "support/ipc_echo.h"
#include "support/ipc_process.h"
#include "support/live_counts.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using ipc_echo::clientClass;
using ipc_process::Child;
using ipc_process::eventually;
using ipc_process::kHangGuardMs;
using ipc_process::TempDir;

// Runs the service program as a child process and calls it by its registered name, both through
// the generated IZelNfc proxy and through a plain echo binder driven by callEcho. The fixture
// points ZELNFC_REGISTRY_DIR at a temporary directory, and a test starts its service and reads its
// "ready" line before it looks anything up. Binders made from callbackClass let the service call
// back into this process. Atomic counters record deaths and destroyed callbacks, and effects that
// arrive from the other process are polled for with eventually. TearDown kills the service and
// lets the live counts settle before the base class finishes.
const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";

// ---- Client-side classes ----------------------------------------------------------

// A transaction on an echo binder: the request holds `binder` (when given)
// and `value` (when >= 0).
binder_status_t callEcho(AIBinder* echo, transaction_code_t code, AIBinder* binder,
                         int32_t value, AParcel** reply, binder_flags_t flags = 0) {
    // Stays null if preparing fails, so the cleanup below has one path for both a missing and a
    // half-written parcel.
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(echo, &in);
    if (status == STATUS_OK && binder != nullptr) status = AParcel_writeStrongBinder(in, binder);
    // The binder is written before the number, so a handler must read them in that order. A
    // negative value is left out altogether, which is why callers pass -1 for a request without a
    // number.
    if (status == STATUS_OK && value >= 0) status = AParcel_writeInt32(in, value);
    if (status != STATUS_OK) {
        // Only this early exit has to delete the request: once AIBinder_transact is called it owns
        // the parcel, whether or not the call succeeds.
        AParcel_delete(in);
        return status;
    }
    return AIBinder_transact(echo, code, &in, reply, flags);
}

// Goes up when a binder of callbackClass is destroyed. It is not reset between tests, so a test
// compares it with a value it read earlier.
std::atomic<int> gCallbackDestroyed{0};

binder_status_t callbackTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                                 AParcel* out) {
    if (code == ipc_echo::kAddOne) {
        int32_t n = 0;
        binder_status_t status = AParcel_readInt32(in, &n);
        return status == STATUS_OK ? AParcel_writeInt32(out, n + 1) : status;
    }
    if (code == ipc_echo::kBounceBack) {
        AIBinder* echo = nullptr;
        int32_t depth = 0;
        binder_status_t status = AParcel_readStrongBinder(in, &echo);
        if (status == STATUS_OK) status = AParcel_readInt32(in, &depth);
        if (status == STATUS_OK && !AIBinder_associateClass(echo, clientClass())) status = STATUS_BAD_TYPE;
        AParcel* reply = nullptr;
        if (status == STATUS_OK) status = callEcho(echo, ipc_echo::kBounce, self, depth, &reply);
        AParcel_delete(reply);
        AIBinder_decStrong(echo);
        return status;
    }
    if (code == ipc_echo::kEchoBytes) {
        std::vector<int8_t> bytes;
        binder_status_t status = ipc_echo::readBytes(in, &bytes);
        return status == STATUS_OK ? ipc_echo::writeBytes(out, bytes) : status;
    }
    return STATUS_UNKNOWN_TRANSACTION;
}

// The function-local static defines the class once for the process, and its initialisation is
// thread-safe under the language rules. The binders carry no data of their own (tests create them
// with null), so destruction has nothing to free and just counts.
AIBinder_Class* callbackClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            ipc_echo::kCallbackDescriptor, [](void* a) { return a; },
            [](void*) { gCallbackDestroyed++; }, callbackTransact);
    return clazz;
}

std::atomic<int> gDeaths{0};
// Death recipient callback. The cookie is unused because tests link with null. The counter is
// atomic since a notice can arrive on another thread than the one that polls it.
void countDeath(void*) { gDeaths++; }

// ---- Fixture ----------------------------------------------------------------------

class CrossProcessTest : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        // Taken before the test creates any binder, so that TearDown can tell when everything the
        // test made has gone.
        baseline_ = AHost_getLiveCounts();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
        // registry path.
        ASSERT_FALSE(dir_.path().empty());
        // Has to be in place before a service is started or looked up.
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
        // The counter is global and outlives a test, so each test starts it again from zero.
        gDeaths = 0;
    }
    void TearDown() override {
        // The test body's local proxies are already gone at this point. With the service dead as
        // well, nothing should keep the counts above the baseline for long.
        service_.kill();
        // A dead session is finished on the platform's I/O thread, which
        // drops its last counts on remote binders a moment after the death.
        (void)eventually([&] {
            // Counts that never settle are not reported by this wait, whose result is dropped. It
            // just has to come before the base class's TearDown.
            const AHostLiveCounts now = AHost_getLiveCounts();
            return now.binders == baseline_.binders && now.weaks == baseline_.weaks;
        });
        LiveCountsTest::TearDown();
        unsetenv("ZELNFC_REGISTRY_DIR");
    }

    // Starts `child` in serve mode under kInstance, with `extra` appended to its arguments. The
    // child is a parameter so that a test can run a service other than service_.
    void startService(Child& child, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {ZELNFC_IPC_SERVICE_PATH, "serve", kInstance};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(child.start(args, dir_.path() + "/service.err"));
        // Holds the test until the service says it is up, since a lookup made earlier could find
        // nothing. On failure the child's error log is shown.
        ASSERT_EQ(child.readLine(), "ready") << child.stderrText();
    }

    // Makes a new lookup on each call. SpAIBinder takes over the reference the lookup returns, and
    // the caller has to check the result for null.
    std::shared_ptr<IZelNfc> nfc() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        EXPECT_NE(binder.get(), nullptr);
        return IZelNfc::fromBinder(binder);
    }

    // The echo binder is registered beside the main one, under the same name with "/echo" added.
    // It has no generated proxy, so its class is associated by hand before callEcho can use it.
    ndk::SpAIBinder echo() {
        ndk::SpAIBinder binder(AServiceManager_checkService((kInstance + "/echo").c_str()));
        EXPECT_NE(binder.get(), nullptr);
        EXPECT_TRUE(AIBinder_associateClass(binder.get(), clientClass()));
        return binder;
    }

    // Asks the service how many binders are alive in its own process. The result stays -1 when the
    // call fails, which cannot be mistaken for a real count.
    int64_t serviceLiveBinders(AIBinder* echo) {
        AParcel* reply = nullptr;
        int64_t count = -1;
        if (callEcho(echo, ipc_echo::kLiveBinders, nullptr, -1, &reply) == STATUS_OK) {
            (void)AParcel_readInt64(reply, &count);
        }
        AParcel_delete(reply);
        return count;
    }

    // Holds the registry and the children's error logs. Declared before service_, it is destroyed
    // after it.
    TempDir dir_;
    Child service_;
    // This process's live counts at the start of the test, which TearDown waits to see again.
    AHostLiveCounts baseline_{};
};

TEST_F(CrossProcessTest, EveryMethodAnswersAcrossTheProcessBoundary) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->isRemote());

    bool flag = false;
    ASSERT_TRUE(service->setVendorParam("nfc.mode", "reader", &flag).isOk());
    EXPECT_TRUE(flag);
    std::string value;
    ASSERT_TRUE(service->getVendorParam("nfc.mode", &value).isOk());
    EXPECT_EQ(value, "reader");
    // An error the service raises must arrive with all its parts: the exception kind, the
    // service's own code and the message text.
    ndk::ScopedAStatus missing = service->getVendorParam("absent", &value);
    EXPECT_EQ(missing.getExceptionCode(), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(missing.getServiceSpecificError(), 1);
    EXPECT_STREQ(missing.getMessage(), "no such parameter");

    std::vector<uint8_t> out;
    // Command 1 returns its input reversed, so {1, 2, 3} gives {3, 2, 1}; a reply that merely
    // repeated the request would not pass.
    ASSERT_TRUE(service->ioctl(1, {1, 2, 3}, &out).isOk());
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(service->ioctl(-1, {}, &out).getExceptionCode(), EX_ILLEGAL_ARGUMENT);

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        ndk::ScopedAStatus (*call)(IZelNfc&, bool*);
        bool expected;
    };
    const Case cases[] = {
        {"isJcopUpdateRequired", [](IZelNfc& s, bool* r) { return s.isJcopUpdateRequired(r); }, true},
        {"isLsUpdateRequired", [](IZelNfc& s, bool* r) { return s.isLsUpdateRequired(r); }, false},
        {"resetEse(1)", [](IZelNfc& s, bool* r) { return s.resetEse(1, r); }, true},
        {"resetEse(2)", [](IZelNfc& s, bool* r) { return s.resetEse(2, r); }, false},
        {"setEseUpdateState(IDLE)",
         [](IZelNfc& s, bool* r) { return s.setEseUpdateState(ZelNfcHalEseState::IDLE, r); }, true},
        {"setEseUpdateState(UPDATE_FAILED)",
         [](IZelNfc& s, bool* r) { return s.setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, r); },
         false},
        {"setZelTransitConfig", [](IZelNfc& s, bool* r) { return s.setZelTransitConfig("cfg", r); }, true},
        {"setZelTransitConfig empty", [](IZelNfc& s, bool* r) { return s.setZelTransitConfig("", r); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of what is expected, so a call that reports success without
        // writing its result fails the check.
        bool result = !c.expected;
        ASSERT_TRUE(c.call(*service, &result).isOk());
        EXPECT_EQ(result, c.expected);
    }
    int32_t version = 0;
    ASSERT_TRUE(service->getInterfaceVersion(&version).isOk());
    // The service's answers are compared with the constants compiled into this client's copy of
    // the interface, so both sides must be built from the same version.
    EXPECT_EQ(version, IZelNfc::version);
    std::string hash;
    ASSERT_TRUE(service->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, IZelNfc::hash);
}

TEST_F(CrossProcessTest, ServiceSeesTheCallersUidAndPid) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    AParcel* reply = nullptr;
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kWhoCalls, nullptr, -1, &reply), STATUS_OK);
    int32_t uid = -1;
    int32_t pid = -1;
    // The reply holds two plain integers, the uid first and then the pid, and they have to be read
    // in that order.
    ASSERT_EQ(AParcel_readInt32(reply, &uid), STATUS_OK);
    ASSERT_EQ(AParcel_readInt32(reply, &pid), STATUS_OK);
    AParcel_delete(reply);
    EXPECT_EQ(static_cast<uid_t>(uid), geteuid());
    EXPECT_EQ(static_cast<pid_t>(pid), getpid());
}

TEST_F(CrossProcessTest, BindersTravelInParcelsBothWaysWithIdentityAndCounts) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    // Read before any binder is exchanged; the later checks are differences from this number.
    const int64_t serviceBaseline = serviceLiveBinders(e.get());
    ndk::SpAIBinder mine(AIBinder_new(callbackClass(), nullptr));

    // Ours goes out and comes back as ours.
    AParcel* reply = nullptr;
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kEcho, mine.get(), -1, &reply), STATUS_OK);
    AIBinder* back = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &back), STATUS_OK);
    AParcel_delete(reply);
    // Compares pointers: a binder that returns to its owner must be the very object that left, not
    // a proxy for it. The read added a reference, which is dropped next.
    EXPECT_EQ(back, mine.get());
    AIBinder_decStrong(back);

    // Theirs comes in as one remote binder, and going back it stays that one.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kMake, nullptr, -1, &reply), STATUS_OK);
    AIBinder* made = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &made), STATUS_OK);
    AParcel_delete(reply);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(AIBinder_isRemote(made));
    // The service lets go of its record of ours once our Acquired reaches it,
    // which may be after this reply.
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(e.get()) == serviceBaseline + 1; }));
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kEcho, made, -1, &reply), STATUS_OK);
    AIBinder* madeAgain = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &madeAgain), STATUS_OK);
    AParcel_delete(reply);
    // The service sent its own binder twice, yet there is one remote object for it here, now with
    // two references: `made` and `madeAgain`. Both must be dropped before the service can free its
    // side.
    EXPECT_EQ(madeAgain, made);
    EXPECT_EQ(AIBinder_debugGetRefCount(made), 2);
    AIBinder_decStrong(madeAgain);
    AIBinder_decStrong(made);
    // Releasing it across the session frees it in the service.
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(e.get()) == serviceBaseline; }));

    // A binder the service keeps holds a reference here until it drops it.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kHold, mine.get(), -1, &reply), STATUS_OK);
    AParcel_delete(reply);
    // Releases of earlier transfers may still be on their way.
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine.get()) == 2; }));
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kDrop, nullptr, -1, &reply), STATUS_OK);
    AParcel_delete(reply);
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine.get()) == 1; }));

    // A call on a received binder goes back to its owner, nested in ours.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kCallBack, mine.get(), 41, &reply), STATUS_OK);
    int32_t answer = 0;
    ASSERT_EQ(AParcel_readInt32(reply, &answer), STATUS_OK);
    AParcel_delete(reply);
    EXPECT_EQ(answer, 42);

    // Waiting for a count of 1 makes the local pointer the last holder, so the reset below
    // destroys the object at once and the counter can be checked without polling.
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine.get()) == 1; }));
    const int destroyedBefore = gCallbackDestroyed.load();
    mine.reset();
    EXPECT_EQ(gCallbackDestroyed.load(), destroyedBefore + 1);
}

TEST_F(CrossProcessTest, ACallbackNestedInALargeCallLeavesBothCallsPayloadsWhole) {
    // The service begins its reply, calls back before it reads its request
    // with as many bytes of its own, then ends the reply with the request's
    // and the callback's: a request, a callback and its answer, and a reply
    // begun before the callback, of each size, on the one channel.
    startService(service_);
    ndk::SpAIBinder e = echo();
    ndk::SpAIBinder mine(AIBinder_new(callbackClass(), nullptr));
    AParcel* reply = nullptr;
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kHold, mine.get(), -1, &reply), STATUS_OK);
    AParcel_delete(reply);

    const int32_t sizes[] = {8 << 10, 20 << 10, 40 << 10, 200 << 10};
    for (const int32_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<int8_t> sent(static_cast<size_t>(n));
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<int8_t>(i * 7 + n);
        std::vector<int8_t> theirs(sent.size());
        for (size_t i = 0; i < theirs.size(); ++i) theirs[i] = static_cast<int8_t>(i * 13 + 5);
        for (int round = 0; round < 3; ++round) {
            AParcel* in = nullptr;
            ASSERT_EQ(AIBinder_prepareTransaction(e.get(), &in), STATUS_OK);
            ASSERT_EQ(AParcel_writeInt32(in, n), STATUS_OK);
            ASSERT_EQ(ipc_echo::writeBytes(in, sent), STATUS_OK);
            ASSERT_EQ(AIBinder_transact(e.get(), ipc_echo::kCallBackAroundBytes, &in, &reply, 0),
                      STATUS_OK);
            std::vector<int8_t> first;
            std::vector<int8_t> back;
            std::vector<int8_t> answered;
            EXPECT_EQ(ipc_echo::readBytes(reply, &first), STATUS_OK);
            EXPECT_EQ(ipc_echo::readBytes(reply, &back), STATUS_OK);
            EXPECT_EQ(ipc_echo::readBytes(reply, &answered), STATUS_OK);
            AParcel_delete(reply);
            EXPECT_TRUE(first == theirs);
            EXPECT_TRUE(back == sent);
            EXPECT_TRUE(answered == theirs);
        }
    }
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kDrop, nullptr, -1, &reply), STATUS_OK);
    AParcel_delete(reply);
}

TEST_F(CrossProcessTest, RepliesKeptWhileLaterCallsAreMadeStayWhole) {
    // Replies of each size kept unread while the same thread makes the next
    // calls, on the same channel; then read, in the order they came.
    startService(service_);
    ndk::SpAIBinder e = echo();
    const int32_t sizes[] = {16, 8 << 10, 40 << 10, 200 << 10};
    for (const int32_t n : sizes) {
        SCOPED_TRACE(n);
        constexpr int kKept = 3;
        std::vector<int8_t> sent[kKept];
        AParcel* replies[kKept] = {};
        for (int i = 0; i < kKept; ++i) {
            sent[i].assign(static_cast<size_t>(n), static_cast<int8_t>(i + 1));
            AParcel* in = nullptr;
            ASSERT_EQ(AIBinder_prepareTransaction(e.get(), &in), STATUS_OK);
            ASSERT_EQ(ipc_echo::writeBytes(in, sent[i]), STATUS_OK);
            ASSERT_EQ(AIBinder_transact(e.get(), ipc_echo::kBytes, &in, &replies[i], 0), STATUS_OK);
        }
        for (int i = 0; i < kKept; ++i) {
            std::vector<int8_t> back;
            EXPECT_EQ(ipc_echo::readBytes(replies[i], &back), STATUS_OK);
            EXPECT_TRUE(back == sent[i]) << "reply " << i;
            AParcel_delete(replies[i]);
        }
        // And once they are let go, the next call is answered as ever.
        AParcel* in = nullptr;
        AParcel* reply = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(e.get(), &in), STATUS_OK);
        ASSERT_EQ(ipc_echo::writeBytes(in, sent[0]), STATUS_OK);
        ASSERT_EQ(AIBinder_transact(e.get(), ipc_echo::kBytes, &in, &reply, 0), STATUS_OK);
        std::vector<int8_t> back;
        EXPECT_EQ(ipc_echo::readBytes(reply, &back), STATUS_OK);
        EXPECT_TRUE(back == sent[0]);
        AParcel_delete(reply);
    }
}

TEST_F(CrossProcessTest, BindersNamedBackToTheirOwnerAreLetGoWithNoFurtherCall) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    // The counts are read over a session of their own: a later call on the
    // channel that carried the binders must not be what lets them go.
    ndk::SpAIBinder observer = echo();
    const int64_t serviceBaseline = serviceLiveBinders(observer.get());

    // Ours comes back in a reply: the service lets go of it once we have it.
    ndk::SpAIBinder mine(AIBinder_new(callbackClass(), nullptr));
    AParcel* reply = nullptr;
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kEcho, mine.get(), -1, &reply), STATUS_OK);
    // The returned binder is never read out of the reply, so deleting the parcel must also give up
    // whatever reference it carries.
    AParcel_delete(reply);
    // Read before the reset, because the object may be destroyed during the reset itself or only
    // later, when the service's release arrives.
    const int destroyedBefore = gCallbackDestroyed.load();
    mine.reset();
    EXPECT_TRUE(eventually([&] { return gCallbackDestroyed.load() == destroyedBefore + 1; }));
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(observer.get()) == serviceBaseline; }));

    // Theirs goes back in a one-way call: we let go of it once they have it.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kMake, nullptr, -1, &reply), STATUS_OK);
    AIBinder* made = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &made), STATUS_OK);
    AParcel_delete(reply);
    ASSERT_NE(made, nullptr);
    // A one-way call brings no answer, so success here says that it was sent, not that the service
    // has handled it.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kEcho, made, -1, &reply, FLAG_ONEWAY), STATUS_OK);
    AParcel_delete(reply);
    // Our last reference may go before the service has handled the call above. The service's count
    // must still come back to the baseline afterwards.
    AIBinder_decStrong(made);
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(observer.get()) == serviceBaseline; }))
            << serviceLiveBinders(observer.get()) << " binders in the service, " << serviceBaseline
            << " before";
}

TEST_F(CrossProcessTest, OneWayCallsAreSentWithoutWaitingAndKeepTheirOrder) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    ndk::SpAIBinder mine(AIBinder_new(callbackClass(), nullptr));
    AParcel* reply = nullptr;
    // The one-way hold is followed at once by a two-way one, whose reply gives the number held. A
    // result of 2 shows that the first had already run; had it been lost or overtaken, the answer
    // would be 1.
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kHold, mine.get(), -1, &reply, FLAG_ONEWAY), STATUS_OK);
    AParcel_delete(reply);
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kHold, mine.get(), -1, &reply), STATUS_OK);
    int32_t held = 0;
    ASSERT_EQ(AParcel_readInt32(reply, &held), STATUS_OK);
    AParcel_delete(reply);
    EXPECT_EQ(held, 2);
    ASSERT_EQ(callEcho(e.get(), ipc_echo::kDrop, nullptr, -1, &reply), STATUS_OK);
    AParcel_delete(reply);
    // One drop releases both holds, which leaves just the local pointer's reference.
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine.get()) == 1; }));
}

TEST_F(CrossProcessTest, NestedCallsPastTheDepthLimitFailAndTheSessionGoesOn) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    ndk::SpAIBinder mine(AIBinder_new(callbackClass(), nullptr));
    // The limit is asked for rather than written down, so the depths below follow it if it
    // changes. With a limit of 32 they would be 14 and 64. A limit under 4 would make the first
    // one negative, and callEcho would then leave the number out.
    const int depthLimit = AHost_getSocketLimits().maxCallDepth;
    AParcel* reply = nullptr;
    // Each bounce is one more call nested on both sides.
    EXPECT_EQ(callEcho(e.get(), ipc_echo::kBounce, mine.get(), depthLimit / 2 - 2, &reply), STATUS_OK);
    AParcel_delete(reply);
    // Far past the limit, so some inner call is refused. That status is handed back level by level
    // through callbackTransact until it reaches this outermost call.
    EXPECT_EQ(callEcho(e.get(), ipc_echo::kBounce, mine.get(), depthLimit * 2, &reply),
              STATUS_FAILED_TRANSACTION);
    // An ordinary call on the same binder shows that the failed nesting has unwound and that the
    // session still serves.
    EXPECT_EQ(callEcho(e.get(), ipc_echo::kCallBack, mine.get(), 1, &reply), STATUS_OK);
    AParcel_delete(reply);
    // References taken at each level must all be given back, including those of the levels that
    // failed.
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine.get()) == 1; }));
}

TEST_F(CrossProcessTest, KillDuringACallAnswersDeadObjectAndNotifiesOnce) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(countDeath));
    ASSERT_EQ(AIBinder_linkToDeath(service->asBinder().get(), recipient.get(), nullptr), STATUS_OK);

    binder_status_t inCall = STATUS_OK;
    // The call blocks, so it runs on a thread of its own while this one kills the service.
    std::thread caller([&] {
        std::vector<uint8_t> out;
        inCall = service->ioctl(2, {}, &out).getStatus();
    });
    // The service writes this line from inside the call, so the kill below hits a request that is
    // being served rather than one not yet delivered.
    ASSERT_EQ(service_.readLine(), "in-call");
    service_.kill();
    // The join also orders the thread's write to inCall before the read that follows.
    caller.join();
    EXPECT_EQ(inCall, STATUS_DEAD_OBJECT);
    EXPECT_TRUE(eventually([] { return gDeaths.load() > 0; }));
    EXPECT_FALSE(AIBinder_isAlive(service->asBinder().get()));
    bool flag = false;
    // Calls after the death fail with the same status as the one it interrupted, and so does
    // linking a recipient to the dead binder.
    EXPECT_EQ(service->isJcopUpdateRequired(&flag).getStatus(), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_linkToDeath(service->asBinder().get(), recipient.get(), nullptr),
              STATUS_DEAD_OBJECT);
    // Checked last, so that a second notice caused by the later calls or by the refused link would
    // be counted too.
    EXPECT_EQ(gDeaths.load(), 1);
}

TEST_F(CrossProcessTest, DeathBeforeTheFirstCallIsStillNotified) {
    startService(service_);
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_NE(binder.get(), nullptr);
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(countDeath));
    // Linked straight after the lookup, with no class associated and no call made, so the notice
    // cannot depend on earlier traffic from this test.
    ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), nullptr), STATUS_OK);
    service_.kill();
    EXPECT_TRUE(eventually([] { return gDeaths.load() > 0; }));
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
    EXPECT_EQ(gDeaths.load(), 1);
}

TEST_F(CrossProcessTest, ServiceDropsWhatADeadClientHeldAndHearsOfItsDeath) {
    startService(service_);
    ndk::SpAIBinder e = echo();
    // Asks the service how many deaths it has been told of. It gives -1 when the call fails, which
    // matches neither of the expected values.
    auto deaths = [&] {
        int32_t n = -1;
        AParcel* r = nullptr;
        if (callEcho(e.get(), ipc_echo::kDeaths, nullptr, -1, &r) == STATUS_OK) {
            (void)AParcel_readInt32(r, &n);
        }
        AParcel_delete(r);
        return n;
    };
    // Read before the second client exists, so the differences below belong to that client alone.
    const int64_t baseline = serviceLiveBinders(e.get());
    Child holder;
    ASSERT_TRUE(holder.start({ZELNFC_IPC_SERVICE_PATH, "hold", kInstance}, dir_.path() + "/hold.err"));
    ASSERT_EQ(holder.readLine(), "holding") << holder.stderrText();
    // The binder it holds and the one of its own the service watches.
    EXPECT_EQ(serviceLiveBinders(e.get()), baseline + 2);
    EXPECT_EQ(deaths(), 0);
    // A killed process cannot release anything itself, so the service has to clean up from the
    // loss of the connection.
    holder.kill();
    EXPECT_TRUE(eventually([&] { return deaths() == 1; }));
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(e.get()) == baseline; }));
}

TEST_F(CrossProcessTest, DumpReachesTheServiceThroughAPipe) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char* args[] = {"-a", "--verbose"};
    // Nothing reads the pipe until this call returns. The expected text is 19 bytes; one larger
    // than the pipe's capacity would block the service's write and this call with it.
    EXPECT_EQ(AIBinder_dump(service->asBinder().get(), fds[1], args, 2), STATUS_OK);
    // Our write end has to be closed before the loop below, or read would never report the end of
    // the file and the test would hang.
    close(fds[1]);
    // End of file comes only once the service has closed its copy too.
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(text, "dump: -a --verbose\n");
    // A negative descriptor is reported as a bad value.
    EXPECT_EQ(AIBinder_dump(service->asBinder().get(), -1, nullptr, 0), STATUS_BAD_VALUE);
}

// A dump goes through the library's relay to whatever the caller's
// descriptor is: a pipe, a socket or a regular file each get the whole
// text, and their end once the service has closed its copy; a directory
// cannot take one.
TEST_F(CrossProcessTest, DumpReachesEveryKindOfDescriptor) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    const std::string big(300 * 1024, 'x');
    const std::string bigArg = std::to_string(big.size());
    struct Case {
        const char* name;
        const char* kind;  // pipe, socket, file
        std::vector<const char*> args;
        std::string expected;
    } cases[] = {
            {"a pipe", "pipe", {"-a"}, "dump: -a\n"},
            {"a socket", "socket", {"-a"}, "dump: -a\n"},
            {"a regular file", "file", {"-a"}, "dump: -a\n"},
            {"a large dump into a pipe", "pipe", {"big", bigArg.c_str()}, big},
            {"a large dump into a file", "file", {"big", bigArg.c_str()}, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        const std::string kind = c.kind;
        if (kind == "pipe") {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        } else if (kind == "socket") {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            const std::string path = dir_.path() + "/dump.txt";
            fds[1] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            fds[0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fds[0], 0);
            ASSERT_GE(fds[1], 0);
        }
        // Read meanwhile: a large dump does not fit a pipe.
        std::string text;
        std::thread reader;
        if (kind != "file") {
            reader = std::thread([&] {
                char chunk[4096];
                ssize_t n;
                while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
                    text.append(chunk, static_cast<size_t>(n));
                }
            });
        }
        std::vector<const char*> args = c.args;
        EXPECT_EQ(AIBinder_dump(service->asBinder().get(), fds[1], args.data(),
                                static_cast<uint32_t>(args.size())),
                  STATUS_OK);
        close(fds[1]);
        if (reader.joinable()) {
            reader.join();
        } else {
            char chunk[4096];
            ssize_t n;
            while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
                text.append(chunk, static_cast<size_t>(n));
            }
        }
        close(fds[0]);
        EXPECT_EQ(text.size(), c.expected.size());
        EXPECT_TRUE(text == c.expected);
    }
    const int directory = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(AIBinder_dump(service->asBinder().get(), directory, nullptr, 0), STATUS_BAD_VALUE);
    close(directory);
}

TEST_F(CrossProcessTest, StoppingThePoolReturnsFromJoinAndClientsSeeTheDeath) {
    startService(service_);
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    // Shows that the session is alive first, so that the death seen at the end is a change.
    ASSERT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    // Sends SIGTERM itself instead of using the fixture's kill, so that the service can shut down
    // in order. The exit status 0 below stands for that orderly end.
    ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
    EXPECT_EQ(service_.wait(), 0) << service_.stderrText();
    EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(binder.get()); }));
}

TEST_F(CrossProcessTest, OversizedRequestIsRefusedBeforeSendingAndTheSessionGoesOn) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    // The limit belongs to the whole process, so it is saved here and put back before the next
    // call. The check in between is an EXPECT, which lets the restoring line run even when it
    // fails.
    const size_t saved = AHost_getTransactionLimit();
    AHost_setTransactionLimit(4096);
    std::vector<uint8_t> out;
    // 8192 bytes of payload alone are twice the limit just set, before any header is added.
    EXPECT_EQ(service->ioctl(1, std::vector<uint8_t>(8192, 1), &out).getStatus(),
              STATUS_FAILED_TRANSACTION);
    AHost_setTransactionLimit(saved);
    EXPECT_TRUE(service->ioctl(1, {9}, &out).isOk());
}

TEST_F(CrossProcessTest, OversizedReplyIsAnErrorFrameAndTheSessionGoesOn) {
    // Set only while the child is started, so the lower limit reaches this service and no child
    // started later.
    setenv("ZELNFC_TRANSACTION_LIMIT", "65536", 1);
    startService(service_);
    unsetenv("ZELNFC_TRANSACTION_LIMIT");
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    std::vector<uint8_t> size(4);
    const int32_t big = 100000;
    // Command 3 reads its input as a four-byte integer in native byte order and replies with that
    // many bytes. 100000 is above the service's limit of 65536; the 1000 used afterwards is well
    // below it.
    std::memcpy(size.data(), &big, 4);
    std::vector<uint8_t> out;
    EXPECT_EQ(service->ioctl(3, size, &out).getStatus(), STATUS_FAILED_TRANSACTION);
    const int32_t small = 1000;
    std::memcpy(size.data(), &small, 4);
    ASSERT_TRUE(service->ioctl(3, size, &out).isOk());
    EXPECT_EQ(out.size(), 1000u);
    // A large call within the limits travels whole.
    std::vector<uint8_t> large(60000);
    // The product is cut to a byte, giving 0, 7, 14 and so on; index 37 gives 259, stored as 3. A
    // varied pattern shows misplaced bytes that a constant fill would hide.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(service->ioctl(1, large, &out).isOk());
    // Command 1 reverses its input, so the reply is compared with the request read backwards. The
    // form with four iterators also fails when the lengths differ.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), large.rbegin(), large.rend()));
}

// A call refused for its size leaves the thread a record of which limit
// refused it, for tools to tell their users which one to raise: this
// process's own for a request or a reply, or the service's from its hello.
TEST_F(CrossProcessTest, ASizeRefusalSaysWhichLimitRefusedIt) {
    setenv("ZELNFC_TRANSACTION_LIMIT", "16384", 1);
    startService(service_);
    unsetenv("ZELNFC_TRANSACTION_LIMIT");
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    const size_t saved = AHost_getTransactionLimit();
    std::vector<uint8_t> replySize(4);
    const int32_t replyBytes = 12000;
    std::memcpy(replySize.data(), &replyBytes, 4);
    struct Case {
        const char* name;
        size_t ownLimit;             // set after the hello: the service never hears of it
        std::vector<uint8_t> data;   // for ioctl 1 (echoed reversed), or 3 (a reply this large)
        int64_t command;
        int reply;
        int peers;
        size_t limit;
    };
    const Case cases[] = {
            {"a request over this process's limit", 4096, std::vector<uint8_t>(8192, 1), 1, 0, 0,
             4096},
            {"a request over the service's", saved, std::vector<uint8_t>(20000, 1), 1, 0, 1,
             16384},
            {"a reply over this process's limit", 8192, replySize, 3, 1, 0, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AHost_setTransactionLimit(c.ownLimit);
        std::vector<uint8_t> out;
        EXPECT_EQ(service->ioctl(c.command, c.data, &out).getStatus(), STATUS_FAILED_TRANSACTION);
        const AHostSizeRefusal refusal = AHost_getLastSizeRefusal();
        AHost_setTransactionLimit(saved);
        EXPECT_EQ(refusal.refused, 1);
        EXPECT_EQ(refusal.reply, c.reply);
        EXPECT_EQ(refusal.peers, c.peers);
        EXPECT_EQ(refusal.limit, c.limit);
        EXPECT_GT(refusal.size, refusal.limit);
        // The next call goes through, and leaves no refusal behind.
        EXPECT_TRUE(service->ioctl(1, {9}, &out).isOk());
        EXPECT_EQ(AHost_getLastSizeRefusal().refused, 0);
    }
}

// ---- The peer's uid, both ways (CI runs as root, so both run there) -----------

constexpr uid_t kOtherUid = 65534;

TEST_F(CrossProcessTest, ServiceRefusesAClientOfAnotherUid) {
    // Let the other uid reach the socket past the directory's permissions:
    // the directory may be searched (not written) by others, the socket
    // written by anyone.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    startService(service_);
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    // The socket can be opened up only now, because it does not exist until the service has
    // started.
    ASSERT_EQ(chmod(path, 0666), 0);
    // The peer speaks the protocol itself, so that only the service's check
    // can stop it: the service closes before it answers the hello.
    Child peer;
    // Switching to another uid needs root, so this peer cannot run under an ordinary account.
    ASSERT_TRUE(peer.start({ZELNFC_IPC_SERVICE_PATH, "rawhello", path, "--uid", std::to_string(kOtherUid)},
                           dir_.path() + "/peer.err"));
    // The peer reports its outcome by exit status: 3 when the hello goes unanswered, and 0 when it
    // is answered, as for the run under our own uid below.
    EXPECT_EQ(peer.wait(), 3) << peer.stderrText();
    // The refusal is logged before the socket is closed; look again for a
    // while in case the log file is read before the write shows (a hang
    // guard, not a timing check).
    std::string refusal = service_.stderrText();
    // At most 100 rounds of 50 ms, about five seconds, and it stops as soon as the text appears.
    for (int i = 0; i < 100 && refusal.find("refused a client of uid 65534") == std::string::npos;
         ++i) {
        usleep(50 * 1000);
        refusal = service_.stderrText();
    }
    EXPECT_NE(refusal.find("refused a client of uid 65534"), std::string::npos)
            << "service: " << refusal << "\npeer: " << peer.stderrText();
    // The same peer of the service's own uid gets its answer.
    Child rawSame;
    ASSERT_TRUE(rawSame.start({ZELNFC_IPC_SERVICE_PATH, "rawhello", path}, dir_.path() + "/raw.err"));
    EXPECT_EQ(rawSame.wait(), 0) << rawSame.stderrText();
    // A client of the service's own uid is still served.
    Child same;
    ASSERT_TRUE(same.start({ZELNFC_IPC_SERVICE_PATH, "connect", path}, dir_.path() + "/same.err"));
    EXPECT_EQ(same.wait(), 0) << same.stderrText();
}

TEST_F(CrossProcessTest, ClientRefusesAServiceOfAnotherUid) {
    // The other uid's service keeps its own registry inside ours.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string theirs = dir_.path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    // Giving the directory away needs root. With mode 0700 it is then private to the other uid,
    // whose service can create its socket there.
    ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
    // Points at the other registry both for the service started next and for the first lookup
    // below.
    setenv("ZELNFC_REGISTRY_DIR", theirs.c_str(), 1);
    ASSERT_TRUE(service_.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--uid",
                                std::to_string(kOtherUid)},
                               dir_.path() + "/service.err"));
    ASSERT_EQ(service_.readLine(), "ready") << service_.stderrText();
    // Our own lookups refuse a directory of another owner outright...
    testing::internal::CaptureStderr();
    AIBinder* found = AServiceManager_checkService(kInstance.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, nullptr);
    // Gives the reference back in case the lookup wrongly succeeded, so that such a failure does
    // not also show up as a leaked binder.
    AIBinder_decStrong(found);
    EXPECT_NE(err.find("not owned by this user"), std::string::npos) << err;
    setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
    // ...and a direct connection refuses their socket by its peer's uid.
    const std::string path =
            theirs + "/vendor%2Etavik%2Ehardware%2Ezelnfc%2EIZelNfc%2Fdefault.sock";
    // The file name is the instance name with each dot written as %2E and the slash as %2F. Naming
    // the socket directly avoids the directory's owner check that stopped the lookup above, which
    // leaves the peer's uid as the reason for refusal.
    testing::internal::CaptureStderr();
    AIBinder* binder = AHost_checkServiceAt(path.c_str());
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(binder, nullptr);
    AIBinder_decStrong(binder);
    EXPECT_NE(err.find("runs as uid 65534"), std::string::npos) << err;
}

// ---- Many threads --------------------------------------------------------------

class ConcurrencyCrossProcess : public CrossProcessTest {
protected:
    // Each thread sets and reads back parameters of its own and checks ioctl
    // answers; returns the number of wrong results.
    static int exercise(IZelNfc& service, int thread) {
        int wrong = 0;
        for (int i = 0; i < 50; ++i) {
            // The key depends on the thread, so no other thread overwrites it and the value read
            // back must be the one just stored.
            const std::string key = "key." + std::to_string(thread);
            // Differs for each thread and round, since i stays below 50: thread 3 in round 7
            // stores 3007. An answer delivered to the wrong caller therefore shows.
            const std::string value = std::to_string(thread * 1000 + i);
            bool stored = false;
            std::string read;
            if (!service.setVendorParam(key, value, &stored).isOk() || !stored) ++wrong;
            if (!service.getVendorParam(key, &read).isOk() || read != value) ++wrong;
            std::vector<uint8_t> out;
            const std::vector<uint8_t> data = {static_cast<uint8_t>(thread), static_cast<uint8_t>(i)};
            // Two bytes come back swapped, so {3, 7} must return {7, 3}. Each round can add up to
            // three errors, 150 for a whole run.
            if (!service.ioctl(1, data, &out).isOk() || out != std::vector<uint8_t>{data[1], data[0]}) {
                ++wrong;
            }
        }
        return wrong;
    }
};

TEST_F(ConcurrencyCrossProcess, SixteenThreadsOverOneProxy) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The shared proxy and the atomic total are captured by reference and outlive the
    // threads, which are joined below.
    for (int t = 0; t < 16; ++t) threads.emplace_back([&, t] { wrong += exercise(*service, t); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << service_.stderrText();
}

TEST_F(ConcurrencyCrossProcess, SixteenThreadsOverProxiesOfTheirOwn) {
    startService(service_);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Looks the service up inside the thread, so the lookups race each other as well as
            // the calls.
            ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
            std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
            if (service == nullptr) {
                // More than the 150 errors one thread can count in exercise, so a failed lookup
                // stands out in the total.
                wrong += 1000;
                return;
            }
            wrong += exercise(*service, t);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << service_.stderrText();
}

TEST_F(ConcurrencyCrossProcess, ServingThreadsNeverExceedThePoolMaximum) {
    // The maximum counts the service's main thread, which joins the pool;
    // with 0 the pool starts none of its own and the main thread serves alone.
    struct Case {
        const char* threads;
        int32_t most;
    };
    for (const Case& c : {Case{"2", 2}, Case{"0", 1}}) {
        SCOPED_TRACE(std::string("--threads ") + c.threads);
        // A new process for each round, so the highest thread count reported in one round cannot
        // carry over into the next.
        Child service;
        startService(service, {"--threads", c.threads});
        std::shared_ptr<IZelNfc> nfcService = nfc();
        ASSERT_NE(nfcService, nullptr);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        // Six callers with three calls each compete for at most two serving threads, so the pool
        // is pressed against its maximum.
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 3; ++i) {
                    std::vector<uint8_t> out;
                    if (!nfcService->ioctl(4, {}, &out).isOk() || out.size() != 4) failed++;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        std::vector<uint8_t> out;
        // Asked once more after the other calls have ended, so the number covers all of them.
        // Command 4 replies with four bytes, the most threads seen serving, as a native integer.
        ASSERT_TRUE(nfcService->ioctl(4, {}, &out).isOk());
        int32_t most = 0;
        std::memcpy(&most, out.data(), 4);
        EXPECT_EQ(failed.load(), 0);
        // At least 1, because the thread that serves the question itself counts.
        EXPECT_GE(most, 1);
        EXPECT_LE(most, c.most);
    }
}

TEST_F(ConcurrencyCrossProcess, CallsRacingAKillAllEndInDeadObject) {
    startService(service_);
    std::shared_ptr<IZelNfc> service = nfc();
    ASSERT_NE(service, nullptr);
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                bool flag = false;
                const ndk::ScopedAStatus status = service->isJcopUpdateRequired(&flag);
                calls++;
                // A thread leaves its loop only on a failed call, so it is the kill that ends
                // these threads. Were a call to hang after the death, the join below would never
                // return.
                if (status.isOk()) continue;
                if (status.getStatus() != STATUS_DEAD_OBJECT) unexpected++;
                return;
            }
        });
    }
    // Waits until calls are flowing, so the kill lands among them. This has to stay an EXPECT: an
    // early return would destroy threads not yet joined, and that terminates the process.
    EXPECT_TRUE(eventually([&] { return calls.load() >= 100; }));
    service_.kill();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
