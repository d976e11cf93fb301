// The object layer: SharedRefBase ownership, the scoped handles and the
// interface bases, checked against the platform calls they make.
#include "support/live_counts.h"
#include "support/object_layer_test_interface.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

namespace {

using ndk::ICInterface;
using ndk::SharedRefBase;
using ndk::SpAIBinder;
using object_layer_test::BpTest;
using object_layer_test::Call;
using object_layer_test::CallRecorder;
using object_layer_test::Calls;
using object_layer_test::countOf;
using object_layer_test::DumpService;
using object_layer_test::ITest;
using object_layer_test::TestService;
using InterfaceData = ICInterface::ICInterfaceData;

// ---- SharedRefBase -----------------------------------------------------------

// Counts its allocations, deallocations and destructions. Its own operator
// new/delete forward to SharedRefBase's, so make() must go through the
// class's operator new for them to count.
struct Counted : SharedRefBase {
    // These counters are static, so they outlive the object whose end they record. They also carry
    // over between tests in one process, so a test that reads them calls resetCounts() first.
    static inline int allocations = 0;
    static inline int deallocations = 0;
    static inline int destructions = 0;
    static void resetCounts() { allocations = deallocations = destructions = 0; }

    static void* operator new(std::size_t size) {
        ++allocations;
        // The storage comes from SharedRefBase's operator new and so must go back through
        // SharedRefBase's operator delete, as the delete below does. Switching one side to the
        // global operator would mismatch the pair.
        return SharedRefBase::operator new(size);
    }
    // The destructor is virtual, so a delete through a SharedRefBase pointer still picks this
    // overload. That is why the count holds even when the last owner is typed as the base.
    static void operator delete(void* storage) {
        ++deallocations;
        SharedRefBase::operator delete(storage);
    }
    ~Counted() override { ++destructions; }
};

// Adds nothing of its own, so the death cases below meet only the checks in the base destructor.
struct Plain : SharedRefBase {};

// Asks for an owner of itself while it is being destroyed.
struct RefInDestructor : SharedRefBase {
    // The flag lives outside the object because the answer is known only during destruction and
    // has to be read afterwards.
    explicit RefInDestructor(int* refWasEmpty) : refWasEmpty_(refWasEmpty) {}
    // When this body runs, the last shared_ptr has already given up its count, so ref() can no
    // longer obtain an owner. Writes 1 for an empty result and 0 for an owner.
    ~RefInDestructor() override { *refWasEmpty_ = ref() == nullptr ? 1 : 0; }
    int* const refWasEmpty_;
};

using SharedRefBaseTest = LiveCountsTest;

TEST_F(SharedRefBaseTest, OwnersShareOneControlBlockAndTheLastDestroysOnce) {
    Counted::resetCounts();
    std::shared_ptr<Counted> first = SharedRefBase::make<Counted>();
    EXPECT_EQ(Counted::allocations, 1);
    // The object's way of finding its own owners adds nothing to the strong count, so one owner
    // reads as 1.
    EXPECT_EQ(first.use_count(), 1);

    // The typed and the untyped ref() both join the existing control block. With first that makes
    // three owners; a separate control block would leave this count at 1 and delete the object
    // twice.
    std::shared_ptr<Counted> second = first->ref<Counted>();
    std::shared_ptr<SharedRefBase> third = first->ref();
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(third.get(), static_cast<SharedRefBase*>(first.get()));
    EXPECT_EQ(first.use_count(), 3);

    first.reset();
    second.reset();
    EXPECT_EQ(Counted::destructions, 0);
    // The last owner is a shared_ptr to the base, so this also shows that destruction and
    // deallocation reach Counted from there.
    third.reset();
    EXPECT_EQ(Counted::destructions, 1);
    EXPECT_EQ(Counted::deallocations, 1);
}

TEST_F(SharedRefBaseTest, RefFromDerivedDestructorIsEmpty) {
    // Starting at -1 tells a destructor that never ran from one that ran and found an owner, which
    // writes 0.
    int refWasEmpty = -1;
    // The temporary returned by make() is the sole owner, so reset() destroys the object before
    // the next statement reads the flag.
    SharedRefBase::make<RefInDestructor>(&refWasEmpty).reset();
    EXPECT_EQ(refWasEmpty, 1);
}

using SharedRefBaseDeathTest = LiveCountsTest;

// EXPECT_DEATH runs its statement in a child process, so the test process survives and goes on to
// the next case. The patterns accept any line number, which lets the header change without
// touching the table, but they pin the header's name and the text of the report.
TEST_F(SharedRefBaseDeathTest, ObjectNotOwnedExactlyThroughRefIsFatal) {
    struct Case {
        const char* name;
        void (*run)();
        const char* report;
    };
    static const Case kCases[] = {
        {"stack object",
         [] { Plain object; },
         "binder_interface_utils\\.h:[0-9]+: SharedRefBase: no ref created during lifetime"},
        {"deleted without an owner",
         [] { delete new Plain; },
         "binder_interface_utils\\.h:[0-9]+: SharedRefBase: no ref created during lifetime"},
        {"deleted while owned",
         [] {
             std::shared_ptr<Plain> owner = SharedRefBase::make<Plain>();
             // The destructor runs while owner still holds its count, so the object can still lock
             // its weak_ptr and the process aborts. It must abort here: otherwise owner would
             // delete the same object again at the end of the lambda.
             delete owner.get();
         },
         "binder_interface_utils\\.h:[0-9]+: SharedRefBase: destructed but still able to lock "
         "weak_ptr\\. Is this object double-owned\\?"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), c.report);
    }
}

