// How BpZelNfc turns each way a call can go wrong into the caller's status and
// out-parameter, driven against a scripted service behind an in-process
// connection, for every method and with each kind of fallback in the slot.

#include "support/live_counts.h"
#include "support/scripted_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcDefault;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_test::CountingFallback;
using zelnfc_test::FallbackCall;
using zelnfc_test::InProcessRemote;
using zelnfc_test::Reply;
using zelnfc_test::Results;
using zelnfc_test::ScriptedService;

// The caller's out-parameters, preset so that any write to them shows.
struct Out {
    std::string text = "caller's text";
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2, 0xca);
    // Starts true, so a false stored by a call that should have left it alone shows.
    bool flag = true;
    int32_t number = 4242;

    bool operator==(const Out& other) const {
        return text == other.text && bytes == other.bytes && flag == other.flag &&
               number == other.number;
    }
};

void PrintTo(const Out& out, std::ostream* os) {
    *os << "{text \"" << out.text << "\", " << out.bytes.size() << " bytes, flag " << out.flag
        << ", number " << out.number << "}";
}

enum class Kind { Text, Bytes, Flag, Number };

// The arguments every call of the table passes.
const std::string kKey = "nfc.key";
const std::string kValue = "nfc.value";
const std::string kConfig = "transit=on";
// Negative and wider than 32 bits, so a command cut to 32 bits on its way would differ from what
// the fallback must be handed.
constexpr int64_t kCommand = -0x123456789a;
const std::vector<uint8_t> kData = {1, 2, 3};
constexpr int64_t kMode = 5;
constexpr ZelNfcHalEseState kState = ZelNfcHalEseState::LS_UPDATE_DONE;

struct Method {
    const char* name;
    transaction_code_t code;
    Kind kind;
    // The write of the last argument (null for a method without arguments)
    // and which call of that function it is.
    const char* lastWrite;
    // Counts calls of lastWrite alone, not all writes: setVendorParam writes two strings and has
    // 2, while ioctl writes its byte array once, after an integer, and has 1.
    uint32_t lastWriteNth;
    ndk::ScopedAStatus (*call)(IZelNfc& nfc, Out* out);
    // What a fallback must be handed, apart from the out-parameter.
    FallbackCall fallbackCall;
};

// Stands below the constants because the rows copy the strings: within one file, such globals are
// initialised in order of definition. In fallbackCall the fourth value carries the command, the
// mode or the state, and the last one stays null here until runCase fills in the address of its
// own out-parameter.
const Method kMethods[] = {
        {"getVendorParam", 1, Kind::Text, "AParcel_writeString", 1,
         [](IZelNfc& nfc, Out* out) { return nfc.getVendorParam(kKey, &out->text); },
         {"getVendorParam", kKey, "", 0, {}, nullptr}},
        {"ioctl", 2, Kind::Bytes, "AParcel_writeByteArray", 1,
         [](IZelNfc& nfc, Out* out) { return nfc.ioctl(kCommand, kData, &out->bytes); },
         {"ioctl", "", "", kCommand, kData, nullptr}},
        {"isJcopUpdateRequired", 3, Kind::Flag, nullptr, 0,
         [](IZelNfc& nfc, Out* out) { return nfc.isJcopUpdateRequired(&out->flag); },
         {"isJcopUpdateRequired", "", "", 0, {}, nullptr}},
        {"isLsUpdateRequired", 4, Kind::Flag, nullptr, 0,
         [](IZelNfc& nfc, Out* out) { return nfc.isLsUpdateRequired(&out->flag); },
         {"isLsUpdateRequired", "", "", 0, {}, nullptr}},
        {"resetEse", 5, Kind::Flag, "AParcel_writeInt64", 1,
         [](IZelNfc& nfc, Out* out) { return nfc.resetEse(kMode, &out->flag); },
         {"resetEse", "", "", kMode, {}, nullptr}},
        {"setEseUpdateState", 6, Kind::Flag,
         "AParcel_writeInt64", 1,
         [](IZelNfc& nfc, Out* out) { return nfc.setEseUpdateState(kState, &out->flag); },
         {"setEseUpdateState", "", "", static_cast<int64_t>(kState), {}, nullptr}},
        {"setZelTransitConfig", 7, Kind::Flag,
         "AParcel_writeString", 1,
         [](IZelNfc& nfc, Out* out) { return nfc.setZelTransitConfig(kConfig, &out->flag); },
         {"setZelTransitConfig", kConfig, "", 0, {}, nullptr}},
        {"setVendorParam", 8, Kind::Flag, "AParcel_writeString",
         2, [](IZelNfc& nfc, Out* out) { return nfc.setVendorParam(kKey, kValue, &out->flag); },
         {"setVendorParam", kKey, kValue, 0, {}, nullptr}},
        {"getInterfaceVersion", 0xffffff, Kind::Number, nullptr, 0,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceVersion(&out->number); },
         {"getInterfaceVersion", "", "", 0, {}, nullptr}},
        {"getInterfaceHash", 0xfffffe, Kind::Text, nullptr, 0,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceHash(&out->text); },
         {"getInterfaceHash", "", "", 0, {}, nullptr}},
};

