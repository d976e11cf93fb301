// Fuzz target: the proxy's decoding of replies. A raw service of IZelNfc's
// descriptor answers every transaction with the input's bytes and the
// transaction status the input picks; every method of one proxy is called.
//
// Input:  [status] [fallback] [reply bytes ...]
//   status    byte % 8 picks one of kStatuses; 7 takes the next 4 bytes
//   fallback  bit 0: a fallback sits in the default-implementation slot
//   reply     what the service writes into every reply
//
// Checks, for every method, the proxy's failure table: the call returns a
// status object; a failed transaction gives a status from its code (or the
// fallback's own status and result for an unknown transaction when one is
// installed); an unreadable status header a status from the read's code; a
// status header that is not OK comes back unchanged; in all of these the
// out-parameter is untouched. After an OK header, a result that cannot be
// read gives a status from the read's code (the out-parameter is then not to
// be relied on); otherwise the call succeeds with exactly the result sent.
// Every call leaves one status object and no other platform object behind.
//
// The expected row is worked out on a parcel of the same bytes with the
// same reads the proxy makes: this target tests the proxy's use of the
// reader, not the reader (the parcel reader target does that).

#include "fuzz_support.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

const binder_status_t kStatuses[] = {
        STATUS_OK,          STATUS_OK,        STATUS_UNKNOWN_TRANSACTION, STATUS_DEAD_OBJECT,
        STATUS_FAILED_TRANSACTION, STATUS_BAD_VALUE, STATUS_NOT_ENOUGH_DATA,
};
constexpr uint8_t kRawStatus = 7;

// The bytes and status every transaction is answered with. One input at a
// time: libFuzzer runs inputs on one thread.
struct Script {
    std::vector<uint8_t> reply;
    binder_status_t status = STATUS_OK;
};
Script gScript;

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
    if (gScript.status != STATUS_OK) return gScript.status;
    FUZZ_CHECK(zelnfc_fuzz::writeRawBytes(out, gScript.reply) == STATUS_OK);
    return STATUS_OK;
}

const AIBinder_Class* rawClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(IZelNfc::descriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

// The caller's out-parameters, preset to values no reply and no fallback
// leaves. The flag lives in raw storage preset to a byte that is neither
// false nor true, and is only ever compared as that byte.
struct Out {
    std::string text = "caller's text";
    std::vector<uint8_t> bytes = std::vector<uint8_t>(3, 0xca);
    alignas(bool) uint8_t flagStorage[sizeof(bool)] = {0x5a};
    int32_t number = 0x5a5a5a5a;

    bool* flag() { return reinterpret_cast<bool*>(flagStorage); }
    uint8_t flagByte() const { return flagStorage[0]; }
};

enum class Kind { Text, Bytes, Flag, Number };

bool sameOut(Kind kind, const Out& a, const Out& b) {
    switch (kind) {
        case Kind::Text: return a.text == b.text;
        case Kind::Bytes: return a.bytes == b.bytes;
        case Kind::Flag: return a.flagByte() == b.flagByte();
        case Kind::Number: return a.number == b.number;
    }
    return false;
}

// What the fallback leaves and answers.
const std::string kFallbackText = "fallback text";
const std::vector<uint8_t> kFallbackBytes = {0xfb};
constexpr int32_t kFallbackVersion = 99;
constexpr int32_t kFallbackError = 4711;
constexpr const char* kFallbackMessage = "answered by the fallback";

class Fallback : public IZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string* out) override {
        *out = kFallbackText;
        return answer();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&,
                             std::vector<uint8_t>* out) override {
        *out = kFallbackBytes;
        return answer();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override { return flag(out); }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override { return flag(out); }
    ndk::ScopedAStatus resetEse(int64_t, bool* out) override { return flag(out); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool* out) override { return flag(out); }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool* out) override {
        return flag(out);
    }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool* out) override {
        return flag(out);
    }
    ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override {
        *out = kFallbackVersion;
        return answer();
    }
    ndk::ScopedAStatus getInterfaceHash(std::string* out) override {
        *out = kFallbackText;
        return answer();
    }
    ndk::SpAIBinder asBinder() override { return ndk::SpAIBinder(); }
    bool isRemote() override { return false; }

    static ndk::ScopedAStatus answer() {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kFallbackError,
                                                                       kFallbackMessage);
    }

private:
    ndk::ScopedAStatus flag(bool* out) {
        *out = false;
        return answer();
    }
};

Out leftByFallback() {
    Out out;
    out.text = kFallbackText;
    out.bytes = kFallbackBytes;
    out.flagStorage[0] = 0;
    out.number = kFallbackVersion;
    return out;
}

struct Method {
    const char* name;
    Kind kind;
    ndk::ScopedAStatus (*call)(IZelNfc& nfc, Out* out);
};

