// Fuzz target: the stub's transaction handler, reached through
// AIBinder_transact as a client in another process would reach it.
//
// Input:  [code] [mode] [answer] [request bytes ...]
//   code    byte % 13 picks one of kCodes; 12 takes the next 4 bytes as the code
//   mode    bit 0: one-way; bit 1: the request bytes start at 0, in place of
//           the interface token; bit 2: straight to the local binder rather
//           than through an in-process connection
//   answer  how the service answers a call (kAnswers)
//   request the bytes that follow the interface token
//
// Checks: a service method runs only when the request really held all of its
// arguments, and with exactly those values; the reply of a successful
// transaction is empty or starts with a well-formed status header, which for
// a call that ran is the service's answer followed by its result, and nothing
// after it; the platform's live counts are back where they were.

#include "fuzz_support.h"
#include "wire_decoder.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_fuzz::WireDecoder;

const transaction_code_t kCodes[] = {
        IZelNfc::TRANSACTION_getVendorParam,      IZelNfc::TRANSACTION_ioctl,
        IZelNfc::TRANSACTION_isJcopUpdateRequired, IZelNfc::TRANSACTION_isLsUpdateRequired,
        IZelNfc::TRANSACTION_resetEse,            IZelNfc::TRANSACTION_setEseUpdateState,
        IZelNfc::TRANSACTION_setZelTransitConfig, IZelNfc::TRANSACTION_setVendorParam,
        IZelNfc::TRANSACTION_getInterfaceHash,    IZelNfc::TRANSACTION_getInterfaceVersion,
        0,                                        IZelNfc::TRANSACTION_setVendorParam + 1,
};
constexpr uint8_t kRawCode = 12;

enum class Answer { Ok, Exception, ServiceSpecific, ExceptionWithoutMessage };
constexpr int kAnswers = 4;
constexpr const char* kMessage = "refused by the fuzzed service";
constexpr int32_t kServiceError = -4242;

// What the service hands back after an OK status.
const std::string kText = "vendor value";
const std::vector<uint8_t> kBytes = {0xde, 0xad, 0x00, 0xbe, 0xef};

// The call that reached the service: which method and its arguments.
struct Call {
    transaction_code_t code = 0;
    std::vector<std::string> texts;
    std::vector<int64_t> numbers;
    std::vector<uint8_t> bytes;
};

class RecordingService : public BnZelNfc {
public:
    explicit RecordingService(Answer answer) : answer_(answer) {}

    int calls = 0;
    Call last;

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        record(IZelNfc::TRANSACTION_getVendorParam, {key}, {}, {});
        *out = kText;
        return answer();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        record(IZelNfc::TRANSACTION_ioctl, {}, {command}, data);
        *out = kBytes;
        return answer();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        record(IZelNfc::TRANSACTION_isJcopUpdateRequired, {}, {}, {});
        *out = true;
        return answer();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        record(IZelNfc::TRANSACTION_isLsUpdateRequired, {}, {}, {});
        *out = true;
        return answer();
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        record(IZelNfc::TRANSACTION_resetEse, {}, {mode}, {});
        *out = true;
        return answer();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        record(IZelNfc::TRANSACTION_setEseUpdateState, {}, {static_cast<int64_t>(state)}, {});
        *out = true;
        return answer();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        record(IZelNfc::TRANSACTION_setZelTransitConfig, {config}, {}, {});
        *out = true;
        return answer();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* out) override {
        record(IZelNfc::TRANSACTION_setVendorParam, {key, value}, {}, {});
        *out = true;
        return answer();
    }

    ndk::ScopedAStatus answer() const {
        switch (answer_) {
            case Answer::Ok: return ndk::ScopedAStatus::ok();
            case Answer::Exception:
                return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                        kMessage);
            case Answer::ServiceSpecific:
                return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kServiceError,
                                                                               kMessage);
            case Answer::ExceptionWithoutMessage:
                return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
        }
        return ndk::ScopedAStatus::ok();
    }

private:
    void record(transaction_code_t code, std::vector<std::string> texts,
                std::vector<int64_t> numbers, std::vector<uint8_t> bytes) {
        ++calls;
        last = Call{code, std::move(texts), std::move(numbers), std::move(bytes)};
    }

    const Answer answer_;
};

