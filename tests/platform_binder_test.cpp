/*
 * Drives the platform's binder calls directly with raw pointers, from class definition and
 * reference counts to transactions, dumps and thread races. A Probe serves as the user data of
 * most binders, and its counters show from outside what the callbacks did and how often. The
 * transaction tests run twice, once on a local binder and once on a remote one over an in-process
 * connection, with the same expectations. Nothing releases a raw reference automatically, so the
 * tests drop what they take, and a Probe has to outlive its binder. The two thread tests at the
 * end use no fixture and do their own accounting.
 */
#include "support/live_counts.h"
#include "support/test_service.h"

#include <android/binder_ibinder.h>
#include <android/binder_stability.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_service::Probe;

// Makes the argument of AIBinder_new the binder's user data without allocating, so there is
// nothing for ignoreDestroy to free.
void* passArgs(void* args) { return args; }
void ignoreDestroy(void*) {}
// Fills the mandatory transaction slot of classes whose handler is not the subject of a test.
binder_status_t refuseAll(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// A second class object with the probe's descriptor, and one with another.
AIBinder_Class* twinClass() {
    // Equal text but a different object is the point on which local and remote binders differ: a
    // local binder refuses this class, while a remote one accepts it by its descriptor.
    static AIBinder_Class* clazz =
            AIBinder_Class_define(test_service::kDescriptor, passArgs, ignoreDestroy, refuseAll);
    return clazz;
}
AIBinder_Class* otherClass() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define("zelnfc.test.IOther", passArgs, ignoreDestroy, refuseAll);
    return clazz;
}

// Lets a test change the transaction limit freely. The limit is set without naming a binder or
// connection, so a value left behind would reach later tests.
class BinderTest : public LiveCountsTest {
protected:
    void TearDown() override {
        AHost_setTransactionLimit(savedLimit_);
        LiveCountsTest::TearDown();
    }

    // Read when the fixture is constructed, before SetUp and the test body can change the limit.
    const size_t savedLimit_ = AHost_getTransactionLimit();
};

TEST_F(BinderTest, ClassDefinitionNeedsADescriptorAndEveryCallback) {
    struct Case {
        const char* name;
        const char* descriptor;
        AIBinder_Class_onCreate onCreate;
        AIBinder_Class_onDestroy onDestroy;
        AIBinder_Class_onTransact onTransact;
        bool defined;
    };
    // A failing row spoils one argument of the complete row, so its refusal has a single cause.
    // The bytes C0 80 are an overlong encoding of NUL, which UTF-8 forbids.
    const Case cases[] = {
        {"complete", "zelnfc.test.IComplete", passArgs, ignoreDestroy, refuseAll, true},
        {"null descriptor", nullptr, passArgs, ignoreDestroy, refuseAll, false},
        {"descriptor not UTF-8", "zelnfc.\xC0\x80", passArgs, ignoreDestroy, refuseAll, false},
        {"null onCreate", "zelnfc.test.I", nullptr, ignoreDestroy, refuseAll, false},
        {"null onDestroy", "zelnfc.test.I", passArgs, nullptr, refuseAll, false},
        {"null onTransact", "zelnfc.test.I", passArgs, ignoreDestroy, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AIBinder_Class* clazz = AIBinder_Class_define(c.descriptor, c.onCreate, c.onDestroy, c.onTransact);
        EXPECT_EQ(clazz != nullptr, c.defined);
        if (clazz != nullptr) {
            EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), c.descriptor);
        }
    }
}

