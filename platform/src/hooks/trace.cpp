#include "hooks/trace.h"

#include "base/clock.h"
#include "base/json_string.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

#include <binder_host/status_names.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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
                AHost_statusName(r.status), static_cast<double>(r.durationNs) / 1000.0);
        if (n > 0) {
            const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                       : sizeof line - 1;
            (void)!::write(STDERR_FILENO, line, length);
        }
    }
};

/*
 * The trace-event file: PATH.<pid>.json, one complete event ("ph":"X") per
 * transaction in the object form that browser trace viewers open:
 *
 *   {"traceEvents":[
 *   {"name":"IZelNfc code 1","cat":"out","ph":"X","ts":...,"dur":...,"pid":...,"tid":...,
 *    "args":{...}},
 *   ...
 *   ]}
 *
 * The file is made at the first transaction, so a process that makes none
 * leaves none. Each event goes out with one write as it happens, so a process
 * that is killed loses nothing it traced; the closing "]}" is written at exit
 * (a normal exit, or a return from main after a signal that the program
 * handles). A kill -9 leaves the events without the closing, which
 * `zelnfc trace-summary` accepts. A child forked after the file was made gets
 * a file of its own at its first transaction. A write that fails (a full
 * disk) loses what it carried and nothing more: tracing never fails a call.
 *
 * ts and dur are in microseconds of the steady clock, which all processes on
 * one machine share, so that files of several processes merge on one timeline.
 */
class FileSink final : public TraceSink {
public:
    explicit FileSink(std::string prefix) : prefix_(std::move(prefix)) {}

    void write(const TraceRecord& r) override {
        std::string line;
        line.reserve(320);
        line += "{\"name\":\"";
        const std::string& descriptor = *r.descriptor;
        const size_t dot = descriptor.rfind('.');
        appendJsonEscaped(line, dot == std::string::npos ? descriptor.c_str()
                                                         : descriptor.c_str() + dot + 1);
        const bool out = r.direction == TraceDirection::Outgoing;
        char fields[256];
        std::snprintf(fields, sizeof fields,
                      " code %" PRIu32 "\",\"cat\":\"%s\",\"ph\":\"X\",\"ts\":%.3f,\"dur\":%.3f,"
                      "\"pid\":%d,\"tid\":%ld,\"args\":{\"descriptor\":\"",
                      r.code, out ? "out" : "in", static_cast<double>(r.startNs) / 1000.0,
                      static_cast<double>(r.durationNs) / 1000.0, static_cast<int>(getpid()),
                      static_cast<long>(::syscall(SYS_gettid)));
        line += fields;
        appendJsonEscaped(line, descriptor.c_str());
        std::snprintf(fields, sizeof fields,
                      "\",\"code\":%" PRIu32 ",\"flags\":%" PRIu32 ",\"request\":%" PRId64
                      ",\"reply\":%" PRId64 ",\"status\":%d,\"statusName\":\"%s\","
                      "\"direction\":\"%s\"}}",
                      r.code, r.flags, r.requestSize, r.replySize, r.status,
                      AHost_statusName(r.status), out ? "out" : "in");
        line += fields;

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
            std::fprintf(stderr, "binder: cannot write the trace file %s: %s; tracing is off\n",
                         path.c_str(), std::strerror(errno));
            return false;
        }
        std::string head = "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
                           std::to_string(pid) + ",\"tid\":0,\"args\":{\"name\":\"";
        char comm[64] = "";
        const UniqueFd commFd(::open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
        if (commFd.valid()) {
            const ssize_t n = ::read(commFd.get(), comm, sizeof comm - 1);
            comm[n > 0 ? n : 0] = '\0';
            if (char* newline = std::strchr(comm, '\n')) *newline = '\0';
        }
        appendJsonEscaped(head, comm);
        head += "\"}}";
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

// The sink ZELNFC_TRACE asks for, or null for none: "1" or "stderr" for
// lines on standard error, anything else names the trace-event file prefix.
TraceSink* makeTraceSink() {
    const char* value = std::getenv("ZELNFC_TRACE");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return nullptr;
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "stderr") == 0) {
        return new StderrSink;  // lives as long as the process
    }
    gFileSink = new FileSink(value);  // lives as long as the process
    std::atexit(closeTraceFile);
    return gFileSink;
}

}  // namespace

namespace trace_detail {

TraceSink* gSink = makeTraceSink();

}  // namespace trace_detail

void traceTransaction(TraceDirection direction, const std::string& descriptor,
                      transaction_code_t code, binder_flags_t flags, int64_t requestSize,
                      int64_t replySize, binder_status_t status, TraceClock started) {
    const int64_t now = monotonicNs();
    trace_detail::gSink->write(TraceRecord{direction, &descriptor, code, flags, requestSize,
                                           replySize, status, started, now - started});
}

}  // namespace binder_host
