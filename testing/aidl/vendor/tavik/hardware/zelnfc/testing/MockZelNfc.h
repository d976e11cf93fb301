/*
 * MockZelNfc: a GoogleMock service of IZelNfc, for client authors to test
 * their own code against.
 *
 * It derives from the stub BnZelNfc, so it is a real service: make it with
 * ndk::SharedRefBase::make<MockZelNfc>(), hand its asBinder() to a
 * connection (in-process or socket) and give the client the remote binder.
 * Calls then cross the same parcels a device would carry, and the client
 * sees statuses as they arrive over the wire. Set expectations with
 * EXPECT_CALL before the client calls; a method called without an
 * expectation answers an OK status and leaves its result as it is.
 *
 * Methods run on whatever thread serves the transaction; GoogleMock's own
 * bookkeeping is thread-safe, the actions you give it must be as well.
 *
 * Wrap it in testing::NiceMock when a test does not care about the calls it
 * sets no expectation for (GoogleMock then stays quiet about them). The
 * printers below make GoogleMock's messages name a ZelNfcHalEseState
 * (JCOP_UPDATE_DONE) and describe an ndk::ScopedAStatus, instead of
 * dumping their bytes.
 */
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>

#include <gmock/gmock.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ndk {

// GoogleMock's printer for a status: its description, e.g.
// "Status(-8, EX_SERVICE_SPECIFIC): '1: no such key'".
inline void PrintTo(const ScopedAStatus& status, std::ostream* out) {
    *out << status.getDescription();
}

}  // namespace ndk

namespace aidl::vendor::tavik::hardware::zelnfc {

// GoogleMock's printer for an eSE state: its name, or its number when it
// names no enumerator.
inline void PrintTo(ZelNfcHalEseState state, std::ostream* out) { *out << toString(state); }

class MockZelNfc : public BnZelNfc {
public:
    MockZelNfc() {
        // ScopedAStatus is move-only, so GoogleMock has no default value for
        // it; answer OK unless the test says otherwise.
        ON_CALL(*this, getVendorParam).WillByDefault(okStatus);
        ON_CALL(*this, ioctl).WillByDefault(okStatus);
        ON_CALL(*this, isJcopUpdateRequired).WillByDefault(okStatus);
        ON_CALL(*this, isLsUpdateRequired).WillByDefault(okStatus);
        ON_CALL(*this, resetEse).WillByDefault(okStatus);
        ON_CALL(*this, setEseUpdateState).WillByDefault(okStatus);
        ON_CALL(*this, setZelTransitConfig).WillByDefault(okStatus);
        ON_CALL(*this, setVendorParam).WillByDefault(okStatus);
    }

    MOCK_METHOD(ndk::ScopedAStatus, getVendorParam, (const std::string& key, std::string* value),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, ioctl,
                (int64_t command, const std::vector<uint8_t>& data, std::vector<uint8_t>* response),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, isJcopUpdateRequired, (bool* required), (override));
    MOCK_METHOD(ndk::ScopedAStatus, isLsUpdateRequired, (bool* required), (override));
    MOCK_METHOD(ndk::ScopedAStatus, resetEse, (int64_t mode, bool* done), (override));
    MOCK_METHOD(ndk::ScopedAStatus, setEseUpdateState, (ZelNfcHalEseState state, bool* accepted),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, setZelTransitConfig, (const std::string& config, bool* accepted),
                (override));
    MOCK_METHOD(ndk::ScopedAStatus, setVendorParam,
                (const std::string& key, const std::string& value, bool* stored), (override));

private:
    static ndk::ScopedAStatus okStatus() { return ndk::ScopedAStatus::ok(); }
};

}  // namespace aidl::vendor::tavik::hardware::zelnfc
