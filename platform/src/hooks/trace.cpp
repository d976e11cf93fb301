#include "hooks/trace.h"

#include "base/clock.h"
#include "base/json_string.h"
#include "base/proc_file.h"
#include "base/settings.h"
#include "base/tls.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

#include <binder_host/status_names.h>
#include <binder_host/test_hooks.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace binder_host {

namespace {

// The process's start ("startTime":TICKS,"bootId":"ID" as JSON members), or
// empty when /proc does not say: the clock ticks since boot at which the
// process started, and the boot's own id.
std::string processStart() {
    uint64_t ticks = 0;
    if (!processStartTicks(readProcLine("/proc/self/stat"), &ticks)) return {};
    const std::string boot = readProcLine("/proc/sys/kernel/random/boot_id");
    std::string out = "\"startTime\":" + std::to_string(ticks);
    if (!boot.empty()) {
        out += ",\"bootId\":\"";
        appendJsonEscaped(out, boot.c_str());
        out += "\"";
    }
    return out;
}

// The names programs gave the methods of their interfaces
// (AHost_nameTraceMethod), by descriptor and code.
std::mutex gMethodNamesMutex;
std::map<std::pair<std::string, uint32_t>, std::string>& methodNames() {
    static auto* names = new std::map<std::pair<std::string, uint32_t>, std::string>;
    return *names;
}

// " NAME" for a named method of `descriptor`, else nothing.
std::string methodNameOf(const std::string& descriptor, uint32_t code) {
    std::lock_guard<std::mutex> lock(gMethodNamesMutex);
    auto it = methodNames().find({descriptor, code});
    return it == methodNames().end() ? std::string() : " " + it->second;
}

class StderrSink final : public TraceSink {
public:
    void write(const TraceRecord& r) override {
        // Lines at the ends of calls only.
        if (r.begin) return;
        // One write per line, so that lines from several threads and
        // processes never interleave.
        char outcome[128] = "";
        if (r.hasStatusHeader) {
            std::snprintf(outcome, sizeof outcome, " exception %d (%s) service-specific %d",
                          r.exception, AHost_exceptionName(r.exception), r.serviceSpecific);
        }
        const std::string method = methodNameOf(*r.descriptor, r.code);
        char line[768];
        const int n = std::snprintf(
                line, sizeof line,
                "zelnfc-trace: pid %d %s %s%s code %" PRIu32 " flags 0x%" PRIx32
                " request %" PRId64 " B reply %" PRId64 " B status %d (%s)%s %.1f us\n",
                static_cast<int>(getpid()), r.direction == TraceDirection::Outgoing ? "out" : "in",
                r.descriptor->c_str(), method.c_str(), r.code, r.flags, r.requestSize,
                r.replySize, r.status, AHost_statusName(r.status), outcome,
                static_cast<double>(r.durationNs) / 1000.0);
        if (n > 0) {
            const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                       : sizeof line - 1;
            (void)!::write(STDERR_FILENO, line, length);
        }
    }
};

/*
 * The trace-event file: PATH.<pid>.json, a begin record ("ph":"B") when a call
 * starts and an end record ("ph":"E") when it ends, per side, in the object
 * form that browser trace viewers open:
 *
 *   {"traceEvents":[
 *   {"name":"process_name","ph":"M",...},
 *   {"name":"IZelNfc code 1","cat":"out","ph":"B","ts":...,"pid":...,"tid":...,
 *    "args":{"descriptor":...,"code":1,"flags":...,"request":...,"direction":"out"}},
 *   {"name":"IZelNfc code 1","cat":"out","ph":"E","ts":...,"pid":...,"tid":...,
 *    "args":{"reply":...,"status":0,"statusName":"STATUS_OK","exception":-8,
 *            "exceptionName":"EX_SERVICE_SPECIFIC","serviceSpecific":1,"failed":true}},
 *   ...
 *   ]}
 *
 * The calls of one thread nest (a call served inside a call made), so each end
 * record closes the latest begin record of its thread, as the format wants.
 * "exception" and the fields after it are there when the reply began with a
 * status header; "failed" says whether the status or the exception is not OK.
 * A begin record without its end is a call in flight when the process died.
 *
 * The file is made at the first transaction, so a process that makes none
 * leaves none. Each record goes out with one write, on a line of its own, as
 * it happens, so a process that is killed loses nothing it traced; the
 * closing "]}" is written at exit (a normal exit, or a return from main after
 * a signal that the program handles). A kill -9 leaves the records without
 * the closing, which `zelnfc trace-summary` accepts. A child forked after the
 * file was made gets a file of its own at its first transaction. A write that
 * fails (a full disk) loses what it carried and nothing more: tracing never
 * fails a call.
 *
 * ts is in microseconds of the steady clock, which all processes on one
 * machine share, so that files of several processes merge on one timeline.
 */
class FileSink final : public TraceSink {
public:
    explicit FileSink(std::string prefix) : prefix_(std::move(prefix)) {}

