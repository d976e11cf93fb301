// A small binder class for platform tests. Each binder's user data is a
// Probe the test owns, which must outlive the binder; the handler reports
// into it what it saw.
#pragma once

#include <android/binder_ibinder.h>
#include <binder_host/binder_host.h>

#include <atomic>
#include <vector>

namespace test_service {

inline constexpr const char* kDescriptor = "zelnfc.test.IProbe";

enum Code : transaction_code_t {
    // Reads an int32 and replies with it plus one.
    kIncrement = FIRST_CALL_TRANSACTION,
    // Reads a strong binder and replies with it.
    kEchoBinder,
    // Reads an int32 n and replies with a byte array of n bytes.
    kReplyBytes,
    // Writes a reply, then answers Probe::failWith.
    kFail,
    // Calls Probe::during(probe) in the middle of the call.
    kCallback,
};

struct Probe {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> transactions{0};
    // What the handler saw on its last call (atomic: calls may come from
    // many threads at once).
    std::atomic<const AParcel*> lastRequest{nullptr};
    std::atomic<const AParcel*> lastReply{nullptr};
    std::atomic<int32_t> positionAtEntry{-1};
    std::atomic<int32_t> replySizeAtEntry{-1};
    binder_status_t failWith = STATUS_UNKNOWN_TRANSACTION;
    void (*during)(Probe* probe, AIBinder* self) = nullptr;
    void* context = nullptr;
};

inline void* onCreate(void* args) {
    static_cast<Probe*>(args)->created++;
    return args;
}

inline void onDestroy(void* userData) { static_cast<Probe*>(userData)->destroyed++; }

inline binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
    auto* probe = static_cast<Probe*>(AIBinder_getUserData(binder));
    probe->transactions++;
    probe->lastRequest = in;
    probe->lastReply = out;
    probe->positionAtEntry = AParcel_getDataPosition(in);
    probe->replySizeAtEntry = AParcel_getDataSize(out);
    switch (code) {
        case kIncrement: {
            int32_t value = 0;
            binder_status_t status = AParcel_readInt32(in, &value);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, value + 1);
        }
        case kEchoBinder: {
            AIBinder* read = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &read);
            if (status != STATUS_OK) return status;
            status = AParcel_writeStrongBinder(out, read);
            AIBinder_decStrong(read);
            return status;
        }
        case kReplyBytes: {
            int32_t count = 0;
            binder_status_t status = AParcel_readInt32(in, &count);
            if (status != STATUS_OK) return status;
            std::vector<int8_t> bytes(static_cast<size_t>(count), 7);
            return AParcel_writeByteArray(out, bytes.data(), count);
        }
        case kFail: {
            binder_status_t status = AParcel_writeInt32(out, 99);
            if (status != STATUS_OK) return status;
            return probe->failWith;
        }
        case kCallback:
            if (probe->during != nullptr) probe->during(probe, binder);
            return STATUS_OK;
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// The class every probe binder has; defined once per test program.
inline AIBinder_Class* probeClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

inline AIBinder* newProbeBinder(Probe* probe) { return AIBinder_new(probeClass(), probe); }

// Runs a transaction whose request is the token and then one int32 (none
// when `argument` is null). Returns the status; *reply as AIBinder_transact.
inline binder_status_t transactInt(AIBinder* binder, transaction_code_t code,
                                   const int32_t* argument, AParcel** reply,
                                   binder_flags_t flags = 0) {
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    if (argument != nullptr) {
        status = AParcel_writeInt32(in, *argument);
        if (status != STATUS_OK) {
            AParcel_delete(in);
            return status;
        }
    }
    return AIBinder_transact(binder, code, &in, reply, flags);
}

}  // namespace test_service
