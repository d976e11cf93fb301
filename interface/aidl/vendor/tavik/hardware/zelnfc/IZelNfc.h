/*
 * IZelNfc: the vendor NFC hardware-layer extension interface, version 1.
 *
 * Clients hold std::shared_ptr<IZelNfc>, obtained from a binder with
 * fromBinder(); services derive from BnZelNfc. Every method returns a status
 * and hands its result back through the last, pointer parameter, which holds a
 * defined value only after an OK status.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef ZELNFC_EXPORT
#define ZELNFC_EXPORT __attribute__((visibility("default")))
#endif

namespace aidl::vendor::tavik::hardware::zelnfc {

class IZelNfcDefault;

class ZELNFC_EXPORT IZelNfc : public ndk::ICInterface {
public:
    using DefaultType = IZelNfcDefault;

    static const char* descriptor;
    static const int32_t version = 1;
    // Identifies this version of the interface definition. One object in the
    // process: every module that includes this header binds to it.
    static inline const std::string hash = "4d07c2f9e815ab36d0f4e927c5a18b3f60e2d7a5";

    static constexpr uint32_t TRANSACTION_getVendorParam = FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_ioctl = FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_isJcopUpdateRequired = FIRST_CALL_TRANSACTION + 2;
    static constexpr uint32_t TRANSACTION_isLsUpdateRequired = FIRST_CALL_TRANSACTION + 3;
    static constexpr uint32_t TRANSACTION_resetEse = FIRST_CALL_TRANSACTION + 4;
    static constexpr uint32_t TRANSACTION_setEseUpdateState = FIRST_CALL_TRANSACTION + 5;
    static constexpr uint32_t TRANSACTION_setZelTransitConfig = FIRST_CALL_TRANSACTION + 6;
    static constexpr uint32_t TRANSACTION_setVendorParam = FIRST_CALL_TRANSACTION + 7;
    static constexpr uint32_t TRANSACTION_getInterfaceHash = 0xfffffe;
    static constexpr uint32_t TRANSACTION_getInterfaceVersion = 0xffffff;

    IZelNfc();
    virtual ~IZelNfc();

    // The interface object for a binder: the local object itself for a
    // binder of this process, otherwise a new proxy. Empty when the binder is
    // empty or cannot serve this interface.
    static std::shared_ptr<IZelNfc> fromBinder(const ndk::SpAIBinder& binder);
    // Writes the object's binder (a null binder for an empty pointer).
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<IZelNfc>& instance);
    // Reads a binder and sets *instance to its interface object; a failed read
    // leaves *instance as it was.
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IZelNfc>* instance);

    // Installs the fallback that answers calls a service refuses as unknown
    // transactions. An empty pointer is refused (false) and changes nothing.
    static bool setDefaultImpl(const std::shared_ptr<IZelNfc>& impl);
    // The fallback slot itself. Not for use while another thread may call
    // setDefaultImpl: the reference would then be read during a replacement.
    static const std::shared_ptr<IZelNfc>& getDefaultImpl();

    virtual ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* _aidl_return) = 0;
    virtual ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                                     std::vector<uint8_t>* _aidl_return) = 0;
    virtual ndk::ScopedAStatus isJcopUpdateRequired(bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus isLsUpdateRequired(bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus resetEse(int64_t mode, bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                              bool* _aidl_return) = 0;
    virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    virtual ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

    // The process-wide fallback slot; see setDefaultImpl and getDefaultImpl.
    static std::shared_ptr<IZelNfc> default_impl;
};

/*
 * Fixed answers for use as the fallback: every interface method answers
 * STATUS_UNKNOWN_TRANSACTION and leaves its out-parameter alone; the version
 * is 0 and the hash empty. Stateless; any thread.
 */
class ZELNFC_EXPORT IZelNfcDefault : public IZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* _aidl_return) override;
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* _aidl_return) override;
    ndk::ScopedAStatus isJcopUpdateRequired(bool* _aidl_return) override;
    ndk::ScopedAStatus isLsUpdateRequired(bool* _aidl_return) override;
    ndk::ScopedAStatus resetEse(int64_t mode, bool* _aidl_return) override;
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* _aidl_return) override;
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* _aidl_return) override;
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* _aidl_return) override;
    ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;
    ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::tavik::hardware::zelnfc
