// Fault injection over every method of the proxy and the stub behind it.
//
// A call is first made once with the call recorder on; then, for N = 1, 2, …
// up to the number of platform calls that can fail in that trace, the same
// call is made again on fresh objects with the Nth of those calls failing.
// The in-process connection serves the transaction on the calling thread, so
// one trace holds the proxy's calls and the stub's. Every run must end with a
// status (never success with a wrong result), the out-parameter as the
// proxy's failure table says, nothing sent when the client side failed
// before the transaction, and no platform object left behind.
//
// A failed allocation of a status or of an interface object is fatal by
// design, as a failed new is; those are the death tests at the end.

#include "support/live_counts.h"
#include "support/preset_out.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using preset_out::Kind;
using preset_out::Out;
using preset_out::untouched;

// The code every injected failure returns: one no path of a call produces
// on its own, so that a status carrying it was made from the fault.
constexpr binder_status_t kFault = STATUS_NO_INIT;

// The platform calls that can fail, by how they enter the platform (see
// binder_host.h). The AStatus factories can fail too, fatally: they are left
// to the death tests.
const std::set<std::string> kFallible = {
        "AParcel_create",          "AParcel_setDataPosition",   "AParcel_writeStrongBinder",
        "AParcel_readStrongBinder", "AParcel_writeStatusHeader", "AParcel_readStatusHeader",
        "AParcel_writeString",     "AParcel_readString",        "AParcel_writeByteArray",
        "AParcel_readByteArray",   "AParcel_writeBool",         "AParcel_writeInt32",
        "AParcel_writeInt64",      "AParcel_readBool",          "AParcel_readInt32",
        "AParcel_readInt64",       "AIBinder_Class_define",     "AIBinder_new",
        "AIBinder_ping",           "AIBinder_dump",             "AIBinder_associateClass",
        "AIBinder_prepareTransaction", "AIBinder_transact",     "AIBinder_Weak_new",
        "AIBinder_Weak_promote",   "AHostConnection_newInProcess", "AHostConnection_getRemote",
};
// Calls that cannot fail, or fail only fatally. A recorded call in neither
// set fails the test, so that a new platform call is never silently left out
// of the walk.
const std::set<std::string> kInfallible = {
        "AParcel_delete",         "AParcel_getDataSize",       "AParcel_getDataPosition",
        "AIBinder_incStrong",     "AIBinder_decStrong",        "AIBinder_getUserData",
        "AIBinder_getClass",      "AIBinder_isRemote",         "AIBinder_isAlive",
        "AIBinder_Weak_delete",   "AIBinder_markVintfStability", "AStatus_isOk",
        "AStatus_getExceptionCode", "AStatus_getServiceSpecificError", "AStatus_getStatus",
        "AStatus_getMessage",     "AStatus_delete",            "AStatus_newOk",
        "AStatus_fromStatus",     "AStatus_fromExceptionCode", "AStatus_fromExceptionCodeWithMessage",
        "AStatus_fromServiceSpecificError", "AStatus_fromServiceSpecificErrorWithMessage",
};

// What the service answers after an OK status.
const std::string kText = "served text";
const std::vector<uint8_t> kBytes = {0x5e, 0x00, 0xff};

class FixedService : public BnZelNfc {
public:
    int calls = 0;

