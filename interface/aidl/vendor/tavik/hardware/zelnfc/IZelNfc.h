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

    /*
     * What each method carries. The library gives the values no meaning of
     * its own: what a key, a command or a mode means, and which
     * service-specific error codes a service answers, is the service's
     * contract, which its documentation states.
     *
     * Statuses every method may answer, besides OK (the result is then set):
     *   EX_SERVICE_SPECIFIC       the service's own error (getServiceSpecificError())
     *   EX_ILLEGAL_ARGUMENT       the service refused an argument's value
     *   EX_UNSUPPORTED_OPERATION  this service does not offer the method
     *   EX_SECURITY               the service refused this caller
     *   EX_TRANSACTION_FAILED     the call was not carried; getStatus() says why:
     *       STATUS_DEAD_OBJECT         the service's process died or its connection closed
     *       STATUS_FAILED_TRANSACTION  the request or the reply exceeds the transaction limit
     *       STATUS_UNKNOWN_TRANSACTION the service does not know the method (another version)
     *       STATUS_BAD_VALUE           also: a text argument is not valid UTF-8 (not sent)
     *       STATUS_BAD_VALUE, STATUS_NOT_ENOUGH_DATA, STATUS_UNEXPECTED_NULL
     *                                  the reply is malformed (the service broke the interface)
     * Below, each method adds what is particular to it.
     */

    // Reads the vendor parameter `key`.
    // Arguments: key, UTF-8 text; any key the service knows.
    // Result: the parameter's value, UTF-8 text.
    // Statuses: typically EX_SERVICE_SPECIFIC for a key the service has no value for.
    virtual ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* _aidl_return) = 0;
    // Sends a vendor command with its data to the controller.
    // Arguments: command, an int64 whose meaning the service defines; data, bytes of any length
    //   the transaction limit allows (about 1 MiB, shared with the rest of the request).
    // Result: the controller's answer, bytes (empty is a valid answer).
    // Statuses: STATUS_FAILED_TRANSACTION (in EX_TRANSACTION_FAILED) for data or an answer over
    //   the limit; EX_SERVICE_SPECIFIC or EX_ILLEGAL_ARGUMENT for a command the service refuses.
    virtual ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                                     std::vector<uint8_t>* _aidl_return) = 0;
    // Asks whether the secure element's JCOP operating system needs an update.
    // Arguments: none. Result: true when an update is required.
    // Statuses: EX_UNSUPPORTED_OPERATION from a service without a secure element.
    virtual ndk::ScopedAStatus isJcopUpdateRequired(bool* _aidl_return) = 0;
    // Asks whether the secure element's loader service (LS) scripts need an update.
    // Arguments: none. Result: true when an update is required.
    // Statuses: EX_UNSUPPORTED_OPERATION from a service without a secure element.
    virtual ndk::ScopedAStatus isLsUpdateRequired(bool* _aidl_return) = 0;
    // Resets the secure element.
    // Arguments: mode, an int64 whose meaning the service defines.
    // Result: true when the reset was done.
    // Statuses: EX_ILLEGAL_ARGUMENT or EX_SERVICE_SPECIFIC for a mode the service refuses;
    //   EX_UNSUPPORTED_OPERATION from a service without a secure element.
    virtual ndk::ScopedAStatus resetEse(int64_t mode, bool* _aidl_return) = 0;
    // Tells the service where an update of the secure element stands.
    // Arguments: state, a ZelNfcHalEseState; any int64 travels, named or not.
    // Result: true when the service accepted the state.
    // Statuses: EX_ILLEGAL_STATE when the service cannot take that state now;
    //   EX_UNSUPPORTED_OPERATION from a service without a secure element.
    virtual ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* _aidl_return) = 0;
    // Sends the transit configuration.
    // Arguments: config, UTF-8 text in the service's own format.
    // Result: true when the service accepted it.
    // Statuses: EX_ILLEGAL_ARGUMENT or EX_SERVICE_SPECIFIC for a configuration the service refuses.
    virtual ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* _aidl_return) = 0;
    // Sets the vendor parameter `key` to `value`.
    // Arguments: key and value, UTF-8 text.
    // Result: true when the service stored the value.
    // Statuses: EX_ILLEGAL_ARGUMENT for a key no service can take (an empty one);
    //   EX_SERVICE_SPECIFIC for a value the service's parameter does not take.
    virtual ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                              bool* _aidl_return) = 0;
    // The interface version the service was built with; answered by the library, not by the
    // service's code. Arguments: none. Result: the version (1 here; 0 from the fallback).
    // Statuses: only those of the transport (EX_TRANSACTION_FAILED).
    virtual ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    // The hash of the interface definition the service was built with; answered by the
    // library. Arguments: none. Result: the hash as text (IZelNfc::hash when both sides agree).
    // Statuses: only those of the transport (EX_TRANSACTION_FAILED).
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
