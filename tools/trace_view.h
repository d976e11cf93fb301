// `zelnfc trace-merge` and `zelnfc trace-view`: the trace files of several
// processes (see trace_file.h) as one.
//
// trace-merge writes one trace-event file for all of them, which the usual
// trace viewers load: a complete event ("ph":"X") per call that ended, named
// after its method (getVendorParam, from the interface's table), and a begin
// event that nothing ends for a call in flight when its process died.
//
// trace-view writes a self-contained HTML page (no network, no script from
// elsewhere: the data and the drawing code are inside it) that draws the
// timeline on a canvas, with a time axis, zoom and pan: a row per thread,
// the processes of one program (short-lived clients) folded into one row
// until it is clicked open, each call a span labelled with its method (an
// ellipsis where it does not fit, the whole of it and the call's details on
// hover), failed calls marked, calls never ended drawn to the end of the
// trace, and each call a service served placed inside the wait of the client
// call that it answered, with a dotted link to it. A filter by method and
// outcome, and the table of traceViewSummary. The page's script answers
// tests and the console through window.zelnfcView (zoomTo, hoverAt,
// setFilter, state, ...).
#pragma once

#include "trace_file.h"

#include <string>
#include <vector>

namespace zelnfc_tool {

// The calls of all `files`, with the process names, ordered by start.
struct MergedTrace {
    std::vector<std::pair<int64_t, std::string>> processNames;
    std::vector<TraceCall> calls;
    // For each call, the index of the client call it served (an "in" call
    // inside the wait of an "out" call of the same method), or -1.
    std::vector<long> callers;
};

[[nodiscard]] bool mergeTraceFiles(const std::vector<std::string>& paths, MergedTrace* merged,
                                   std::string* error);

// A method's calls on one side, as the page's table shows them: the calls
// that ended (nearest-rank percentiles of their durations, as trace-summary
// counts them), of which failed, and the calls never ended beside them.
struct ViewMethodSummary {
    std::string side;    // "out" or "in"
    std::string method;  // callName
    int64_t calls = 0;
    int64_t failures = 0;
    int64_t unfinished = 0;
    double p50Us = 0, p90Us = 0, p99Us = 0, maxUs = 0;
};

// By side ("out" first), then descriptor and code.
std::vector<ViewMethodSummary> traceViewSummary(const MergedTrace& merged);

// The merged trace-event file, and the HTML page.
std::string mergedTraceJson(const MergedTrace& merged);
std::string traceViewHtml(const MergedTrace& merged);

}  // namespace zelnfc_tool
