/*
 * Checks what the platform's AStatus functions report for each way of building a status. Table
 * rows pair a function that makes one status with the codes, message and description expected from
 * it, and a single loop runs every row through the getters. The remaining tests cover further
 * transport codes, a message that looks like a number, and null arguments. The statuses and
 * descriptions are raw pointers, so each test deletes what it obtained once the last check on it
 * is done.
 */
#include "support/live_counts.h"

#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using StatusTest = LiveCountsTest;

// `make` is a plain function pointer, so a row's lambda cannot capture; the status it returns
// belongs to the caller.
struct StatusCase {
    const char* name;
    AStatus* (*make)();
    bool isOk;
    binder_exception_t exception;
    // Differs from STATUS_OK only beside EX_TRANSACTION_FAILED. Other exceptions, such as
    // EX_SECURITY, fail with STATUS_OK here.
    binder_status_t transportStatus;
    int32_t serviceSpecific;
    // An absent message is expected as an empty string, not as null.
    const char* message;
    const char* description;
};

// STATUS_DEAD_OBJECT shows the mapping: the exception becomes -129, the transport status stays
// -32, and the description quotes both. Given EX_TRANSACTION_FAILED alone, the transport status
// falls back to STATUS_FAILED_TRANSACTION. Codes without a name, -77 and -1234, keep their number.
const StatusCase kStatusCases[] = {
    {"newOk", [] { return AStatus_newOk(); }, true, EX_NONE, STATUS_OK, 0, "", "Status(0, EX_NONE)"},
    {"fromStatus OK", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, STATUS_OK, 0, "",
     "Status(0, EX_NONE)"},
    {"fromStatus dead object", [] { return AStatus_fromStatus(STATUS_DEAD_OBJECT); }, false,
     EX_TRANSACTION_FAILED, STATUS_DEAD_OBJECT, 0, "",
     "Status(-129, EX_TRANSACTION_FAILED): 'STATUS_DEAD_OBJECT (-32)'"},
    {"fromExceptionCode none", [] { return AStatus_fromExceptionCode(EX_NONE); }, true, EX_NONE,
     STATUS_OK, 0, "", "Status(0, EX_NONE)"},
    {"fromExceptionCode transaction failed",
     [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); }, false, EX_TRANSACTION_FAILED,
     STATUS_FAILED_TRANSACTION, 0, "",
     "Status(-129, EX_TRANSACTION_FAILED): 'STATUS_FAILED_TRANSACTION (-2147483646)'"},
    {"exception with message",
     [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad tag"); }, false,
     EX_ILLEGAL_ARGUMENT, STATUS_OK, 0, "bad tag", "Status(-3, EX_ILLEGAL_ARGUMENT): 'bad tag'"},
    {"exception with null message",
     [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, nullptr); }, false,
     EX_SECURITY, STATUS_OK, 0, "", "Status(-1, EX_SECURITY)"},
    {"service specific", [] { return AStatus_fromServiceSpecificError(42); }, false,
     EX_SERVICE_SPECIFIC, STATUS_OK, 42, "", "Status(-8, EX_SERVICE_SPECIFIC): '42'"},
    {"service specific with message",
     [] { return AStatus_fromServiceSpecificErrorWithMessage(42, "message"); }, false,
     EX_SERVICE_SPECIFIC, STATUS_OK, 42, "message",
     "Status(-8, EX_SERVICE_SPECIFIC): '42: message'"},
    {"transaction failed keeps its message",
     [] { return AStatus_fromExceptionCodeWithMessage(EX_TRANSACTION_FAILED, "gone"); }, false,
     EX_TRANSACTION_FAILED, STATUS_FAILED_TRANSACTION, 0, "gone",
     "Status(-129, EX_TRANSACTION_FAILED): 'STATUS_FAILED_TRANSACTION (-2147483646): gone'"},
    {"exception code without a name", [] { return AStatus_fromExceptionCode(-77); }, false, -77,
     STATUS_OK, 0, "", "Status(-77, unknown exception)"},
    {"transport status without a name", [] { return AStatus_fromStatus(-1234); }, false,
     EX_TRANSACTION_FAILED, -1234, 0, "",
     "Status(-129, EX_TRANSACTION_FAILED): 'unknown status (-1234)'"},
};

TEST_F(StatusTest, EachConstructorCarriesItsCodesAndMessage) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.name);
        AStatus* status = c.make();
        // A fatal check: a null here ends the whole loop, so later rows do not run.
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(AStatus_isOk(status), c.isOk);
        EXPECT_EQ(AStatus_getExceptionCode(status), c.exception);
        EXPECT_EQ(AStatus_getStatus(status), c.transportStatus);
        EXPECT_EQ(AStatus_getServiceSpecificError(status), c.serviceSpecific);
        EXPECT_STREQ(AStatus_getMessage(status), c.message);
        const char* description = AStatus_getDescription(status);
        ASSERT_NE(description, nullptr);
        EXPECT_STREQ(description, c.description);
        // The description is a separate allocation with its own release function; deleting the
        // status does not free it.
        AStatus_deleteDescription(description);
        AStatus_delete(status);
    }
}

TEST_F(StatusTest, EveryFailingTransportCodeBecomesTransactionFailed) {
    // STATUS_OK is left out because it maps to EX_NONE; -1234 shows that an unnamed code passes
    // through unchanged.
    const binder_status_t codes[] = {STATUS_UNKNOWN_ERROR,   STATUS_NO_MEMORY,
                                     STATUS_BAD_VALUE,       STATUS_UNEXPECTED_NULL,
                                     STATUS_UNKNOWN_TRANSACTION, -1234};
    for (binder_status_t code : codes) {
        SCOPED_TRACE(code);
        AStatus* status = AStatus_fromStatus(code);
        EXPECT_FALSE(AStatus_isOk(status));
        EXPECT_EQ(AStatus_getExceptionCode(status), EX_TRANSACTION_FAILED);
        EXPECT_EQ(AStatus_getStatus(status), code);
        AStatus_delete(status);
    }
}

TEST_F(StatusTest, ServiceSpecificErrorOnlyForServiceSpecific) {
    // The text "42" must not be parsed as a service-specific code: only EX_SERVICE_SPECIFIC
    // carries one, so the getter answers 0.
    AStatus* status = AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "42");
    EXPECT_EQ(AStatus_getServiceSpecificError(status), 0);
    EXPECT_EQ(AStatus_getStatus(status), STATUS_OK);
    AStatus_delete(status);
}

TEST_F(StatusTest, NullStatusReadsAsNotOkWithNothingInIt) {
    EXPECT_FALSE(AStatus_isOk(nullptr));
    // Zero equals EX_NONE, and the next line's zero equals STATUS_OK, so only AStatus_isOk tells a
    // null status from success.
    EXPECT_EQ(AStatus_getExceptionCode(nullptr), 0);
    EXPECT_EQ(AStatus_getStatus(nullptr), 0);
    EXPECT_EQ(AStatus_getServiceSpecificError(nullptr), 0);
    EXPECT_STREQ(AStatus_getMessage(nullptr), "");
    const char* description = AStatus_getDescription(nullptr);
    ASSERT_NE(description, nullptr);
    // Only the word is checked, which leaves the exact wording free.
    EXPECT_NE(std::string(description).find("null"), std::string::npos);
    AStatus_deleteDescription(description);
    // Both delete functions must accept null.
    AStatus_deleteDescription(nullptr);
    AStatus_delete(nullptr);
}

}  // namespace
