// The IZelNfc stub seen from the wire: raw requests built with the platform's
// parcel calls and sent to a local service's binder, the replies decoded
// field by field, and the binder a service makes for itself.

#include "support/live_counts.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::allIZelNfcMethods;
using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::findIZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using namespace std::string_literals;

using Bytes = std::vector<uint8_t>;

// Every transaction of the interface carries these flags.
constexpr binder_flags_t kFlags = 0x10000000;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The table below sends these numbers; the proxy sends the header's names.
static_assert(IZelNfc::TRANSACTION_getVendorParam == 1);
static_assert(IZelNfc::TRANSACTION_ioctl == 2);
static_assert(IZelNfc::TRANSACTION_isJcopUpdateRequired == 3);
static_assert(IZelNfc::TRANSACTION_isLsUpdateRequired == 4);
static_assert(IZelNfc::TRANSACTION_resetEse == 5);
static_assert(IZelNfc::TRANSACTION_setEseUpdateState == 6);
static_assert(IZelNfc::TRANSACTION_setZelTransitConfig == 7);
static_assert(IZelNfc::TRANSACTION_setVendorParam == 8);
static_assert(IZelNfc::TRANSACTION_getInterfaceHash == 0xfffffe);
static_assert(IZelNfc::TRANSACTION_getInterfaceVersion == 0xffffff);

// Byte-exact text of an argument: printable ASCII as is, every other byte as
// \xNN, so that an embedded NUL or a lost byte shows in a failure.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string hex(const Bytes& bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        if (i > 0) out += ' ';
        out += digits;
    }
    return out + "]";
}

// How a RecordingService answers a call.
struct Script {
    enum class Kind { Ok, Exception, ServiceSpecific, Transport };
    Kind kind;
    int32_t code;         // the exception, service-specific error or transport status
    const char* message;  // null: none
    bool setsResult;      // whether the method stores its result before returning
};

const Script kAnswers{Script::Kind::Ok, 0, nullptr, true};
const Script kAnswersWithoutResult{Script::Kind::Ok, 0, nullptr, false};
const Script kThrows{Script::Kind::Exception, EX_ILLEGAL_ARGUMENT, "bad key", true};
const Script kFailsServiceSpecific{Script::Kind::ServiceSpecific, 42, "ese busy", true};
const Script kFailsServiceSpecificSilently{Script::Kind::ServiceSpecific, -7, nullptr, true};
const Script kFailsInTransport{Script::Kind::Transport, STATUS_PERMISSION_DENIED, nullptr, true};

// What a RecordingService stores as its result when the script says so.
const std::string kTextResult = "scripted text";
const Bytes kBytesResult = {0x00, 0x7f, 0x80, 0xff, 0x10};

/*
 * A service that writes down each call with its arguments and answers as its
 * script says. `onCall` runs inside every method once the call is written
 * down; `onDestroy` at the start of the destructor. One thread at a time.
 */
class RecordingService : public BnZelNfc {
public:
    Script script = kAnswers;
    std::vector<std::string> calls;
    std::function<void()> onCall;
    std::function<void()> onDestroy;

    ~RecordingService() override {
        if (onDestroy) onDestroy();
    }

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        return answer("getVendorParam(" + literal(key) + ")", out, kTextResult);
    }
    ndk::ScopedAStatus ioctl(int64_t command, const Bytes& data, Bytes* out) override {
        return answer("ioctl(" + std::to_string(command) + ", " + hex(data) + ")", out,
                      kBytesResult);
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        return answer("isJcopUpdateRequired()", out, true);
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        return answer("isLsUpdateRequired()", out, true);
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        return answer("resetEse(" + std::to_string(mode) + ")", out, true);
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        return answer("setEseUpdateState(" + std::to_string(static_cast<int64_t>(state)) + ")",
                      out, true);
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        return answer("setZelTransitConfig(" + literal(config) + ")", out, true);
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* out) override {
        return answer("setVendorParam(" + literal(key) + ", " + literal(value) + ")", out, true);
    }

private:
    template <typename T>
    ndk::ScopedAStatus answer(std::string call, T* out, const T& result) {
        calls.push_back(std::move(call));
        if (onCall) onCall();
        if (script.setsResult) *out = result;
        switch (script.kind) {
            case Script::Kind::Ok:
                break;
            case Script::Kind::Exception:
                return ndk::ScopedAStatus::fromExceptionCodeWithMessage(script.code,
                                                                        script.message);
            case Script::Kind::ServiceSpecific:
                return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(script.code,
                                                                               script.message);
            case Script::Kind::Transport:
                return ndk::ScopedAStatus::fromStatus(script.code);
        }
        return ndk::ScopedAStatus::ok();
    }
};

