/*
 * Turns trace files into call counts and latency percentiles per method, then prints them as a
 * text table or a JSON object. summarizeTraceFiles first widens directories into file names, then
 * reads the files one by one, keeping the calls that ended and only counting those that did not.
 * Once the files are read, the calls are grouped by side, descriptor and code, and each group
 * becomes one row of the summary. The two formatters only read the filled TraceSummary, so both
 * can be used on it without opening the files again.
 */
#include "trace_summary.h"

#include "json_string.h"
#include "trace_file.h"
#include "trace_monitor.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace zelnfc_tool {

using aidl::vendor::tavik::hardware::zelnfc::findIZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcMethod;
using binder_host::jsonQuoted;

namespace {

// The nearest-rank percentile of sorted `values`.
double percentile(const std::vector<double>& sorted, double p) {
    // Ranks count from 1 and indices from 0: for 10 values p90 gives rank 9 and index 8, and p50
    // of 3 values rounds 1.5 up to rank 2, the middle one. `sorted` must hold at least one value;
    // here it does, because a group comes into being together with its first duration.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// `path` as the files it names: a directory stands for every
// NAME.<pid>.json in it, as monitor takes one; anything else for itself.
bool expandTracePath(const std::string& path, std::vector<std::string>* files,
                     std::string* error) {
    struct stat st {};
    // A path that cannot be looked up is passed on as a file as well, which leaves a missing one
    // for readTraceFile to judge.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    MonitorSource source;
    if (!resolveMonitorSource(path, &source, error)) return false;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        *error = path + ": cannot be read";
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (monitorFollows(source, entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    if (names.empty()) {
        *error = path + ": is a directory with no trace files (NAME.<pid>.json) in it";
        return false;
    }
    // readdir gives names in no set order, so sorting makes the report repeatable. Names compare
    // as text: t.10.json comes before t.9.json.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The root directory already is a separator; joined the usual way it would give "//name".
        files->push_back(path == "/" ? "/" + name : path + "/" + name);
    }
    return true;
}

}  // namespace

// A code means something only within its interface, so the lookup is made for IZelNfc's descriptor
// alone. A code that it does not know falls through to decimal text too.
std::string methodName(const std::string& descriptor, uint32_t code) {
    if (descriptor == IZelNfc::descriptor) {
        if (std::optional<IZelNfcMethod> method = findIZelNfcMethod(code)) return method->name;
    }
    return std::to_string(code);
}

// `summary` should come in freshly made: its lists and `unfinished` are added to, while files,
// processes and events are overwritten near the end. After a false return it may hold part of what
// was read, so only `*error` is of use then.
bool summarizeTraceFiles(const std::vector<std::string>& paths, TraceSummary* summary,
                         std::string* error) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        if (!expandTracePath(path, &files, error)) return false;
    }
    std::vector<TraceCall> events;
    std::set<int64_t> pids;
    for (const std::string& path : files) {
        TraceFile file;
        if (!readTraceFile(path, &file, error)) return false;
        if (file.cutShort) {
            summary->cutShort.push_back(path);
            // A process still writing its file has not closed it yet; one
            // that has gone without closing it was killed.
            for (const ProcessStart& start : file.starts) {
                // A cut file that recorded no start lands in neither list, and formatTraceSummary
                // then words it as either killed or still running.
                if (processStillRuns(start)) {
                    summary->stillRunning.push_back(path);
                } else {
                    summary->ended.push_back(path);
                }
            }
        }
        for (TraceCall& call : file.calls) {
            // The pid is taken before the check for an end, so a process with nothing but
            // unfinished calls still counts, while one whose file holds no calls does not.
            pids.insert(call.pid);
            if (call.finished) {
                events.push_back(std::move(call));
            } else {
                ++summary->unfinished;
            }
        }
    }
    summary->files = static_cast<int64_t>(files.size());
    summary->processes = static_cast<int64_t>(pids.size());
    summary->events = static_cast<int64_t>(events.size());

    // "out" sorts before "in" by the inverted side.
    using Key = std::tuple<bool, std::string, uint32_t>;
    // The value is the durations and the number of failures. A failed call goes into both, so its
    // latency is part of the percentiles.
    std::map<Key, std::pair<std::vector<double>, int64_t>> groups;
    for (const TraceCall& event : events) {
        auto& group = groups[Key{event.side != "out", event.descriptor, event.code}];
        group.first.push_back(event.durationUs);
        if (event.failed) ++group.second;
    }
    for (auto& [key, group] : groups) {
        std::vector<double>& durations = group.first;
        // Must come before the percentiles and before back(), which is the maximum only in
        // ascending order.
        std::sort(durations.begin(), durations.end());
        MethodSummary method;
        method.side = std::get<0>(key) ? "in" : "out";
        method.descriptor = std::get<1>(key);
        method.code = std::get<2>(key);
        method.method = methodName(method.descriptor, method.code);
        method.calls = static_cast<int64_t>(durations.size());
        method.failures = group.second;
        method.p50Us = percentile(durations, 50);
        method.p90Us = percentile(durations, 90);
        method.p99Us = percentile(durations, 99);
        method.maxUs = durations.back();
        summary->methods.push_back(std::move(method));
    }
    return true;
}

