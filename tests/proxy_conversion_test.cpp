// Turning binders into IZelNfc objects and back: IZelNfc::fromBinder,
// writeToParcel and readFromParcel.

#include "support/live_counts.h"
#include "support/scripted_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcDefault;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_test::InProcessRemote;
using zelnfc_test::ScriptedService;

// The smallest concrete service: each method answers OK and leaves its output argument untouched.
// These tests use only the object's identity and its binder.
class Service : public BnZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string*) override { return ok(); }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
        return ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return ok(); }
    ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return ok(); }
    ndk::ScopedAStatus resetEse(int64_t, bool*) override { return ok(); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override { return ok(); }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override { return ok(); }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool*) override {
        return ok();
    }

private:
    static ndk::ScopedAStatus ok() { return ndk::ScopedAStatus::ok(); }
};

// A binder class of another interface.
const AIBinder_Class* otherClass() {
    // A function-local static, so the class is defined once, on first use, and every caller gets
    // the same pointer. Its create callback returns the argument of AIBinder_new as the user data,
    // and its destroy callback frees nothing.
    static const AIBinder_Class* const clazz = AIBinder_Class_define(
            "vendor.tavik.hardware.zelnfc.IOther", [](void* args) { return args; },
            [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return clazz;
}

std::vector<AHostCall> recordedCalls() {
    // The first call, with no buffer, gives the count that sizes the vector; the second fills it,
    // and its result trims the length. Recording should be off by now so that the count holds
    // still between the two.
    std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
    calls.resize(AHost_getRecordedCalls(calls.data(), calls.size()));
    return calls;
}

using BinderConversion = LiveCountsTest;

// An empty handle gives an empty pointer; it is still offered to the
// platform, which refuses it.
TEST_F(BinderConversion, EmptyBinderGivesEmptyPointer) {
    // Clearing first and recording only around fromBinder keeps calls from elsewhere out of the
    // search below.
    AHost_clearRecordedCalls();
    AHost_setRecording(true);
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(ndk::SpAIBinder());
    AHost_setRecording(false);
    EXPECT_EQ(nfc, nullptr);
    bool offered = false;
    for (const AHostCall& call : recordedCalls()) {
        // Wrapping the name in std::string compares text, not pointers. The null object singles
        // out the call made for the empty handle.
        offered = offered ||
                  (std::string(call.function) == "AIBinder_associateClass" && call.object == nullptr);
    }
    AHost_clearRecordedCalls();
    EXPECT_TRUE(offered);
}

TEST_F(BinderConversion, BinderOfAnotherInterfaceGivesEmptyPointer) {
    // Serves only as a non-null address for the binder's user data. It is declared before the
    // binder and so outlives it.
    int unused = 0;
    ndk::SpAIBinder local(AIBinder_new(otherClass(), &unused));
    // Without this, a failed creation would pass the test as an empty handle, which also converts
    // to an empty pointer.
    ASSERT_NE(local.get(), nullptr);
    InProcessRemote remote(local.get());
    ASSERT_NE(remote.binder().get(), nullptr);

    // The same foreign binder is tried directly and through the connection, since fromBinder
    // handles local and remote binders differently.
    EXPECT_EQ(IZelNfc::fromBinder(local), nullptr) << "local";
    EXPECT_EQ(IZelNfc::fromBinder(remote.binder()), nullptr) << "remote";
}

TEST_F(BinderConversion, LocalBinderGivesTheServiceObjectItself) {
    std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(service->asBinder());
    // The cast matters: the IZelNfc part of a Service may sit at another address than the Service
    // itself.
    EXPECT_EQ(nfc.get(), static_cast<IZelNfc*>(service.get()));
    EXPECT_FALSE(nfc->isRemote());
}

TEST_F(BinderConversion, RemoteBinderGivesANewProxyEachTime) {
    ScriptedService service;
    InProcessRemote remote(service.local());
    std::shared_ptr<IZelNfc> first = IZelNfc::fromBinder(remote.binder());
    std::shared_ptr<IZelNfc> second = IZelNfc::fromBinder(remote.binder());
    ASSERT_NE(std::dynamic_pointer_cast<BpZelNfc>(first), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<BpZelNfc>(second), nullptr);
    // Proxies are not shared between calls, so whatever one has cached, such as the interface
    // hash, is unknown to the next.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isRemote());
    EXPECT_EQ(first->asBinder(), remote.binder());
    EXPECT_EQ(second->asBinder(), remote.binder());
    EXPECT_EQ(service.transactions(), 0u) << "making a proxy sends nothing";
}

// What writeToParcel put at the start of `parcel`: a null binder or not.
void expectNullBinderAtStart(const AParcel* parcel) {
    // Writing leaves the position after the binder, so rewind first. A failed ASSERT leaves only
    // this helper, not the calling test.
    ASSERT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
    // A non-null marker, not to be dereferenced: finding null afterwards proves that the read
    // stored it.
    AIBinder* read = reinterpret_cast<AIBinder*>(1);
    ASSERT_EQ(AParcel_readStrongBinder(parcel, &read), STATUS_OK);
    EXPECT_EQ(read, nullptr);
    // The read hands over a strong reference, so this balances it should the binder turn out not
    // to be null.
    AIBinder_decStrong(read);
}

TEST_F(BinderConversion, EmptyPointerTravelsAsNullBinder) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(IZelNfc::writeToParcel(parcel.get(), nullptr), STATUS_OK);
    expectNullBinderAtStart(parcel.get());

    // Starts out holding an object, so the null below must come from readFromParcel clearing it.
    std::shared_ptr<IZelNfc> read = ndk::SharedRefBase::make<Service>();
    // The helper's read moved the position past the binder.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    EXPECT_EQ(IZelNfc::readFromParcel(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read, nullptr);
}

TEST_F(BinderConversion, DefaultImplementationWritesNullBinder) {
    ndk::ScopedAParcel parcel(AParcel_create());
    // The default implementation has no binder of its own, so a reader sees the same null as for
    // an empty pointer.
    ASSERT_EQ(IZelNfc::writeToParcel(parcel.get(), ndk::SharedRefBase::make<IZelNfcDefault>()),
              STATUS_OK);
    expectNullBinderAtStart(parcel.get());
}

TEST_F(BinderConversion, LocalObjectReadsBackAsTheSameObject) {
    std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(IZelNfc::writeToParcel(parcel.get(), service), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // Within one process the round trip yields the original object, with no proxy in between.
    std::shared_ptr<IZelNfc> read;
    ASSERT_EQ(IZelNfc::readFromParcel(parcel.get(), &read), STATUS_OK);
    EXPECT_EQ(read.get(), static_cast<IZelNfc*>(service.get()));
}

// A failed read answers the platform's code and leaves *instance alone.
TEST_F(BinderConversion, ParcelWithoutBinderLeavesInstanceUnchanged) {
    struct Case {
        const char* name;
        // Returns void because ASSERT_EQ inside the lambdas needs a plain return.
        void (*fill)(AParcel* parcel);
    };
    const Case cases[] = {
            {"empty parcel", [](AParcel*) {}},
            {"an int32 where the binder should be",
             [](AParcel* parcel) { ASSERT_EQ(AParcel_writeInt32(parcel, 7), STATUS_OK); }},
            {"a string where the binder should be",
             [](AParcel* parcel) { ASSERT_EQ(AParcel_writeString(parcel, "b", 1), STATUS_OK); }},
    };
    // Shared by all cases as the known value that a failed read must leave in place.
    std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(AParcel_create());
        c.fill(parcel.get());

        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        AIBinder* raw = nullptr;
        // Reads the raw binder first to learn the platform's code for this parcel. Either of two
        // codes is acceptable, but readFromParcel must then give exactly the same one.
        const binder_status_t platform = AParcel_readStrongBinder(parcel.get(), &raw);
        EXPECT_TRUE(platform == STATUS_BAD_TYPE || platform == STATUS_NOT_ENOUGH_DATA) << platform;
        EXPECT_EQ(raw, nullptr);

        // Rewinds so that both reads start from the same bytes, wherever the first one stopped.
        ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
        std::shared_ptr<IZelNfc> instance = service;
        EXPECT_EQ(IZelNfc::readFromParcel(parcel.get(), &instance), platform);
        EXPECT_EQ(instance, service);
    }
}

}  // namespace