// ---- SpAIBinder ----------------------------------------------------------------

// A binder of a class without user data, with one strong reference.
AIBinder* newPlainBinder() {
    // Defined on the first call and kept for the rest of the process, so later binders share one
    // class object.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "test.Plain", [](void*) -> void* { return nullptr; }, [](void*) {},
            ITest::onTransact);
    // The caller receives the one strong reference. The tests pass it straight to an SpAIBinder,
    // which adopts it without taking another.
    return AIBinder_new(clazz, nullptr);
}

// Provides two live binders, each held by one handle, so a test starts from a strong count of 1
// for both and can check its own references against that.
class SpAIBinderTest : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        // The temporary adopts the new reference, the assignment takes a second one for the
        // member, and the temporary then drops its own. The count goes 1, 2, 1.
        one = SpAIBinder(newPlainBinder());
        other = SpAIBinder(newPlainBinder());
        ASSERT_NE(one.get(), nullptr);
        ASSERT_NE(other.get(), nullptr);
    }
    void TearDown() override {
        // Dropped here and not left to the member destructors, which would run only after the base
        // TearDown has finished.
        one.reset();
        other.reset();
        LiveCountsTest::TearDown();
    }

    SpAIBinder one;
    SpAIBinder other;
};

TEST_F(SpAIBinderTest, CopyOfEmptyHandleTakesNullOnceAndDropsNothing) {
    CallRecorder recorder;
    {
        SpAIBinder empty;
        SpAIBinder copy(empty);
        EXPECT_EQ(copy.get(), nullptr);
    }
    // The recorder outlives both handles, so the exact list also covers their destructors: the
    // copy passes null to incStrong once, and neither empty handle calls decStrong.
    EXPECT_EQ(recorder.calls(), (Calls{{"AIBinder_incStrong", nullptr}}));
}

TEST_F(SpAIBinderTest, SelfAssignmentMakesNoPlatformCall) {
    SpAIBinder handle = one;
    // A second name for the same object turns the assignment below into a true self-assignment,
    // which has to be recognised by the handle's address and not by the binder it holds.
    SpAIBinder& alias = handle;
    CallRecorder recorder;
    handle = alias;
    EXPECT_EQ(recorder.calls(), Calls{});
    EXPECT_EQ(handle.get(), one.get());
    // One count belongs to the fixture's handle and one to the local copy.
    EXPECT_EQ(AIBinder_debugGetRefCount(one.get()), 2);
}

TEST_F(SpAIBinderTest, CopyOntoHandleOfSameBinderTakesBeforeDropping) {
    SpAIBinder handle = one;
    CallRecorder recorder;
    // These are two handle objects with the same binder, so the self-assignment shortcut does not
    // apply. Taking first moves the count 2, 3, 2. Dropping first would pass through 1 here, and
    // through 0 for a sole owner, which would destroy the binder before it was taken again.
    handle = one;
    EXPECT_EQ(recorder.calls(),
              (Calls{{"AIBinder_incStrong", one.get()}, {"AIBinder_decStrong", one.get()}}));
    EXPECT_EQ(AIBinder_debugGetRefCount(one.get()), 2);
}