// ---------------------------------------------------------------------------
// Raw requests and replies

// One value of a request, written with the platform's own parcel call.
using Write = std::function<binder_status_t(AParcel*)>;

Write text(std::string value) {
    return [value](AParcel* p) {
        return AParcel_writeString(p, value.data(), static_cast<int32_t>(value.size()));
    };
}
Write nullText() {
    return [](AParcel* p) { return AParcel_writeString(p, nullptr, -1); };
}
Write bytes(Bytes value) {
    return [value](AParcel* p) {
        return AParcel_writeByteArray(p, reinterpret_cast<const int8_t*>(value.data()),
                                      static_cast<int32_t>(value.size()));
    };
}
Write nullBytes() {
    return [](AParcel* p) { return AParcel_writeByteArray(p, nullptr, -1); };
}
Write i32(int32_t value) {
    return [value](AParcel* p) { return AParcel_writeInt32(p, value); };
}
Write i64(int64_t value) {
    return [value](AParcel* p) { return AParcel_writeInt64(p, value); };
}

// The result after the status header; monostate: the header is all there is.
using Result = std::variant<std::monostate, bool, int32_t, std::string, Bytes>;

struct Reply {
    binder_exception_t exception;
    int32_t serviceSpecific;
    std::string message;
    Result result;
};

Reply okWith(Result result) {
    return Reply{EX_NONE, 0, "", std::move(result)};
}
Reply headerOnly(binder_exception_t exception, int32_t serviceSpecific, std::string message) {
    return Reply{exception, serviceSpecific, std::move(message), std::monostate{}};
}

struct Sent {
    binder_status_t result = STATUS_OK;
    ndk::ScopedAParcel reply;
    // The platform calls made while the transaction ran, in order.
    std::vector<AHostCall> recorded;
};

// Prepares a request, writes `request` after the interface token and sends
// it, recording the platform calls made during the transaction only.
Sent send(AIBinder* binder, transaction_code_t code, const std::vector<Write>& request) {
    Sent sent;
    ndk::ScopedAParcel in;
    EXPECT_EQ(AIBinder_prepareTransaction(binder, in.outParam()), STATUS_OK);
    for (size_t i = 0; i < request.size(); ++i) {
        EXPECT_EQ(request[i](in.get()), STATUS_OK) << "request value " << i;
    }
    AHost_clearRecordedCalls();
    AHost_setRecording(true);
    sent.result = AIBinder_transact(binder, code, in.outParam(), sent.reply.outParam(), kFlags);
    AHost_setRecording(false);
    sent.recorded.resize(AHost_getRecordedCalls(nullptr, 0));
    AHost_getRecordedCalls(sent.recorded.data(), sent.recorded.size());
    AHost_clearRecordedCalls();
    return sent;
}

bool isWrite(const AHostCall& call) {
    return std::strncmp(call.function, "AParcel_write", std::strlen("AParcel_write")) == 0;
}

bool wasCalled(const std::vector<AHostCall>& calls, const char* function, const void* object) {
    for (const AHostCall& call : calls) {
        if (std::strcmp(call.function, function) == 0 && call.object == object) return true;
    }
    return false;
}

// One past the index of the last parcel write; 0 when nothing was written.
size_t endOfWrites(const std::vector<AHostCall>& calls) {
    size_t end = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (isWrite(calls[i])) end = i + 1;
    }
    return end;
}

