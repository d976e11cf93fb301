// A raw binder class for the cross-process tests, served by ipc_test_service
// under "<instance>/echo": it moves binders through parcels both ways.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <cstdint>
#include <vector>

namespace ipc_echo {

inline constexpr const char* kDescriptor = "zelnfc.test.IEcho";
inline constexpr const char* kCallbackDescriptor = "zelnfc.test.ICallback";

enum Code : transaction_code_t {
    // Reads a binder and replies with it.
    kEcho = FIRST_CALL_TRANSACTION,
    // Reads a binder and keeps it; replies with how many it keeps.
    kHold,
    // Drops every binder kept.
    kDrop,
    // Replies with a new binder of this class made for the call; the service
    // keeps no reference of its own.
    kMake,
    // Replies with the binder records alive in the service (int64).
    kLiveBinders,
    // Reads a callback binder and an int32 n; calls the callback's kAddOne
    // with n and replies with its answer.
    kCallBack,
    // Reads a callback binder and an int32 depth; when depth > 0 calls the
    // callback's kBounce with (this binder, depth - 1), and replies with the
    // status that call answered.
    kBounce,
    // Replies with the caller's uid and pid (two int32) as the service sees them.
    kWhoCalls,
    // Reads a callback and keeps it with a death recipient linked; kDeaths
    // replies with how many deaths the service has been told of.
    kWatch,
    kDeaths,
    // Reads a binder and replies with 1 (int32) when it is one of the
    // service's own, 0 when it stands for another process's.
    kIsOwn,
    // Reads an int32 n; writes n bytes of its own (byte i is i * 13 + 5)
    // into its reply, then calls the first binder kHold kept (as a
    // callback) with kEchoBytes and the same bytes; only then reads the byte
    // array that follows n in the request, and writes that array and then
    // the one the callback answered after its own.
    kCallBackAroundBytes,
    // Reads a byte array and replies with it.
    kBytes,
};

// The echo class as a client defines it: it only calls binders of the class,
// so its own transactions answer STATUS_UNKNOWN_TRANSACTION.
inline AIBinder_Class* clientClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            kDescriptor, [](void* a) { return a; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return clazz;
}

// Codes of the callback class that the tests serve.
enum CallbackCode : transaction_code_t {
    kAddOne = FIRST_CALL_TRANSACTION,
    kBounceBack,
    // Reads a byte array and replies with it.
    kEchoBytes,
};

inline binder_status_t writeBytes(AParcel* parcel, const std::vector<int8_t>& bytes) {
    return AParcel_writeByteArray(parcel, bytes.data(), static_cast<int32_t>(bytes.size()));
}

inline binder_status_t readBytes(const AParcel* parcel, std::vector<int8_t>* bytes) {
    return AParcel_readByteArray(parcel, bytes, [](void* data, int32_t length, int8_t** out) {
        if (length < 0) return false;
        auto* v = static_cast<std::vector<int8_t>*>(data);
        v->resize(static_cast<size_t>(length));
        *out = v->data();
        return true;
    });
}

}  // namespace ipc_echo
