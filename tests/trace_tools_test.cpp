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

// Trace files written into a fresh directory, removed at the end.
class TraceDir {
public:
    TraceDir() {
        char dirTemplate[] = "/tmp/zelnfc-trace-view-XXXXXX";
        if (::mkdtemp(dirTemplate) != nullptr) path = dirTemplate;
    }
    ~TraceDir() {
        for (const std::string& file : files) std::remove(file.c_str());
        if (!path.empty()) ::rmdir(path.c_str());
    }
    TraceDir(const TraceDir&) = delete;
    TraceDir& operator=(const TraceDir&) = delete;

    // A file of process `pid`, named `name`, holding `records` (one a line,
    // each with its leading ",\n").
    std::string write(long pid, const std::string& name, const std::string& records) {
        const std::string file = path + "/trace." + std::to_string(pid) + ".json";
        std::ofstream(file) << "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\","
                               "\"pid\":"
                            << pid << ",\"tid\":0,\"args\":{\"name\":" << quoted(name) << "}}"
                            << records << "\n]}\n";
        files.push_back(file);
        return file;
    }

    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return out + "\"";
    }

    std::string path;
    std::vector<std::string> files;
};

// A complete event: one call that ended, of IZelNfc's `code` unless
// `descriptor` names another interface; `request` tells the calls apart.
std::string callRecord(const char* side, long pid, long tid, double ts, double dur, int code,
                       long request, int status = 0,
                       const std::string& descriptor = "vendor.tavik.hardware.zelnfc.IZelNfc") {
    std::ostringstream out;
    out << ",\n{\"name\":\"call\",\"cat\":\"" << side << "\",\"ph\":\"X\",\"ts\":" << ts
        << ",\"dur\":" << dur << ",\"pid\":" << pid << ",\"tid\":" << tid
        << ",\"args\":{\"descriptor\":" << TraceDir::quoted(descriptor) << ",\"code\":" << code
        << ",\"flags\":0,\"request\":" << request << ",\"reply\":8,\"status\":" << status << "}}";
    return out.str();
}