std::string formatTraceSummary(const TraceSummary& summary) {
    std::string text = std::to_string(summary.events) + " transactions in " +
                       std::to_string(summary.files) + " file" +
                       (summary.files == 1 ? "" : "s") + " from " +
                       std::to_string(summary.processes) + " process" +
                       (summary.processes == 1 ? "" : "es") + "\n";
    for (const std::string& path : summary.cutShort) {
        const auto in = [&](const std::vector<std::string>& paths) {
            return std::find(paths.begin(), paths.end(), path) != paths.end();
        };
        // Running wins over ended when a path is in both lists, as can happen with a file that
        // records several starts.
        if (in(summary.stillRunning)) {
            text += path + ": no closing yet: its process is still running; read up to its last "
                           "whole event\n";
        } else if (in(summary.ended)) {
            text += path + ": no closing: its process ended without writing it (killed); read up "
                           "to its last whole event\n";
        } else {
            text += path + ": no closing (its process was killed, or still runs); read up to its "
                           "last whole event\n";
        }
    }
    if (summary.unfinished > 0) {
        text += std::to_string(summary.unfinished) + " call" +
                (summary.unfinished == 1 ? " was" : "s were") +
                " begun and never ended (in flight when a process died); not counted below\n";
    }
    if (summary.methods.empty()) return text;
    // Methods of other interfaces carry their descriptor.
    std::vector<std::string> names;
    // The length of the heading "method", so that the column is not narrower than its title.
    size_t width = 6;
    for (const MethodSummary& m : summary.methods) {
        names.push_back(m.descriptor == IZelNfc::descriptor ? m.method
                                                            : m.descriptor + " " + m.method);
        width = std::max(width, names.back().size());
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-4s %-*s %7s %7s %9s %9s %9s %9s\n", "side",
                  static_cast<int>(width), "method", "calls", "failed", "p50 us", "p90 us",
                  "p99 us", "max us");
    text += line;
    for (size_t i = 0; i < summary.methods.size(); ++i) {
        const MethodSummary& m = summary.methods[i];
        std::snprintf(line, sizeof line, "%-4s %-*s %7lld %7lld %9s %9s %9s %9s\n",
                      m.side.c_str(), static_cast<int>(width), names[i].c_str(),
                      static_cast<long long>(m.calls), static_cast<long long>(m.failures),
                      number(m.p50Us).c_str(), number(m.p90Us).c_str(), number(m.p99Us).c_str(),
                      number(m.maxUs).c_str());
        text += line;
    }
    return text;
}

// `ended` is not written out: a path under cutShort but not under stillRunning has a process that
// is gone, or recorded no start.
std::string traceSummaryJson(const TraceSummary& summary) {
    std::string out = "{\"files\":" + std::to_string(summary.files) +
                      ",\"processes\":" + std::to_string(summary.processes) +
                      ",\"transactions\":" + std::to_string(summary.events) +
                      ",\"unfinished\":" + std::to_string(summary.unfinished) + ",\"cutShort\":[";
    for (size_t i = 0; i < summary.cutShort.size(); ++i) {
        out += (i ? "," : "") + jsonQuoted(summary.cutShort[i]);
    }
    out += "],\"stillRunning\":[";
    for (size_t i = 0; i < summary.stillRunning.size(); ++i) {
        out += (i ? "," : "") + jsonQuoted(summary.stillRunning[i]);
    }
    out += "],\"methods\":[";
    for (size_t i = 0; i < summary.methods.size(); ++i) {
        const MethodSummary& m = summary.methods[i];
        // The std::string around the comma is needed, since two plain literals cannot be joined
        // with +.
        out += std::string(i ? "," : "") + "{\"side\":" + jsonQuoted(m.side) +
               ",\"descriptor\":" + jsonQuoted(m.descriptor) + ",\"code\":" +
               std::to_string(m.code) + ",\"method\":" + jsonQuoted(m.method) +
               ",\"calls\":" + std::to_string(m.calls) + ",\"failed\":" +
               std::to_string(m.failures) + ",\"p50Us\":" + number(m.p50Us) +
               ",\"p90Us\":" + number(m.p90Us) + ",\"p99Us\":" + number(m.p99Us) +
               ",\"maxUs\":" + number(m.maxUs) + "}";
    }
    return out + "]}";
}

}  // namespace zelnfc_tool