    void write(const TraceRecord& r) override {
        std::string line;
        line.reserve(360);
        line += "{\"name\":\"";
        const std::string& descriptor = *r.descriptor;
        const size_t dot = descriptor.rfind('.');
        appendJsonEscaped(line, dot == std::string::npos ? descriptor.c_str()
                                                         : descriptor.c_str() + dot + 1);
        const bool out = r.direction == TraceDirection::Outgoing;
        const int64_t atNs = r.begin ? r.startNs : r.startNs + r.durationNs;
        char fields[320];
        std::snprintf(fields, sizeof fields,
                      " code %" PRIu32 "\",\"cat\":\"%s\",\"ph\":\"%s\",\"ts\":%.3f,"
                      "\"pid\":%d,\"tid\":%ld,\"args\":{",
                      r.code, out ? "out" : "in", r.begin ? "B" : "E",
                      static_cast<double>(atNs) / 1000.0, static_cast<int>(getpid()),
                      static_cast<long>(::syscall(SYS_gettid)));
        line += fields;
        if (r.begin) {
            line += "\"descriptor\":\"";
            appendJsonEscaped(line, descriptor.c_str());
            std::snprintf(fields, sizeof fields,
                          "\",\"code\":%" PRIu32 ",\"flags\":%" PRIu32 ",\"request\":%" PRId64
                          ",\"direction\":\"%s\"}}",
                          r.code, r.flags, r.requestSize, out ? "out" : "in");
            line += fields;
        } else {
            std::snprintf(fields, sizeof fields,
                          "\"reply\":%" PRId64 ",\"status\":%d,\"statusName\":\"%s\"", r.replySize,
                          r.status, AHost_statusName(r.status));
            line += fields;
            if (r.hasStatusHeader) {
                std::snprintf(fields, sizeof fields,
                              ",\"exception\":%d,\"exceptionName\":\"%s\",\"serviceSpecific\":%d",
                              r.exception, AHost_exceptionName(r.exception), r.serviceSpecific);
                line += fields;
            }
            const bool failed = r.status != STATUS_OK || (r.hasStatusHeader && r.exception != EX_NONE);
            line += failed ? ",\"failed\":true}}" : ",\"failed\":false}}";
        }

        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !openForThisProcess()) return;
        line.insert(0, ",\n");  // after the metadata event that opens the file
        (void)writeAll(fd_.get(), line.data(), line.size());
    }

    // Writes the closing; later events are dropped.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (!fd_.valid() || pid_ != getpid()) return;
        static const char kClosing[] = "\n]}\n";
        (void)writeAll(fd_.get(), kClosing, sizeof kClosing - 1);
        fd_.reset();
    }

private:
    // Opens this process's file if it has none yet; false when it cannot.
    bool openForThisProcess() {
        const pid_t pid = getpid();
        if (pid == pid_) return fd_.valid();
        pid_ = pid;
        const std::string path = prefix_ + "." + std::to_string(pid) + ".json";
        // Closes the parent's, inherited through fork.
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_.valid()) {
            std::fprintf(stderr, "zelnfc: cannot write the trace file %s: %s; tracing is off\n",
                         path.c_str(), std::strerror(errno));
            return false;
        }
        std::string head = "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
                           std::to_string(pid) + ",\"tid\":0,\"args\":{\"name\":\"";
        // The program's own name, as it was started: under valgrind or an
        // emulator the command name in /proc is the launcher's.
        const char* program = program_invocation_short_name;
        appendJsonEscaped(head, program != nullptr && program[0] != '\0'
                                        ? program
                                        : readProcLine("/proc/self/comm").c_str());
        // What tells this process from a later one of the same pid, so that
        // a reader can say whether the process of a file without its closing
        // still runs: its start in clock ticks since boot, and the boot.
        head += "\"";
        const std::string start = processStart();
        if (!start.empty()) head += "," + start;
        head += "}}";
        (void)writeAll(fd_.get(), head.data(), head.size());
        return true;
    }

    const std::string prefix_;
    std::mutex mutex_;  // guards the fields below
    UniqueFd fd_;
    pid_t pid_ = 0;     // the process fd_ was opened in
    bool closed_ = false;
};

FileSink* gFileSink = nullptr;

void closeTraceFile() { gFileSink->close(); }

// The sink ZELNFC_TRACE asks for (base/settings.h), or null for none.
TraceSink* makeTraceSink() {
    const TraceSetting& trace = traceSetting();
    if (trace.kind == TraceSetting::Kind::None) return nullptr;
    if (trace.kind == TraceSetting::Kind::Stderr) {
        return new StderrSink;  // lives as long as the process
    }
    gFileSink = new FileSink(trace.prefix.c_str());  // lives as long as the process
    std::atexit(closeTraceFile);
    return gFileSink;
}

}  // namespace

namespace trace_detail {

TraceSink* gSink = makeTraceSink();

}  // namespace trace_detail

