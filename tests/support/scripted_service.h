/*
 * Test doubles for the proxy tests.
 *
 *   ScriptedService    a binder of IZelNfc's descriptor with a transaction
 *                      handler of its own that answers with a scripted reply;
 *                      it does not go through BnZelNfc, so a reply can be
 *                      anything the wire allows.
 *   InProcessRemote    an in-process connection and the remote binder it
 *                      gives for one local binder.
 *   CountingFallback   an IZelNfc for the default-implementation slot that
 *                      records each call, sets the out-parameter to its own
 *                      value and answers with a status of its own.
 *
 * All of them may be used from the platform's threads while a test runs.
 */
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelnfc_test {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

// What a ScriptedService answers to every transaction.
struct Reply {
    // The handler's return value. When it is not STATUS_OK nothing is written.
    binder_status_t returnCode = STATUS_OK;
    // Whether a status header is written; without one the reply stays empty.
    bool header = true;
    // The status header's contents.
    binder_exception_t exception = EX_NONE;
    int32_t serviceSpecific = 0;
    const char* message = nullptr;
    // Whether the result follows an OK header.
    bool result = true;

    static Reply code(binder_status_t status) {
        Reply reply;
        reply.returnCode = status;
        return reply;
    }
    static Reply noHeader() {
        Reply reply;
        reply.header = false;
        return reply;
    }
    static Reply headerWithoutResult() {
        Reply reply;
        reply.result = false;
        return reply;
    }
    static Reply exceptionHeader(binder_exception_t exception, const char* message) {
        Reply reply;
        reply.exception = exception;
        reply.message = message;
        return reply;
    }
    static Reply serviceSpecificHeader(int32_t error, const char* message) {
        Reply reply;
        reply.exception = EX_SERVICE_SPECIFIC;
        reply.serviceSpecific = error;
        reply.message = message;
        return reply;
    }
    static Reply ok() { return Reply(); }

    // The status object the header is made from.
    ndk::ScopedAStatus headerStatus() const {
        if (exception == EX_SERVICE_SPECIFIC) {
            return message != nullptr ? ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                                serviceSpecific, message)
                                      : ndk::ScopedAStatus::fromServiceSpecificError(serviceSpecific);
        }
        return message != nullptr
                       ? ndk::ScopedAStatus::fromExceptionCodeWithMessage(exception, message)
                       : ndk::ScopedAStatus::fromExceptionCode(exception);
    }
};

// The results a ScriptedService writes after an OK header, by transaction:
// `text` for getVendorParam, `bytes` for ioctl, `flag` for the six boolean
// methods, `version` and `hash` for the interface queries.
struct Results {
    std::string text = "served text";
    std::vector<uint8_t> bytes = {0x5e, 0x00, 0xff};
    bool flag = false;
    int32_t version = 7;
    std::string hash = "served-hash";
};

class ScriptedService {
public:
    ScriptedService() : binder(AIBinder_new(binderClass(), this)) {}
    ~ScriptedService() { binder.reset(); }
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    AIBinder* local() const { return binder.get(); }

    void script(const Reply& reply) {
        std::lock_guard<std::mutex> lock(mutex);
        scripted = reply;
    }
    void setResults(const Results& results) {
        std::lock_guard<std::mutex> lock(mutex);
        served = results;
    }
    // Runs inside the handler, before the reply is written, on the thread
    // that serves the transaction.
    void setOnTransaction(std::function<void(transaction_code_t)> hook) {
        std::lock_guard<std::mutex> lock(mutex);
        onTransaction = std::move(hook);
    }

    // Codes of the transactions received so far, in order.
    std::vector<transaction_code_t> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    size_t transactions() const { return received().size(); }

    // The binder class: IZelNfc's descriptor with this handler.
    static const AIBinder_Class* binderClass() {
        static const AIBinder_Class* const clazz =
                AIBinder_Class_define(IZelNfc::descriptor, onCreate, onDestroy, onTransact);
        return clazz;
    }

private:
    static void* onCreate(void* args) { return args; }
    static void onDestroy(void*) {}

    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel*,
                                      AParcel* out) {
        auto* self = static_cast<ScriptedService*>(AIBinder_getUserData(binder));
        std::function<void(transaction_code_t)> hook;
        Reply reply;
        Results results;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->codes.push_back(code);
            hook = self->onTransaction;
            reply = self->scripted;
            results = self->served;
        }
        if (hook) hook(code);
        if (reply.returnCode != STATUS_OK) return reply.returnCode;
        if (!reply.header) return STATUS_OK;
        ndk::ScopedAStatus status = reply.headerStatus();
        binder_status_t written = AParcel_writeStatusHeader(out, status.get());
        if (written != STATUS_OK || !status.isOk() || !reply.result) return written;
        return writeResult(out, code, results);
    }

    static binder_status_t writeResult(AParcel* out, transaction_code_t code,
                                       const Results& results) {
        switch (code) {
            case IZelNfc::TRANSACTION_getVendorParam:
                return ndk::AParcel_writeData(out, results.text);
            case IZelNfc::TRANSACTION_ioctl:
                return ndk::AParcel_writeData(out, results.bytes);
            case IZelNfc::TRANSACTION_getInterfaceVersion:
                return AParcel_writeInt32(out, results.version);
            case IZelNfc::TRANSACTION_getInterfaceHash:
                return ndk::AParcel_writeData(out, results.hash);
            default:
                return AParcel_writeBool(out, results.flag);
        }
    }

    mutable std::mutex mutex;
    Reply scripted;
    Results served;
    std::function<void(transaction_code_t)> onTransaction;
    std::vector<transaction_code_t> codes;
    ndk::SpAIBinder binder;
};