const Method kMethods[] = {
        {"getVendorParam", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getVendorParam("key", &out->text); }},
        {"ioctl", Kind::Bytes,
         [](IZelNfc& nfc, Out* out) { return nfc.ioctl(7, {1, 2, 3}, &out->bytes); }},
        {"isJcopUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isJcopUpdateRequired(out->flag()); }},
        {"isLsUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isLsUpdateRequired(out->flag()); }},
        {"resetEse", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.resetEse(1, out->flag()); }},
        {"setEseUpdateState", Kind::Flag,
         [](IZelNfc& nfc, Out* out) {
             return nfc.setEseUpdateState(ZelNfcHalEseState::JCOP_UPDATE_DONE, out->flag());
         }},
        {"setZelTransitConfig", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setZelTransitConfig("config", out->flag()); }},
        {"setVendorParam", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setVendorParam("key", "value", out->flag()); }},
        {"getInterfaceVersion", Kind::Number,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceVersion(&out->number); }},
        {"getInterfaceHash", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceHash(&out->text); }},
};

// The result read the proxy makes for `kind`, into `out`.
binder_status_t readResult(const AParcel* parcel, Kind kind, Out* out) {
    switch (kind) {
        case Kind::Text: return ndk::AParcel_readData(parcel, &out->text);
        case Kind::Bytes: return ndk::AParcel_readData(parcel, &out->bytes);
        case Kind::Flag: return AParcel_readBool(parcel, out->flag());
        case Kind::Number: return AParcel_readInt32(parcel, &out->number);
    }
    return STATUS_UNKNOWN_ERROR;
}

// One row of the failure table: the status the caller must get and what its
// out-parameter must hold.
struct Expected {
    ndk::ScopedAStatus status;
    bool checkOut = true;
    Out out;
};

Expected expectedFor(const Method& method, bool fallback) {
    Expected e;
    if (gScript.status != STATUS_OK) {
        if (gScript.status == STATUS_UNKNOWN_TRANSACTION && fallback) {
            e.status = Fallback::answer();
            e.out = leftByFallback();
        } else {
            e.status = ndk::ScopedAStatus::fromStatus(gScript.status);
        }
        return e;
    }
    ndk::ScopedAParcel parcel(AParcel_create());
    FUZZ_CHECK(zelnfc_fuzz::writeRawBytes(parcel.get(), gScript.reply) == STATUS_OK);
    FUZZ_CHECK(AParcel_setDataPosition(parcel.get(), 0) == STATUS_OK);
    ndk::ScopedAStatus header;
    binder_status_t read = AParcel_readStatusHeader(parcel.get(), header.outParam());
    if (read != STATUS_OK) {
        e.status = ndk::ScopedAStatus::fromStatus(read);
        return e;
    }
    if (!header.isOk()) {
        e.status = std::move(header);
        return e;
    }
    read = readResult(parcel.get(), method.kind, &e.out);
    if (read != STATUS_OK) {
        e.status = ndk::ScopedAStatus::fromStatus(read);
        e.checkOut = false;
        return e;
    }
    e.status = ndk::ScopedAStatus::ok();
    return e;
}

bool sameStatus(const AStatus* a, const AStatus* b) {
    return AStatus_isOk(a) == AStatus_isOk(b) &&
           AStatus_getExceptionCode(a) == AStatus_getExceptionCode(b) &&
           AStatus_getStatus(a) == AStatus_getStatus(b) &&
           AStatus_getServiceSpecificError(a) == AStatus_getServiceSpecificError(b) &&
           std::strcmp(AStatus_getMessage(a), AStatus_getMessage(b)) == 0;
}

void runOne(zelnfc_fuzz::Input& input) {
    const uint8_t selector = input.byte() % 8;
    gScript.status = selector == kRawStatus ? input.i32() : kStatuses[selector];
    const bool fallback = (input.byte() & 1) != 0;
    gScript.reply = input.rest();

    if (fallback) {
        FUZZ_CHECK(IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<Fallback>()));
    } else {
        // The slot refuses an empty pointer; this process is the only user.
        IZelNfc::default_impl.reset();
    }

    ndk::SpAIBinder local(AIBinder_new(rawClass(), nullptr));
    AHostConnection* connection = AHostConnection_newInProcess();
    ndk::SpAIBinder remote(AHostConnection_getRemote(connection, local.get()));
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote);
    FUZZ_CHECK(std::dynamic_pointer_cast<BpZelNfc>(proxy) != nullptr);

    for (const Method& method : kMethods) {
        Expected expected = expectedFor(method, fallback);
        Out out;
        const AHostLiveCounts before = AHost_getLiveCounts();
        ndk::ScopedAStatus status = method.call(*proxy, &out);
        const AHostLiveCounts after = AHost_getLiveCounts();
        FUZZ_CHECK(status.get() != nullptr);
        FUZZ_CHECK(after.statuses == before.statuses + 1);
        FUZZ_CHECK(after.parcels == before.parcels);
        FUZZ_CHECK(after.binders == before.binders);
        FUZZ_CHECK(after.weaks == before.weaks);
        if (!sameStatus(status.get(), expected.status.get())) {
            std::fprintf(stderr, "%s: got %s, expected %s\n", method.name,
                         status.getDescription().c_str(),
                         expected.status.getDescription().c_str());
            FUZZ_CHECK(!"the status the failure table gives");
        }
        if (expected.checkOut) FUZZ_CHECK(sameOut(method.kind, out, expected.out));
    }

    proxy.reset();
    remote.reset();
    local.reset();
    AHostConnection_delete(connection);
    IZelNfc::default_impl.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    {
        zelnfc_fuzz::Input input(data, size);
        runOne(input);
    }
    FUZZ_CHECK(zelnfc_fuzz::sameCounts(before, AHost_getLiveCounts()));
    return 0;
}