TEST_F(SpAIBinderTest, AssignmentFromTemporaryCopiesIt) {
    SpAIBinder handle = one;
    AIBinder_incStrong(other.get());  // adopted by the temporary
    CallRecorder recorder;
    // The count of other is 2 before this line, 3 once the handle has taken its reference, and 2
    // again when the temporary ends. The count of one falls from 2 to 1 in between, so the
    // recorded order is take new, drop old, drop temporary.
    handle = SpAIBinder(other.get());
    EXPECT_EQ(recorder.calls(), (Calls{{"AIBinder_incStrong", other.get()},
                                       {"AIBinder_decStrong", one.get()},
                                       {"AIBinder_decStrong", other.get()}}));
    EXPECT_EQ(handle.get(), other.get());
    EXPECT_EQ(AIBinder_debugGetRefCount(one.get()), 1);
    EXPECT_EQ(AIBinder_debugGetRefCount(other.get()), 2);
}

TEST_F(SpAIBinderTest, ComparesByPointer) {
    // The two addresses come from separate allocations in no known order. std::less gives a total
    // order for unrelated pointers, where the built-in operator promises none, so low and high are
    // assigned at run time.
    const bool oneFirst = std::less<AIBinder*>()(one.get(), other.get());
    const SpAIBinder& low = oneFirst ? one : other;
    const SpAIBinder& high = oneFirst ? other : one;
    const SpAIBinder lowCopy = low;

    EXPECT_TRUE(low == lowCopy);
    EXPECT_FALSE(low != lowCopy);
    EXPECT_TRUE(low != high);
    EXPECT_FALSE(low == high);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < lowCopy);

    // Five elements go in and three stay: lowCopy equals low, and high appears twice. The empty
    // handle is a valid key and is expected first.
    const std::set<SpAIBinder> set{high, SpAIBinder(), low, lowCopy, high};
    ASSERT_EQ(set.size(), 3u);
    auto it = set.begin();
    EXPECT_EQ(it->get(), nullptr);
    EXPECT_EQ((++it)->get(), low.get());
    EXPECT_EQ((++it)->get(), high.get());
}

using SpAIBinderDeathTest = LiveCountsTest;

TEST_F(SpAIBinderDeathTest, HandleRewrittenWhileDroppingIsFatal) {
    // The binder's user data is the handle that holds it; its onDestroy
    // writes that handle, as a release that calls back into the owner would.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "test.RewritesOwner", [](void* handle) { return handle; },
            [](void* handle) { *static_cast<SpAIBinder*>(handle)->outParam() = nullptr; },
            ITest::onTransact);
    // Checked in the test process, so that a class that could not be defined is not mistaken for
    // the expected death.
    ASSERT_NE(clazz, nullptr);
    // The handle passes its own address as the binder's user data. reset() drops the only
    // reference, onDestroy then overwrites the pointer through outParam() while reset() is still
    // working on it, and reset() has to notice the change and abort.
    EXPECT_DEATH(
            {
                SpAIBinder handle;
                *handle.outParam() = AIBinder_new(clazz, &handle);
                handle.reset();
            },
            "binder_auto_utils\\.h:[0-9]+: Race detected\\.");
}

// ---- ScopedAStatus, ScopedAParcel, ScopedAIBinderWeak ---------------------------

struct StatusKind {
    using Handle = ndk::ScopedAStatus;
    using Raw = AStatus*;
    // The call name under which the recorder lists the release of this kind of value. The typed
    // tests compare it together with the raw pointer.
    static constexpr const char* kRelease = "AStatus_delete";
    // The caller owns the result until a handle adopts it or destroy() frees it.
    static Raw make() { return AStatus_newOk(); }
    static void destroy(Raw raw) { AStatus_delete(raw); }
    static int64_t live() { return AHost_getLiveCounts().statuses; }
};

// Offers the same member names as StatusKind, which is what lets one typed test body drive the
// different handles. A further kind needs the same set.
struct ParcelKind {
    using Handle = ndk::ScopedAParcel;
    using Raw = AParcel*;
    static constexpr const char* kRelease = "AParcel_delete";
    static Raw make() { return AParcel_create(); }
    static void destroy(Raw raw) { AParcel_delete(raw); }
    static int64_t live() { return AHost_getLiveCounts().parcels; }
};

