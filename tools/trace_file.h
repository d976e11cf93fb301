// Reading the trace files that ZELNFC_TRACE=PATH makes (PATH.<pid>.json, see
// platform/src/hooks/trace.cpp), for the tools that show them: trace-summary,
// trace-merge, trace-view and monitor.
//
// A file holds a begin record ("ph":"B") and an end record ("ph":"E") per
// call and side; files of earlier versions hold one complete event
// ("ph":"X") per call instead, and are read as well. The records of one
// thread nest, so an end record closes the latest open begin record of its
// thread; a begin record that no end record closes is a call that was in
// flight when its process died. A file without its closing "]}" (its process
// was killed) is read up to its last whole record and said to be cut short.
//
// The files are read with a small JSON parser of this tool's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelnfc_tool {

// One call as one side saw it.
struct TraceCall {
    int64_t pid = 0;
    int64_t tid = 0;
    std::string side;        // "out" (made by this process) or "in" (served by it)
    std::string descriptor;
    uint32_t code = 0;
    uint32_t flags = 0;
    int64_t requestSize = 0;
    int64_t replySize = 0;
    bool finished = false;   // false: begun and never ended (its process died)
    int32_t status = 0;      // transport status
    bool hasException = false;  // the reply began with a status header:
    int32_t exception = 0;      //   its exception code
    int32_t serviceSpecific = 0;  // and service-specific error
    bool failed = false;     // the status or the exception is not OK
    double startUs = 0;      // steady clock, shared by the processes of a machine
    double durationUs = 0;   // 0 for an unfinished call
    int depth = 0;           // calls of its thread it is nested in
};

// What tells a process apart from a later one of the same pid: the writer
// records its start (clock ticks since boot) and the boot's id.
struct ProcessStart {
    int64_t pid = 0;
    uint64_t startTime = 0;
    std::string bootId;
};

// Whether the process that `start` names is still running on this machine:
// a process of that pid started at that tick of this boot.
bool processStillRuns(const ProcessStart& start);

struct TraceFile {
    std::string path;
    bool cutShort = false;
    std::vector<std::pair<int64_t, std::string>> processNames;  // pid, name
    std::vector<ProcessStart> starts;  // of the processes whose writer recorded it
    std::vector<TraceCall> calls;  // in the order they began
};

// Reads `path`; false with `*error` set when it cannot be read (missing, a
// directory) or is not a trace-event file.
[[nodiscard]] bool readTraceFile(const std::string& path, TraceFile* file, std::string* error);

// One record of a file, as `monitor` reads them line by line while the file
// grows: a begin or end record of ours, or a complete event of an earlier
// version, and false for any other line.
struct TraceRecordLine {
    enum class Kind { Begin, End, Whole };
    Kind kind = Kind::Begin;
    // Begin: the request fields; End: the outcome; Whole: both, with the
    // duration. startUs is the record's ts: for an end record, when it ended.
    TraceCall call;
};
[[nodiscard]] bool parseTraceRecordLine(const std::string& line, TraceRecordLine* record);

// Fills the outcome of the begun `call` from the end record `end`.
void finishCall(TraceCall* call, const TraceCall& end);

// A call's name for people: IZelNfc's method names from the interface's
// table ("getVendorParam"), otherwise the descriptor's last part and the
// code ("IHelper code 1").
std::string callName(const std::string& descriptor, uint32_t code);

// The outcome in words: "ok", "STATUS_DEAD_OBJECT", "EX_SERVICE_SPECIFIC 2", ...
std::string outcomeName(const TraceCall& call);

}  // namespace zelnfc_tool
