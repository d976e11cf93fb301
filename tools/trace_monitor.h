// `zelnfc monitor`: follows the trace files that running processes write
// (ZELNFC_TRACE=PREFIX makes PREFIX.<pid>.json in each, see trace_file.h) and
// reports each call as it ends.
//
// The files are followed by name in their directory, so that the file of a
// process that starts later is followed from its first record: the files of
// one prefix (PREFIX.<pid>.json), every trace file of a directory
// (NAME.<pid>.json), or one file. The writer appends each record with one
// write, after a ",\n" that ends the record before it, so a file is read as
// it grows, a line at a time, and its last line is taken as soon as it
// parses as a whole record; a line cut inside waits for the rest. An end
// record closes the latest open begin record of its thread, which gives the
// call its method and its duration.
//
// The directory is watched with inotify where there is one, and read again
// every second in any case; without inotify it is read every 100 ms. What the
// files hold when the monitor starts is read to learn the calls then in
// flight, whose ends are reported when they come; the calls that ended
// before are reported only when asked for.
#pragma once

#include "trace_file.h"
#include "unique_fd.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace zelnfc_tool {

// What the monitor follows.
struct MonitorSource {
    std::string directory;
    std::string prefix;      // the files PREFIX.<pid>.json,
    bool anyPrefix = false;  //   or with this every NAME.<pid>.json,
    std::string file;        //   or, when set, this one name alone
    std::string shown;       // what is followed, in words, for people
};

// The files that `path` names: every trace file in it when it is a
// directory, that file when it is one, otherwise the files that
// ZELNFC_TRACE=`path` makes. False with `*error` set ("PATH: cannot be read:
// REASON", "PATH: is not a directory") when the directory cannot be read.
[[nodiscard]] bool resolveMonitorSource(const std::string& path, MonitorSource* source,
                                        std::string* error);

// Whether the file `name` of the source's directory is one it follows.
bool monitorFollows(const MonitorSource& source, const std::string& name);

// The records of one file, fed to it as the file grows.
class TraceFollower {
public:
    // Takes the next `size` bytes of the file and appends the calls that
    // they end to `*ended`; with `ended` null it only learns which calls are
    // open.
    void feed(const char* data, size_t size, std::vector<TraceCall>* ended);

private:
    // False when `line` is not a record.
    bool take(const std::string& line, std::vector<TraceCall>* ended);

    std::string pending_;    // the last line while it is not whole
    bool skipping_ = false;  // a line too long to be a record, dropped to its end
    // Per process and thread, the calls begun and not ended, innermost last.
    std::map<std::pair<int64_t, int64_t>, std::vector<TraceCall>> open_;
};

class TraceMonitor {
public:
    explicit TraceMonitor(MonitorSource source);

    // Reads the files as they are now. With `fromStart` their calls that
    // ended go to `*ended`; otherwise only the calls in flight are kept.
    void start(bool fromStart, std::vector<TraceCall>* ended);

    // Waits for the files to change or for the next periodic reading, with
    // the signal mask `waitMask` (as ppoll takes it, so that a signal blocked
    // otherwise can end the wait and nothing else), then reads what the files
    // gained and appends the calls that ended to `*ended`, in the order they
    // ended. Returns at once, having read nothing, when a signal came.
    void next(const sigset_t* waitMask, std::vector<TraceCall>* ended);

private:
    struct Followed {
        dev_t device = 0;
        ino_t inode = 0;
        off_t offset = 0;
        TraceFollower follower;
    };

    void watch();
    // Every file of the directory; forgets those that are gone.
    void readAll(bool report, std::vector<TraceCall>* ended);
    // The file `name`: what it gained since it was last read.
    void read(const std::string& name, bool report, std::vector<TraceCall>* ended);

    const MonitorSource source_;
    binder_host::UniqueFd inotify_;
    int watch_ = -1;  // the directory's watch, -1 while there is none
    std::map<std::string, Followed> files_;
    std::vector<char> buffer_;
};

// A call that ended as one line for people ("out  pid 4242    getVendorParam
// 20.0 us  ok"), and as one JSON object, without the newline.
std::string monitorLine(const TraceCall& call);
std::string monitorJson(const TraceCall& call);

}  // namespace zelnfc_tool
