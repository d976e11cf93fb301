// The transaction trace: with ZELNFC_TRACE set to "1" or "stderr", one line
// per transaction on standard error, for each side that sees it:
//
//   zelnfc-trace: pid 812 out vendor.tavik.hardware.zelnfc.IZelNfc code 3
//       flags 0x10000000 request 52 B reply 8 B status 0 (STATUS_OK) 41.2 us
//
// (on one line). "out" is a call this process made on a remote binder, "in"
// one it served for another process or connection. Unset, the trace costs one
// predictable branch per transaction. The variable is read once, at load.
//
// Any other value is a path prefix: each process then writes PREFIX.<pid>.json
// in the trace-event format that browser trace viewers open, one complete
// event per transaction and side (see FileSink in trace.cpp). The records are
// written on the thread that made or served the call. Records go to a
// TraceSink, chosen at makeTraceSink() in trace.cpp.
#pragma once

#include "base/clock.h"

#include <android/binder_ibinder.h>

#include <cstdint>
#include <string>

namespace binder_host {

enum class TraceDirection { Outgoing, Incoming };

struct TraceRecord {
    TraceDirection direction;
    const std::string* descriptor;
    transaction_code_t code;
    binder_flags_t flags;
    int64_t requestSize;
    int64_t replySize;
    binder_status_t status;
    int64_t startNs;     // steady clock
    int64_t durationNs;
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
}  // namespace trace_detail

using TraceClock = int64_t;

inline bool traceEnabled() { return __builtin_expect(trace_detail::gSink != nullptr, 0); }

// The start of a traced transaction; 0 (and no clock read) when tracing is off.
inline TraceClock traceStart() { return traceEnabled() ? monotonicNs() : 0; }

// Only after traceEnabled() said true.
void traceTransaction(TraceDirection direction, const std::string& descriptor,
                      transaction_code_t code, binder_flags_t flags, int64_t requestSize,
                      int64_t replySize, binder_status_t status, TraceClock started);

}  // namespace binder_host