struct WeakKind {
    using Handle = ndk::ScopedAIBinderWeak;
    using Raw = AIBinder_Weak*;
    static constexpr const char* kRelease = "AIBinder_Weak_delete";
    // A weak reference to null is still an allocated object that must be deleted, so the typed
    // tests can use it without creating a binder.
    static Raw make() { return AIBinder_Weak_new(nullptr); }
    static void destroy(Raw raw) { AIBinder_Weak_delete(raw); }
    static int64_t live() { return AHost_getLiveCounts().weaks; }
};

// Gives the typed suites readable names. The index that googletest passes is ignored because the
// type alone decides. The last return catches whatever the tests above it miss, so a new kind
// without its own branch would be reported as ScopedAIBinderWeak.
struct KindName {
    template <typename Kind>
    static std::string GetName(int) {
        if (std::is_same_v<Kind, StatusKind>) return "ScopedAStatus";
        if (std::is_same_v<Kind, ParcelKind>) return "ScopedAParcel";
        return "ScopedAIBinderWeak";
    }
};

template <typename Kind>
class ScopedHandleTest : public LiveCountsTest {};

using HandleKinds = ::testing::Types<StatusKind, ParcelKind, WeakKind>;
TYPED_TEST_SUITE(ScopedHandleTest, HandleKinds, KindName);

TYPED_TEST(ScopedHandleTest, EmptyHandleReleasesNullOnceAtItsEnd) {
    CallRecorder recorder;
    { typename TypeParam::Handle empty; }
    // The handle calls its release function even when it holds nothing, so the platform call has
    // to accept null.
    EXPECT_EQ(recorder.calls(), (Calls{{TypeParam::kRelease, nullptr}}));
}

TYPED_TEST(ScopedHandleTest, ReleaseHandsValueOutWithoutDeletingIt) {
    const auto value = TypeParam::make();
    ASSERT_NE(value, nullptr);
    const int64_t liveWithValue = TypeParam::live();
    {
        CallRecorder recorder;
        {
            // From here the handle owns value, and release() gives that ownership back to the
            // test.
            typename TypeParam::Handle handle(value);
            EXPECT_EQ(handle.release(), value);
            EXPECT_EQ(handle.get(), nullptr);
        }
        // The one recorded call is the emptied handle reaching the end of its block. A call with
        // value would mean that release() had not let go.
        EXPECT_EQ(recorder.calls(), (Calls{{TypeParam::kRelease, nullptr}}));
    }
    EXPECT_EQ(TypeParam::live(), liveWithValue);
    // After release() nothing else frees the value.
    TypeParam::destroy(value);
}

TYPED_TEST(ScopedHandleTest, MoveLeavesTargetHoldingAndSourceEmpty) {
    using Handle = typename TypeParam::Handle;
    const auto value = TypeParam::make();
    // Gives the target of the move assignment something to lose, so the test can see the old value
    // being released.
    const auto displaced = TypeParam::make();
    ASSERT_NE(value, nullptr);
    ASSERT_NE(displaced, nullptr);

    CallRecorder recorder;
    Handle source(value);
    Handle constructed(std::move(source));
    // Reading a moved-from handle is intended here: being empty afterwards is part of what the
    // handle promises.
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(constructed.get(), value);

    Handle assigned(displaced);
    assigned = std::move(constructed);
    EXPECT_EQ(constructed.get(), nullptr);
    EXPECT_EQ(assigned.get(), value);

    const Call releaseValue{TypeParam::kRelease, value};
    const Call releaseDisplaced{TypeParam::kRelease, displaced};
    Calls calls = recorder.calls();
    // Counts only calls with these exact pointers, because emptied handles may add releases of
    // null. At this point value must still be alive and displaced already gone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), releaseValue), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), releaseDisplaced), 1);

    // Starting from an empty record proves that value is freed exactly once, by its last holder.
    recorder.clear();
    assigned.reset();
    EXPECT_EQ(recorder.calls(), (Calls{releaseValue}));
}

TYPED_TEST(ScopedHandleTest, ResetDeletesTheOldValueAndKeepsTheNew) {
    const auto first = TypeParam::make();
    const auto second = TypeParam::make();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int64_t liveWithBoth = TypeParam::live();

    typename TypeParam::Handle handle(first);
    CallRecorder recorder;
    handle.reset(second);
    EXPECT_EQ(recorder.calls(), (Calls{{TypeParam::kRelease, first}}));
    EXPECT_EQ(handle.get(), second);
    // Two values were alive and one was deleted. The second now belongs to the handle, which frees
    // it at the end of the test.
    EXPECT_EQ(TypeParam::live(), liveWithBoth - 1);
}