// Decodes the status header and the result, and checks that nothing follows.
void expectReply(const AParcel* reply, const Reply& want) {
    ndk::ScopedAStatus status;
    ASSERT_EQ(AParcel_readStatusHeader(reply, status.outParam()), STATUS_OK);
    EXPECT_EQ(status.getExceptionCode(), want.exception);
    EXPECT_EQ(status.getServiceSpecificError(), want.serviceSpecific);
    EXPECT_EQ(std::string(status.getMessage()), want.message);

    if (const bool* flag = std::get_if<bool>(&want.result)) {
        bool read = !*flag;
        ASSERT_EQ(AParcel_readBool(reply, &read), STATUS_OK);
        EXPECT_EQ(read, *flag);
    } else if (const int32_t* number = std::get_if<int32_t>(&want.result)) {
        int32_t read = 0;
        ASSERT_EQ(AParcel_readInt32(reply, &read), STATUS_OK);
        EXPECT_EQ(read, *number);
    } else if (const std::string* value = std::get_if<std::string>(&want.result)) {
        std::string read = "not read";
        ASSERT_EQ(ndk::AParcel_readData(reply, &read), STATUS_OK);
        EXPECT_EQ(literal(read), literal(*value));
    } else if (const Bytes* data = std::get_if<Bytes>(&want.result)) {
        Bytes read = {0xee};
        ASSERT_EQ(ndk::AParcel_readData(reply, &read), STATUS_OK);
        EXPECT_EQ(hex(read), hex(*data));
    }
    EXPECT_EQ(AParcel_getDataPosition(reply), AParcel_getDataSize(reply))
            << "the reply holds more than the expected fields";
}

// A well-formed request for each interface method.
std::vector<Write> goodRequest(transaction_code_t code) {
    switch (code) {
        case 1: return {text("nfc.mode")};
        case 2: return {i64(7), bytes({1, 2, 3})};
        case 5: return {i64(1)};
        case 6: return {i64(2)};
        case 7: return {text("zone=A")};
        case 8: return {text("key"), text("value")};
        default: return {};
    }
}

constexpr transaction_code_t kMethodCodes[] = {1, 2, 3, 4, 5, 6, 7, 8};

class StubTest : public LiveCountsTest {
protected:
    void TearDown() override {
        AHost_setRecording(false);
        AHost_clearRecordedCalls();
        LiveCountsTest::TearDown();
    }
};

// ---------------------------------------------------------------------------
// The handler, one raw request at a time

struct Case {
    const char* name;
    transaction_code_t code;
    std::vector<Write> request;  // after the interface token
    Script script;
    binder_status_t result;      // the handler's, as AIBinder_transact hands it back
    std::optional<Reply> reply;  // none: the transaction fails and no reply comes back
    std::vector<std::string> calls;
};

