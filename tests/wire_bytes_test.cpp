// The bytes of IZelNfc's requests and replies, the same on every
// architecture the library is built for: the requests BpZelNfc sends and the
// replies BnZelNfc writes for a fixed set of calls are compared with
// tests/data/wire_bytes.txt, which every build (x86-64, 32-bit x86, 64-bit
// ARM) checks against the same file. A request is captured where it arrives,
// behind an in-process connection (which copies it as a process boundary
// does); the reply is the service's answer to exactly those bytes.
//
// After a deliberate change of the wire format, ZELNFC_WRITE_WIRE_BYTES=PATH
// makes the test write what this build produces to PATH, to review and to
// commit in place of the file.

#include "support/live_counts.h"
#include "support/scripted_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_test::InProcessRemote;
using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xf];
    }
    return text;
}

// Every byte of a parcel, read as the int32 words it is made of (every value
// is padded to 4 bytes); the position is left where it was.
Bytes bytesOf(const AParcel* parcel) {
    const int32_t position = AParcel_getDataPosition(parcel);
    const int32_t size = AParcel_getDataSize(parcel);
    EXPECT_EQ(size % 4, 0) << "a parcel of whole words";
    Bytes bytes;
    EXPECT_EQ(AParcel_setDataPosition(parcel, 0), STATUS_OK);
    for (int32_t at = 0; at + 4 <= size; at += 4) {
        int32_t word = 0;
        EXPECT_EQ(AParcel_readInt32(parcel, &word), STATUS_OK);
        uint8_t little[4];
        for (int i = 0; i < 4; ++i) {
            little[i] = static_cast<uint8_t>(static_cast<uint32_t>(word) >> (8 * i));
        }
        bytes.insert(bytes.end(), little, little + 4);
    }
    EXPECT_EQ(AParcel_setDataPosition(parcel, position), STATUS_OK);
    return bytes;
}

// A binder of IZelNfc's class that keeps the bytes of the request it gets and
// answers with an empty reply (the proxy's result does not matter here).
class RequestTap {
public:
    RequestTap() : binder(AIBinder_new(binderClass(), this)) {}
    ~RequestTap() { binder.reset(); }
    RequestTap(const RequestTap&) = delete;
    RequestTap& operator=(const RequestTap&) = delete;

    AIBinder* local() const { return binder.get(); }

    // The latest request's code and bytes.
    transaction_code_t code() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lastCode;
    }
    Bytes request() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lastRequest;
    }

private:
    static const AIBinder_Class* binderClass() {
        static const AIBinder_Class* const clazz = AIBinder_Class_define(
                IZelNfc::descriptor, [](void* args) { return args; }, [](void*) {}, onTransact);
        return clazz;
    }

    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                      AParcel*) {
        auto* self = static_cast<RequestTap*>(AIBinder_getUserData(binder));
        Bytes bytes = bytesOf(in);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lastCode = code;
        self->lastRequest = std::move(bytes);
        return STATUS_OK;
    }

    mutable std::mutex mutex;
    transaction_code_t lastCode = 0;
    Bytes lastRequest;
    ndk::SpAIBinder binder;
};

// Fixed answers, errors among them, so that replies carry every kind of
// status header and result.
class FixedAnswers : public BnZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        if (key != "nfc.clock") {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                    1, ("no vendor parameter '" + key + "'").c_str());
        }
        *out = "13.56MHz";
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        out->assign(data.rbegin(), data.rend());
        out->push_back(static_cast<uint8_t>(command));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        *out = false;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        *out = mode == 1;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        if (state == ZelNfcHalEseState::UPDATE_FAILED) {
            return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
        }
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        if (config.empty()) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "empty transit config");
        }
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool* out) override {
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
};

// Where a call's result goes; its value does not matter here.
struct Out {
    std::string text;
    Bytes bytes;
    bool flag = false;
    int32_t number = 0;
};

struct Call {
    const char* name;
    std::function<ndk::ScopedAStatus(IZelNfc&, Out&)> make;
};

// Lengths 0 to 5 and 8 around the 4-byte padding, text beyond ASCII, 64-bit
// values with their high bits set, both ends of the enumeration, and errors
// of each kind.
const Call kCalls[] = {
        {"getVendorParam.known",
         [](IZelNfc& nfc, Out& o) { return nfc.getVendorParam("nfc.clock", &o.text); }},
        {"getVendorParam.unknown",
         [](IZelNfc& nfc, Out& o) { return nfc.getVendorParam("nfc.x", &o.text); }},
        {"getVendorParam.empty",
         [](IZelNfc& nfc, Out& o) { return nfc.getVendorParam("", &o.text); }},
        {"getVendorParam.utf8",
         [](IZelNfc& nfc, Out& o) { return nfc.getVendorParam("caf\xc3\xa9", &o.text); }},
        {"ioctl.empty", [](IZelNfc& nfc, Out& o) { return nfc.ioctl(0, {}, &o.bytes); }},
        {"ioctl.five",
         [](IZelNfc& nfc, Out& o) {
             return nfc.ioctl(0x0123456789abcdef, {1, 2, 3, 4, 5}, &o.bytes);
         }},
        {"ioctl.negative",
         [](IZelNfc& nfc, Out& o) { return nfc.ioctl(-2, {0xff, 0, 0x80}, &o.bytes); }},
        {"isJcopUpdateRequired",
         [](IZelNfc& nfc, Out& o) { return nfc.isJcopUpdateRequired(&o.flag); }},
        {"isLsUpdateRequired",
         [](IZelNfc& nfc, Out& o) { return nfc.isLsUpdateRequired(&o.flag); }},
        {"resetEse.one", [](IZelNfc& nfc, Out& o) { return nfc.resetEse(1, &o.flag); }},
        {"resetEse.min", [](IZelNfc& nfc, Out& o) { return nfc.resetEse(INT64_MIN, &o.flag); }},
        {"setEseUpdateState.idle",
         [](IZelNfc& nfc, Out& o) {
             return nfc.setEseUpdateState(ZelNfcHalEseState::IDLE, &o.flag);
         }},
        {"setEseUpdateState.failed",
         [](IZelNfc& nfc, Out& o) {
             return nfc.setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, &o.flag);
         }},
        {"setZelTransitConfig.eight",
         [](IZelNfc& nfc, Out& o) { return nfc.setZelTransitConfig("felica=1", &o.flag); }},
        {"setZelTransitConfig.empty",
         [](IZelNfc& nfc, Out& o) { return nfc.setZelTransitConfig("", &o.flag); }},
        {"setVendorParam",
         [](IZelNfc& nfc, Out& o) { return nfc.setVendorParam("nfc.mode", "rdr", &o.flag); }},
        {"getInterfaceVersion",
         [](IZelNfc& nfc, Out& o) { return nfc.getInterfaceVersion(&o.number); }},
        {"getInterfaceHash",
         [](IZelNfc& nfc, Out& o) { return nfc.getInterfaceHash(&o.text); }},
};