using ScopedAIBinderWeakTest = LiveCountsTest;

TEST_F(ScopedAIBinderWeakTest, PromotesWhileTheBinderLivesAndNotAfter) {
    SpAIBinder binder(newPlainBinder());
    ndk::ScopedAIBinderWeak weak(AIBinder_Weak_new(binder.get()));
    // The promoted handle is a temporary whose reference ends with this statement, so the reset
    // below drops the last one.
    EXPECT_EQ(weak.promote(), binder);
    binder.reset();
    EXPECT_EQ(weak.promote().get(), nullptr);
}

using ScopedAStatusTest = LiveCountsTest;

TEST_F(ScopedAStatusTest, FactoriesRoundTripTheirCodesAndMessage) {
    struct Case {
        const char* name;
        // Builds a fresh status when the row runs, so no owned status stays behind in the static
        // table.
        ndk::ScopedAStatus (*make)();
        bool isOk;
        binder_exception_t exception;
        binder_status_t status;
        int32_t serviceSpecific;
        const char* message;
    };
    // A plain error status is carried as EX_TRANSACTION_FAILED with the code kept in getStatus():
    // fromStatus(STATUS_DEAD_OBJECT) answers that pair. The other failures leave getStatus() at
    // STATUS_OK, and the service-specific number is nonzero just where one was given, such as 7 or
    // -3. A row without a message expects an empty string, not null.
    static const Case kCases[] = {
        {"ok", [] { return ndk::ScopedAStatus::ok(); }, true, EX_NONE, STATUS_OK, 0, ""},
        {"newOk", [] { return ndk::ScopedAStatus::newOk(); }, true, EX_NONE, STATUS_OK, 0, ""},
        {"fromStatus OK", [] { return ndk::ScopedAStatus::fromStatus(STATUS_OK); }, true, EX_NONE,
         STATUS_OK, 0, ""},
        {"fromStatus dead object",
         [] { return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT); }, false,
         EX_TRANSACTION_FAILED, STATUS_DEAD_OBJECT, 0, ""},
        {"fromStatus bad value", [] { return ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE); },
         false, EX_TRANSACTION_FAILED, STATUS_BAD_VALUE, 0, ""},
        {"fromExceptionCode",
         [] { return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION); }, false,
         EX_UNSUPPORTED_OPERATION, STATUS_OK, 0, ""},
        {"fromExceptionCodeWithMessage",
         [] {
             return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                     "bad tag");
         },
         false, EX_ILLEGAL_ARGUMENT, STATUS_OK, 0, "bad tag"},
        {"fromServiceSpecificError",
         [] { return ndk::ScopedAStatus::fromServiceSpecificError(7); }, false,
         EX_SERVICE_SPECIFIC, STATUS_OK, 7, ""},
        {"fromServiceSpecificErrorWithMessage",
         [] { return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-3, "ese busy"); },
         false, EX_SERVICE_SPECIFIC, STATUS_OK, -3, "ese busy"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ndk::ScopedAStatus status = c.make();
        ASSERT_NE(status.get(), nullptr);
        EXPECT_EQ(status.isOk(), c.isOk);
        EXPECT_EQ(status.getExceptionCode(), c.exception);
        EXPECT_EQ(status.getStatus(), c.status);
        EXPECT_EQ(status.getServiceSpecificError(), c.serviceSpecific);
        EXPECT_STREQ(status.getMessage(), c.message);
        const std::string description = status.getDescription();
        EXPECT_FALSE(description.empty());
        // An empty message is found in any string, so this line has force only for the rows that
        // carry a text.
        EXPECT_NE(description.find(c.message), std::string::npos) << description;
    }
}

// ---- BnCInterface ----------------------------------------------------------------

using LocalInterfaceTest = LiveCountsTest;

TEST_F(LocalInterfaceTest, AsBinderWhileHeldReturnsTheSameBinder) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    CallRecorder recorder;
    const SpAIBinder first = service->asBinder();
    const SpAIBinder second = service->asBinder();
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(first, second);
    // The binder stays alive through first, so the second call can reuse it instead of creating
    // another, and one weak reference is enough.
    EXPECT_EQ(service->createBinderCalls, 1);
    EXPECT_EQ(countOf(recorder.calls(), "AIBinder_Weak_new"), 1u);
    EXPECT_EQ(ICInterface::asInterface(first.get()), service);
}

