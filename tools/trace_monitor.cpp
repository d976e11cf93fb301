/*
 * Follows the trace files of a directory while they grow and reports calls as they end.
 * resolveMonitorSource turns a path into a directory and a rule for file names, which
 * monitorFollows applies. TraceMonitor::start takes a first reading; each call of next waits for a
 * change or a timeout and reads what is new. Every file keeps its offset and its own
 * TraceFollower, which joins pieces into lines and pairs begins with ends. The calls found in one
 * reading are sorted by end time behind those already in the caller's list.
 */
#include "trace_monitor.h"

#include "json_string.h"

#include <binder_host/status_names.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnfc_tool {

using binder_host::jsonQuoted;
using binder_host::UniqueFd;

namespace {

// A record is a few hundred bytes; a longer line is none of ours and is not
// kept in memory.
constexpr size_t kMaxLineBytes = 64 * 1024;

// How long a wait lasts: with inotify, the periodic reading that catches
// what it missed; without, how often the files are read.
constexpr int kWatchedWaitMs = 1000;
constexpr int kPolledWaitMs = 100;

std::string reason(int error) { return std::strerror(error); }

std::string inDirectory(const std::string& directory, const std::string& name) {
    // The root already ends in a slash, so a second one is avoided.
    return directory == "/" ? "/" + name : directory + "/" + name;
}

double endOf(const TraceCall& call) { return call.startUs + call.durationUs; }

// The calls from `first` on in the order they ended.
void sortByEnd(std::vector<TraceCall>* calls, size_t first) {
    // Stable, so calls that ended at the same time keep the order in which they were read.
    std::stable_sort(calls->begin() + static_cast<std::ptrdiff_t>(first), calls->end(),
                     [](const TraceCall& a, const TraceCall& b) { return endOf(a) < endOf(b); });
}

// Whether the file ends with the closing its process writes at exit: nothing
// more comes to it unless a process of the same pid makes it anew.
bool isClosed(int fd, off_t size) {
    static const char kClosing[] = "\n]}\n";
    // sizeof counts the terminating NUL as well, so this is 5 - 1 = 4 bytes.
    constexpr off_t kLength = sizeof kClosing - 1;
    char tail[kLength];
    // The size is tested first, as a shorter file would give a negative offset.
    return size >= kLength && ::pread(fd, tail, kLength, size - kLength) == kLength &&
           std::memcmp(tail, kClosing, kLength) == 0;
}

}  // namespace

bool resolveMonitorSource(const std::string& path, MonitorSource* source, std::string* error) {
    *source = MonitorSource();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            source->directory = path;
            source->anyPrefix = true;
            source->shown = "every NAME.<pid>.json in " + path;
        } else if (S_ISREG(st.st_mode)) {
            const size_t slash = path.rfind('/');
            // "trace.json" lies in ".", "/trace.json" in "/" and "/data/trace.json" in "/data".
            // The root needs its own case because the part before its slash is empty.
            source->directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
            source->file = slash == std::string::npos ? path : path.substr(slash + 1);
            source->shown = path;
        } else {
            *error = path + ": is neither a directory nor a file";
            return false;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        *error = path + ": cannot be read: " + reason(errno);
        return false;
    } else {
        // The prefix of files to come: its directory must be there.
        const size_t slash = path.rfind('/');
        // For a path "/data/trace" that does not exist, the directory is "/data" and the prefix
        // "trace", which matches files such as "/data/trace.123.json".
        source->directory = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
        source->prefix = slash == std::string::npos ? path : path.substr(slash + 1);
        source->shown = path + ".<pid>.json";
        if (::stat(source->directory.c_str(), &st) != 0) {
            *error = source->directory + ": cannot be read: " + reason(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *error = source->directory + ": is not a directory";
            return false;
        }
    }
    // Opened just to learn now whether it can be listed, since readAll returns without a message
    // when it cannot.
    DIR* dir = ::opendir(source->directory.c_str());
    if (dir == nullptr) {
        *error = source->directory + ": cannot be read: " + reason(errno);
        return false;
    }
    ::closedir(dir);
    return true;
}