// What the request's bytes hold for `code`, read by the fuzzer's own decoder
// from where the handler starts reading; nullopt when they do not hold every
// argument of the method (a null string counts as missing: the method takes
// a std::string).
std::optional<Call> argumentsIn(const std::vector<uint8_t>& bytes, size_t at,
                                transaction_code_t code) {
    WireDecoder d(bytes, at);
    Call call;
    call.code = code;
    auto text = [&]() {
        std::optional<std::string> s = d.string();
        if (s) call.texts.push_back(*s);
        return s.has_value();
    };
    auto number = [&]() {
        std::optional<int64_t> n = d.int64();
        if (n) call.numbers.push_back(*n);
        return n.has_value();
    };
    switch (code) {
        case IZelNfc::TRANSACTION_getVendorParam:
        case IZelNfc::TRANSACTION_setZelTransitConfig:
            if (!text()) return std::nullopt;
            break;
        case IZelNfc::TRANSACTION_setVendorParam:
            if (!text() || !text()) return std::nullopt;
            break;
        case IZelNfc::TRANSACTION_ioctl: {
            if (!number()) return std::nullopt;
            std::optional<std::vector<uint8_t>> data = d.byteArray();
            if (!data) return std::nullopt;
            call.bytes = *data;
            break;
        }
        case IZelNfc::TRANSACTION_resetEse:
        case IZelNfc::TRANSACTION_setEseUpdateState:
            if (!number()) return std::nullopt;
            break;
        case IZelNfc::TRANSACTION_isJcopUpdateRequired:
        case IZelNfc::TRANSACTION_isLsUpdateRequired:
            break;
        default:
            return std::nullopt;
    }
    return call;
}

bool sameCall(const Call& a, const Call& b) {
    return a.code == b.code && a.texts == b.texts && a.numbers == b.numbers && a.bytes == b.bytes;
}

bool sameStatus(const AStatus* a, const AStatus* b) {
    return AStatus_isOk(a) == AStatus_isOk(b) &&
           AStatus_getExceptionCode(a) == AStatus_getExceptionCode(b) &&
           AStatus_getStatus(a) == AStatus_getStatus(b) &&
           AStatus_getServiceSpecificError(a) == AStatus_getServiceSpecificError(b) &&
           std::strcmp(AStatus_getMessage(a), AStatus_getMessage(b)) == 0;
}

// Reads the result of `code` after an OK header and checks it is the
// service's (or, for the interface queries, the interface's) and the last
// thing in the reply.
void checkResult(const AParcel* reply, transaction_code_t code) {
    binder_status_t status = STATUS_OK;
    switch (code) {
        case IZelNfc::TRANSACTION_getVendorParam: {
            std::string text;
            status = ndk::AParcel_readData(reply, &text);
            FUZZ_CHECK(status == STATUS_OK && text == kText);
            break;
        }
        case IZelNfc::TRANSACTION_getInterfaceHash: {
            std::string text;
            status = ndk::AParcel_readData(reply, &text);
            FUZZ_CHECK(status == STATUS_OK && text == IZelNfc::hash);
            break;
        }
        case IZelNfc::TRANSACTION_ioctl: {
            std::vector<uint8_t> bytes;
            status = ndk::AParcel_readData(reply, &bytes);
            FUZZ_CHECK(status == STATUS_OK && bytes == kBytes);
            break;
        }
        case IZelNfc::TRANSACTION_getInterfaceVersion: {
            int32_t version = 0;
            status = AParcel_readInt32(reply, &version);
            FUZZ_CHECK(status == STATUS_OK && version == IZelNfc::version);
            break;
        }
        default: {
            bool flag = false;
            status = AParcel_readBool(reply, &flag);
            FUZZ_CHECK(status == STATUS_OK && flag);
            break;
        }
    }
    FUZZ_CHECK(AParcel_getDataPosition(reply) == AParcel_getDataSize(reply));
}

// The encoding of the interface token as prepareTransaction writes it.
std::vector<uint8_t> tokenBytes() {
    const std::string token = IZelNfc::descriptor;
    std::vector<uint8_t> out(4 + WireDecoder::padded4(static_cast<int64_t>(token.size()) + 1), 0);
    const int32_t length = static_cast<int32_t>(token.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, token.data(), token.size());
    return out;
}