TEST_F(LocalInterfaceTest, AsBinderAfterBinderDiedMakesNewOneBeforeDroppingStaleWeak) {
    std::atomic<int> destroyed{0};
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>(&destroyed);
    // The temporary handle ends with this statement and takes the binder with it. What remains is
    // an address to compare with and must not be dereferenced.
    const AIBinder* firstBinder = service->asBinder().get();
    ASSERT_NE(firstBinder, nullptr);
    // The binder gave up its share of the object when it died, but service still owns it.
    EXPECT_EQ(destroyed, 0);

    CallRecorder recorder;
    const SpAIBinder second = service->asBinder();
    // Copied before the checks below make platform calls of their own.
    const Calls calls = recorder.calls();
    ASSERT_NE(second.get(), nullptr);
    // The stale weak reference keeps the old record, so the address is new.
    EXPECT_NE(second.get(), firstBinder);
    EXPECT_EQ(service->createBinderCalls, 2);
    EXPECT_EQ(ICInterface::asInterface(second.get()), service);

    const auto weakNew =
            std::find(calls.begin(), calls.end(), Call{"AIBinder_Weak_new", second.get()});
    const auto staleDelete = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        // Empty weak handles also release null when they end, so only a delete with a pointer can
        // be the stale reference.
        return call.first == "AIBinder_Weak_delete" && call.second != nullptr;
    });
    ASSERT_NE(weakNew, calls.end());
    ASSERT_NE(staleDelete, calls.end());
    // Both iterators point into the recorded order, so this compares times. Deleting the stale
    // reference first would free the old record, and the new binder could then receive the same
    // address.
    EXPECT_LT(weakNew, staleDelete);
}

TEST_F(LocalInterfaceTest, BinderOwnsItsObject) {
    // Declared before the handle and the service so that the counter is still there when the
    // object's end increments it.
    std::atomic<int> destroyed{0};
    SpAIBinder binder;
    {
        std::shared_ptr<TestService> service = SharedRefBase::make<TestService>(&destroyed);
        // Once the block ends, the binder is the only thing keeping the service alive.
        binder = service->asBinder();
    }
    EXPECT_EQ(destroyed, 0);
    // The owner returned by asInterface() is a temporary and is gone before the reset below, which
    // therefore destroys both binder and object.
    EXPECT_NE(ICInterface::asInterface(binder.get()), nullptr);
    binder.reset();
    EXPECT_EQ(destroyed, 1);
}

// ---- ICInterfaceData ---------------------------------------------------------------

struct CallbackCase {
    const char* name;
    // Fixes the other arguments and leaves the binder open, so one table serves the null, the
    // no-data and the working case.
    binder_status_t (*call)(AIBinder* binder);
};

const CallbackCase kCallbacks[] = {
    {"onDump", [](AIBinder* binder) { return InterfaceData::onDump(binder, 1, nullptr, 0); }},
    {"handleShellCommand",
     [](AIBinder* binder) {
         return InterfaceData::handleShellCommand(binder, 0, 1, 2, nullptr, 0);
     }},
};

using InterfaceDataTest = LiveCountsTest;

TEST_F(InterfaceDataTest, CallbacksOnNullBinderAnswerDeadObjectWithoutLookingUp) {
    for (const CallbackCase& c : kCallbacks) {
        SCOPED_TRACE(c.name);
        CallRecorder recorder;
        EXPECT_EQ(c.call(nullptr), STATUS_DEAD_OBJECT);
        // Null has to be answered before AIBinder_getUserData is tried, so nothing may be
        // recorded.
        EXPECT_EQ(recorder.calls(), Calls{});
    }
}

