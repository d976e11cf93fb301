// Sets off each fatal check of the object layer with the library built for a
// device (see fatal_checks.h).
#include "fatal_checks.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <memory>
#include <string>
#include <vector>

#if !defined(__ANDROID__)
#error "built only as a device builds it, with __ANDROID__"
#endif

namespace device_fatal_checks {

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

// A service that is never called: only its life matters here.
class Idle : public BnZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string*) override { return idle(); }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
        return idle();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return idle(); }
    ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return idle(); }
    ndk::ScopedAStatus resetEse(int64_t, bool*) override { return idle(); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override { return idle(); }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override { return idle(); }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool*) override {
        return idle();
    }

private:
    static ndk::ScopedAStatus idle() {
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
};

binder_status_t noTransactions(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace

void handleRewrittenWhileDropping() {
    // The binder's user data is the handle that holds it; its onDestroy
    // writes that handle, as a release that calls back into the owner would.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "device.RewritesOwner", [](void* handle) { return handle; },
            [](void* handle) { *static_cast<ndk::SpAIBinder*>(handle)->outParam() = nullptr; },
            noTransactions);
    ndk::SpAIBinder handle;
    *handle.outParam() = AIBinder_new(clazz, &handle);
    handle.reset();
}

void serviceDeletedWithoutAnOwner() { delete new Idle; }

void serviceDeletedWhileOwned() {
    std::shared_ptr<Idle> owner = ndk::SharedRefBase::make<Idle>();
    delete owner.get();
}

}  // namespace device_fatal_checks