std::vector<Case> handlerCases() {
    const Reply answeredTrue = okWith(true);
    const Reply answeredFalse = okWith(false);
    const Reply threw = headerOnly(EX_ILLEGAL_ARGUMENT, 0, "bad key");
    const Reply failedSpecific = headerOnly(EX_SERVICE_SPECIFIC, 42, "ese busy");
    const std::optional<Reply> none;
    return {
        // Good arguments reach the service unchanged; its result comes back.
        {"getVendorParam", 1, {text("nfc.mode")}, kAnswers, STATUS_OK, okWith(kTextResult),
         {"getVendorParam(\"nfc.mode\")"}},
        {"getVendorParam empty key", 1, {text("")}, kAnswers, STATUS_OK, okWith(kTextResult),
         {"getVendorParam(\"\")"}},
        {"getVendorParam key with NUL and UTF-8", 1, {text("k\0\xc3\xa9"s)}, kAnswers, STATUS_OK,
         okWith(kTextResult), {"getVendorParam(\"k\\x00\\xc3\\xa9\")"}},
        {"ioctl INT64_MIN", 2, {i64(kInt64Min), bytes({0x00, 0xff, 0x10, 0x20, 0x30})}, kAnswers,
         STATUS_OK, okWith(kBytesResult), {"ioctl(-9223372036854775808, [00 ff 10 20 30])"}},
        {"ioctl negative command, empty data", 2, {i64(-1), bytes({})}, kAnswers, STATUS_OK,
         okWith(kBytesResult), {"ioctl(-1, [])"}},
        {"ioctl INT64_MAX", 2, {i64(kInt64Max), bytes({0xab})}, kAnswers, STATUS_OK,
         okWith(kBytesResult), {"ioctl(9223372036854775807, [ab])"}},
        {"isJcopUpdateRequired", 3, {}, kAnswers, STATUS_OK, answeredTrue,
         {"isJcopUpdateRequired()"}},
        {"isLsUpdateRequired", 4, {}, kAnswers, STATUS_OK, answeredTrue, {"isLsUpdateRequired()"}},
        {"resetEse", 5, {i64(3)}, kAnswers, STATUS_OK, answeredTrue, {"resetEse(3)"}},
        {"resetEse negative mode", 5, {i64(kInt64Min)}, kAnswers, STATUS_OK, answeredTrue,
         {"resetEse(-9223372036854775808)"}},
        {"setEseUpdateState enumerator", 6, {i64(2)}, kAnswers, STATUS_OK, answeredTrue,
         {"setEseUpdateState(2)"}},
        {"setEseUpdateState negative", 6, {i64(-1)}, kAnswers, STATUS_OK, answeredTrue,
         {"setEseUpdateState(-1)"}},
        {"setEseUpdateState above 32 bits", 6, {i64(int64_t{1} << 40)}, kAnswers, STATUS_OK,
         answeredTrue, {"setEseUpdateState(1099511627776)"}},
        {"setEseUpdateState INT64_MIN", 6, {i64(kInt64Min)}, kAnswers, STATUS_OK, answeredTrue,
         {"setEseUpdateState(-9223372036854775808)"}},
        {"setZelTransitConfig", 7, {text("line=7;zone=A")}, kAnswers, STATUS_OK, answeredTrue,
         {"setZelTransitConfig(\"line=7;zone=A\")"}},
        {"setVendorParam", 8, {text("key"), text("value")}, kAnswers, STATUS_OK, answeredTrue,
         {"setVendorParam(\"key\", \"value\")"}},
        {"setVendorParam empty key and value", 8, {text(""), text("")}, kAnswers, STATUS_OK,
         answeredTrue, {"setVendorParam(\"\", \"\")"}},

        // The handler answers the interface queries itself, whatever the
        // request holds; the service's methods are not called.
        {"getInterfaceHash", 0xfffffe, {}, kAnswers, STATUS_OK, okWith(IZelNfc::hash), {}},
        {"getInterfaceHash ignores the request", 0xfffffe, {nullText(), i64(-1)}, kAnswers,
         STATUS_OK, okWith(IZelNfc::hash), {}},
        {"getInterfaceVersion", 0xffffff, {}, kAnswers, STATUS_OK, okWith(int32_t{1}), {}},
        {"getInterfaceVersion ignores the request", 0xffffff, {text("junk"), nullBytes()},
         kAnswers, STATUS_OK, okWith(int32_t{1}), {}},

        // A failed argument read ends the call with that read's code.
        {"getVendorParam no key", 1, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"getVendorParam key shorter than its length", 1, {i32(64)}, kAnswers,
         STATUS_NOT_ENOUGH_DATA, none, {}},
        {"getVendorParam key length below -1", 1, {i32(-2)}, kAnswers, STATUS_BAD_VALUE, none,
         {}},
        {"getVendorParam null key", 1, {nullText()}, kAnswers, STATUS_UNEXPECTED_NULL, none, {}},
        {"ioctl nothing", 2, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"ioctl command cut to 32 bits", 2, {i32(5)}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"ioctl data missing", 2, {i64(5)}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"ioctl data shorter than its count", 2, {i64(5), i32(16), i32(0)}, kAnswers,
         STATUS_NOT_ENOUGH_DATA, none, {}},
        {"ioctl null data", 2, {i64(5), nullBytes()}, kAnswers, STATUS_UNEXPECTED_NULL, none, {}},
        {"resetEse no mode", 5, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"resetEse mode cut to 32 bits", 5, {i32(1)}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"setEseUpdateState no state", 6, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"setEseUpdateState state cut to 32 bits", 6, {i32(2)}, kAnswers, STATUS_NOT_ENOUGH_DATA,
         none, {}},
        {"setZelTransitConfig no config", 7, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"setZelTransitConfig null config", 7, {nullText()}, kAnswers, STATUS_UNEXPECTED_NULL,
         none, {}},
        {"setVendorParam nothing", 8, {}, kAnswers, STATUS_NOT_ENOUGH_DATA, none, {}},
        {"setVendorParam value missing", 8, {text("key")}, kAnswers, STATUS_NOT_ENOUGH_DATA, none,
         {}},
        {"setVendorParam null key", 8, {nullText(), text("value")}, kAnswers,
         STATUS_UNEXPECTED_NULL, none, {}},
        {"setVendorParam null value", 8, {text("key"), nullText()}, kAnswers,
         STATUS_UNEXPECTED_NULL, none, {}},

        // Data after the arguments is ignored.
        {"getVendorParam trailing data", 1, {text("k"), i32(9)}, kAnswers, STATUS_OK,
         okWith(kTextResult), {"getVendorParam(\"k\")"}},
        {"ioctl trailing data", 2, {i64(1), bytes({7}), text("more")}, kAnswers, STATUS_OK,
         okWith(kBytesResult), {"ioctl(1, [07])"}},
        {"isJcopUpdateRequired trailing data", 3, {i64(-1)}, kAnswers, STATUS_OK, answeredTrue,
         {"isJcopUpdateRequired()"}},
        {"isLsUpdateRequired trailing data", 4, {nullText()}, kAnswers, STATUS_OK, answeredTrue,
         {"isLsUpdateRequired()"}},
        {"setEseUpdateState trailing data", 6, {i64(4), i64(5)}, kAnswers, STATUS_OK,
         answeredTrue, {"setEseUpdateState(4)"}},
        {"setVendorParam trailing data", 8, {text("k"), text("v"), text("w")}, kAnswers,
         STATUS_OK, answeredTrue, {"setVendorParam(\"k\", \"v\")"}},

        // A status that is not OK travels alone, even when the service also
        // stored a result; the transaction itself succeeds.
        {"getVendorParam throws", 1, {text("k")}, kThrows, STATUS_OK, threw,
         {"getVendorParam(\"k\")"}},
        {"ioctl throws", 2, {i64(1), bytes({})}, kThrows, STATUS_OK, threw, {"ioctl(1, [])"}},
        {"ioctl service-specific error", 2, {i64(1), bytes({})}, kFailsServiceSpecific, STATUS_OK,
         failedSpecific, {"ioctl(1, [])"}},
        {"isJcopUpdateRequired throws", 3, {}, kThrows, STATUS_OK, threw,
         {"isJcopUpdateRequired()"}},
        {"isLsUpdateRequired service-specific error without message", 4, {},
         kFailsServiceSpecificSilently, STATUS_OK, headerOnly(EX_SERVICE_SPECIFIC, -7, ""),
         {"isLsUpdateRequired()"}},
        {"resetEse service-specific error", 5, {i64(0)}, kFailsServiceSpecific, STATUS_OK,
         failedSpecific, {"resetEse(0)"}},
        {"setZelTransitConfig throws", 7, {text("c")}, kThrows, STATUS_OK, threw,
         {"setZelTransitConfig(\"c\")"}},
        {"setVendorParam service-specific error", 8, {text("k"), text("v")},
         kFailsServiceSpecific, STATUS_OK, failedSpecific, {"setVendorParam(\"k\", \"v\")"}},
        // A transport status has no encoding in a header: the platform refuses
        // to write it, and its code becomes the transaction's result.
        {"setEseUpdateState transport status", 6, {i64(1)}, kFailsInTransport,
         STATUS_PERMISSION_DENIED, none, {"setEseUpdateState(1)"}},

        // OK without a stored result: the result holder's initial value.
        {"getVendorParam result unset", 1, {text("k")}, kAnswersWithoutResult, STATUS_OK,
         okWith(""s), {"getVendorParam(\"k\")"}},
        {"ioctl result unset", 2, {i64(1), bytes({1})}, kAnswersWithoutResult, STATUS_OK,
         okWith(Bytes{}), {"ioctl(1, [01])"}},
        {"isJcopUpdateRequired result unset", 3, {}, kAnswersWithoutResult, STATUS_OK,
         answeredFalse, {"isJcopUpdateRequired()"}},
        {"resetEse result unset", 5, {i64(1)}, kAnswersWithoutResult, STATUS_OK, answeredFalse,
         {"resetEse(1)"}},
        {"setVendorParam result unset", 8, {text("k"), text("v")}, kAnswersWithoutResult,
         STATUS_OK, answeredFalse, {"setVendorParam(\"k\", \"v\")"}},

        // Codes outside the interface, even with a plausible request.
        {"code 0", 0, {text("nfc.mode")}, kAnswers, STATUS_UNKNOWN_TRANSACTION, none, {}},
        {"code 9", 9, {text("k"), text("v")}, kAnswers, STATUS_UNKNOWN_TRANSACTION, none, {}},
        {"code 0xfffffd", 16777213, {}, kAnswers, STATUS_UNKNOWN_TRANSACTION, none, {}},
        {"code 0x1000000", 16777216, {}, kAnswers, STATUS_UNKNOWN_TRANSACTION, none, {}},
    };
}