TEST_F(BinderTest, NullBindersAndClassesAreHarmless) {
    AIBinder_Class_setOnDump(nullptr, nullptr);
    AIBinder_Class_setHandleShellCommand(nullptr, nullptr);
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
    AIBinder_markVintfStability(nullptr);
    EXPECT_EQ(AIBinder_Class_getDescriptor(nullptr), nullptr);
    // Calls that return a pointer answer null for a null argument, the yes-or-no calls answer
    // false, and those with a status answer STATUS_UNEXPECTED_NULL. The reference count is -1,
    // which cannot be mistaken for a real count.
    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(nullptr), -1);
    EXPECT_FALSE(AIBinder_isRemote(nullptr));
    EXPECT_FALSE(AIBinder_isAlive(nullptr));
    EXPECT_FALSE(AHost_isVintfStable(nullptr));
    EXPECT_EQ(AIBinder_ping(nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_dump(nullptr, 1, nullptr, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_getClass(nullptr), nullptr);
    EXPECT_EQ(AIBinder_getUserData(nullptr), nullptr);
    EXPECT_FALSE(AIBinder_associateClass(nullptr, test_service::probeClass()));
    AParcel* in = nullptr;
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);
    // The refused call leaves the out parameter null, so a caller has nothing to free.
    EXPECT_EQ(in, nullptr);
}

TEST_F(BinderTest, LocalBinderCountsReferencesAndIsDestroyedOnce) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(probe.created, 1);
    EXPECT_EQ(AIBinder_getUserData(binder), &probe);
    EXPECT_EQ(AIBinder_getClass(binder), test_service::probeClass());
    EXPECT_FALSE(AIBinder_isRemote(binder));
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    // AIBinder_new hands out the first reference. Two more make 3, two drops lead back to 1 with
    // the probe untouched, and the third drop destroys it.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    AIBinder_incStrong(binder);
    AIBinder_incStrong(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    AIBinder_decStrong(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(BinderTest, WeakReferencePromotesUntilTheBinderDies) {
    // Counted relative to a starting value, since other records may already exist in the process.
    const int64_t recordsBefore = AHost_getLiveCounts().binders;
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    ASSERT_NE(weak, nullptr);
    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, binder);
    // Promotion adds a strong reference of its own, so both the original and the promoted one must
    // be dropped before the binder dies.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(promoted);
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 1);
    // The record stays for the weak reference, which no longer promotes.
    EXPECT_EQ(AHost_getLiveCounts().binders, recordsBefore + 1);
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    // Trying to promote a dead binder must not run onDestroy a second time.
    EXPECT_EQ(probe.destroyed, 1);
    AIBinder_Weak_delete(weak);
    // Deleting the last weak reference frees the record that the dead binder had left behind.
    EXPECT_EQ(AHost_getLiveCounts().binders, recordsBefore);
}