TEST_F(InterfaceDataTest, CallbacksOnBinderWithoutUserDataAnswerDeadObject) {
    // A class whose binders carry no user data but the object layer's
    // callbacks; its binders' end hands onDestroy a null.
    static AIBinder_Class* const clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(
                "test.NoUserData", [](void*) -> void* { return nullptr; },
                InterfaceData::onDestroy, ITest::onTransact);
        // Dump is registered because it is also requested through AIBinder_dump below. The shell
        // command is called directly and needs no registration here.
        AIBinder_Class_setOnDump(c, InterfaceData::onDump);
        return c;
    }();
    ASSERT_NE(clazz, nullptr);
    SpAIBinder noData(AIBinder_new(clazz, nullptr));
    ASSERT_NE(noData.get(), nullptr);
    for (const CallbackCase& c : kCallbacks) {
        SCOPED_TRACE(c.name);
        CallRecorder recorder;
        EXPECT_EQ(c.call(noData.get()), STATUS_DEAD_OBJECT);
        // Exactly one lookup: the callback asks for the user data, finds null and stops.
        EXPECT_EQ(recorder.calls(), (Calls{{"AIBinder_getUserData", noData.get()}}));
    }
    // Through the platform as well.
    EXPECT_EQ(AIBinder_dump(noData.get(), 1, nullptr, 0), STATUS_DEAD_OBJECT);
    // Drops the last reference, so the platform calls onDestroy with the null user data. The next
    // line makes the same call by hand.
    noData.reset();
    InterfaceData::onDestroy(nullptr);
}

TEST_F(InterfaceDataTest, DefaultDumpAndShellCommandAnswerOk) {
    std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
    const SpAIBinder binder = service->asBinder();
    EXPECT_EQ(AIBinder_dump(binder.get(), 1, nullptr, 0), STATUS_OK);
    for (const CallbackCase& c : kCallbacks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(binder.get()), STATUS_OK);
    }
}

TEST_F(InterfaceDataTest, OverridesReceiveArgumentsUnchangedAndTheirStatusPassesThrough) {
    const char* args[] = {"--verbose", "-a"};
    // One success and one failure, so a callback that returned a fixed status would fail in one of
    // the rounds.
    for (binder_status_t answer : {STATUS_OK, STATUS_PERMISSION_DENIED}) {
        SCOPED_TRACE(answer);
        // A new service per round keeps the recorded arguments of the previous round from
        // satisfying the checks.
        std::shared_ptr<DumpService> service = SharedRefBase::make<DumpService>(answer);
        const SpAIBinder binder = service->asBinder();
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);

        EXPECT_EQ(AIBinder_dump(binder.get(), pipeFds[1], args, 2), answer);
        EXPECT_EQ(service->dumpFd, pipeFds[1]);
        // Compares pointers, not text: the service has to receive the caller's own array.
        EXPECT_EQ(service->dumpArgs, args);
        EXPECT_EQ(service->dumpNumArgs, 2u);

        // Three different descriptor numbers would expose a swap, and a count of 1 with a
        // two-element array shows that the count is passed on and not derived.
        EXPECT_EQ(InterfaceData::handleShellCommand(binder.get(), 3, 4, 5, args, 1), answer);
        EXPECT_EQ(service->shellFds[0], 3);
        EXPECT_EQ(service->shellFds[1], 4);
        EXPECT_EQ(service->shellFds[2], 5);
        EXPECT_EQ(service->shellArgv, args);
        EXPECT_EQ(service->shellArgc, 1u);

        close(pipeFds[0]);
        close(pipeFds[1]);
    }
}

// ---- BpCInterface --------------------------------------------------------------------

// A local DumpService, an in-process connection and the remote binder it gives.
class ProxyTest : public LiveCountsTest {
protected:
    // A failure status, so that a default STATUS_OK somewhere on the way cannot pass for the
    // service's own answer.
    static constexpr binder_status_t kDumpAnswer = STATUS_INVALID_OPERATION;

    void SetUp() override {
        LiveCountsTest::SetUp();
        service = SharedRefBase::make<DumpService>(kDumpAnswer);
        local = service->asBinder();
        connection = AHostConnection_newInProcess();
        ASSERT_NE(connection, nullptr);
        // The call returns a strong reference, which the handle adopts.
        remote = SpAIBinder(AHostConnection_getRemote(connection, local.get()));
        ASSERT_NE(remote.get(), nullptr);
    }
    void TearDown() override {
        // Released in the reverse order of SetUp: the remote binder before its connection, then
        // the local binder, then the object behind it.
        remote.reset();
        AHostConnection_delete(connection);
        local.reset();
        service.reset();
        LiveCountsTest::TearDown();
    }

    std::shared_ptr<DumpService> service;
    SpAIBinder local;
    AHostConnection* connection = nullptr;
    SpAIBinder remote;
};