TEST_F(StubTest, RawRequestsGetTheirResultReplyAndServiceCalls) {
    for (const Case& c : handlerCases()) {
        SCOPED_TRACE(c.name);
        auto service = ndk::SharedRefBase::make<RecordingService>();
        service->script = c.script;
        ndk::SpAIBinder binder = service->asBinder();

        Sent sent = send(binder.get(), c.code, c.request);

        EXPECT_EQ(sent.result, c.result);
        EXPECT_EQ(service->calls, c.calls);
        EXPECT_TRUE(wasCalled(sent.recorded, "AIBinder_getUserData", binder.get()))
                << "the handler takes its reference to the service for every code";
        if (c.reply) {
            EXPECT_NE(sent.reply.get(), nullptr);
            if (sent.reply.get() != nullptr) expectReply(sent.reply.get(), *c.reply);
        } else {
            // The platform hands back no reply for a failed transaction.
            EXPECT_EQ(sent.reply.get(), nullptr);
        }
        if (c.result != STATUS_OK && c.calls.empty()) {
            EXPECT_EQ(endOfWrites(sent.recorded), 0u) << "the handler wrote part of a reply";
        }
    }
}

// The handler's own reference is the service's last owner here: the service
// drops every other one from inside the method. It must outlive the reply.
TEST_F(StubTest, HandlerKeepsTheServiceAliveUntilTheReplyIsWritten) {
    for (transaction_code_t code : kMethodCodes) {
        SCOPED_TRACE("code " + std::to_string(code));
        auto service = ndk::SharedRefBase::make<RecordingService>();
        ndk::SpAIBinder binder = service->asBinder();
        auto* data =
                static_cast<ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder.get()));
        ASSERT_NE(data, nullptr);

        bool destroyed = false;
        size_t recordedAtDestruction = 0;
        service->onDestroy = [&] {
            destroyed = true;
            recordedAtDestruction = AHost_getRecordedCalls(nullptr, 0);
        };
        service->onCall = [&] {
            data->interface.reset();
            service.reset();
        };

        Sent sent = send(binder.get(), code, goodRequest(code));

        EXPECT_EQ(sent.result, STATUS_OK);
        EXPECT_TRUE(destroyed);
        const size_t writes = endOfWrites(sent.recorded);
        EXPECT_GT(writes, 0u);
        EXPECT_GE(recordedAtDestruction, writes) << "the service died before its reply was written";
    }
}