void runOne(zelnfc_fuzz::Input& input) {
    const uint8_t selector = input.byte() % 13;
    const transaction_code_t code = selector == kRawCode ? input.u32() : kCodes[selector];
    const uint8_t mode = input.byte();
    const bool oneway = (mode & 1) != 0;
    const bool replaceToken = (mode & 2) != 0;
    const bool direct = (mode & 4) != 0;
    const Answer answer = static_cast<Answer>(input.byte() % kAnswers);
    const std::vector<uint8_t> requestBytes = input.rest();

    std::shared_ptr<RecordingService> service = ndk::SharedRefBase::make<RecordingService>(answer);
    ndk::SpAIBinder local = service->asBinder();
    FUZZ_CHECK(local.get() != nullptr);
    AHostConnection* connection = nullptr;
    ndk::SpAIBinder target = local;
    if (!direct) {
        connection = AHostConnection_newInProcess();
        target = ndk::SpAIBinder(AHostConnection_getRemote(connection, local.get()));
        FUZZ_CHECK(target.get() != nullptr);
        FUZZ_CHECK(AIBinder_associateClass(target.get(), AIBinder_getClass(local.get())));
    }

    // The whole request as the serving side will see it.
    std::vector<uint8_t> wire = replaceToken ? std::vector<uint8_t>() : tokenBytes();
    wire.insert(wire.end(), requestBytes.begin(), requestBytes.end());

    AParcel* request = nullptr;
    FUZZ_CHECK(AIBinder_prepareTransaction(target.get(), &request) == STATUS_OK);
    if (replaceToken) FUZZ_CHECK(AParcel_setDataPosition(request, 0) == STATUS_OK);
    FUZZ_CHECK(zelnfc_fuzz::writeRawBytes(request, requestBytes) == STATUS_OK);
    // Fewer than 4 raw bytes are padded with zeros, and overwriting the
    // token from 0 may leave its tail behind: the wire is what the parcel
    // really holds.
    {
        const std::vector<uint8_t> token = tokenBytes();
        const size_t start = replaceToken ? 0 : token.size();
        const size_t n = requestBytes.size();
        const size_t writtenEnd = start + (n == 0 ? 0 : std::max<size_t>(n, 4));
        const size_t size = static_cast<size_t>(AParcel_getDataSize(request));
        for (size_t i = wire.size(); i < size; ++i) {
            wire.push_back(i >= writtenEnd && i < token.size() ? token[i] : 0);
        }
        FUZZ_CHECK(wire.size() == size);
    }

    AParcel* replyHandle = nullptr;
    const binder_flags_t flags = FLAG_PRIVATE_VENDOR | (oneway ? FLAG_ONEWAY : 0);
    const binder_status_t transacted =
            AIBinder_transact(target.get(), code, &request, &replyHandle, flags);
    ndk::ScopedAParcel reply(replyHandle);
    FUZZ_CHECK(request == nullptr);
    FUZZ_CHECK((transacted == STATUS_OK) == (reply.get() != nullptr));

    // Called only with every argument really there, and with those values.
    FUZZ_CHECK(service->calls <= 1);
    if (service->calls == 1) {
        WireDecoder token(wire);
        std::optional<std::string> sent = token.string();
        FUZZ_CHECK(sent && *sent == IZelNfc::descriptor);
        std::optional<Call> expected = argumentsIn(wire, token.position(), code);
        FUZZ_CHECK(expected.has_value());
        FUZZ_CHECK(sameCall(service->last, *expected));
        FUZZ_CHECK(transacted == STATUS_OK);
    }

    if (transacted == STATUS_OK && oneway) FUZZ_CHECK(AParcel_getDataSize(reply.get()) == 0);
    if (transacted == STATUS_OK && AParcel_getDataSize(reply.get()) > 0) {
        ndk::ScopedAStatus header;
        FUZZ_CHECK(AParcel_readStatusHeader(reply.get(), header.outParam()) == STATUS_OK);
        if (service->calls == 1) {
            ndk::ScopedAStatus answered = service->answer();
            FUZZ_CHECK(sameStatus(header.get(), answered.get()));
            if (header.isOk()) {
                checkResult(reply.get(), code);
            } else {
                FUZZ_CHECK(AParcel_getDataPosition(reply.get()) == AParcel_getDataSize(reply.get()));
            }
        } else {
            // Only the interface queries answer without calling the service.
            FUZZ_CHECK(code == IZelNfc::TRANSACTION_getInterfaceHash ||
                       code == IZelNfc::TRANSACTION_getInterfaceVersion);
            FUZZ_CHECK(header.isOk());
            checkResult(reply.get(), code);
        }
    }

    reply.reset();
    target.reset();
    local.reset();
    AHostConnection_delete(connection);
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