TEST_F(BinderTest, WeakReferenceToNothingNeverPromotes) {
    const int64_t weaksBefore = AHost_getLiveCounts().weaks;
    AIBinder_Weak* weak = AIBinder_Weak_new(nullptr);
    // A weak reference to null is a real object that counts as live and has to be deleted, unlike
    // the null weak pointer in the last two calls.
    ASSERT_NE(weak, nullptr);
    EXPECT_EQ(AHost_getLiveCounts().weaks, weaksBefore + 1);
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    AIBinder_Weak_delete(weak);
    AIBinder_Weak_delete(nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
}

// User data of a binder whose onDestroy re-enters the platform as an owner
// object would: it deletes its weak reference to the dying binder, checks
// that the binder cannot be revived, and releases a binder it holds.
struct Owner {
    // Deleted by ownerDestroy and not by the test.
    AIBinder_Weak* self = nullptr;
    // A strong reference that ownerDestroy gives up. The probe behind it shows whether the nested
    // destruction took place.
    AIBinder* held = nullptr;
    int destroyed = 0;
    bool revived = false;
};

void* ownerCreate(void* args) { return args; }
void ownerDestroy(void* userData) {
    auto* owner = static_cast<Owner*>(userData);
    ++owner->destroyed;
    // The strong count has already reached zero here, so the promotion must fail. If it succeeded,
    // the flag would record it and the reference would be dropped again below; for the expected
    // null that drop does nothing.
    AIBinder* again = AIBinder_Weak_promote(owner->self);
    owner->revived = again != nullptr;
    AIBinder_decStrong(again);
    // Deletes the weak reference while the platform is still inside the final release of the same
    // binder, so that release must not depend on this reference afterwards.
    AIBinder_Weak_delete(owner->self);
    // Starts a second destruction inside the first. A platform that held a non-recursive lock
    // while calling onDestroy would hang at this point.
    AIBinder_decStrong(owner->held);
}

TEST_F(BinderTest, OnDestroyMayReenterThePlatform) {
    static AIBinder_Class* ownerClass =
            AIBinder_Class_define("zelnfc.test.IOwner", ownerCreate, ownerDestroy, refuseAll);
    Probe probe;
    Owner owner;
    owner.held = test_service::newProbeBinder(&probe);
    AIBinder* binder = AIBinder_new(ownerClass, &owner);
    // Filled in after creation because the weak reference needs the binder. The binder keeps a
    // pointer to owner, so its callback sees the later value.
    owner.self = AIBinder_Weak_new(binder);
    // This one release destroys both binders, the outer one first and the held one from within its
    // callback.
    AIBinder_decStrong(binder);
    EXPECT_EQ(owner.destroyed, 1);
    EXPECT_FALSE(owner.revived);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(BinderTest, AssociateClassRules) {
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();

    struct Step {
        const char* name;
        bool remote;
        const AIBinder_Class* clazz;
        bool expected;
        // The class is checked after a refusal too, since a refused association must leave it as
        // it was.
        const AIBinder_Class* classAfter;
    };
    // In order: a remote binder keeps the first matching class it takes.
    const Step steps[] = {
        {"local: its own class", false, test_service::probeClass(), true, test_service::probeClass()},
        {"local: another class object, same descriptor", false, twinClass(), false,
         test_service::probeClass()},
        {"local: another descriptor", false, otherClass(), false, test_service::probeClass()},
        {"local: null class", false, nullptr, false, test_service::probeClass()},
        {"remote: another descriptor", true, otherClass(), false, nullptr},
        {"remote: null class", true, nullptr, false, nullptr},
        {"remote: first matching class", true, twinClass(), true, twinClass()},
        {"remote: the same class again", true, twinClass(), true, twinClass()},
        {"remote: a second matching class keeps the first", true, test_service::probeClass(), true,
         twinClass()},
        {"remote: another descriptor after a class", true, otherClass(), false, twinClass()},
    };
    AIBinder* remote = AHostConnection_getRemote(connection, local);
    ASSERT_NE(remote, nullptr);
    // The order of the rows matters for the remote binder. It has no class until twinClass() is
    // accepted, and from then on probeClass() is accepted as well but does not replace it.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        AIBinder* binder = s.remote ? remote : local;
        EXPECT_EQ(AIBinder_associateClass(binder, s.clazz), s.expected);
        EXPECT_EQ(AIBinder_getClass(binder), s.classAfter);
    }
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AIBinder_decStrong(local);
}

TEST_F(BinderTest, ClasslessRemoteBinderCannotTransact) {
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, local);
    AParcel* in = nullptr;
    // The token is made from the descriptor of the binder's class, and a fresh remote binder has
    // none, so no request can be prepared.
    EXPECT_EQ(AIBinder_prepareTransaction(remote, &in), STATUS_INVALID_OPERATION);
    EXPECT_EQ(in, nullptr);
    in = AParcel_create();
    AParcel* out = nullptr;
    // The request was created by hand to get past the refused preparation. The transaction is
    // refused as well, yet it still takes the request and clears the caller's pointer, so there is
    // nothing to delete here.
    EXPECT_EQ(AIBinder_transact(remote, test_service::kIncrement, &in, &out, 0),
              STATUS_INVALID_OPERATION);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe.transactions, 0);
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AIBinder_decStrong(local);
}

