// The transaction trace: with ZELNFC_TRACE set to "1" or "stderr", one line
// per transaction on standard error, for each side that sees it, when it ends:
//
//   zelnfc-trace: pid 812 out vendor.tavik.hardware.zelnfc.IZelNfc code 3
//       flags 0x10000000 request 52 B reply 8 B status 0 (STATUS_OK)
//       exception -8 (EX_SERVICE_SPECIFIC) service-specific 2 41.2 us
//
// (on one line; the exception part only when the reply began with a status
// header). "out" is a call this process made on a remote binder, "in" one it
// served for another process or connection. Unset, the trace costs one
// predictable branch per transaction. The variable is read once, at load.
//
// Any other value is a path prefix: each process then writes PREFIX.<pid>.json
// in the trace-event format that browser trace viewers open, a begin record
// when a call starts and an end record when it ends, per side (see FileSink
// in trace.cpp), so that a call in flight when its process dies still shows,
// as begun and never ended. The records are written on the thread that made
// or served the call. Records go to a TraceSink, chosen at makeTraceSink() in
// trace.cpp.
//
// A call's outcome is its transport status and, when the reply begins with a
// status header, the exception and service-specific error in it: on the
// serving side the platform notes that the reply's first write was
// AParcel_writeStatusHeader; on the calling side the reply's first bytes are
// read as a status header when they form a whole one. The platform knows
// codes, not method names.
#pragma once

#include "base/clock.h"

#include <android/binder_ibinder.h>

#include <cstdint>
#include <string>

namespace binder_host {

enum class TraceDirection { Outgoing, Incoming };


struct TraceRecord {
    TraceDirection direction;
    bool begin;          // a begin record (only the request is known) or an end record
    const std::string* descriptor;
    transaction_code_t code;
    binder_flags_t flags;
    int64_t requestSize;
    int64_t replySize;
    binder_status_t status;
    bool hasStatusHeader;      // the reply began with a status header:
    int32_t exception;         //   its exception code
    int32_t serviceSpecific;   //   and service-specific error
    int64_t startNs;     // steady clock
    int64_t durationNs;  // 0 in a begin record
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Called from any thread, concurrently.
    virtual void write(const TraceRecord& record) = 0;
};

namespace trace_detail {
// Set once while the library loads, before any call can reach it.
extern TraceSink* gSink;
// Marks that this thread is about to hand a transaction it received to its
// target: the next LocalBinder::receive on the thread begins its record.
int64_t markIncoming();
void beginIncoming(const std::string& descriptor, transaction_code_t code, binder_flags_t flags,
                   int64_t requestSize, const void* reply);
void endIncoming();
void noteStatusHeader(const void* parcel, bool parcelEmpty, int32_t exception,
                      int32_t serviceSpecific);
}  // namespace trace_detail

using TraceClock = int64_t;

inline bool traceEnabled() { return __builtin_expect(trace_detail::gSink != nullptr, 0); }

// The start of a transaction served here, called by a transport just before it
// hands the request to its target; 0 (and no clock read) when tracing is off.
// The begin record follows from IncomingTrace, when the target receives it.
inline TraceClock traceStart() { return traceEnabled() ? trace_detail::markIncoming() : 0; }

// Only after traceEnabled() said true. The end record of a transaction served
// here (Incoming), with the outcome that IncomingTrace noted; or of any other
// transaction, without one.
void traceTransaction(TraceDirection direction, const std::string& descriptor,
                      transaction_code_t code, binder_flags_t flags, int64_t requestSize,
                      int64_t replySize, binder_status_t status, TraceClock started);

// Only after traceEnabled() said true: the begin record of a call this
// process makes on a remote binder, and its start.
TraceClock traceOutgoingBegin(const std::string& descriptor, transaction_code_t code,
                              binder_flags_t flags, int64_t requestSize);
// What a reply's status header says, as far as the trace keeps it.
struct TraceOutcome {
    int64_t replySize;
    bool hasStatusHeader;  // the reply's first bytes form a whole status header
    int32_t exception;
    int32_t serviceSpecific;
};
// Its end record: the status and the reply's outcome.
void traceOutgoingEnd(const std::string& descriptor, transaction_code_t code, binder_flags_t flags,
                      int64_t requestSize, const TraceOutcome& outcome, binder_status_t status,
                      TraceClock started);

// The serving side of a traced transaction, around the target class's
// onTransact in LocalBinder::receive: writes the begin record when a
// transport marked the call with traceStart(), and keeps the reply's status
// header when the reply's first write is one (AParcel_writeStatusHeader tells
// it through traceNoteStatusHeader). Nothing when tracing is off.
class IncomingTrace {
public:
    // `reply` names the reply parcel; it is only compared.
    IncomingTrace(const std::string& descriptor, transaction_code_t code, binder_flags_t flags,
                  int64_t requestSize, const void* reply)
        : active_(traceEnabled()) {
        if (active_) trace_detail::beginIncoming(descriptor, code, flags, requestSize, reply);
    }
    ~IncomingTrace() {
        if (active_) trace_detail::endIncoming();
    }
    IncomingTrace(const IncomingTrace&) = delete;
    IncomingTrace& operator=(const IncomingTrace&) = delete;

private:
    const bool active_;
};

// From AParcel_writeStatusHeader, before it writes into `parcel` (only
// compared), which holds nothing yet when `parcelEmpty`.
inline void traceNoteStatusHeader(const void* parcel, bool parcelEmpty, int32_t exception,
                                  int32_t serviceSpecific) {
    if (traceEnabled()) {
        trace_detail::noteStatusHeader(parcel, parcelEmpty, exception, serviceSpecific);
    }
}

}  // namespace binder_host