// Gives the address that the method's lambda passed to the proxy. runCase compares it with the
// pointer the fallback received, so it has to be asked with the same Out object and not a copy.
const void* outField(Kind kind, const Out& out) {
    switch (kind) {
        case Kind::Text: return &out.text;
        case Kind::Bytes: return &out.bytes;
        case Kind::Flag: return &out.flag;
        case Kind::Number: return &out.number;
    }
    return nullptr;
}

// The caller's out-parameters after `method` has delivered the service's
// results, or what a fallback leaves.
Out served(const Method& method, const Results& results) {
    Out out;
    switch (method.kind) {
        case Kind::Text:
            // Two methods deliver text, so the kind alone cannot tell which scripted string is
            // due; the transaction code decides.
            out.text = method.code == IZelNfc::TRANSACTION_getInterfaceHash ? results.hash
                                                                             : results.text;
            break;
        case Kind::Bytes: out.bytes = results.bytes; break;
        case Kind::Flag: out.flag = results.flag; break;
        case Kind::Number: out.number = results.version; break;
    }
    return out;
}

Out leftByCountingFallback(const Method& method) {
    Out out;
    switch (method.kind) {
        case Kind::Text: out.text = CountingFallback::kText; break;
        case Kind::Bytes: out.bytes = CountingFallback::kBytes; break;
        case Kind::Flag: out.flag = CountingFallback::kFlag; break;
        case Kind::Number: out.number = CountingFallback::kVersion; break;
    }
    return out;
}

enum class Fallback { None, Default, Counting };

// The failures follow a call through its stages: prepare, write, transact, status header, result.
// Each one must surface to the caller as it is, apart from UnknownTransaction, which is the one
// that hands the call to a fallback if there is one.
enum class Row {
    PrepareFails,
    WriteFails,
    UnknownTransaction,
    HandlerFails,
    ConnectionClosed,
    NoStatusHeader,
    ExceptionHeader,
    ServiceSpecificHeader,
    HeaderWithoutResult,
    Success,
};

struct RowCase {
    const char* name;
    Row row;
};

const RowCase kRows[] = {
        {"prepareTransaction fails", Row::PrepareFails},
        {"an argument write fails", Row::WriteFails},
        {"service answers unknown transaction", Row::UnknownTransaction},
        {"service handler fails", Row::HandlerFails},
        {"connection closed", Row::ConnectionClosed},
        {"reply without status header", Row::NoStatusHeader},
        {"status header with exception", Row::ExceptionHeader},
        {"status header with service-specific error", Row::ServiceSpecificHeader},
        {"OK status header without result", Row::HeaderWithoutResult},
        {"success", Row::Success},
};

// These three statuses differ from one another and from those the other rows expect, so a status
// taken from the wrong stage is caught. The handler's must not be STATUS_UNKNOWN_TRANSACTION,
// which would bring in the fallback.
constexpr binder_status_t kPrepareFault = STATUS_NO_INIT;
constexpr binder_status_t kWriteFault = STATUS_NO_MEMORY;
constexpr binder_status_t kHandlerFailure = STATUS_PERMISSION_DENIED;
const char* const kHeaderMessage = "refused by the service";
constexpr int32_t kHeaderError = -17;

// What one (method, row) must give the caller.
struct Expected {
    ndk::ScopedAStatus status;  // compared field by field
    // Asks for the same object on top of equal content: the proxy must pass the fallback's status
    // on and not build a copy.
    bool statusIsFallbacks = false;  // the very status object the fallback returned
    bool checkOut = true;
    // Stays at its presets unless a row sets it, so the default expectation is an untouched
    // out-parameter.
    Out out;
    size_t transactions = 1;
    bool fallbackCalled = false;
};

