// The trace of a tool's own process names IZelNfc's methods: the platform
// knows a transaction by its code alone, and the tools know the interface.
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>
#include <binder_host/test_hooks.h>

namespace zelnfc_tool {

inline void nameIZelNfcMethodsInTheTrace() {
    using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
    for (const auto& method : aidl::vendor::tavik::hardware::zelnfc::allIZelNfcMethods()) {
        AHost_nameTraceMethod(IZelNfc::descriptor, method.code, method.name);
    }
}

}  // namespace zelnfc_tool