TEST_F(BinderTest, TransactTakesTheRequestEvenWhenRefusing) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    struct Case {
        const char* name;
        // These flags choose which argument is replaced by null. The last one needs no null at all
        // in the two flag rows, where only the flag value is wrong.
        bool nullBinder;
        bool nullIn;
        bool nullRequest;
        bool nullOut;
        binder_flags_t flags;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"null binder", true, false, false, false, 0, STATUS_UNEXPECTED_NULL},
        {"null in", false, true, false, false, 0, STATUS_UNEXPECTED_NULL},
        {"null request", false, false, true, false, 0, STATUS_UNEXPECTED_NULL},
        {"null out", false, false, false, true, 0, STATUS_UNEXPECTED_NULL},
        {"unknown flag", false, false, false, false, 0x2, STATUS_BAD_VALUE},
        {"unknown high flag", false, false, false, false, 0x80000000u, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* request = nullptr;
        if (!c.nullRequest) {
            // Prepared on the real binder even in the row that later transacts on null, so that
            // there is a request to be consumed.
            ASSERT_EQ(AIBinder_prepareTransaction(binder, &request), STATUS_OK);
        }
        // A pointer that is not null and is never dereferenced. It shows that the refused call
        // itself wrote null, where a variable that started as null would prove nothing.
        AParcel* reply = reinterpret_cast<AParcel*>(0x1);
        EXPECT_EQ(AIBinder_transact(c.nullBinder ? nullptr : binder, test_service::kIncrement,
                                    c.nullIn ? nullptr : &request, c.nullOut ? nullptr : &reply, c.flags),
                  c.expected);
        if (c.nullIn) {
            AParcel_delete(request);  // there was no way to hand it over
        } else {
            EXPECT_EQ(request, nullptr);
        }
        if (!c.nullOut) {
            EXPECT_EQ(reply, nullptr);
        }
    }
    EXPECT_EQ(probe.transactions, 0);
    AIBinder_decStrong(binder);
}

TEST_F(BinderTest, KnownFlagsAreAccepted) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    const int32_t one = 1;
    // Both values are written as binder_flags_t because the braced list needs one common element
    // type.
    for (binder_flags_t flags : {binder_flags_t{FLAG_PRIVATE_VENDOR}, binder_flags_t{0x20}}) {
        SCOPED_TRACE(flags);
        AParcel* reply = nullptr;
        EXPECT_EQ(test_service::transactInt(binder, test_service::kIncrement, &one, &reply, flags),
                  STATUS_OK);
        AParcel_delete(reply);
    }
    AIBinder_decStrong(binder);
}

// Each check of the serving side runs for a local binder directly and for a
// remote binder over an in-process connection: both share one receive path.
class TransactionTest : public BinderTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        BinderTest::SetUp();
        // The fixture keeps its own reference to the local binder in both modes, and TearDown
        // drops it last.
        local_ = test_service::newProbeBinder(&probe_);
        if (GetParam()) {
            connection_ = AHostConnection_newInProcess();
            target_ = AHostConnection_getRemote(connection_, local_);
            // A remote binder needs a class before it can prepare or send a transaction. ASSERT
            // stops SetUp here, and googletest then skips the test body.
            ASSERT_TRUE(AIBinder_associateClass(target_, test_service::probeClass()));
        } else {
            target_ = local_;
            // Takes a second reference for target_, so TearDown can drop target_ and local_ in the
            // same way whether they are one binder or two.
            AIBinder_incStrong(target_);
        }
    }
    void TearDown() override {
        AIBinder_decStrong(target_);
        // In local mode no connection was made and this receives null.
        AHostConnection_delete(connection_);
        AIBinder_decStrong(local_);
        // Checked after the last known reference is gone: a reference leaked by the test body
        // would leave the probe undestroyed, and one dropped too often could not pass unnoticed
        // either.
        EXPECT_EQ(probe_.destroyed, 1);
        BinderTest::TearDown();
    }

    // The token of the probe class as AIBinder_prepareTransaction lays it out.
    int32_t tokenSize() const {
        // Measures a freshly prepared request instead of computing the layout, so the tests do not
        // depend on how the token is encoded. The unused request is deleted.
        AParcel* in = nullptr;
        EXPECT_EQ(AIBinder_prepareTransaction(target_, &in), STATUS_OK);
        const int32_t size = AParcel_getDataSize(in);
        AParcel_delete(in);
        return size;
    }

    Probe probe_;
    AIBinder* local_ = nullptr;
    AHostConnection* connection_ = nullptr;
    AIBinder* target_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, TransactionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Remote" : "Local";
                         });

