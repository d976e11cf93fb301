/*
 * Chooses from the environment, once during static initialisation, whether transactions are
 * traced, and prints each traced one as a line on stderr. traceTransaction takes the end time,
 * subtracts the caller's start and passes a record to gSink. That pointer is null when tracing is
 * off and is used unchecked, so callers must test it first.
 */
#include "trace.h"

#include "status.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace binder_host {

namespace {

class StderrSink final : public TraceSink {
public:
    void write(const TraceRecord& r) override {
        // One write per line, so that lines from several threads and
        // processes never interleave.
        char line[512];
        const int n = std::snprintf(
                line, sizeof line,
                "zelnfc-trace: pid %d %s %s code %" PRIu32 " flags 0x%" PRIx32
                " request %" PRId64 " B reply %" PRId64 " B status %d (%s) %.1f us\n",
                static_cast<int>(getpid()), r.direction == TraceDirection::Outgoing ? "out" : "in",
                r.descriptor->c_str(), r.code, r.flags, r.requestSize, r.replySize, r.status,
                statusName(r.status), static_cast<double>(r.durationNs) / 1000.0);
        // snprintf returns the length it wanted, not what fitted: for 600 only the 511 characters
        // before the terminator are written.
        if (n > 0) {
            const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                       : sizeof line - 1;
            (void)!::write(STDERR_FILENO, line, length);
        }
    }
};

// The sink ZELNFC_TRACE asks for, or null for none.
TraceSink* makeTraceSink() {
    const char* value = std::getenv("ZELNFC_TRACE");
    // Unset, empty and "0" turn tracing off silently; an unknown value does so with a warning.
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return nullptr;
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "stderr") == 0) {
        return new StderrSink;  // lives as long as the process
    }
    std::fprintf(stderr, "binder: ZELNFC_TRACE=%s is not a known trace target; tracing is off\n",
                 value);
    return nullptr;
}

}  // namespace

namespace trace_detail {

// Null until this initialiser runs, so earlier static constructors see tracing as off.
TraceSink* gSink = makeTraceSink();

// The steady clock ignores wall-clock changes; only differences between two readings mean
// anything.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

}  // namespace trace_detail

void traceTransaction(TraceDirection direction, const std::string& descriptor,
                      transaction_code_t code, binder_flags_t flags, int64_t requestSize,
                      int64_t replySize, binder_status_t status, TraceClock started) {
    const int64_t now = trace_detail::nowNs();
    // The record borrows the descriptor's address, so a sink must not keep it beyond write(). A
    // difference of 2500 ns prints as 2.5 us.
    trace_detail::gSink->write(TraceRecord{direction, &descriptor, code, flags, requestSize,
                                           replySize, status, started, now - started});
}

}  // namespace binder_host