// The handler and the method table agree: each code of the table reaches the
// service method of the table's name (the interface queries are answered by
// the handler itself), and every code around them is refused.
TEST_F(StubTest, HandlerServesTheMethodTableAndNothingElse) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = service->asBinder();
    for (const IZelNfcMethod& method : allIZelNfcMethods()) {
        SCOPED_TRACE(method.name);
        service->calls.clear();
        Sent sent = send(binder.get(), method.code, goodRequest(method.code));
        EXPECT_EQ(sent.result, STATUS_OK);
        EXPECT_NE(sent.reply.get(), nullptr);
        const std::string name = method.name;
        if (name == "getInterfaceHash" || name == "getInterfaceVersion") {
            EXPECT_TRUE(service->calls.empty());
        } else {
            ASSERT_EQ(service->calls.size(), 1u);
            EXPECT_EQ(service->calls[0].substr(0, name.size() + 1), name + "(");
        }
    }

    service->calls.clear();
    const std::pair<uint32_t, uint32_t> ranges[] = {{0, 32}, {0xffffe0, 0x1000020}};
    for (const auto& [first, end] : ranges) {
        for (uint32_t code = first; code < end; ++code) {
            if (findIZelNfcMethod(code)) continue;
            SCOPED_TRACE("code " + std::to_string(code));
            EXPECT_EQ(send(binder.get(), code, {}).result, STATUS_UNKNOWN_TRANSACTION);
        }
    }
    EXPECT_TRUE(service->calls.empty());
}