// Works out the outcome from the inputs of the case alone, without looking at what the proxy did.
// The presets of Expected cover the common failure: one transaction, no fallback, nothing written.
Expected expected(const Method& method, Row row, Fallback fallback, const Results& results) {
    Expected e;
    switch (row) {
        case Row::PrepareFails:
            e.status = ndk::ScopedAStatus::fromStatus(kPrepareFault);
            e.transactions = 0;
            break;
        case Row::WriteFails:
            e.status = ndk::ScopedAStatus::fromStatus(kWriteFault);
            e.transactions = 0;
            break;
        case Row::UnknownTransaction:
            // The counting fallback returns an error and also writes its out-parameter, so the
            // case shows that both come through: the caller gets the fallback's status and its
            // value.
            if (fallback == Fallback::Counting) {
                e.statusIsFallbacks = true;
                e.fallbackCalled = true;
                e.status = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                        CountingFallback::kError, CountingFallback::kMessage);
                e.out = leftByCountingFallback(method);
            } else if (fallback == Fallback::Default &&
                       method.code == IZelNfc::TRANSACTION_getInterfaceVersion) {
                // IZelNfcDefault answers the version and hash queries with success. For the other
                // methods the last branch applies, so a default fallback there looks to the caller
                // just like an empty slot.
                e.status = ndk::ScopedAStatus::ok();
                e.out.number = 0;
            } else if (fallback == Fallback::Default &&
                       method.code == IZelNfc::TRANSACTION_getInterfaceHash) {
                e.status = ndk::ScopedAStatus::ok();
                e.out.text = "";
            } else {
                e.status = ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
            }
            break;
        case Row::HandlerFails:
            e.status = ndk::ScopedAStatus::fromStatus(kHandlerFailure);
            break;
        case Row::ConnectionClosed:
            // The connection is closed before the call, so the request does not reach the service
            // and no transaction is counted.
            e.status = ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
            e.transactions = 0;
            break;
        case Row::NoStatusHeader:
            e.status = ndk::ScopedAStatus::fromStatus(STATUS_NOT_ENOUGH_DATA);
            break;
        case Row::ExceptionHeader:
            e.status = Reply::exceptionHeader(EX_ILLEGAL_STATE, kHeaderMessage).headerStatus();
            break;
        case Row::ServiceSpecificHeader:
            e.status = Reply::serviceSpecificHeader(kHeaderError, kHeaderMessage).headerStatus();
            break;
        case Row::HeaderWithoutResult:
            e.status = ndk::ScopedAStatus::fromStatus(STATUS_NOT_ENOUGH_DATA);
            // The read of the result fails after a good header. Whether it touched the
            // out-parameter first is left open, so just the status is checked.
            e.checkOut = false;
            break;
        case Row::Success:
            e.status = ndk::ScopedAStatus::ok();
            e.out = served(method, results);
            break;
    }
    return e;
}

class ProxyFailureTable : public LiveCountsTest {
protected:
    void TearDown() override {
        // Clears faults here too, so one still planted when a test stops early cannot hit the base
        // tear-down or the next test.
        AHost_clearFaults();
        LiveCountsTest::TearDown();
    }

    // Drives every row for every method with whatever fallback is installed.
    void runTable(Fallback fallback, CountingFallback* counting) {
        // Ten methods times ten rows, less the four methods without arguments in the WriteFails
        // row, makes 96 cases. A fatal assertion in runCase returns from runCase alone, so the
        // loops go on to the next case.
        for (const Method& method : kMethods) {
            for (const RowCase& rowCase : kRows) {
                if (rowCase.row == Row::WriteFails && method.lastWrite == nullptr) continue;
                SCOPED_TRACE(std::string(method.name) + ": " + rowCase.name);
                runCase(method, rowCase.row, fallback, counting);
            }
        }
    }

