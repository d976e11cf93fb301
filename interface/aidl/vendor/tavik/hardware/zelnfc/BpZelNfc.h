/*
 * BpZelNfc: the client-side proxy of IZelNfc. Each method is one synchronous
 * transaction to the remote binder. Made by IZelNfc::fromBinder.
 *
 * Any number of threads may call one proxy at once. The version is cached in
 * an atomic, the hash under cachedHashMutex, each once a query has fully
 * succeeded.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace aidl::vendor::tavik::hardware::zelnfc {

class ZELNFC_EXPORT BpZelNfc : public ndk::BpCInterface<IZelNfc> {
public:
    // Takes a new strong reference on `remote`; sends nothing.
    explicit BpZelNfc(const ndk::SpAIBinder& remote);
    virtual ~BpZelNfc();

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

    // -1 while empty; relaxed atomic loads and stores, no lock.
    std::atomic<int32_t> cachedVersion{-1};
    // "-1" while empty; guarded by cachedHashMutex.
    std::string cachedHash{"-1"};
    // Held for the whole of getInterfaceHash, including its transaction.
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::tavik::hardware::zelnfc
