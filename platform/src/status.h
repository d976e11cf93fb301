// The object behind AStatus: the outcome of a call, as it travels in a status
// header or stays on this side for a transport failure. Immutable once made;
// the C API hands each one to the caller, who deletes it.
#pragma once

#include "base/object_cache.h"

#include <android/binder_status.h>

#include <cstdint>
#include <optional>
#include <string>

namespace binder_host {

class Status {
public:
    // The factories normalise the codes: EX_NONE is OK and carries nothing
    // else; EX_TRANSACTION_FAILED always carries a non-OK transport status.
    // Allocation failure is fatal by design (plain new).
    static Status* fromException(binder_exception_t exception, std::optional<std::string> message);
    static Status* fromServiceSpecific(int32_t error, std::optional<std::string> message);
    static Status* fromTransport(binder_status_t status);
    // EX_NONE: what most calls answer, made without a message to move.
    static Status* ok();

    ~Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    static void* operator new(size_t size) { return takeCached(CachedKind::Status, size); }
    static void operator delete(void* block, size_t size) {
        giveCached(CachedKind::Status, block, size);
    }

    bool isOk() const { return exception_ == EX_NONE; }
    binder_exception_t exception() const { return exception_; }
    // STATUS_OK unless the exception is EX_TRANSACTION_FAILED.
    binder_status_t transportStatus() const { return transportStatus_; }
    // 0 unless the exception is EX_SERVICE_SPECIFIC.
    int32_t serviceSpecificError() const { return serviceSpecific_; }
    const std::optional<std::string>& message() const { return message_; }

    // A malloc'd description, or null when malloc fails.
    char* describe() const;

private:
    Status(binder_exception_t exception, binder_status_t transportStatus, int32_t serviceSpecific,
           std::optional<std::string> message);
    // No message.
    Status(binder_exception_t exception, binder_status_t transportStatus, int32_t serviceSpecific);

    const binder_exception_t exception_;
    const binder_status_t transportStatus_;
    const int32_t serviceSpecific_;
    const std::optional<std::string> message_;
};

}  // namespace binder_host