    ndk::ScopedAStatus getVendorParam(const std::string&, std::string* out) override {
        ++calls;
        *out = kText;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&,
                             std::vector<uint8_t>* out) override {
        ++calls;
        *out = kBytes;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override { return flag(out); }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override { return flag(out); }
    ndk::ScopedAStatus resetEse(int64_t, bool* out) override { return flag(out); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool* out) override {
        return flag(out);
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool* out) override {
        return flag(out);
    }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool* out) override {
        return flag(out);
    }

private:
    ndk::ScopedAStatus flag(bool* out) {
        ++calls;
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
};

struct Method {
    const char* name;
    Kind kind;
    ndk::ScopedAStatus (*call)(IZelNfc& nfc, Out* out);
    // Whether a successful call served by FixedService left this in `out`.
    bool (*served)(const Out& out);
};

const Method kMethods[] = {
        {"getVendorParam", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getVendorParam("nfc.key", &out->text); },
         [](const Out& out) { return out.text == kText; }},
        {"ioctl", Kind::Bytes,
         [](IZelNfc& nfc, Out* out) { return nfc.ioctl(-3, {1, 2, 3}, &out->bytes); },
         [](const Out& out) { return out.bytes == kBytes; }},
        {"isJcopUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isJcopUpdateRequired(out->flag()); },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"isLsUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isLsUpdateRequired(out->flag()); },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"resetEse", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.resetEse(2, out->flag()); },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"setEseUpdateState", Kind::Flag,
         [](IZelNfc& nfc, Out* out) {
             return nfc.setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, out->flag());
         },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"setZelTransitConfig", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setZelTransitConfig("transit=on", out->flag()); },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"setVendorParam", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setVendorParam("k", "v", out->flag()); },
         [](const Out& out) { return out.flagStorage[0] == 1; }},
        {"getInterfaceVersion", Kind::Number,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceVersion(&out->number); },
         [](const Out& out) { return out.number == IZelNfc::version; }},
        {"getInterfaceHash", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceHash(&out->text); },
         [](const Out& out) { return out.text == IZelNfc::hash; }},
};

// A service, an in-process connection and a proxy over it: fresh for every
// run, so that no cache of an earlier run answers in place of a transaction.
struct Stack {
    Stack()
        : service(ndk::SharedRefBase::make<FixedService>()),
          local(service->asBinder()),
          connection(AHostConnection_newInProcess()),
          remote(AHostConnection_getRemote(connection, local.get())),
          proxy(IZelNfc::fromBinder(remote)) {}
    ~Stack() {
        proxy.reset();
        remote.reset();
        local.reset();
        AHostConnection_delete(connection);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    std::shared_ptr<FixedService> service;
    ndk::SpAIBinder local;
    AHostConnection* connection;
    ndk::SpAIBinder remote;
    std::shared_ptr<IZelNfc> proxy;
};

// One platform call of a trace that can be made to fail.
struct FaultPoint {
    std::string function;
    uint32_t nth;         // which call of `function` in the trace
    bool serviceSide;     // made by the stub, inside the transaction
    bool beforeTransact;  // made by the proxy before anything was sent
    bool resultRead;      // the proxy's read of the result
};

std::vector<AHostCall> recorded() {
    std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
    calls.resize(AHost_getRecordedCalls(calls.data(), calls.size()));
    return calls;
}

// The fault points of a successful call's trace, in order. The proxy's
// AIBinder_transact opens the service side, which ends at the proxy's
// AParcel_readStatusHeader; the result read is the proxy's read of the reply
// parcel after it.
std::vector<FaultPoint> faultPoints(const std::vector<AHostCall>& calls) {
    std::vector<FaultPoint> points;
    std::map<std::string, uint32_t> seen;
    bool sent = false;
    bool headerRead = false;
    const void* reply = nullptr;
    for (const AHostCall& call : calls) {
        const std::string function = call.function;
        EXPECT_TRUE(kFallible.count(function) + kInfallible.count(function) == 1)
                << function << " is not classified as fallible or not";
        if (function == "AParcel_readStatusHeader" && sent) {
            headerRead = true;
            reply = call.object;
        }
        if (kFallible.count(function) == 0) continue;
        FaultPoint point;
        point.function = function;
        point.nth = ++seen[function];
        point.beforeTransact = !sent;
        point.serviceSide = sent && !headerRead && function != "AIBinder_transact";
        point.resultRead = headerRead && call.object == reply &&
                           function.rfind("AParcel_read", 0) == 0 &&
                           function != "AParcel_readStatusHeader";
        points.push_back(point);
        if (function == "AIBinder_transact") sent = true;
    }
    return points;
}

class FaultInjectionMatrix : public LiveCountsTest {
protected:
    void TearDown() override {
        AHost_setRecording(false);
        AHost_clearRecordedCalls();
        AHost_clearFaults();
        LiveCountsTest::TearDown();
    }
};

TEST_F(FaultInjectionMatrix, EveryFailingPlatformCallOfEveryMethodEndsInItsStatus) {
    int walked = 0;
    int serviceSide = 0;
    for (const Method& method : kMethods) {
        SCOPED_TRACE(method.name);
        std::vector<FaultPoint> points;
        {
            Stack stack;
            ASSERT_NE(stack.proxy, nullptr);
            Out out;
            AHost_clearRecordedCalls();
            AHost_setRecording(true);
            ndk::ScopedAStatus status = method.call(*stack.proxy, &out);
            AHost_setRecording(false);
            ASSERT_TRUE(status.isOk()) << status.getDescription();
            ASSERT_TRUE(method.served(out));
            points = faultPoints(recorded());
            AHost_clearRecordedCalls();
        }
        // At least: prepare, transact, the stub's header write, the header
        // read and the result read.
        EXPECT_GE(points.size(), 5u);

        for (size_t n = 0; n < points.size(); ++n) {
            const FaultPoint& point = points[n];
            SCOPED_TRACE("N = " + std::to_string(n + 1) + ": call " + std::to_string(point.nth) +
                         " of " + point.function);
            Stack stack;
            ASSERT_NE(stack.proxy, nullptr);
            Out out;
            const AHostLiveCounts before = AHost_getLiveCounts();
            AHost_failCall(point.function.c_str(), point.nth, kFault);
            ndk::ScopedAStatus status = method.call(*stack.proxy, &out);
            AHost_clearFaults();
            const AHostLiveCounts after = AHost_getLiveCounts();

            ASSERT_NE(status.get(), nullptr);
            EXPECT_FALSE(status.isOk()) << "the failure went unnoticed";
            EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED) << status.getDescription();
            EXPECT_EQ(status.getStatus(), kFault) << status.getDescription();
            if (!point.resultRead) {
                EXPECT_TRUE(untouched(method.kind, out));
            }
            if (point.beforeTransact) {
                EXPECT_EQ(stack.service->calls, 0) << "sent although the request failed";
            }
            // The caller's status is the one object the call leaves.
            EXPECT_EQ(after.statuses, before.statuses + 1);
            EXPECT_EQ(after.parcels, before.parcels);
            EXPECT_EQ(after.binders, before.binders);
            EXPECT_EQ(after.weaks, before.weaks);
            ++walked;
            serviceSide += point.serviceSide;
        }

        // The walk reached the end: with every fallible function armed one
        // call past those the trace holds, the call makes none of them fail.
        {
            SCOPED_TRACE("every fallible function armed past the walk");
            std::map<std::string, uint32_t> made;
            for (const FaultPoint& point : points) made[point.function] = point.nth;
            Stack stack;
            for (const std::string& function : kFallible) {
                AHost_failCall(function.c_str(), made[function] + 1, kFault);
            }
            Out out;
            ndk::ScopedAStatus status = method.call(*stack.proxy, &out);
            AHost_clearFaults();
            EXPECT_TRUE(status.isOk()) << status.getDescription();
            EXPECT_TRUE(method.served(out));
        }
    }
    RecordProperty("fault_points", walked);
    RecordProperty("service_side_fault_points", serviceSide);
    std::printf("fault points walked: %d (%d in the stub)\n", walked, serviceSide);
    EXPECT_GT(serviceSide, 0);
}