TEST_P(TransactionTest, PreparedRequestHoldsTheTokenAndPositionAfterIt) {
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(target_, &in), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(in), AParcel_getDataSize(in));
    // Preparation leaves the position behind the token, ready for the first argument, so it has to
    // go back to 0 before the token can be read.
    ASSERT_EQ(AParcel_setDataPosition(in, 0), STATUS_OK);
    struct Text {
        static bool allocate(void* data, int32_t length, char** buffer) {
            auto* s = static_cast<std::string*>(data);
            // The length handed to a string allocator includes the terminating NUL, so the string
            // gets one character more than the text.
            s->resize(static_cast<size_t>(length));
            *buffer = s->data();
            return true;
        }
    };
    std::string token;
    ASSERT_EQ(AParcel_readString(in, &token, Text::allocate), STATUS_OK);
    // Compared as C strings because token also holds the terminator as a character. Comparing it
    // as a std::string would fail on the length.
    EXPECT_STREQ(token.c_str(), test_service::kDescriptor);
    AParcel_delete(in);
}

TEST_P(TransactionTest, HandlerSeesTheFirstArgumentAndAnEmptyReply) {
    const int32_t seven = 7;
    AParcel* reply = nullptr;
    ASSERT_EQ(test_service::transactInt(target_, test_service::kIncrement, &seven, &reply), STATUS_OK);
    EXPECT_EQ(probe_.transactions, 1);
    // The handler starts right behind the token, so the receive path has already read and checked
    // it, and the first thing to read is the argument.
    EXPECT_EQ(probe_.positionAtEntry, tokenSize());
    EXPECT_EQ(probe_.replySizeAtEntry, 0);
    ASSERT_NE(reply, nullptr);
    int32_t answer = 0;
    // The reply comes back rewound, so the caller can read it at once. The handler answers the 7
    // with 8.
    EXPECT_EQ(AParcel_getDataPosition(reply), 0);
    ASSERT_EQ(AParcel_readInt32(reply, &answer), STATUS_OK);
    EXPECT_EQ(answer, 8);
    AParcel_delete(reply);
}

// A length field, then `size` bytes (a multiple of 4) as they lie in the parcel.
void writeWords(AParcel* p, int32_t length, const char* bytes, size_t size) {
    // Writes the length as given without comparing it with size, which is what lets a case claim
    // more bytes than follow.
    ASSERT_EQ(AParcel_writeInt32(p, length), STATUS_OK);
    for (size_t at = 0; at < size; at += 4) {
        int32_t word;
        // Copying avoids a misaligned read and keeps the bytes in their order in memory. A size of
        // 20 gives five words.
        std::memcpy(&word, bytes + at, sizeof word);
        // ASSERT in a helper leaves only the helper. The test itself goes on with a shorter
        // request.
        ASSERT_EQ(AParcel_writeInt32(p, word), STATUS_OK);
    }
}