bool monitorFollows(const MonitorSource& source, const std::string& name) {
    // A single file is matched by its exact name, which need not contain a pid.
    if (!source.file.empty()) return name == source.file;
    // NAME.<pid>.json, NAME possibly empty (ZELNFC_TRACE=DIR/ makes DIR/.<pid>.json).
    static const std::string kSuffix = ".json";
    if (name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    const size_t digitsEnd = name.size() - kSuffix.size();
    // Walks back over the digits before the suffix. In "trace.123.json" `digitsEnd` is 9 and
    // `digits` stops at 6, with the dot at 5, so the stem is the first 5 characters.
    size_t digits = digitsEnd;
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    // There must be at least one digit, and a dot right before the digits.
    if (digits == digitsEnd || digits == 0 || name[digits - 1] != '.') return false;
    const size_t stem = digits - 1;
    // The lengths must agree too, so the prefix "trace" does not match "trace.old.7.json".
    return source.anyPrefix ||
           (stem == source.prefix.size() && name.compare(0, stem, source.prefix) == 0);
}

// Pieces may end anywhere, even inside a line: `pending_` carries the unfinished line to the next
// call, and `skipping_` remembers that the current line was too long and is to be ignored up to
// its newline.
void TraceFollower::feed(const char* data, size_t size, std::vector<TraceCall>* ended) {
    size_t pos = 0;
    while (pos < size) {
        const char* found = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        const size_t end = found != nullptr ? static_cast<size_t>(found - data) : size;
        if (!skipping_ && pending_.size() + (end - pos) > kMaxLineBytes) {
            skipping_ = true;
            pending_.clear();
        }
        if (!skipping_) pending_.append(data + pos, end - pos);
        if (found == nullptr) break;
        // Lines that hold no record are dropped, among them what remains of a line, such as a
        // comma, when its record was already taken before the newline came.
        if (!skipping_) (void)take(pending_, ended);
        pending_.clear();
        skipping_ = false;
        pos = end + 1;
    }
    // The writer's last record has no newline until the next record comes;
    // it is whole once it parses (no part of a JSON object is one).
    if (!skipping_ && !pending_.empty() && take(pending_, ended)) pending_.clear();
}

// True when the line is a record, even if it ends no known call; feed relies on this to know that
// a line without a newline is whole.
bool TraceFollower::take(const std::string& line, std::vector<TraceCall>* ended) {
    TraceRecordLine record;
    if (!parseTraceRecordLine(line, &record)) return false;
    TraceCall& call = record.call;
    const std::pair<int64_t, int64_t> thread{call.pid, call.tid};
    std::vector<TraceCall>& stack = open_[thread];
    switch (record.kind) {
        case TraceRecordLine::Kind::Begin:
            call.depth = static_cast<int>(stack.size());
            stack.push_back(std::move(call));
            break;
        case TraceRecordLine::Kind::Whole:
            call.depth = static_cast<int>(stack.size());
            // `ended` is null while earlier records are only caught up with. The stacks are still
            // kept then, so a call in flight is reported once its end comes.
            if (ended != nullptr) ended->push_back(std::move(call));
            break;
        case TraceRecordLine::Kind::End:
            // An end without its begin is none of a whole file's; it has no
            // method to report.
            if (stack.empty()) break;
            // The stacked begin holds the request fields, so it is completed and reported in place
            // of the end record.
            finishCall(&stack.back(), call);
            if (ended != nullptr) ended->push_back(std::move(stack.back()));
            stack.pop_back();
            break;
    }
    // Otherwise every thread ever seen would keep an empty entry. `stack` refers into the erased
    // entry and must not be used after this.
    if (stack.empty()) open_.erase(thread);
    return true;
}

// If inotify cannot be set up, the descriptor is invalid and next falls back to reading at short
// intervals.
TraceMonitor::TraceMonitor(MonitorSource source)
    : source_(std::move(source)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      buffer_(64 * 1024) {}

void TraceMonitor::watch() {
    // A negative `watch_` means there is no watch. After a failed attempt it stays negative, so
    // the next call tries again.
    if (!inotify_.valid() || watch_ >= 0) return;
    watch_ = ::inotify_add_watch(inotify_.get(), source_.directory.c_str(),
                                 IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR);
}

// With `fromStart` false the existing records are read but not reported, which leaves each
// follower knowing the calls still open.
void TraceMonitor::start(bool fromStart, std::vector<TraceCall>* ended) {
    // Watched first, so that nothing written while the files are read is
    // missed.
    watch();
    const size_t first = ended->size();
    readAll(fromStart, ended);
    sortByEnd(ended, first);
}

void TraceMonitor::next(const sigset_t* waitMask, std::vector<TraceCall>* ended) {
    watch();  // again, should the directory have been made anew
    const bool watched = watch_ >= 0;
    pollfd polled{inotify_.get(), POLLIN, 0};
    const int waitMs = watched ? kWatchedWaitMs : kPolledWaitMs;
    const timespec timeout{waitMs / 1000, (waitMs % 1000) * 1000000L};
    // Without a watch this is a plain sleep. ppoll puts `waitMask` in place only for the wait, so
    // a signal blocked elsewhere can interrupt here with no gap before the wait begins; next then
    // returns with nothing added.
    const int ready = ::ppoll(watched ? &polled : nullptr, watched ? 1 : 0, &timeout, waitMask);
    if (ready < 0 && errno == EINTR) return;

    // After a timeout, or an error other than an interruption, all files are looked at.
    bool everything = ready <= 0;  // the periodic reading
    std::set<std::string> changed;
    if (ready > 0) {
        // Aligned because the bytes are read as inotify_event structures.
        alignas(inotify_event) char events[8192];
        ssize_t n;
        // The descriptor does not block, so this empties the queue and ends when read finds no
        // more.
        while ((n = ::read(inotify_.get(), events, sizeof events)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // The kernel has dropped events, so the names of the changed files are incomplete.
                if (event->mask & IN_Q_OVERFLOW) everything = true;
                if (event->mask & IN_IGNORED) {
                    // The directory is gone: read it until it is back.
                    watch_ = -1;
                    everything = true;
                }
                // Events about the directory itself carry no name. The set turns many writes to
                // one file into one reading.
                if (event->len > 0 && monitorFollows(source_, event->name)) {
                    changed.insert(event->name);
                }
                // Events vary in length: `len` counts the name with its padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    const size_t first = ended->size();
    if (everything) {
        // Reported even if `start` was told not to: what is new by now, including a file that
        // appeared since, belongs in the output.
        readAll(true, ended);
    } else {
        for (const std::string& name : changed) read(name, true, ended);
    }
    sortByEnd(ended, first);
}

void TraceMonitor::readAll(bool report, std::vector<TraceCall>* ended) {
    DIR* dir = ::opendir(source_.directory.c_str());
    // The files known so far keep their offsets, so reading can go on if the directory can be
    // listed again.
    if (dir == nullptr) return;
    std::set<std::string> present;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (monitorFollows(source_, name)) present.insert(name);
    }
    ::closedir(dir);
    // Files that are gone are forgotten, so one that later gets the same name is read from its
    // beginning.
    for (auto it = files_.begin(); it != files_.end();) {
        it = present.count(it->first) != 0 ? std::next(it) : files_.erase(it);
    }
    for (const std::string& name : present) read(name, report, ended);
}

void TraceMonitor::read(const std::string& name, bool report, std::vector<TraceCall>* ended) {
    const std::string path = inDirectory(source_.directory, name);
    auto found = files_.find(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The file may vanish between listing and reading. After other errors its offset is kept
        // for a later try.
        if (errno == ENOENT && found != files_.end()) files_.erase(found);
        return;
    }
    // Most files of a periodic reading have not changed: one call for each.
    if (found != files_.end() && found->second.device == st.st_dev &&
        found->second.inode == st.st_ino && found->second.offset == st.st_size) {
        return;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO with a matching name. The fstat that
    // follows describes the file actually opened, which may have replaced the one seen by stat.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (found == files_.end() || found->second.device != st.st_dev ||
        found->second.inode != st.st_ino || st.st_size < found->second.offset) {
        // A new file, or one made anew: a later process of the same pid
        // truncates the file of the earlier one.
        Followed fresh;
        fresh.device = st.st_dev;
        fresh.inode = st.st_ino;
        // Replaces the follower along with the offset, so open calls and a partial line of the
        // earlier file do not mix with the new one.
        found = files_.insert_or_assign(name, std::move(fresh)).first;
    }
    Followed& file = found->second;
    // Applies only to the silent first reading, where going through a finished file would yield
    // nothing to report.
    if (!report && file.offset == 0 && isClosed(fd.get(), st.st_size)) {
        // Its process has ended: no call of it is in flight.
        file.offset = st.st_size;
        return;
    }
    // Reads from the file's own offset to its current end, so bytes written since the fstat are
    // taken as well.
    while (true) {
        const ssize_t n = ::pread(fd.get(), buffer_.data(), buffer_.size(), file.offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        file.offset += n;
        file.follower.feed(buffer_.data(), static_cast<size_t>(n), report ? ended : nullptr);
    }
}

// Column widths are minimums, so a longer method name pushes the rest to the right. The text is
// cut at 511 characters.
std::string monitorLine(const TraceCall& call) {
    char line[512];
    std::snprintf(line, sizeof line, "%-4s pid %-7" PRId64 " %-22s %10.1f us  %s",
                  call.side.c_str(), call.pid, callName(call.descriptor, call.code).c_str(),
                  call.durationUs, outcomeName(call).c_str());
    return line;
}

std::string monitorJson(const TraceCall& call) {
    char duration[32];
    // Formatted apart because std::to_string would give six decimals.
    std::snprintf(duration, sizeof duration, "%.3f", call.durationUs);
    std::string json = "{\"side\":" + jsonQuoted(call.side) + ",\"pid\":" +
                       std::to_string(call.pid) + ",\"tid\":" + std::to_string(call.tid) +
                       ",\"method\":" + jsonQuoted(callName(call.descriptor, call.code)) +
                       ",\"descriptor\":" + jsonQuoted(call.descriptor) +
                       ",\"code\":" + std::to_string(call.code) + ",\"durationUs\":" + duration +
                       ",\"outcome\":" + jsonQuoted(outcomeName(call)) +
                       ",\"failed\":" + (call.failed ? "true" : "false") +
                       ",\"status\":" + std::to_string(call.status) +
                       ",\"statusName\":" + jsonQuoted(AHost_statusName(call.status));
    // These keys are there only if the reply had a status header, so their absence differs from an
    // exception code of 0.
    if (call.hasException) {
        json += ",\"exception\":" + std::to_string(call.exception) +
                ",\"exceptionName\":" + jsonQuoted(AHost_exceptionName(call.exception)) +
                ",\"serviceSpecific\":" + std::to_string(call.serviceSpecific);
    }
    return json + "}";
}

}  // namespace zelnfc_tool