    void runCase(const Method& method, Row row, Fallback fallback, CountingFallback* counting) {
        // Everything is new for each case: transaction counts start afresh, a closed connection
        // does not carry over, and nothing an earlier proxy may have remembered, such as a version
        // or hash, can answer instead of the service.
        ScriptedService service;
        InProcessRemote remote(service.local());
        std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote.binder());
        ASSERT_NE(std::dynamic_pointer_cast<BpZelNfc>(proxy), nullptr);
        ASSERT_TRUE(proxy->isRemote());
        Results results;
        service.setResults(results);
        // One counting fallback serves the whole table and its list keeps growing, so the case is
        // judged by the difference.
        const size_t fallbackCallsBefore = counting != nullptr ? counting->calls().size() : 0;

        // Done after fromBinder has succeeded, so the fault meets the call under test and not the
        // making of the proxy.
        switch (row) {
            case Row::PrepareFails:
                AHost_failCall("AIBinder_prepareTransaction", 1, kPrepareFault);
                break;
            case Row::WriteFails:
                // Breaks the last argument, with the earlier ones already written; for
                // setVendorParam that is the second AParcel_writeString.
                AHost_failCall(method.lastWrite, method.lastWriteNth, kWriteFault);
                break;
            case Row::UnknownTransaction:
                service.script(Reply::code(STATUS_UNKNOWN_TRANSACTION));
                break;
            case Row::HandlerFails: service.script(Reply::code(kHandlerFailure)); break;
            case Row::ConnectionClosed: remote.close(); break;
            case Row::NoStatusHeader: service.script(Reply::noHeader()); break;
            case Row::ExceptionHeader:
                service.script(Reply::exceptionHeader(EX_ILLEGAL_STATE, kHeaderMessage));
                break;
            case Row::ServiceSpecificHeader:
                service.script(Reply::serviceSpecificHeader(kHeaderError, kHeaderMessage));
                break;
            case Row::HeaderWithoutResult: service.script(Reply::headerWithoutResult()); break;
            case Row::Success: service.script(Reply::ok()); break;
        }

        Out out;
        // The two snapshots enclose the call and nothing else. The expectation is built only after
        // the second one because expected creates statuses of its own, which would raise the count
        // above the single one the caller is due.
        const AHostLiveCounts before = AHost_getLiveCounts();
        ndk::ScopedAStatus status = method.call(*proxy, &out);
        const AHostLiveCounts after = AHost_getLiveCounts();
        AHost_clearFaults();

        // One status object for the caller, and no parcel or binder left over.
        EXPECT_EQ(after.statuses, before.statuses + 1);
        EXPECT_EQ(after.parcels, before.parcels);
        EXPECT_EQ(after.binders, before.binders);

        Expected e = expected(method, row, fallback, results);
        zelnfc_test::expectSameStatus(status, e.status);
        if (e.checkOut) {
            EXPECT_EQ(out, e.out);
        }
        EXPECT_EQ(service.transactions(), e.transactions);
        if (e.transactions == 1) {
            EXPECT_EQ(service.received()[0], method.code);
        }

        if (counting == nullptr) return;
        std::vector<FallbackCall> calls = counting->calls();
        ASSERT_EQ(calls.size(), fallbackCallsBefore + (e.fallbackCalled ? 1 : 0));
        if (!e.fallbackCalled) return;
        FallbackCall call = method.fallbackCall;
        // The table cannot know this address. Comparing it proves that the fallback got the
        // caller's own pointer and not one to a temporary in the proxy.
        call.out = outField(method.kind, out);
        EXPECT_EQ(calls.back(), call);
        if (e.statusIsFallbacks) {
            EXPECT_EQ(status.get(), counting->lastStatus());
        }
    }
};

TEST_F(ProxyFailureTable, EveryRowWithoutFallback) {
    // Tests normally run in order of definition, which puts this one before the two below that
    // fill the slot. Another file's test, or a shuffled run, can still have filled it, and then
    // the expectations for an empty slot do not apply.
    if (IZelNfc::getDefaultImpl() != nullptr) {
        GTEST_SKIP() << "an earlier test of this process filled the fallback slot";
    }
    runTable(Fallback::None, nullptr);
}

TEST_F(ProxyFailureTable, EveryRowWithDefaultFallback) {
    ASSERT_TRUE(IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<IZelNfcDefault>()));
    runTable(Fallback::Default, nullptr);
}

TEST_F(ProxyFailureTable, EveryRowWithCountingFallback) {
    std::shared_ptr<CountingFallback> counting = ndk::SharedRefBase::make<CountingFallback>();
    ASSERT_TRUE(IZelNfc::setDefaultImpl(counting));
    runTable(Fallback::Counting, counting.get());
}