// In normal use a local binder's user data owns its service from AIBinder_new
// until the binder dies, so the handler always finds one. Clearing the
// object layer's public owner field is the one way to reach the other path.
TEST_F(StubTest, BinderWithoutServiceObjectAnswersDeadObject) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder binder = service->asBinder();
    auto* data = static_cast<ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder.get()));
    ASSERT_NE(data, nullptr);
    data->interface.reset();

    for (transaction_code_t code : kMethodCodes) {
        SCOPED_TRACE("code " + std::to_string(code));
        Sent sent = send(binder.get(), code, goodRequest(code));
        EXPECT_EQ(sent.result, STATUS_DEAD_OBJECT);
        EXPECT_EQ(sent.reply.get(), nullptr);
        EXPECT_EQ(endOfWrites(sent.recorded), 0u);
    }
    {
        Sent sent = send(binder.get(), 0xfffffe, {});
        EXPECT_EQ(sent.result, STATUS_OK);
        if (sent.reply.get() != nullptr) expectReply(sent.reply.get(), okWith(IZelNfc::hash));
    }
    {
        Sent sent = send(binder.get(), 0xffffff, {});
        EXPECT_EQ(sent.result, STATUS_OK);
        if (sent.reply.get() != nullptr) expectReply(sent.reply.get(), okWith(int32_t{1}));
    }
    EXPECT_EQ(send(binder.get(), 9, {}).result, STATUS_UNKNOWN_TRANSACTION);
    EXPECT_TRUE(service->calls.empty());
}

// ---------------------------------------------------------------------------
// The service's binder and the interface's fixed facts

TEST_F(StubTest, ServiceMakesNoBinderUntilAskedForOne) {
    AHost_clearRecordedCalls();
    AHost_setRecording(true);
    auto service = ndk::SharedRefBase::make<RecordingService>();
    bool required = false;
    EXPECT_TRUE(service->isJcopUpdateRequired(&required).isOk());
    std::string hash;
    EXPECT_TRUE(service->getInterfaceHash(&hash).isOk());
    std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
    AHost_getRecordedCalls(calls.data(), calls.size());
    for (const AHostCall& call : calls) EXPECT_STRNE(call.function, "AIBinder_new");

    AHost_clearRecordedCalls();
    ndk::SpAIBinder binder = service->asBinder();
    calls.resize(AHost_getRecordedCalls(nullptr, 0));
    AHost_getRecordedCalls(calls.data(), calls.size());
    AHost_setRecording(false);
    bool made = false;
    for (const AHostCall& call : calls) made |= std::strcmp(call.function, "AIBinder_new") == 0;
    EXPECT_TRUE(made) << "asBinder makes the binder";
}

TEST_F(StubTest, BindersOfAllServicesShareTheInterfaceClass) {
    auto first = ndk::SharedRefBase::make<RecordingService>();
    auto second = ndk::SharedRefBase::make<RecordingService>();
    ndk::SpAIBinder firstBinder = first->asBinder();
    ndk::SpAIBinder secondBinder = second->asBinder();
    ASSERT_NE(firstBinder.get(), secondBinder.get());

    const AIBinder_Class* clazz = AIBinder_getClass(firstBinder.get());
    ASSERT_NE(clazz, nullptr);
    EXPECT_EQ(AIBinder_getClass(secondBinder.get()), clazz);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), IZelNfc::descriptor);
}

TEST_F(StubTest, CreatedBinderIsVintfStableAndLeadsBackToItsObject) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    for (ndk::SpAIBinder binder : {service->createBinder(), service->asBinder()}) {
        ASSERT_NE(binder.get(), nullptr);
        EXPECT_TRUE(AHost_isVintfStable(binder.get()));
        EXPECT_FALSE(AIBinder_isRemote(binder.get()));
        auto* data =
                static_cast<ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder.get()));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->interface.get(), static_cast<ndk::ICInterface*>(service.get()));
    }
}

TEST_F(StubTest, ServiceAnswersTheInterfaceVersionAndHash) {
    auto service = ndk::SharedRefBase::make<RecordingService>();
    int32_t version = -1;
    ndk::ScopedAStatus status = service->getInterfaceVersion(&version);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(version, 1);
    std::string hash;
    status = service->getInterfaceHash(&hash);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(hash, "4d07c2f9e815ab36d0f4e927c5a18b3f60e2d7a5");
    EXPECT_TRUE(service->calls.empty());
}

// The table serves where a constant is needed, as in a case label.
static_assert(findIZelNfcMethod(IZelNfc::TRANSACTION_setVendorParam).has_value());
static_assert(!findIZelNfcMethod(IZelNfc::TRANSACTION_setVendorParam + 1).has_value());

TEST(MethodTable, GivesEachCodeAndEachNameToOneMethod) {
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (const IZelNfcMethod& method : allIZelNfcMethods()) {
        SCOPED_TRACE(method.name == nullptr ? "(no name)" : method.name);
        ASSERT_NE(method.name, nullptr);
        ASSERT_NE(method.parameters, nullptr);
        ASSERT_NE(method.result, nullptr);
        EXPECT_NE(method.result[0], '\0');
        EXPECT_TRUE(codes.insert(method.code).second) << "code " << method.code << " given twice";
        EXPECT_TRUE(names.insert(method.name).second) << "name given twice";
    }
}

