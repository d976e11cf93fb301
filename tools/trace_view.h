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
// timeline with SVG elements: one row per process and thread, each call a
// labelled span with its method, failed calls marked, calls never ended
// drawn to the end of the trace, and each call a service served placed
// inside the wait of the client call that it answered (data-caller names
// that span).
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

// The merged trace-event file, and the HTML page.
std::string mergedTraceJson(const MergedTrace& merged);
std::string traceViewHtml(const MergedTrace& merged);

}  // namespace zelnfc_tool