namespace {

// What this thread knows of the calls it serves, innermost last. Plain
// thread-locals in the static TLS block, with no constructor or destructor
// to run, kept small: a call nested deeper than this goes without its
// outcome, and its begin record is written with its end record.
constexpr int kTrackedDepth = 16;

struct IncomingFrame {
    const void* reply;
    bool begun;
    bool hasStatusHeader;
    int32_t exception;
    int32_t serviceSpecific;
};

BINDER_HOST_TLS int64_t tlPendingStart = 0;    // set by markIncoming, taken by beginIncoming
BINDER_HOST_TLS bool tlPending = false;
BINDER_HOST_TLS int tlDepth = 0;
BINDER_HOST_TLS IncomingFrame tlFrames[kTrackedDepth];
BINDER_HOST_TLS IncomingFrame tlFinished;      // the frame that ended last, for its end record
BINDER_HOST_TLS bool tlHasFinished = false;

}  // namespace

namespace trace_detail {

int64_t markIncoming() {
    tlPendingStart = monotonicNs();
    tlPending = true;
    return tlPendingStart;
}

void beginIncoming(const std::string& descriptor, transaction_code_t code, binder_flags_t flags,
                   int64_t requestSize, const void* reply) {
    const bool begun = tlPending && tlDepth < kTrackedDepth;
    tlPending = false;
    if (begun) {
        gSink->write(TraceRecord{TraceDirection::Incoming, true, &descriptor, code, flags,
                                 requestSize, 0, STATUS_OK, false, 0, 0, tlPendingStart, 0});
    }
    if (tlDepth < kTrackedDepth) tlFrames[tlDepth] = IncomingFrame{reply, begun, false, 0, 0};
    ++tlDepth;
}

void endIncoming() {
    --tlDepth;
    if (tlDepth < kTrackedDepth) {
        tlFinished = tlFrames[tlDepth];
        tlHasFinished = tlFinished.begun;
    } else {
        tlHasFinished = false;
    }
}

void noteStatusHeader(const void* parcel, bool parcelEmpty, int32_t exception,
                      int32_t serviceSpecific) {
    if (tlDepth <= 0 || tlDepth > kTrackedDepth) return;
    IncomingFrame& frame = tlFrames[tlDepth - 1];
    // The reply's first write only: a header written later, or into another
    // parcel, is none of the reply's outcome.
    if (frame.reply != parcel || !parcelEmpty || frame.hasStatusHeader) return;
    frame.hasStatusHeader = true;
    frame.exception = exception;
    frame.serviceSpecific = serviceSpecific;
}

}  // namespace trace_detail

void traceTransaction(TraceDirection direction, const std::string& descriptor,
                      transaction_code_t code, binder_flags_t flags, int64_t requestSize,
                      int64_t replySize, binder_status_t status, TraceClock started) {
    const int64_t now = monotonicNs();
    TraceRecord record{direction, false, &descriptor, code, flags, requestSize, replySize, status,
                       false, 0, 0, started, now - started};
    if (direction == TraceDirection::Incoming && tlHasFinished) {
        tlHasFinished = false;
        record.hasStatusHeader = tlFinished.hasStatusHeader;
        record.exception = tlFinished.exception;
        record.serviceSpecific = tlFinished.serviceSpecific;
    } else {
        // No begin record was written for it: write one now, so that every
        // end record closes a begin record of its own.
        TraceRecord begin = record;
        begin.begin = true;
        begin.durationNs = 0;
        trace_detail::gSink->write(begin);
    }
    trace_detail::gSink->write(record);
}

TraceClock traceOutgoingBegin(const std::string& descriptor, transaction_code_t code,
                              binder_flags_t flags, int64_t requestSize) {
    const int64_t now = monotonicNs();
    trace_detail::gSink->write(TraceRecord{TraceDirection::Outgoing, true, &descriptor, code, flags,
                                           requestSize, 0, STATUS_OK, false, 0, 0, now, 0});
    return now;
}

void traceOutgoingEnd(const std::string& descriptor, transaction_code_t code, binder_flags_t flags,
                      int64_t requestSize, const TraceOutcome& outcome, binder_status_t status,
                      TraceClock started) {
    const int64_t now = monotonicNs();
    const bool ok = status == STATUS_OK;
    trace_detail::gSink->write(TraceRecord{TraceDirection::Outgoing, false, &descriptor, code,
                                           flags, requestSize, ok ? outcome.replySize : 0, status,
                                           ok && outcome.hasStatusHeader, outcome.exception,
                                           outcome.serviceSpecific, started, now - started});
}

}  // namespace binder_host

extern "C" void AHost_nameTraceMethod(const char* descriptor, uint32_t code, const char* name) {
    if (descriptor == nullptr || name == nullptr) return;
    std::lock_guard<std::mutex> lock(binder_host::gMethodNamesMutex);
    binder_host::methodNames()[{descriptor, code}] = name;
}