TEST_P(TransactionTest, RequestWithoutTheRightTokenNeverReachesTheHandler) {
    struct Case {
        const char* name;
        void (*fill)(AParcel*);
    };
    // The descriptor has 18 characters, so several rows claim that length in order to get past a
    // comparison of lengths alone. The last two lay out their bytes by hand: in one a '!' stands
    // where the terminator belongs, and in the other just 12 bytes follow a length of 18.
    const Case cases[] = {
        {"empty request", [](AParcel*) {}},
        {"foreign token",
         [](AParcel* p) { ASSERT_EQ(AParcel_writeString(p, "zelnfc.test.IOther", 18), STATUS_OK); }},
        {"token prefix only",
         [](AParcel* p) { ASSERT_EQ(AParcel_writeString(p, "zelnfc.test", 11), STATUS_OK); }},
        {"null token", [](AParcel* p) { ASSERT_EQ(AParcel_writeString(p, nullptr, -1), STATUS_OK); }},
        {"an int where the token belongs", [](AParcel* p) { ASSERT_EQ(AParcel_writeInt32(p, 18), STATUS_OK); }},
        // The descriptor's own length, so that its bytes are compared.
        {"last byte differs",
         [](AParcel* p) { ASSERT_EQ(AParcel_writeString(p, "zelnfc.test.IProbf", 18), STATUS_OK); }},
        {"descriptor and one byte more",
         [](AParcel* p) { ASSERT_EQ(AParcel_writeString(p, "zelnfc.test.IProbeX", 19), STATUS_OK); }},
        {"descriptor without its NUL", [](AParcel* p) { writeWords(p, 18, "zelnfc.test.IProbe!!", 20); }},
        {"descriptor cut short", [](AParcel* p) { writeWords(p, 18, "zelnfc.test.", 12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = AParcel_create();
        c.fill(in);
        AParcel* reply = reinterpret_cast<AParcel*>(0x1);
        // The transaction takes the request although it refuses it, so the loop has nothing to
        // free.
        EXPECT_EQ(AIBinder_transact(target_, test_service::kIncrement, &in, &reply, 0), STATUS_BAD_TYPE);
        EXPECT_EQ(reply, nullptr);
    }
    // Checked once after the loop: none of the requests may have reached the handler.
    EXPECT_EQ(probe_.transactions, 0);
}

TEST_P(TransactionTest, HandlerResultReachesTheCallerWithoutAReply) {
    // The plain number -1234 shows that a handler's value is passed on as it is and not mapped to
    // one of the named statuses.
    const binder_status_t results[] = {STATUS_UNKNOWN_TRANSACTION, STATUS_PERMISSION_DENIED, -1234};
    for (binder_status_t result : results) {
        SCOPED_TRACE(result);
        probe_.failWith = result;
        AParcel* reply = nullptr;
        EXPECT_EQ(test_service::transactInt(target_, test_service::kFail, nullptr, &reply), result);
        EXPECT_EQ(reply, nullptr);
    }
    AParcel* reply = nullptr;
    // A code that the probe does not handle comes back as unknown, again without a reply.
    EXPECT_EQ(test_service::transactInt(target_, 0x00abcdef, nullptr, &reply),
              STATUS_UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply, nullptr);
}

TEST_P(TransactionTest, OnewayRunsTheHandlerAndAnswersAnEmptyReply) {
    probe_.failWith = STATUS_PERMISSION_DENIED;
    AParcel* reply = nullptr;
    // The handler is set to fail, yet the caller gets STATUS_OK: a one-way call does not report
    // the handler's result. The count below shows that the handler has already run when the call
    // returns.
    ASSERT_EQ(test_service::transactInt(target_, test_service::kFail, nullptr, &reply, FLAG_ONEWAY),
              STATUS_OK);
    EXPECT_EQ(probe_.transactions, 1);
    // The reply is empty but not null, so the caller still has to delete it.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(AParcel_getDataSize(reply), 0);
    AParcel_delete(reply);
}

TEST_P(TransactionTest, RequestSizeLimitHoldsAtTheLimitAndFailsOnePast) {
    const int32_t one = 1;
    // Builds the same request as transactInt will, a token and one int, just to learn its size.
    AParcel* probeRequest = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(target_, &probeRequest), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(probeRequest, one), STATUS_OK);
    const size_t size = static_cast<size_t>(AParcel_getDataSize(probeRequest));
    AParcel_delete(probeRequest);

    AHost_setTransactionLimit(size);
    AParcel* reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target_, test_service::kIncrement, &one, &reply), STATUS_OK);
    AParcel_delete(reply);
    // One byte less than the request needs. The limit is therefore inclusive: the call above
    // passed with exactly size bytes.
    AHost_setTransactionLimit(size - 1);
    reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target_, test_service::kIncrement, &one, &reply),
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(reply, nullptr);
    // Still 1, so the request that was too large was refused before it reached the handler.
    EXPECT_EQ(probe_.transactions, 1);
}