// A served call is placed in the tightest wait of a client call of its
// method that encloses it: in another process, or on its own thread (a call
// across an in-process connection), never one that began after it or ended
// before it.
TEST(TraceMerge, EachServedCallGoesToTheTightestWaitThatEnclosesIt) {
    struct Out {
        long pid, tid;
        double ts, dur;
        int code;
    };
    struct Case {
        const char* name;
        std::vector<Out> outs;
        Out in;
        int expected;  // index into outs, or -1 for none
    };
    std::vector<Out> manyShort;
    for (int i = 0; i < 200; ++i) manyShort.push_back({1, 1, i * 10.0, 9, 1});
    manyShort.push_back({2, 2, 0, 10000, 1});
    const Case cases[] = {
            {"the tighter of two, though it began first", {{1, 1, 5, 16, 1}, {2, 2, 8, 32, 1}},
             {3, 3, 10, 10, 1}, 0},
            {"a later wait that ends too soon is passed over",
             {{1, 1, 0, 100, 1}, {2, 2, 45, 10, 1}}, {3, 3, 50, 10, 1}, 0},
            {"another method's wait", {{1, 1, 0, 100, 2}}, {3, 3, 10, 10, 1}, -1},
            {"another thread of the serving process", {{3, 4, 0, 100, 1}}, {3, 5, 10, 10, 1}, -1},
            {"its own thread's wait", {{3, 5, 0, 100, 1}}, {3, 5, 10, 10, 1}, 0},
            {"a wait that began after it", {{1, 1, 11, 100, 1}}, {3, 3, 10, 10, 1}, -1},
            {"one that ended before it ended", {{1, 1, 5, 10, 1}}, {3, 3, 10, 10, 1}, -1},
            {"the short wait among many, not the long one", manyShort, {3, 3, 1001, 3, 1}, 100},
            {"a long wait far back, behind one that ends too soon",
             {{1, 1, 0, 10000, 1}, {2, 2, 5000, 10, 1}}, {3, 3, 5002, 20, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceDir dir;
        std::map<long, std::string> records;
        for (size_t i = 0; i < c.outs.size(); ++i) {
            const Out& o = c.outs[i];
            records[o.pid] += callRecord("out", o.pid, o.tid, o.ts, o.dur, o.code,
                                         static_cast<long>(1000 + i));
        }
        records[c.in.pid] += callRecord("in", c.in.pid, c.in.tid, c.in.ts, c.in.dur, c.in.code, 1);
        std::vector<std::string> paths;
        for (const auto& [pid, text] : records) paths.push_back(dir.write(pid, "p", text));
        zelnfc_tool::MergedTrace merged;
        std::string error;
        ASSERT_TRUE(zelnfc_tool::mergeTraceFiles(paths, &merged, &error)) << error;
        ASSERT_EQ(merged.callers.size(), merged.calls.size());
        long caller = -2;
        for (size_t i = 0; i < merged.calls.size(); ++i) {
            if (merged.calls[i].side != "in") {
                EXPECT_EQ(merged.callers[i], -1) << "a client call serves nothing";
                continue;
            }
            caller = merged.callers[i];
        }
        if (c.expected < 0) {
            EXPECT_EQ(caller, -1);
            continue;
        }
        ASSERT_GE(caller, 0);
        EXPECT_EQ(merged.calls[static_cast<size_t>(caller)].requestSize, 1000 + c.expected);
    }
}

// The page's table counts what trace-summary counts, and the calls that
// never ended beside them.
TEST(TraceView, SummaryCountsAsTraceSummaryDoes) {
    const std::string fixtures = std::string(ZELNFC_SOURCE_DIR) + "/tests/data/trace/";
    const std::vector<std::string> paths = {fixtures + "client.100.json",
                                            fixtures + "service.200.json"};
    zelnfc_tool::MergedTrace merged;
    std::string error;
    ASSERT_TRUE(zelnfc_tool::mergeTraceFiles(paths, &merged, &error)) << error;
    // A call of the service's begun and never ended: its process died in it.
    TraceDir dir;
    const std::string died = dir.write(
            300, "svc",
            ",\n{\"name\":\"call\",\"cat\":\"in\",\"ph\":\"B\",\"ts\":5000,\"pid\":300,\"tid\":1,"
            "\"args\":{\"descriptor\":\"vendor.tavik.hardware.zelnfc.IZelNfc\",\"code\":1,"
            "\"flags\":0,\"request\":52}}");
    zelnfc_tool::MergedTrace withDied;
    std::vector<std::string> all = paths;
    all.push_back(died);
    ASSERT_TRUE(zelnfc_tool::mergeTraceFiles(all, &withDied, &error)) << error;
    zelnfc_tool::TraceSummary summary;
    ASSERT_TRUE(zelnfc_tool::summarizeTraceFiles(all, &summary, &error)) << error;

    const std::vector<zelnfc_tool::ViewMethodSummary> rows = zelnfc_tool::traceViewSummary(withDied);
    ASSERT_EQ(rows.size(), summary.methods.size());
    int64_t unfinished = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const zelnfc_tool::ViewMethodSummary& row = rows[i];
        const zelnfc_tool::MethodSummary& m = summary.methods[i];
        SCOPED_TRACE(row.side + " " + row.method);
        EXPECT_EQ(row.side, m.side);
        EXPECT_EQ(row.calls, m.calls);
        EXPECT_EQ(row.failures, m.failures);
        EXPECT_EQ(row.p50Us, m.p50Us);
        EXPECT_EQ(row.p90Us, m.p90Us);
        EXPECT_EQ(row.p99Us, m.p99Us);
        EXPECT_EQ(row.maxUs, m.maxUs);
        unfinished += row.unfinished;
        if (row.unfinished > 0) {
            EXPECT_EQ(row.side, "in");
            EXPECT_EQ(row.method, "getVendorParam");
        }
    }
    EXPECT_EQ(unfinished, summary.unfinished);
    EXPECT_EQ(unfinished, 1);

    // On the page, as rows of its table (the fixture's client: four
    // getVendorParam calls, one failed, 20 us at the median, 40 at most).
    const std::string html = zelnfc_tool::traceViewHtml(merged);
    EXPECT_NE(html.find("<tr data-side=\"out\" data-method=\"getVendorParam\"><td>out</td>"
                        "<td>getVendorParam</td><td>4</td><td>1</td><td>0</td><td>20.0</td>"
                        "<td>40.0</td><td>40.0</td><td>40.0</td></tr>"),
              std::string::npos)
            << html.substr(html.find("<table"), 2000);
}

// Names come from the files: none of them can end the page's script or
// add markup to it; and a call that ends past the largest double (an end
// JSON cannot say) does not break the page's data.
TEST(TraceView, NamesFromTheFilesStayText) {
    TraceDir dir;
    const std::string hostile = "</script><script>alert(1)</script><!-- <img src=x>";
    const std::string path = dir.write(
            7, hostile,
            callRecord("out", 7, 7, 10, 5, 1, 4, 0, "x.<b>&\"") +
                    callRecord("out", 7, 7, 20, 5, 1, 4) +
                    ",\n{\"name\":\"call\",\"cat\":\"out\",\"ph\":\"X\",\"ts\":1e308,\"dur\":1e308,"
                    "\"pid\":7,\"tid\":7,\"args\":{\"descriptor\":\"d\",\"code\":1,\"request\":1,"
                    "\"reply\":1,\"status\":0}}");
    zelnfc_tool::MergedTrace merged;
    std::string error;
    ASSERT_TRUE(zelnfc_tool::mergeTraceFiles({path}, &merged, &error)) << error;
    const std::string html = zelnfc_tool::traceViewHtml(merged);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = html.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    };
    // The data's element and the drawing script's, and nothing else.
    EXPECT_EQ(count("<script"), 2u);
    EXPECT_EQ(count("</script>"), 2u);
    EXPECT_EQ(count("<!--"), 0u);
    EXPECT_EQ(count("<img"), 0u);
    EXPECT_EQ(count("<b>"), 0u);
    EXPECT_NE(html.find("<td>&lt;b&gt;&amp;&quot; code 1</td>"), std::string::npos)
            << html.substr(html.find("<table"), 2000);
    EXPECT_NE(html.find(R"("\u003c/script>\u003cscript>alert(1))"), std::string::npos);
    for (const char* word : {"inf", "nan", "NaN", "Infinity"}) {
        const size_t data = html.find("id=\"trace-data\"");
        EXPECT_EQ(html.find(word, data), html.find(word, html.find("</script>", data)))
                << word << " in the data";
    }
}

}  // namespace