// An open in-process connection and the remote binder it gives for `local`.
class InProcessRemote {
public:
    explicit InProcessRemote(AIBinder* local)
        : connection(AHostConnection_newInProcess()),
          remote(AHostConnection_getRemote(connection, local)) {}
    ~InProcessRemote() {
        remote.reset();
        AHostConnection_delete(connection);
    }
    InProcessRemote(const InProcessRemote&) = delete;
    InProcessRemote& operator=(const InProcessRemote&) = delete;

    const ndk::SpAIBinder& binder() const { return remote; }
    void close() { AHostConnection_close(connection); }

private:
    AHostConnection* connection;
    ndk::SpAIBinder remote;
};

// One call that reached a CountingFallback: the method, its arguments and the
// address of the out-parameter it was handed.
struct FallbackCall {
    std::string method;
    std::string text1;
    std::string text2;
    int64_t number = 0;
    std::vector<uint8_t> bytes;
    const void* out = nullptr;

    bool operator==(const FallbackCall& other) const {
        return method == other.method && text1 == other.text1 && text2 == other.text2 &&
               number == other.number && bytes == other.bytes && out == other.out;
    }
};

class CountingFallback : public IZelNfc {
public:
    // What the fallback leaves in each kind of out-parameter.
    static constexpr const char* kText = "fallback text";
    static inline const std::vector<uint8_t> kBytes = {0xfb};
    static constexpr bool kFlag = false;
    static constexpr int32_t kVersion = 99;
    static constexpr int32_t kError = 4711;
    static constexpr const char* kMessage = "answered by the fallback";

    std::vector<FallbackCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // The status object of the latest answer.
    const AStatus* lastStatus() const {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    }

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        *out = kText;
        return answer({"getVendorParam", key, "", 0, {}, out});
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        *out = kBytes;
        return answer({"ioctl", "", "", command, data, out});
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        *out = kFlag;
        return answer({"isJcopUpdateRequired", "", "", 0, {}, out});
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        *out = kFlag;
        return answer({"isLsUpdateRequired", "", "", 0, {}, out});
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        *out = kFlag;
        return answer({"resetEse", "", "", mode, {}, out});
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        *out = kFlag;
        return answer({"setEseUpdateState", "", "", static_cast<int64_t>(state), {}, out});
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        *out = kFlag;
        return answer({"setZelTransitConfig", config, "", 0, {}, out});
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* out) override {
        *out = kFlag;
        return answer({"setVendorParam", key, value, 0, {}, out});
    }
    ndk::ScopedAStatus getInterfaceVersion(int32_t* out) override {
        *out = kVersion;
        return answer({"getInterfaceVersion", "", "", 0, {}, out});
    }
    ndk::ScopedAStatus getInterfaceHash(std::string* out) override {
        *out = kText;
        return answer({"getInterfaceHash", "", "", 0, {}, out});
    }
    ndk::SpAIBinder asBinder() override { return ndk::SpAIBinder(); }
    bool isRemote() override { return false; }

private:
    ndk::ScopedAStatus answer(FallbackCall call) {
        ndk::ScopedAStatus status =
                ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kError, kMessage);
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::move(call));
        answered = status.get();
        return status;
    }

    mutable std::mutex mutex;
    std::vector<FallbackCall> recorded;
    const AStatus* answered = nullptr;
};

// Every observable field of two statuses agrees.
inline void expectSameStatus(const ndk::ScopedAStatus& actual, const ndk::ScopedAStatus& expected) {
    EXPECT_EQ(actual.isOk(), expected.isOk());
    EXPECT_EQ(actual.getExceptionCode(), expected.getExceptionCode());
    EXPECT_EQ(actual.getStatus(), expected.getStatus());
    EXPECT_EQ(actual.getServiceSpecificError(), expected.getServiceSpecificError());
    EXPECT_STREQ(actual.getMessage(), expected.getMessage());
}

}  // namespace zelnfc_test
