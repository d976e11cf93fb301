// The tools' reading of trace files: the merged trace-event file as another
// viewer of the format reads it (each call a served call answers is linked to
// it by a flow, whose start lies in the client's span and whose end binds to
// the service's), and the summary of files whose processes did not close them.

#include "trace_summary.h"
#include "trace_view.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Event {
    std::string ph;
    std::string cat;
    std::string bp;
    long id = -1;
    double ts = 0;
    double dur = -1;  // none for a begin event or a flow
    long pid = 0;
    long tid = 0;
};

// The events of the merged file, one a line as it writes them.
std::vector<Event> eventsOf(const std::string& json) {
    const std::regex text("\"(ph|cat|bp)\":\"([^\"]*)\"");
    const std::regex number("\"(id|ts|dur|pid|tid)\":(-?[0-9.]+)");
    std::vector<Event> events;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"ph\":") == std::string::npos) continue;
        // The arguments' own members are not the event's.
        const std::string head = line.substr(0, line.find("\"args\":"));
        const std::string tail = line.find("\"args\":") == std::string::npos
                                         ? ""
                                         : line.substr(line.find('}', line.find("\"args\":")));
        Event e;
        for (const std::string& part : {head, tail}) {
            for (std::sregex_iterator m(part.begin(), part.end(), text), end; m != end; ++m) {
                const std::string key = (*m)[1];
                (key == "ph" ? e.ph : key == "cat" ? e.cat : e.bp) = (*m)[2];
            }
            for (std::sregex_iterator m(part.begin(), part.end(), number), end; m != end; ++m) {
                const std::string key = (*m)[1];
                const double v = std::stod((*m)[2]);
                if (key == "id") e.id = static_cast<long>(v);
                if (key == "ts") e.ts = v;
                if (key == "dur") e.dur = v;
                if (key == "pid") e.pid = static_cast<long>(v);
                if (key == "tid") e.tid = static_cast<long>(v);
            }
        }
        events.push_back(e);
    }
    return events;
}

// Whether a span of side `cat` on the flow point's thread holds its time.
bool inSpan(const std::vector<Event>& events, const Event& point, const std::string& cat) {
    for (const Event& e : events) {
        if ((e.ph != "X" && e.ph != "B") || e.cat != cat || e.pid != point.pid ||
            e.tid != point.tid) {
            continue;
        }
        if (point.ts >= e.ts && (e.dur < 0 || point.ts <= e.ts + e.dur)) return true;
    }
    return false;
}

TEST(TraceMerge, AFlowLinksEachServedCallToTheCallItAnswers) {
    const std::string dir = std::string(ZELNFC_SOURCE_DIR) + "/tests/data/trace/";
    zelnfc_tool::MergedTrace merged;
    std::string error;
    ASSERT_TRUE(zelnfc_tool::mergeTraceFiles({dir + "client.100.json", dir + "service.200.json"},
                                             &merged, &error))
            << error;
    const std::vector<Event> events = eventsOf(zelnfc_tool::mergedTraceJson(merged));

    std::map<long, const Event*> starts;
    std::map<long, const Event*> ends;
    for (const Event& e : events) {
        if (e.ph == "s") {
            EXPECT_TRUE(starts.emplace(e.id, &e).second) << "id " << e.id;
        }
        if (e.ph == "f") {
            EXPECT_TRUE(ends.emplace(e.id, &e).second) << "id " << e.id;
        }
    }
    // The fixture's client made four getVendorParam calls, three of which the
    // service's process served (the fourth found it gone); its other served
    // calls came from clients whose files are not merged here.
    size_t served = 0;
    for (long caller : merged.callers) served += caller >= 0 ? 1 : 0;
    EXPECT_EQ(served, 3u);
    EXPECT_EQ(starts.size(), served);
    EXPECT_EQ(ends.size(), served);
    for (const auto& [id, start] : starts) {
        SCOPED_TRACE("flow " + std::to_string(id));
        ASSERT_EQ(ends.count(id), 1u);
        const Event& end = *ends.at(id);
        EXPECT_EQ(end.bp, "e") << "bound to the enclosing span";
        EXPECT_EQ(start->pid, 100);
        EXPECT_EQ(end.pid, 200);
        EXPECT_TRUE(inSpan(events, *start, "out")) << "starts inside the client's call";
        EXPECT_TRUE(inSpan(events, end, "in")) << "ends inside the service's call";
        EXPECT_LE(start->ts, end.ts);
    }
}

// This process's start as the trace writer records it: field 22 of its stat
// line, and the boot's id.
std::string ownStart() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    return "\"startTime\":" + field + ",\"bootId\":\"" + boot + "\"";
}

// A file its process began and did not close, for `pid` with `start`.
std::string unclosedFile(long pid, const std::string& start) {
    return "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
           std::to_string(pid) + ",\"tid\":0,\"args\":{\"name\":\"svc\"" +
           (start.empty() ? "" : "," + start) +
           "}},\n{\"name\":\"IZelNfc code 3\",\"cat\":\"in\",\"ph\":\"X\",\"ts\":10.0,"
           "\"dur\":2.0,\"pid\":" +
           std::to_string(pid) +
           ",\"tid\":1,\"args\":{\"descriptor\":\"vendor.tavik.hardware.zelnfc.IZelNfc\","
           "\"code\":3,\"flags\":0,\"request\":4,\"reply\":8,\"status\":0}}";
}

// trace-summary takes a directory as monitor does, and tells a file whose
// process still runs (it has not closed it yet) from one whose process was
// killed, by the start the writer recorded: the same pid with another start
// is another process.
TEST(TraceSummary, ADirectoryOfUnclosedFilesSaysWhichProcessesStillRun) {
    char dirTemplate[] = "/tmp/zelnfc-trace-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string start = ownStart();
    // Another start of this very pid: a process that has gone.
    const std::string otherStart = "\"startTime\":1,\"bootId\":\"another boot\"";
    struct File {
        const char* name;
        long pid;
        std::string start;
    };
    const long self = static_cast<long>(::getpid());
    const File files[] = {
            {"t.1.json", self, start},       // still running
            {"t.2.json", self, otherStart},  // pid reused: its process has gone
            {"t.3.json", self, ""},          // written before the start was recorded
    };
    for (const File& f : files) {
        std::ofstream(dir + "/" + f.name) << unclosedFile(f.pid, f.start);
    }
    std::ofstream(dir + "/notes.txt") << "not a trace file";

    zelnfc_tool::TraceSummary summary;
    std::string error;
    ASSERT_TRUE(zelnfc_tool::summarizeTraceFiles({dir}, &summary, &error)) << error;
    EXPECT_EQ(summary.files, 3);
    EXPECT_EQ(summary.cutShort.size(), 3u);
    EXPECT_EQ(summary.stillRunning, std::vector<std::string>{dir + "/t.1.json"});
    EXPECT_EQ(summary.ended, std::vector<std::string>{dir + "/t.2.json"});
    const std::string text = zelnfc_tool::formatTraceSummary(summary);
    for (const std::string& line :
         {dir + "/t.1.json: no closing yet: its process is still running",
          dir + "/t.2.json: no closing: its process ended without writing it (killed)",
          dir + "/t.3.json: no closing (its process was killed, or still runs)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }

    // A directory with no trace files in it is refused, and says why.
    for (const File& f : files) std::remove((dir + "/" + f.name).c_str());
    zelnfc_tool::TraceSummary none;
    EXPECT_FALSE(zelnfc_tool::summarizeTraceFiles({dir}, &none, &error));
    EXPECT_NE(error.find("no trace files"), std::string::npos) << error;
    std::remove((dir + "/notes.txt").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