// The first write that fails ends the call: later arguments are not written
// and nothing is sent.
TEST_F(ProxyFailureTable, FailedWriteStopsTheCallBeforeLaterArgumentsAndTransact) {
    ScriptedService service;
    InProcessRemote remote(service.local());
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote.binder());
    ASSERT_NE(proxy, nullptr);

    struct Case {
        const char* name;
        const char* function;
        ndk::ScopedAStatus (*call)(IZelNfc& nfc);
        std::vector<std::string> writes;  // the writes made, the failing one last
    };
    // Both methods write two arguments, and here the first write is made to fail, where the table
    // fails the last. The single name in writes is that failed call, so a second name would mean
    // that the proxy went on.
    const Case cases[] = {
            {"setVendorParam key", "AParcel_writeString",
             [](IZelNfc& nfc) {
                 bool out = true;
                 return nfc.setVendorParam(kKey, kValue, &out);
             },
             {"AParcel_writeString"}},
            {"ioctl command", "AParcel_writeInt64",
             [](IZelNfc& nfc) {
                 std::vector<uint8_t> out;
                 return nfc.ioctl(kCommand, kData, &out);
             },
             {"AParcel_writeInt64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AHost_clearRecordedCalls();
        AHost_failCall(c.function, 1, kWriteFault);
        AHost_setRecording(true);
        ndk::ScopedAStatus status = c.call(*proxy);
        AHost_setRecording(false);
        AHost_clearFaults();
        zelnfc_test::expectSameStatus(status, ndk::ScopedAStatus::fromStatus(kWriteFault));

        // Asked with no buffer, the function returns how many calls there are; the second call
        // fills the vector and returns the number to keep.
        std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
        calls.resize(AHost_getRecordedCalls(calls.data(), calls.size()));
        std::vector<std::string> writes;
        for (const AHostCall& call : calls) {
            const std::string function = call.function;
            EXPECT_NE(function, "AIBinder_transact");
            if (function.rfind("AParcel_write", 0) == 0) writes.push_back(function);
        }
        EXPECT_EQ(writes, c.writes);
    }
    AHost_clearRecordedCalls();
    EXPECT_EQ(service.transactions(), 0u);
}

// The order of platform calls of one successful call, seen from the client
// side: a temporary strong reference around prepare and again around transact,
// the arguments in order, the status header before the result, a fresh status
// for the caller, and the reply deleted before the request.
TEST_F(ProxyFailureTable, SuccessfulCallMakesItsPlatformCallsInOrder) {
    ScriptedService service;
    InProcessRemote remote(service.local());
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote.binder());
    ASSERT_NE(proxy, nullptr);
    service.script(Reply::ok());
    const AIBinder* binder = remote.binder().get();

    AHost_clearRecordedCalls();
    AHost_setRecording(true);
    const AStatus* returned = nullptr;
    {
        // The inner block ends the status's life while recording is still on, so its deletion is
        // the last step in the list. returned keeps the address for comparison and is not
        // followed.
        bool out = false;
        ndk::ScopedAStatus status = proxy->setVendorParam(kKey, kValue, &out);
        ASSERT_TRUE(status.isOk());
        returned = status.get();
    }
    AHost_setRecording(false);
    std::vector<AHostCall> calls(AHost_getRecordedCalls(nullptr, 0));
    calls.resize(AHost_getRecordedCalls(calls.data(), calls.size()));
    AHost_clearRecordedCalls();

    // The service side runs inside AIBinder_transact; its calls are not the
    // proxy's and are left out, up to the proxy's next call on the binder.
    std::vector<AHostCall> client;
    // Take transact, a write by the service, then decStrong on binder. The first is kept and sets
    // the flag, the second is dropped, and the third clears the flag and is kept, as it belongs to
    // the proxy.
    bool inService = false;
    for (const AHostCall& call : calls) {
        const std::string function = call.function;
        if (inService) {
            // The object is checked too, because the service side may release a strong reference
            // on some other binder.
            if (function == "AIBinder_decStrong" && call.object == binder) inService = false;
            else continue;
        }
        client.push_back(call);
        if (function == "AIBinder_transact") inService = true;
    }

    // The test never gets the parcels in hand, so it learns them from their use: the request is
    // what the first string is written to, the reply is what the header is read from. This relies
    // on the filtered list, in which the service's own parcel calls are gone.
    const void* request = nullptr;
    const void* reply = nullptr;
    for (const AHostCall& call : client) {
        const std::string function = call.function;
        if (request == nullptr && function == "AParcel_writeString") request = call.object;
        if (reply == nullptr && function == "AParcel_readStatusHeader") reply = call.object;
    }
    // Without these two checks a null would match an empty handle in the address comparisons
    // below.
    ASSERT_NE(request, nullptr);
    ASSERT_NE(reply, nullptr);

    // Queries (AStatus_isOk and the like) are the proxy's own business; the
    // steps below are what must happen, in this order.
    const std::vector<std::string> steps = {
            "AIBinder_incStrong",     "AIBinder_prepareTransaction", "AIBinder_decStrong",
            "AParcel_writeString",    "AParcel_writeString",         "AIBinder_incStrong",
            "AIBinder_transact",      "AIBinder_decStrong",          "AParcel_readStatusHeader",
            "AParcel_readBool",       "AStatus_fromStatus",          "AParcel_delete",
            "AParcel_delete",         "AStatus_delete",
    };
    std::vector<std::string> seen;
    std::vector<const void*> objects;
    const void* headerStatus = nullptr;
    for (const AHostCall& call : client) {
        const std::string function = call.function;
        bool isStep = false;
        for (const std::string& step : steps) isStep = isStep || step == function;
        if (!isStep) continue;
        // A status deleted before the caller's is the header's, which the
        // fresh status replaces; deleting an empty handle is no step.
        if (function == "AStatus_delete" && call.object != returned) {
            // An empty handle is skipped; a real one is remembered, and a second real one fails
            // the test.
            if (call.object != nullptr) {
                EXPECT_EQ(headerStatus, nullptr) << "more than one other status deleted";
                headerStatus = call.object;
            }
            continue;
        }
        seen.push_back(function);
        objects.push_back(call.object);
    }
    // Fatal, because the checks below index objects by the 14 positions of steps.
    ASSERT_EQ(seen, steps);
    EXPECT_NE(headerStatus, nullptr) << "the header's status was never deleted";
    EXPECT_NE(headerStatus, returned);

    // Both pairs of incStrong and decStrong, and the calls between them, must act on the proxy's
    // own binder.
    for (size_t i : {0u, 1u, 2u, 5u, 6u, 7u}) EXPECT_EQ(objects[i], binder) << seen[i];
    for (size_t i : {3u, 4u}) EXPECT_EQ(objects[i], request) << seen[i];
    for (size_t i : {8u, 9u}) EXPECT_EQ(objects[i], reply) << seen[i];
    EXPECT_EQ(objects[11], reply) << "the reply goes first";
    // The request went to the transaction, so its handle is empty by now.
    EXPECT_TRUE(objects[12] == request || objects[12] == nullptr);
    EXPECT_EQ(objects[13], returned);
}

