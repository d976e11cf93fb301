// The library's binder class is defined once, when the library is loaded. If
// the platform refuses that definition, the library must still load and then
// refuse every binder, rather than crash or hand out a proxy without a class.
//
// This program does not link the library: each case loads it with dlopen()
// in a child process of its own, with or without a fault armed on
// AIBinder_Class_define, and reaches IZelNfc::fromBinder through dlsym.

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <dlfcn.h>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;

// IZelNfc's descriptor, as the library defines it.
constexpr const char* kDescriptor = "vendor.tavik.hardware.zelnfc.IZelNfc";
// IZelNfc::fromBinder(const ndk::SpAIBinder&) by its exported name.
constexpr const char* kFromBinder =
        "_ZN4aidl6vendor5tavik8hardware6zelnfc7IZelNfc10fromBinderERKN3ndk10SpAIBinderE";
using FromBinder = std::shared_ptr<IZelNfc> (*)(const ndk::SpAIBinder&);

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

// Loads the library (with the class definition failing when asked) and
// turns a remote binder of the interface's descriptor into an interface
// pointer. Exits 0 when it got a proxy, 3 when it got none, 2 when the
// library could not be loaded at all.
[[noreturn]] void loadAndConvert(bool failDefinition) {
    // The test's own class of the same descriptor is defined before the fault
    // is armed, so that only the library's definition fails.
    const AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    ndk::SpAIBinder local(AIBinder_new(clazz, nullptr));
    AHostConnection* connection = AHostConnection_newInProcess();
    ndk::SpAIBinder remote(AHostConnection_getRemote(connection, local.get()));
    if (failDefinition) AHost_failCall("AIBinder_Class_define", 1, STATUS_NO_MEMORY);
    void* library = dlopen(ZELNFC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::_Exit(2);
    auto fromBinder = reinterpret_cast<FromBinder>(dlsym(library, kFromBinder));
    if (fromBinder == nullptr) std::_Exit(2);
    std::shared_ptr<IZelNfc> proxy = fromBinder(remote);
    std::_Exit(proxy != nullptr ? 0 : 3);
}

TEST(ClassDefinitionFailureDeathTest, LibraryLoadsAndRefusesEveryBinder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The control: the same steps give a proxy when the definition succeeds.
    EXPECT_EXIT(loadAndConvert(false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(loadAndConvert(true), testing::ExitedWithCode(3), "");
}

}  // namespace