// The binder conversions around the calls: a failure in each of their
// platform calls gives an empty result or a failed status, never a half-made
// object.
TEST_F(FaultInjectionMatrix, FromBinderAndParcelConversionsFailCleanly) {
    struct Case {
        const char* name;
        const char* function;
        bool (*run)(AIBinder* remote);  // true when the conversion failed cleanly
    };
    const Case cases[] = {
            {"fromBinder, class association refused", "AIBinder_associateClass",
             [](AIBinder* remote) {
                 ndk::SpAIBinder binder(remote);
                 AIBinder_incStrong(remote);
                 return IZelNfc::fromBinder(binder) == nullptr;
             }},
            {"writeToParcel, binder write refused", "AParcel_writeStrongBinder",
             [](AIBinder* remote) {
                 AIBinder_incStrong(remote);
                 std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(ndk::SpAIBinder(remote));
                 ndk::ScopedAParcel parcel(AParcel_create());
                 return IZelNfc::writeToParcel(parcel.get(), proxy) == kFault &&
                        AParcel_getDataSize(parcel.get()) == 0;
             }},
            {"readFromParcel, binder read refused", "AParcel_readStrongBinder",
             [](AIBinder* remote) {
                 ndk::ScopedAParcel parcel(AParcel_create());
                 if (AParcel_writeStrongBinder(parcel.get(), remote) != STATUS_OK) return false;
                 if (AParcel_setDataPosition(parcel.get(), 0) != STATUS_OK) return false;
                 std::shared_ptr<IZelNfc> instance = ndk::SharedRefBase::make<FixedService>();
                 const IZelNfc* kept = instance.get();
                 return IZelNfc::readFromParcel(parcel.get(), &instance) == kFault &&
                        instance.get() == kept;
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        AHost_failCall(c.function, 1, kFault);
        EXPECT_TRUE(c.run(stack.remote.get()));
        AHost_clearFaults();
    }
}

// A service whose binder or weak reference cannot be made: asBinder gives an
// empty binder or a working one, and the next asBinder still works.
TEST_F(FaultInjectionMatrix, AsBinderRecoversFromAFailedBinderOrWeakReference) {
    struct Case {
        const char* name;
        const char* function;
        bool firstIsEmpty;
    };
    const Case cases[] = {
            {"binder refused", "AIBinder_new", true},
            {"weak reference refused", "AIBinder_Weak_new", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FixedService> service = ndk::SharedRefBase::make<FixedService>();
        AHost_failCall(c.function, 1, kFault);
        ndk::SpAIBinder first = service->asBinder();
        AHost_clearFaults();
        EXPECT_EQ(first.get() == nullptr, c.firstIsEmpty);
        ndk::SpAIBinder second = service->asBinder();
        ASSERT_NE(second.get(), nullptr);
        std::shared_ptr<IZelNfc> local = IZelNfc::fromBinder(second);
        EXPECT_EQ(local.get(), service.get());
        bool out = false;
        EXPECT_TRUE(local->isJcopUpdateRequired(&out).isOk());
        EXPECT_TRUE(out);
    }
}

// ---- Fatal by design ----------------------------------------------------------

using FaultInjectionDeathTest = FaultInjectionMatrix;

// Every place a call makes a status: the proxy's own status after a failed
// transaction, the service's status, and the stub's answer to the version
// query. A failed allocation there ends the process.
TEST_F(FaultInjectionDeathTest, FailedStatusAllocationEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* alsoFail;  // a non-fatal fault that leads to the status (or null)
        const char* statusFactory;
        Method method;
    };
    const Case cases[] = {
            {"proxy's status for a failed transaction", "AIBinder_transact", "AStatus_fromStatus",
             kMethods[2]},
            {"service's OK status", nullptr, "AStatus_newOk", kMethods[0]},
            {"stub's answer to the version query", nullptr, "AStatus_newOk", kMethods[8]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        EXPECT_DEATH(
                {
                    if (c.alsoFail != nullptr) AHost_failCall(c.alsoFail, 1, kFault);
                    AHost_failCall(c.statusFactory, 1, STATUS_OK);
                    Out out;
                    ndk::ScopedAStatus status = c.method.call(*stack.proxy, &out);
                },
                "out of memory for a status");
    }
}

// An interface object whose storage cannot be had. SharedRefBase's allocator
// is asked for one byte past PTRDIFF_MAX, which the C library never hands out
// as one block, so its malloc really fails; the object is otherwise an
// ordinary service. (Half of SIZE_MAX is not enough: where size_t is 32 bits
// that is 2 GiB less a byte, which a 32-bit process on a 64-bit kernel gets.)
class UnallocatableService : public FixedService {
public:
    static void* operator new(std::size_t) {
        // Through a volatile, so that the compiler does not refuse the
        // constant size at build time.
        static volatile std::size_t tooLarge =
                static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
        return SharedRefBase::operator new(tooLarge);
    }
    static void operator delete(void* storage) { SharedRefBase::operator delete(storage); }
};

// Caught by nobody, the failure ends the process, as a failed new does; no
// object and no owner are made from null storage.
TEST_F(FaultInjectionDeathTest, FailedInterfaceObjectAllocationEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    const char* const kDies = "allocation-size-too-big|requested allocation size";
#else
    const char* const kDies = "bad_alloc";
#endif
    EXPECT_DEATH(
            {
                [&]() noexcept {
                    std::shared_ptr<UnallocatableService> service =
                            ndk::SharedRefBase::make<UnallocatableService>();
                    std::fprintf(stderr, "made %p\n", static_cast<void*>(service.get()));
                }();
            },
            kDies);
}

}  // namespace