TEST(Interface, DescriptorVersionAndHashAreFixed) {
    EXPECT_STREQ(IZelNfc::descriptor, "vendor.tavik.hardware.zelnfc.IZelNfc");
    EXPECT_EQ(std::strlen(IZelNfc::descriptor), 36u);
    EXPECT_EQ(IZelNfc::version, 1);
    EXPECT_EQ(IZelNfc::hash, "4d07c2f9e815ab36d0f4e927c5a18b3f60e2d7a5");
}

// A service whose string methods append to their results (so that a result
// that does not start empty shows), and whose getVendorParam("outer") first
// makes a call of its own through a proxy to itself on the same thread.
class NestingService : public BnZelNfc {
public:
    std::shared_ptr<IZelNfc> self;
    std::string storedKey;
    std::string storedValue;

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        if (key == "outer" && self != nullptr) {
            std::string inner;
            ndk::ScopedAStatus status = self->getVendorParam(std::string(40, 'i'), &inner);
            if (!status.isOk()) return status;
            value->append(key + "+" + inner);
            return ndk::ScopedAStatus::ok();
        }
        value->append(key);
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const Bytes& data, Bytes* response) override {
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus resetEse(int64_t, bool* done) override {
        *done = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool* accepted) override {
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* accepted) override {
        storedValue = config;
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* stored) override {
        storedKey = key;
        storedValue = value;
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }
};

// The service and a proxy for it over an in-process connection.
class StubStringsTest : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        service_ = ndk::SharedRefBase::make<NestingService>();
        connection_ = AHostConnection_newInProcess();
        ndk::SpAIBinder local = service_->asBinder();
        proxy_ = IZelNfc::fromBinder(
                ndk::SpAIBinder(AHostConnection_getRemote(connection_, local.get())));
        ASSERT_NE(proxy_, nullptr);
    }
    void TearDown() override {
        service_->self.reset();
        proxy_.reset();
        AHostConnection_delete(connection_);
        service_.reset();
        LiveCountsTest::TearDown();
    }

    std::shared_ptr<NestingService> service_;
    AHostConnection* connection_ = nullptr;
    std::shared_ptr<IZelNfc> proxy_;
};

// The stub's strings for arguments and results are reused from call to call
// on a thread: each call still sees its own arguments and an empty result,
// also after a call whose strings were long.
TEST_F(StubStringsTest, EachCallSeesItsOwnArgumentsAndAnEmptyResult) {
    const std::string keys[] = {std::string(32, 'k'), std::string(5000, 'L'), "short", "",
                                std::string(100, 'm')};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key.size());
        std::string value;
        ASSERT_TRUE(proxy_->getVendorParam(key, &value).isOk());
        EXPECT_EQ(value, key);
    }
    bool stored = false;
    ASSERT_TRUE(proxy_->setVendorParam(std::string(50, 'a'), std::string(60, 'b'), &stored).isOk());
    EXPECT_EQ(service_->storedKey, std::string(50, 'a'));
    EXPECT_EQ(service_->storedValue, std::string(60, 'b'));
    ASSERT_TRUE(proxy_->setVendorParam("k", "v", &stored).isOk());
    EXPECT_EQ(service_->storedKey, "k");
    EXPECT_EQ(service_->storedValue, "v");
    ASSERT_TRUE(proxy_->setZelTransitConfig(std::string(30, 'c'), &stored).isOk());
    EXPECT_EQ(service_->storedValue, std::string(30, 'c'));
}

// A call made from inside a service method on the same thread gets strings
// of its own: the outer call's key and result are not overwritten by it.
TEST_F(StubStringsTest, NestedCallOnTheSameThreadLeavesTheOuterStringsAlone) {
    service_->self = proxy_;
    std::string value;
    ASSERT_TRUE(proxy_->getVendorParam("outer", &value).isOk());
    EXPECT_EQ(value, "outer+" + std::string(40, 'i'));
    // And the strings are free again for the next call.
    value.clear();
    ASSERT_TRUE(proxy_->getVendorParam(std::string(40, 'x'), &value).isOk());
    EXPECT_EQ(value, std::string(40, 'x'));
}

}  // namespace
