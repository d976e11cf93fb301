// A small IZelNfc service and a client that calls every method of it across
// the host platform's in-process connection, printing each result and status.

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

namespace {

// Keeps vendor parameters in memory; ioctl answers command 1 with the payload
// reversed and refuses negative commands with a service-specific error.
class ExampleNfcService : public BnZelNfc {
public:
    // Looks the key up under the mutex and copies the value out before the lock is released. On a
    // miss it returns service-specific code 1 and leaves value untouched.
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = params.find(key);
        // find() is used rather than operator[], which would insert an empty entry for an unknown
        // key and make the next lookup of it succeed.
        if (found == params.end()) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(1, "no such parameter");
        }
        *value = found->second;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* stored) override {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] inserts a new key or overwrites the old value, so the last write wins. An
        // empty key is stored like any other.
        params[key] = value;
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        // Checked before response is touched, so a refused command writes nothing to it.
        if (command < 0) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "negative command");
        }
        // Reverse iterators copy the payload back to front and replace whatever response held: 01
        // 02 03 ff becomes ff 03 02 01, and an empty payload gives an empty response. Every
        // command from 0 up takes this path.
        response->assign(data.rbegin(), data.rend());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* required) override {
        *required = false;
        return ndk::ScopedAStatus::ok();
    }
    // The outcome travels in done, not in the status: a negative mode still returns ok, with done
    // set to false.
    ndk::ScopedAStatus resetEse(int64_t mode, bool* done) override {
        *done = mode >= 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* accepted) override {
        std::lock_guard<std::mutex> lock(mutex);
        eseState = state;
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }
    // The config is stored even when it is empty; accepted then reports false while the status
    // stays ok.
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* accepted) override {
        std::lock_guard<std::mutex> lock(mutex);
        transitConfig = config;
        *accepted = !config.empty();
        return ndk::ScopedAStatus::ok();
    }

private:
    // Guards params, eseState and transitConfig. Methods that touch none of these run without it.
    std::mutex mutex;
    std::map<std::string, std::string> params;
    ZelNfcHalEseState eseState = ZelNfcHalEseState::IDLE;
    std::string transitConfig;
};

// Prints result only for an ok status and the status description otherwise, so callers may pass an
// output variable that a failed call left stale. The name is padded to 28 columns; a longer one is
// not cut but pushes the rest of its line right.
void printStatus(const char* call, const ndk::ScopedAStatus& status, const std::string& result) {
    if (status.isOk()) {
        std::printf("%-28s ok     %s\n", call, result.c_str());
    } else {
        std::printf("%-28s failed %s\n", call, status.getDescription().c_str());
    }
}

// Gives two lowercase digits per byte, so 0x01 becomes "01", and "(empty)" for no bytes, which
// keeps the printed column from being blank.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two digits and the terminating NUL need three of these four chars.
    char digits[4];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text.empty() ? "(empty)" : text;
}

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// Returns 1 only when no proxy can be made. A failed call is printed and the run goes on, since
// some of the calls are meant to fail.
int main() {
    std::shared_ptr<ExampleNfcService> service = ndk::SharedRefBase::make<ExampleNfcService>();

    // The service's binder reaches the client as a remote binder, as it would
    // from another process.
    AHostConnection* connection = AHostConnection_newInProcess();
    // The handle adopts the strong reference that comes with the returned pointer and drops it
    // when it ends.
    ndk::SpAIBinder remote(AHostConnection_getRemote(connection, service->asBinder().get()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(remote);
    if (nfc == nullptr) {
        std::fprintf(stderr, "the service's binder does not serve %s\n", IZelNfc::descriptor);
        AHostConnection_delete(connection);
        return 1;
    }
    std::printf("client holds a %s for %s\n", nfc->isRemote() ? "remote proxy" : "local object",
                IZelNfc::descriptor);

    bool flag = false;
    // One status object serves all the calls. Each assignment deletes the AStatus it held before,
    // so a result has to be printed before the next call.
    ndk::ScopedAStatus status = nfc->setVendorParam("nfc.clock", "27.12MHz", &flag);
    printStatus("setVendorParam(nfc.clock)", status, yesNo(flag));

    std::string text;
    status = nfc->getVendorParam("nfc.clock", &text);
    printStatus("getVendorParam(nfc.clock)", status, text);
    // This key was never set, so the lookup takes the service-specific error path.
    status = nfc->getVendorParam("nfc.missing", &text);
    printStatus("getVendorParam(nfc.missing)", status, text);

    std::vector<uint8_t> response;
    // Prints ff030201, the payload reversed.
    status = nfc->ioctl(1, {0x01, 0x02, 0x03, 0xff}, &response);
    printStatus("ioctl(1, 010203ff)", status, hex(response));
    status = nfc->ioctl(-5, {}, &response);
    printStatus("ioctl(-5)", status, hex(response));

    status = nfc->isJcopUpdateRequired(&flag);
    printStatus("isJcopUpdateRequired", status, yesNo(flag));
    status = nfc->isLsUpdateRequired(&flag);
    printStatus("isLsUpdateRequired", status, yesNo(flag));
    // Mode 2 is not negative, so flag comes back true.
    status = nfc->resetEse(2, &flag);
    printStatus("resetEse(2)", status, yesNo(flag));
    status = nfc->setEseUpdateState(ZelNfcHalEseState::JCOP_UPDATE_DONE, &flag);
    printStatus("setEseUpdateState(JCOP_UPDATE_DONE)", status, yesNo(flag));
    status = nfc->setZelTransitConfig("region=eu;mode=fast", &flag);
    printStatus("setZelTransitConfig", status, yesNo(flag));

    // ExampleNfcService defines neither getInterfaceVersion nor getInterfaceHash; both come with
    // the generated interface classes.
    int32_t version = 0;
    status = nfc->getInterfaceVersion(&version);
    printStatus("getInterfaceVersion", status, std::to_string(version));
    status = nfc->getInterfaceHash(&text);
    printStatus("getInterfaceHash", status, text);

    // After the connection closes, the service is dead to this client.
    AHostConnection_close(connection);
    // Expected to fail, so the line shows the status description and not the value in flag.
    status = nfc->isJcopUpdateRequired(&flag);
    printStatus("after close: isJcopUpdateRequired", status, yesNo(flag));

    AHostConnection_delete(connection);
    return 0;
}