// The file: "<name> <code> <hex>" per line; '#' starts a comment.
struct Entry {
    transaction_code_t code = 0;
    std::string hex;
};

std::map<std::string, Entry> readEntries(const std::string& path) {
    std::map<std::string, Entry> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        Entry entry;
        fields >> name >> entry.code >> entry.hex;
        entries[name] = entry;
    }
    return entries;
}

class WireBytes : public LiveCountsTest {
protected:
    // What this build sends for `call`, and what the service answers to it.
    void produce(const Call& call, Entry* request, Entry* reply) {
        RequestTap tap;
        std::shared_ptr<IZelNfc> proxy;
        {
            InProcessRemote toTap(tap.local());
            proxy = IZelNfc::fromBinder(toTap.binder());
            ASSERT_NE(proxy, nullptr);
            Out out;
            // The tap answers with an empty reply, which the proxy refuses:
            // only the request matters here.
            (void)call.make(*proxy, out);
            proxy.reset();
        }
        const Bytes requestBytes = tap.request();
        request->code = tap.code();
        request->hex = hex(requestBytes);

        // The same bytes to the service: the interface token as the platform
        // prepares it (which must be the proxy's own), then the rest as words.
        auto service = ndk::SharedRefBase::make<FixedAnswers>();
        ndk::SpAIBinder binder = service->asBinder();
        InProcessRemote toService(binder.get());
        ASSERT_TRUE(AIBinder_associateClass(toService.binder().get(),
                                            AIBinder_getClass(binder.get())));
        ndk::ScopedAParcel in;
        ASSERT_EQ(AIBinder_prepareTransaction(toService.binder().get(), in.outParam()), STATUS_OK);
        const Bytes token = bytesOf(in.get());
        ASSERT_LE(token.size(), requestBytes.size());
        ASSERT_EQ(hex(Bytes(requestBytes.begin(), requestBytes.begin() + token.size())), hex(token))
                << "the request starts with the interface token";
        for (size_t at = token.size(); at + 4 <= requestBytes.size(); at += 4) {
            uint32_t word = 0;
            for (size_t i = 0; i < 4; ++i) word |= uint32_t{requestBytes[at + i]} << (8 * i);
            ASSERT_EQ(AParcel_writeInt32(in.get(), static_cast<int32_t>(word)), STATUS_OK);
        }
        // With the flag that the proxy sends on every call of the interface.
        ndk::ScopedAParcel out;
        ASSERT_EQ(AIBinder_transact(toService.binder().get(), request->code, in.outParam(),
                                    out.outParam(), FLAG_PRIVATE_VENDOR),
                  STATUS_OK);
        reply->code = request->code;
        reply->hex = hex(bytesOf(out.get()));
    }
};

TEST_F(WireBytes, RequestsAndRepliesAreTheFileOnEveryArchitecture) {
    // A missing or empty file fails below, call by call.
    const std::map<std::string, Entry> expected = readEntries(ZELNFC_WIRE_BYTES_FILE);

    std::ostringstream produced;
    produced << "# IZelNfc's requests and replies, byte for byte: <name> <code> <hex>.\n"
             << "# Written by tests/wire_bytes_test.cpp (ZELNFC_WRITE_WIRE_BYTES=PATH);\n"
             << "# every build checks that it produces these.\n";
    size_t compared = 0;
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        Entry request;
        Entry reply;
        produce(call, &request, &reply);
        const std::pair<std::string, const Entry*> made[] = {
                {std::string("request.") + call.name, &request},
                {std::string("reply.") + call.name, &reply},
        };
        for (const auto& [name, entry] : made) {
            produced << name << ' ' << entry->code << ' ' << entry->hex << '\n';
            auto want = expected.find(name);
            if (want == expected.end()) {
                ADD_FAILURE() << name << " is not in the file; this build makes\n"
                              << name << ' ' << entry->code << ' ' << entry->hex;
                continue;
            }
            ++compared;
            EXPECT_EQ(entry->code, want->second.code) << name;
            EXPECT_EQ(entry->hex, want->second.hex) << name;
        }
    }
    EXPECT_EQ(compared, expected.size()) << "the file names calls this test no longer makes";

    if (const char* path = std::getenv("ZELNFC_WRITE_WIRE_BYTES")) {
        std::ofstream(path) << produced.str();
    }
}

}  // namespace