TEST_F(ProxyTest, IsRemoteReflectsTheBinder) {
    const std::shared_ptr<ITest> onRemote = SharedRefBase::make<BpTest>(remote);
    // A proxy can also wrap a local binder. It must then answer false, because the binder decides
    // and not the type of the wrapper.
    const std::shared_ptr<ITest> onLocal = SharedRefBase::make<BpTest>(local);
    const std::shared_ptr<ITest> localObject = service;
    struct Case {
        const char* name;
        ITest* object;
        bool isRemote;
    };
    const Case kCases[] = {
        {"proxy on remote binder", onRemote.get(), true},
        {"proxy on local binder", onLocal.get(), false},
        {"local object", localObject.get(), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object->isRemote(), c.isRemote);
    }
}

TEST_F(ProxyTest, HandleShellCommandAnswersOkWithoutPlatformCall) {
    const std::shared_ptr<BpTest> proxy = SharedRefBase::make<BpTest>(remote);
    const char* argv[] = {"status"};
    CallRecorder recorder;
    EXPECT_EQ(proxy->handleShellCommand(0, 1, 2, argv, 1), STATUS_OK);
    EXPECT_EQ(recorder.calls(), Calls{});
    // The service still has no recorded arguments, so the proxy answered by itself and forwarded
    // nothing.
    EXPECT_EQ(service->shellArgv, nullptr);
}

TEST_F(ProxyTest, DumpReachesTheLocalObjectThroughTheConnection) {
    const std::shared_ptr<BpTest> proxy = SharedRefBase::make<BpTest>(remote);
    const char* args[] = {"--state", "all"};
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    CallRecorder recorder;
    EXPECT_EQ(proxy->dump(pipeFds[1], args, 2), kDumpAnswer);
    const Calls calls = recorder.calls();
    EXPECT_EQ(countOf(calls, "AIBinder_dump"), 1u);
    // Together with the total of one above, this shows that the only AIBinder_dump call was made
    // on the remote binder, and that the serving side reached the object without a second one.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"AIBinder_dump", remote.get()}), 1);
    // The write end must be closed before reading. While it stays open, read() would wait for more
    // data instead of returning 0 at the end.
    close(pipeFds[1]);

    std::string written;
    char buffer[64];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
    close(pipeFds[0]);
    EXPECT_EQ(written, "--state all");
    EXPECT_EQ(service->dumpNumArgs, 2u);
}

TEST_F(ProxyTest, DestroyingProxyDropsOnlyItsOwnReference) {
    std::shared_ptr<BpTest> proxy = SharedRefBase::make<BpTest>(remote);
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 2);
    const SpAIBinder first = proxy->asBinder();
    const SpAIBinder second = proxy->asBinder();
    EXPECT_EQ(first, remote);
    // One count for the fixture, one for the proxy and one for each of the two handles from
    // asBinder(). Destroying the proxy takes away just its own, which leaves 3.
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 4);

    proxy.reset();
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 3);
    EXPECT_TRUE(AIBinder_isAlive(first.get()));
    EXPECT_EQ(AIBinder_ping(second.get()), STATUS_OK);
}

// ---- defineClass -------------------------------------------------------------------

using DefineClassTest = LiveCountsTest;

TEST_F(DefineClassTest, DefinedClassGetsDumpAndShellCommandCallbacks) {
    CallRecorder recorder;
    AIBinder_Class* clazz = ICInterface::defineClass("test.Defined", ITest::onTransact);
    ASSERT_NE(clazz, nullptr);
    const Calls calls = recorder.calls();
    // Matches the class pointer as well as the name, so registering the callback on another class
    // would not count.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"AIBinder_Class_setOnDump", clazz}), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         Call{"AIBinder_Class_setHandleShellCommand", clazz}),
              1);
}

TEST_F(DefineClassTest, RefusedClassIsNullAndGetsNoCallbacks) {
    // Makes the class definition below fail. The fault is not tied to an object that would end it,
    // so it is cleared by hand once the calls have been copied.
    AHost_failCall("AIBinder_Class_define", 1, STATUS_OK);
    CallRecorder recorder;
    EXPECT_EQ(ICInterface::defineClass("test.Refused", ITest::onTransact), nullptr);
    const Calls calls = recorder.calls();
    AHost_clearFaults();
    EXPECT_EQ(countOf(calls, "AIBinder_Class_define"), 1u);
    // Definition was tried once, and the setters must be skipped because there is no class to set
    // anything on.
    EXPECT_EQ(countOf(calls, "AIBinder_Class_setOnDump"), 0u);
    EXPECT_EQ(countOf(calls, "AIBinder_Class_setHandleShellCommand"), 0u);
}

}  // namespace