// Calls that fall back while another thread replaces the fallback: each call
// uses one whole fallback, old or new, and none reads the slot mid-swap.
class ConcurrencyDefaultImpl : public LiveCountsTest {};

TEST_F(ConcurrencyDefaultImpl, ReplacingTheFallbackWhileCallsFallBack) {
    ScriptedService service;
    // Scripted once for all the calls, each of which is thereby sent to the fallback.
    service.script(Reply::code(STATUS_UNKNOWN_TRANSACTION));
    InProcessRemote remote(service.local());
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote.binder());
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<CountingFallback>()));

    constexpr int kRounds = 200;
    std::thread replacer([] {
        for (int i = 0; i < kRounds; ++i) {
            // Each swap drops the slot's hold on the previous fallback, which a call on the other
            // thread may be using at that moment.
            IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<CountingFallback>());
        }
    });
    int answeredByFallback = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Set to true again each round, so a false can come only from this round's answer.
        bool out = true;
        ndk::ScopedAStatus status = proxy->isJcopUpdateRequired(&out);
        // Needs both marks of one complete answer, the error code and the false, and adds 1 for
        // it. The loop counts and makes no fatal assertion, as returning before join would destroy
        // a joinable std::thread and end the process.
        answeredByFallback += status.getServiceSpecificError() == CountingFallback::kError &&
                              !out;
    }
    replacer.join();
    EXPECT_EQ(answeredByFallback, kRounds);
}

}  // namespace