TEST_P(TransactionTest, ReplySizeLimitHoldsAtTheLimitAndFailsOnePast) {
    const int32_t count = 1000;  // a reply of 4 + 1000 bytes
    const size_t replySize = 1004;
    AHost_setTransactionLimit(replySize);
    AParcel* reply = nullptr;
    ASSERT_EQ(test_service::transactInt(target_, test_service::kReplyBytes, &count, &reply), STATUS_OK);
    EXPECT_EQ(static_cast<size_t>(AParcel_getDataSize(reply)), replySize);
    AParcel_delete(reply);
    // The request holds a token and one int and stays well below 1003 bytes, so only the reply can
    // break the limit.
    AHost_setTransactionLimit(replySize - 1);
    reply = nullptr;
    EXPECT_EQ(test_service::transactInt(target_, test_service::kReplyBytes, &count, &reply),
              STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(reply, nullptr);
    // The handler ran both times, because the size of a reply is known only once it has been
    // written. A caller that sees this failure cannot assume that nothing happened.
    EXPECT_EQ(probe_.transactions, 2);
}

TEST_P(TransactionTest, BinderObjectsTravelBothWays) {
    Probe passengerProbe;
    AIBinder* passenger = test_service::newProbeBinder(&passengerProbe);
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(target_, &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(in, passenger), STATUS_OK);
    AParcel* reply = nullptr;
    ASSERT_EQ(AIBinder_transact(target_, test_service::kEchoBinder, &in, &reply, 0), STATUS_OK);
    AIBinder* back = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(reply, &back), STATUS_OK);
    // The same pointer comes back, so a binder that returns to its own side is recognised and not
    // wrapped in a new remote one.
    EXPECT_EQ(back, passenger);
    AParcel_delete(reply);
    // With the parcels gone, one reference belongs to the test and one to back. A higher count
    // would mean that a parcel had kept its own.
    EXPECT_EQ(AIBinder_debugGetRefCount(passenger), 2);
    AIBinder_decStrong(back);
    AIBinder_decStrong(passenger);
    EXPECT_EQ(passengerProbe.destroyed, 1);
}

// A plain global, because the callback has no other place to count. It is set to 0 before use
// since both parameter runs share it.
int dumpCalls = 0;
binder_status_t countingDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    ++dumpCalls;
    // The status tells whether the arguments arrived unchanged: only descriptor 3 with the single
    // argument "-a" gives STATUS_OK.
    return fd == 3 && numArgs == 1 && std::string(args[0]) == "-a" ? STATUS_OK : STATUS_BAD_VALUE;
}

