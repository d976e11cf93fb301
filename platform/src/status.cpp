/*
 * Builds the outcome objects behind AStatus and exposes them through the C API. Each C factory
 * passes enterFactory first, then one of the Status factories, which settle the codes before a
 * private constructor runs, and the result leaves as a handle. The getters turn the handle back
 * and read fields that never change after construction. A status lives until AStatus_delete, while
 * a description is a separate malloc'd block that ends in AStatus_deleteDescription.
 */
#include "status.h"

#include "handles.h"
#include "hooks/hooks.h"

#include <binder_host/status_names.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace binder_host {

// Every constructor must count the object, because the destructor counts each one down whichever
// constructor made it.
Status::Status(binder_exception_t exception, binder_status_t transportStatus,
               int32_t serviceSpecific, std::optional<std::string> message)
    : exception_(exception),
      transportStatus_(transportStatus),
      serviceSpecific_(serviceSpecific),
      message_(std::move(message)) {
    countCreated(LiveKind::Status);
}

// message_ is left out of the initialiser list and so starts as nullopt, with no optional string
// to move.
Status::Status(binder_exception_t exception, binder_status_t transportStatus,
               int32_t serviceSpecific)
    : exception_(exception), transportStatus_(transportStatus), serviceSpecific_(serviceSpecific) {
    countCreated(LiveKind::Status);
}

Status::~Status() { countDestroyed(LiveKind::Status); }

Status* Status::ok() { return new Status(EX_NONE, STATUS_OK, 0); }

// A message given with EX_NONE is dropped, so an OK status never carries one. EX_SERVICE_SPECIFIC
// takes the default branch and gets error 0; fromServiceSpecific is the way to set a number.
Status* Status::fromException(binder_exception_t exception, std::optional<std::string> message) {
    switch (exception) {
        case EX_NONE:
            return ok();
        case EX_TRANSACTION_FAILED:
            return new Status(EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0,
                              std::move(message));
        default:
            return new Status(exception, STATUS_OK, 0, std::move(message));
    }
}

// An error of 0 still makes a failed status, since isOk() looks only at the exception.
Status* Status::fromServiceSpecific(int32_t error, std::optional<std::string> message) {
    return new Status(EX_SERVICE_SPECIFIC, STATUS_OK, error, std::move(message));
}

Status* Status::fromTransport(binder_status_t status) {
    // Without this branch STATUS_OK would become EX_TRANSACTION_FAILED with an OK transport
    // status, a pair the factories must never produce.
    if (status == STATUS_OK) return ok();
    return new Status(EX_TRANSACTION_FAILED, status, 0);
}

char* Status::describe() const {
    // Status(<exception>, <name>)[: '<detail>'], where the detail is the
    // transport status or the service-specific error and then the message.
    std::string text =
            "Status(" + std::to_string(exception_) + ", " + AHost_exceptionName(exception_) + ")";
    std::string detail;
    // Other exceptions leave the detail empty, so only a message can fill it. Service-specific
    // error 7 with message "busy" ends the text in ": '7: busy'", without a message in ": '7'",
    // and an OK status has no quoted part.
    if (exception_ == EX_TRANSACTION_FAILED) {
        detail = std::string(AHost_statusName(transportStatus_)) + " (" +
                 std::to_string(transportStatus_) + ")";
    } else if (exception_ == EX_SERVICE_SPECIFIC) {
        detail = std::to_string(serviceSpecific_);
    }
    if (message_ && !message_->empty()) {
        if (!detail.empty()) detail += ": ";
        detail += message_->c_str();
    }
    if (!detail.empty()) text += ": '" + detail + "'";

    // Taken from malloc because AStatus_deleteDescription releases it with free; the extra byte
    // holds the terminator.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace binder_host

using binder_host::fromHandle;
using binder_host::Status;
using binder_host::toHandle;

namespace {

// A status is made with plain new, whose failure is fatal in a library built
// without exceptions, as the device's is. A fault armed on a factory stands
// for that failure and ends the process the same way, instead of handing out
// a null status that no caller is written to expect.
void enterFactory(const char* function, const void* object) {
    if (!binder_host::enterCall(function, object)) return;
    std::fprintf(stderr, "%s: out of memory for a status\n", function);
    // abort() need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// Null means no message and "" means an empty one. Both read back as "" from AStatus_getMessage,
// and describe() adds nothing for either.
std::optional<std::string> optionalMessage(const char* message) {
    if (message == nullptr) return std::nullopt;
    return std::string(message);
}

}  // namespace

extern "C" {

AStatus* AStatus_newOk(void) {
    enterFactory(__func__, nullptr);
    return toHandle(Status::ok());
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    enterFactory(__func__, nullptr);
    return toHandle(Status::fromException(exception, std::nullopt));
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    enterFactory(__func__, message);
    // The text is copied into the status, so the caller's buffer may go once this returns.
    return toHandle(Status::fromException(exception, optionalMessage(message)));
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    enterFactory(__func__, nullptr);
    return toHandle(Status::fromServiceSpecific(serviceSpecific, std::nullopt));
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                     const char* message) {
    enterFactory(__func__, message);
    return toHandle(Status::fromServiceSpecific(serviceSpecific, optionalMessage(message)));
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    enterFactory(__func__, nullptr);
    return toHandle(Status::fromTransport(status));
}

// A null status is not OK here, although AStatus_getExceptionCode answers EX_NONE for it, so the
// two tests are not interchangeable.
bool AStatus_isOk(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    return status != nullptr && fromHandle(status)->isOk();
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    return status == nullptr ? EX_NONE : fromHandle(status)->exception();
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    return status == nullptr ? 0 : fromHandle(status)->serviceSpecificError();
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    return status == nullptr ? STATUS_OK : fromHandle(status)->transportStatus();
}

// The pointer refers to the string inside the status and is valid only until AStatus_delete; the
// caller must not free it.
const char* AStatus_getMessage(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    if (status == nullptr || !fromHandle(status)->message()) return "";
    return fromHandle(status)->message()->c_str();
}

const char* AStatus_getDescription(const AStatus* status) {
    binder_host::recordCall(__func__, status);
    // The fixed text is copied to the heap too, so that AStatus_deleteDescription can free
    // whatever this function returns. sizeof includes the terminator, making 13 bytes.
    if (status == nullptr) {
        static const char kNull[] = "Status(null)";
        char* copy = static_cast<char*>(std::malloc(sizeof kNull));
        if (copy != nullptr) std::memcpy(copy, kNull, sizeof kNull);
        return copy;
    }
    return fromHandle(status)->describe();
}

void AStatus_deleteDescription(const char* description) {
    binder_host::recordCall(__func__, description);
    // free accepts null, so the result of a failed description may be passed back as well.
    std::free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    binder_host::recordCall(__func__, status);
    // Runs the destructor, which lowers the live count, then the class's own operator delete,
    // which hands the block to giveCached.
    delete fromHandle(status);
}

}  // extern "C"
