// `zelnfc trace-summary`: reads the trace-event files that ZELNFC_TRACE=PATH
// makes (one per process), merges them, names IZelNfc's methods and counts
// the calls and their latencies per side ("out": the caller's view, "in": the
// service's).
//
// The files are read as trace_file.h reads them. A file that lacks its
// closing "]}" is read up to its last whole record and reported as cut short:
// its process still runs (told apart from a later process of the same pid by
// the start its writer recorded), or was killed before it could write it. A call counts as failed
// when its transport status or the exception in its reply is not OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelnfc_tool {

// A method's calls on one side.
struct MethodSummary {
    std::string side;        // "out" or "in"
    std::string descriptor;
    uint32_t code = 0;
    std::string method;      // IZelNfc's method name, or the code in decimal
    int64_t calls = 0;
    int64_t failures = 0;    // calls whose transport status or exception was not OK
    double p50Us = 0, p90Us = 0, p99Us = 0, maxUs = 0;
};

struct TraceSummary {
    int64_t files = 0;
    int64_t processes = 0;   // distinct pids among the events
    int64_t events = 0;      // transactions that ended
    int64_t unfinished = 0;  // calls begun and never ended: their process died in them
    std::vector<std::string> cutShort;  // files read without their closing,
    std::vector<std::string> stillRunning;  // of those, the ones whose process still runs
    std::vector<std::string> ended;         //   and the ones whose process has gone
    std::vector<MethodSummary> methods;  // by side ("out" first), then descriptor and code
};

// The method name of `code` on `descriptor`: IZelNfc's names for its codes,
// otherwise the code in decimal.
std::string methodName(const std::string& descriptor, uint32_t code);

// Reads and merges `paths`, a directory standing for every NAME.<pid>.json
// in it (as monitor takes one); false with `*error` set when a file cannot be
// read (missing, a directory without trace files) or is not a trace-event
// file.
[[nodiscard]] bool summarizeTraceFiles(const std::vector<std::string>& paths,
                                       TraceSummary* summary, std::string* error);

// The summary as a table for people, and as one JSON object.
std::string formatTraceSummary(const TraceSummary& summary);
std::string traceSummaryJson(const TraceSummary& summary);

}  // namespace zelnfc_tool
