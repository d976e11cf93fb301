// A user's program: a service and a client of it across the host's
// in-process connection. Exits non-zero when anything does not arrive as sent.
#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <binder_host/binder_host.h>

#include <cstdio>
#include <memory>
#include <string>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

namespace {

// Answers getVendorParam with the key reversed; everything else unsupported.
class ReversingService : public BnZelNfc {
public:
    // Swapping the order makes the reply differ from the request: "zelnfc" comes back as "cfnlez",
    // so neither an untouched result string nor a plain echo of the key can pass the check in
    // main.
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        value->assign(key.rbegin(), key.rend());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
        return unsupported();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return unsupported(); }
    ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return unsupported(); }
    ndk::ScopedAStatus resetEse(int64_t, bool*) override { return unsupported(); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override { return unsupported(); }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override {
        return unsupported();
    }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool*) override {
        return unsupported();
    }

private:
    // Shared by all the refusing methods, which leave their out-parameters unwritten; main looks
    // for this same exception code on the client's side.
    static ndk::ScopedAStatus unsupported() {
        return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
    }
};

}  // namespace

int main() {
    auto service = ndk::SharedRefBase::make<ReversingService>();
    AHostConnection* connection = AHostConnection_newInProcess();
    // The temporary from asBinder() lives until the end of this statement, so the raw pointer
    // taken from it is valid during the call. SpAIBinder then owns the returned reference and
    // drops it when main ends.
    ndk::SpAIBinder remote(AHostConnection_getRemote(connection, service->asBinder().get()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(remote);

    std::string value;
    ndk::ScopedAStatus status = nfc->getVendorParam("zelnfc", &value);
    bool flag = false;
    // Only the status matters here: the service refuses resetEse without writing flag, and flag is
    // not read afterwards.
    ndk::ScopedAStatus refused = nfc->resetEse(0, &flag);
    int32_t version = 0;
    ndk::ScopedAStatus versionStatus = nfc->getInterfaceVersion(&version);
    // All three calls have returned by now; the lines below use their stored results and ask the
    // proxy only isRemote().
    AHostConnection_delete(connection);

    // Printed before the verdict, so a failing run shows the values too.
    std::printf("remote=%d value=%s refused=%d version=%d\n", nfc->isRemote(), value.c_str(),
                refused.getExceptionCode(), version);
    // isRemote() rules out a pass in which fromBinder handed back the local service object and
    // nothing crossed the connection.
    bool good = nfc->isRemote() && status.isOk() && value == "cfnlez" &&
                refused.getExceptionCode() == EX_UNSUPPORTED_OPERATION && versionStatus.isOk() &&
                version == IZelNfc::version;
    return good ? 0 : 1;
}
