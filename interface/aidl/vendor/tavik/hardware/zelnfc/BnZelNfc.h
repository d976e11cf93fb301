/*
 * BnZelNfc: the base of a service's implementation of IZelNfc.
 *
 * A service derives from it, writes the eight interface methods and makes its
 * object with ndk::SharedRefBase::make. The object's binder is made on first
 * asBinder() and marked VINTF-stable; it owns the object, which refers to it
 * only weakly. Transactions arrive on the platform's binder threads, so the
 * methods may be entered concurrently: the service guards its own state.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::tavik::hardware::zelnfc {

class ZELNFC_EXPORT BnZelNfc : public ndk::BnCInterface<IZelNfc> {
public:
    BnZelNfc();
    virtual ~BnZelNfc();

    // IZelNfc::version and IZelNfc::hash; a service cannot change them.
    ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
    ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

    // A new VINTF-stable binder of the interface's class for this object.
    ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::tavik::hardware::zelnfc
