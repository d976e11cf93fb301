// Shared pieces of the guide's example tests.
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

#include <memory>

#include "support/live_counts.h"

namespace guide {

// The guide's ParamService (service.cpp).
std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::BnZelNfc> makeParamService();

// A client's view of a local binder across an in-process connection.
struct Remote {
    explicit Remote(const ndk::SpAIBinder& local)
        : connection(AHostConnection_newInProcess()),
          binder(AHostConnection_getRemote(connection, local.get())),
          nfc(aidl::vendor::tavik::hardware::zelnfc::IZelNfc::fromBinder(binder)) {}
    ~Remote() {
        nfc.reset();
        binder.reset();
        AHostConnection_delete(connection);
    }
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    AHostConnection* connection;
    ndk::SpAIBinder binder;
    std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::IZelNfc> nfc;
};

}  // namespace guide