TEST_P(TransactionTest, DumpReachesTheLocalSidesCallback) {
    static AIBinder_Class* dumpClass = [] {
        AIBinder_Class* c = AIBinder_Class_define(test_service::kDescriptor, test_service::onCreate,
                                                  test_service::onDestroy, test_service::onTransact);
        AIBinder_Class_setOnDump(c, countingDump);
        return c;
    }();
    const char* args[] = {"-a"};
    // A null array with a count of 1 is refused, whereas null with a count of 0 is an ordinary
    // call without arguments.
    EXPECT_EQ(AIBinder_dump(target_, 3, nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_dump(target_, 3, args, 1), STATUS_OK);  // no dump callback set

    Probe dumpProbe;
    AIBinder* local = AIBinder_new(dumpClass, &dumpProbe);
    AIBinder* target = local;
    AIBinder_incStrong(target);
    if (GetParam()) {
        // The extra reference was meant for the local case. Here it is returned, and target takes
        // the reference from the connection instead. No class is associated, since a dump does not
        // need one, unlike a transaction.
        AIBinder_decStrong(target);
        target = AHostConnection_getRemote(connection_, local);
    }
    dumpCalls = 0;
    EXPECT_EQ(AIBinder_dump(target, 3, args, 1), STATUS_OK);
    // Another descriptor number makes the callback itself answer STATUS_BAD_VALUE, and the count
    // of 2 proves that the answer came from there.
    EXPECT_EQ(AIBinder_dump(target, 4, args, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(dumpCalls, 2);
    AIBinder_decStrong(target);
    AIBinder_decStrong(local);
}

TEST_F(BinderTest, VintfMarkIsRecorded) {
    Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    EXPECT_FALSE(AHost_isVintfStable(binder));
    AIBinder_markVintfStability(binder);
    EXPECT_TRUE(AHost_isVintfStable(binder));
    AIBinder_decStrong(binder);
}

// Promotion racing the last release: the binder is either promoted before
// it dies (and then dies at the promoter's release) or never revived, and
// onDestroy runs exactly once in every round.
TEST(ConcurrencyPlatform, WeakPromotionRacesTheLastRelease) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    constexpr int kRounds = 2000;
    int promotedRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A new probe per round, so destroyed counts one binder only. It lives until the promoter
        // thread has been joined.
        Probe probe;
        AIBinder* binder = test_service::newProbeBinder(&probe);
        AIBinder_Weak* weak = AIBinder_Weak_new(binder);
        std::atomic<bool> go{false};
        AIBinder* promoted = nullptr;
        int destroyedAtPromotion = -1;
        std::thread promoter([&] {
            // Spins so that both threads start close together. The acquire load pairs with the
            // release store below.
            while (!go.load(std::memory_order_acquire)) {
            }
            promoted = AIBinder_Weak_promote(weak);
            // Read while the promoted reference is still held, so after a successful promotion the
            // binder cannot have been destroyed yet.
            destroyedAtPromotion = probe.destroyed.load();
        });
        go.store(true, std::memory_order_release);
        AIBinder_decStrong(binder);
        // join() makes the promoter's plain variables visible here, so promoted and
        // destroyedAtPromotion need not be atomic.
        promoter.join();
        if (promoted != nullptr) {
            ++promotedRounds;
            EXPECT_EQ(destroyedAtPromotion, 0);
            EXPECT_EQ(AIBinder_getUserData(promoted), &probe);
            // If the promotion won, this is the last release and runs onDestroy. Otherwise the
            // release in the main thread already did. Both ways lead to a count of 1 below.
            AIBinder_decStrong(promoted);
        }
        EXPECT_EQ(probe.destroyed, 1);
        EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
        AIBinder_Weak_delete(weak);
    }
    // Recorded for information and not checked, because the scheduler decides how many of the 2000
    // rounds are won by the promoter.
    RecordProperty("promotedRounds", promotedRounds);
    const AHostLiveCounts after = AHost_getLiveCounts();
    EXPECT_EQ(after.binders, before.binders);
    EXPECT_EQ(after.weaks, before.weaks);
}

TEST(ConcurrencyPlatform, ManyThreadsAssociateOneRemoteBinder) {
    Probe probe;
    AIBinder* local = test_service::newProbeBinder(&probe);
    AHostConnection* connection = AHostConnection_newInProcess();
    AIBinder* remote = AHostConnection_getRemote(connection, local);
    // Both classes carry the descriptor of the local binder, so either may be taken first and both
    // have to be accepted afterwards.
    const AIBinder_Class* classes[] = {test_service::probeClass(), twinClass()};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // In the same step, threads with even and odd numbers offer different classes, so
                // the first association is contested. Acceptance does not depend on who wins: 8
                // threads with 100 calls each give 800.
                if (AIBinder_associateClass(remote, classes[(t + i) % 2])) accepted++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(accepted, 800);
    // Which class was kept depends on the first thread to arrive, so the test accepts either, but
    // not null.
    const AIBinder_Class* kept = AIBinder_getClass(remote);
    EXPECT_TRUE(kept == classes[0] || kept == classes[1]);
    AIBinder_decStrong(remote);
    AHostConnection_delete(connection);
    AIBinder_decStrong(local);
    EXPECT_EQ(probe.destroyed, 1);
}

}  // namespace
