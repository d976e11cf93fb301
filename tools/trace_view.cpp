/*
 * Merges the calls of several trace files into one list in order of time, links each served call
 * to the client call it most likely answers, and writes the result as trace-event JSON or as a
 * single HTML page. mergeTraceFiles comes first and fills the MergedTrace that the writers only
 * read. In it, `callers` runs parallel to `calls` and holds positions in it, so reordering or
 * removing calls afterwards breaks the links. The page is made of fixed style, controls and script
 * around a table and a block of JSON data; the script draws that data in the browser, so the field
 * names and number codes written here must match what it reads.
 */
#include "trace_view.h"

#include "json_string.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace zelnfc_tool {

using binder_host::jsonQuoted;

namespace {

// Three decimals of a microsecond, so nanoseconds survive the trip: 12.3456 becomes 12.346. The
// exported events use the text as it is, while compactNumber trims it for the page.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// A call without an end is taken to last until the end of the whole trace, and its stored duration
// is not used. With a trace that ends at 100, a call begun at 40 and never ended reaches to 100,
// which lets it enclose served calls that outlived its last record.
double endOf(const TraceCall& call, double traceEnd) {
    return call.finished ? call.startUs + call.durationUs : traceEnd;
}

// The outcome's fields, as JSON members with a leading comma.
std::string outcomeFields(const TraceCall& call) {
    // One operand has to be a std::string, because two literals cannot be joined with +.
    std::string out = ",\"finished\":" + std::string(call.finished ? "true" : "false");
    // Without an end there is no reply, status or failure to report, so those members are left out
    // instead of being written as zeros that would read as a success.
    if (!call.finished) return out;
    out += ",\"reply\":" + std::to_string(call.replySize) + ",\"status\":" +
           std::to_string(call.status);
    // The exception pair is written only when the call has one, so a reader must treat both
    // members as optional even in a finished call.
    if (call.hasException) {
        out += ",\"exception\":" + std::to_string(call.exception) +
               ",\"serviceSpecific\":" + std::to_string(call.serviceSpecific);
    }
    return out + ",\"failed\":" + (call.failed ? "true" : "false");
}

}  // namespace

// Gives `merged` its calls, names and links in that order, as the links need the full, sorted
// list. It adds to the calls and names already there, so pass in an empty MergedTrace. When a file
// fails, the function returns at once: calls of earlier files may be in `merged`, unsorted and
// without links, and it should not be handed to the writers.
bool mergeTraceFiles(const std::vector<std::string>& paths, MergedTrace* merged,
                     std::string* error) {
    std::set<int64_t> named;
    for (const std::string& path : paths) {
        TraceFile file;
        if (!readTraceFile(path, &file, error)) return false;
        for (const auto& entry : file.processNames) {
            // The first name met for a pid is kept and later ones are dropped, so the order of
            // `paths` decides when two files name the same pid differently. One entry per pid also
            // means one metadata event per process in the export.
            if (named.insert(entry.first).second) merged->processNames.push_back(entry);
        }
        for (TraceCall& call : file.calls) merged->calls.push_back(std::move(call));
    }
    // The link search below bisects by start time and the page's script stops drawing at the first
    // call that begins after the view, so both depend on this order. Being stable, the sort leaves
    // calls with equal starts in the order of the files and of the records within them, which
    // makes the output the same from run to run.
    std::stable_sort(merged->calls.begin(), merged->calls.end(),
                     [](const TraceCall& a, const TraceCall& b) { return a.startUs < b.startUs; });
    // Has to be known in full before endOf is first asked, since each unfinished call ends here. A
    // finished call from 10 that lasts 30 and another from 25 that lasts 50 give 75.
    double traceEnd = 0;
    for (const TraceCall& call : merged->calls) {
        traceEnd = std::max(traceEnd, call.startUs + call.durationUs);
    }
    // Each served call inside the tightest wait of a client call of the same
    // method that encloses it: another process's, or the same thread's (a
    // call across an in-process connection). The client calls of a method,
    // by start, are searched back from the last one that began before the
    // served call; one that began earlier than the served call's end minus
    // the tightest wait found so far cannot be tighter, and one that began
    // before the served call's end minus the method's longest wait cannot
    // enclose it: either ends the search.
    merged->callers.assign(merged->calls.size(), -1);
    // The client calls of one method: positions in merged->calls, not copies, and the longest wait
    // among them. The longest wait bounds how far back the search for a caller has to look.
    struct Outs {
        std::vector<size_t> byStart;
        double longest = 0;
    };
    // Keyed by descriptor and code together, because different interfaces use the same codes.
    std::map<std::pair<std::string, uint32_t>, Outs> outsByMethod;
    for (size_t j = 0; j < merged->calls.size(); ++j) {
        const TraceCall& out = merged->calls[j];
        if (out.side != "out") continue;
        Outs& outs = outsByMethod[{out.descriptor, out.code}];
        // The positions are added while walking the sorted calls, so the list is in order of start
        // without a sort of its own. The std::upper_bound below needs that order.
        outs.byStart.push_back(j);
        // Uses endOf and not durationUs, so an unfinished client call counts with its reach to the
        // end of the trace. A smaller bound would end the search before such a call is looked at.
        outs.longest = std::max(outs.longest, endOf(out, traceEnd) - out.startUs);
    }
    for (size_t i = 0; i < merged->calls.size(); ++i) {
        const TraceCall& in = merged->calls[i];
        if (in.side != "in") continue;
        auto method = outsByMethod.find({in.descriptor, in.code});
        // No client call of this method was recorded, for instance because only the service was
        // traced. The entry in `callers` keeps its -1, which the writers take as no link.
        if (method == outsByMethod.end()) continue;
        const std::vector<size_t>& outs = method->second.byStart;
        // The served call's own end, or the end of the trace when it never ended. In the latter
        // case only a client call that also reaches the end of the trace can enclose it.
        const double inEnd = endOf(in, traceEnd);
        // The calls are sorted by start, and so is each method's list.
        auto after = std::upper_bound(outs.begin(), outs.end(), in.startUs,
                                      [&](double start, size_t j) {
                                          // Strictly less, so that a client call that starts at
                                          // the very time of the served one remains a candidate.
                                          // With starts 10, 20 and 30 and a served call at 20,
                                          // `after` points to 30 and the walk back begins with 20.
                                          return start < merged->calls[j].startUs;
                                      });
        // Has a meaning only once callers[i] is set; the tests below look at callers[i] first.
        // Example: client A runs from 0 to 100, B from 10 to 50, and another process serves from
        // 20 to 45. B is met first, encloses the call and sets tightest to 40. For A the distance
        // from its start to the served end is 45, more than 40, so the search ends and B stays the
        // caller.
        double tightest = 0;
        for (auto it = after; it != outs.begin();) {
            const size_t j = *--it;
            const TraceCall& out = merged->calls[j];
            // A client call that encloses the served one lasts at least from its own start to the
            // served end. Going back, that distance only grows, so once it passes the longest wait
            // no earlier call can enclose either, and the loop may break. Equality must go on: a
            // wait of just that length still fits.
            if (inEnd - out.startUs > method->second.longest) break;
            // The same argument against the best match so far: an earlier call would have to last
            // longer than `tightest` to enclose the served one, so it could not replace it.
            // Without this stop the result would be the same, but each search could run back over
            // many more calls.
            if (merged->callers[i] >= 0 && inEnd - out.startUs > tightest) break;
            // In another process any thread may be the caller. Within one process only the same
            // thread counts, as a call across an in-process connection runs on its caller's
            // thread; a client call on a sibling thread that merely overlaps in time is passed
            // over.
            const bool crosses = out.pid != in.pid || out.tid == in.tid;
            // These go on instead of ending the search, because an unsuitable call says nothing of
            // the earlier ones: a call that began sooner may well end later and enclose the served
            // call.
            if (!crosses || endOf(out, traceEnd) < inEnd) continue;
            const double span = endOf(out, traceEnd) - out.startUs;
            // Strictly less, so of two equally long waits the one met first wins, which is the one
            // that began later.
            if (merged->callers[i] < 0 || span < tightest) {
                // A client call is not used up by a match: several served calls may point to the
                // same one. -1 marks no caller, hence the signed type.
                merged->callers[i] = static_cast<long>(j);
                tightest = span;
            }
        }
    }
    return true;
}

// Writes the merged trace in the trace-event format: process names first, then the calls, then the
// links between them. Names pass through jsonQuoted, as they come from the files and may hold
// quotes or backslashes; numbers are written directly.
std::string mergedTraceJson(const MergedTrace& merged) {
    std::string out = "{\"traceEvents\":[\n";
    bool first = true;
    // Puts the separator before each event but the first, since JSON allows no comma after the
    // last one. The flag is shared by the three loops below, so any of them may be empty without
    // leaving a stray comma.
    auto add = [&](const std::string& event) {
        out += (first ? "" : ",\n") + event;
        first = false;
    };
    for (const auto& [pid, name] : merged.processNames) {
        // A metadata event ("M"), by which viewers show a name in place of a bare pid. It concerns
        // the process as a whole, so its tid is only filled in with 0.
        add("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
            ",\"tid\":0,\"args\":{\"name\":" + jsonQuoted(name) + "}}");
    }
    for (const TraceCall& call : merged.calls) {
        const std::string name = callName(call.descriptor, call.code);
        // A finished call is one complete event ("X") that carries its own duration. An unfinished
        // one is a begin event ("B") with no end event to match, which is how the format shows a
        // span still open, so it has no "dur" member.
        std::string event = "{\"name\":" + jsonQuoted(name) + ",\"cat\":" + jsonQuoted(call.side) +
                            ",\"ph\":\"" + (call.finished ? "X" : "B") + "\",\"ts\":" +
                            number(call.startUs);
        if (call.finished) event += ",\"dur\":" + number(call.durationUs);
        // outcomeFields starts with its own comma and so must follow at least one member of
        // `args`. The two braces at the end close `args` and the event.
        event += ",\"pid\":" + std::to_string(call.pid) + ",\"tid\":" + std::to_string(call.tid) +
                 ",\"args\":{\"method\":" + jsonQuoted(name) + ",\"descriptor\":" +
                 jsonQuoted(call.descriptor) + ",\"code\":" + std::to_string(call.code) +
                 ",\"flags\":" + std::to_string(call.flags) + ",\"request\":" +
                 std::to_string(call.requestSize) + ",\"direction\":" + jsonQuoted(call.side) +
                 ",\"outcome\":" + jsonQuoted(outcomeName(call)) + outcomeFields(call) + "}}";
        add(event);
    }
    // A flow from each client call to the service call that served it, in the
    // format's own events: its start inside the client's span, its end bound
    // to the enclosing span of the service (bp "e"), so that other viewers of
    // the format draw the link too.
    for (size_t i = 0; i < merged.calls.size() && i < merged.callers.size(); ++i) {
        // Skips client calls, whose entry is not set by the search, and served calls for which no
        // caller was found. The test must come before the cast below, which would turn -1 into a
        // huge position.
        if (merged.callers[i] < 0) continue;
        const TraceCall& served = merged.calls[i];
        const TraceCall& call = merged.calls[static_cast<size_t>(merged.callers[i])];
        const std::string name = jsonQuoted(callName(served.descriptor, served.code));
        // The flow's start and finish are paired by name, category and id, so both take this same
        // text. The served call's position serves as id: it has at most one caller, so the id is
        // unique, and a client call linked to three served calls starts three separate flows.
        const std::string common = ",\"cat\":\"call\",\"id\":" + std::to_string(i) +
                                   ",\"args\":{\"method\":" + name + ",\"outcome\":" +
                                   jsonQuoted(outcomeName(served)) + "}";
        // Placed at the client call's start, which is not later than the served call's start
        // because the search took only such calls. The flow therefore runs forward in time.
        add("{\"name\":" + name + common + ",\"ph\":\"s\",\"ts\":" + number(call.startUs) +
            ",\"pid\":" + std::to_string(call.pid) + ",\"tid\":" + std::to_string(call.tid) + "}");
        // Carries the pid and tid of the serving side, as the finish must lie on the thread whose
        // span it is bound to.
        add("{\"name\":" + name + common + ",\"ph\":\"f\",\"bp\":\"e\",\"ts\":" +
            number(served.startUs) + ",\"pid\":" + std::to_string(served.pid) +
            ",\"tid\":" + std::to_string(served.tid) + "}");
    }
    return out + "\n]}\n";
}

namespace {

// The page: its style, its controls and the script that draws the data of
// #trace-data on a canvas, culled to the time in view, so that a page of a
// hundred thousand calls pans as smoothly as one of ten. Plain DOM and canvas
// calls, no library: the page is whole without the network. (A string
// literal may hold 65,536 characters: split the script in two before it
// grows that long.)
constexpr const char* kPageStyle = R"CSS(
body { font: 12px sans-serif; margin: 8px; }
h1 { font-size: 16px; margin: 0 0 4px; }
h2 { font-size: 14px; margin: 12px 0 4px; }
#controls { display: flex; gap: 12px; align-items: center; flex-wrap: wrap; margin: 4px 0; }
#legend span.swatch { display: inline-block; width: 14px; height: 10px; margin: 0 3px 0 8px;
                      vertical-align: middle; border: 1px solid; }
#timeline { position: relative; border: 1px solid #ccc; }
#timeline canvas { display: block; cursor: grab; outline: none; }
#tooltip { position: absolute; display: none; pointer-events: none; background: #fffff0;
           border: 1px solid #888; padding: 4px 6px; white-space: pre; font: 11px monospace;
           box-shadow: 1px 1px 4px rgba(0,0,0,.3); z-index: 1; }
#summary { border-collapse: collapse; }
#summary th, #summary td { border: 1px solid #ddd; padding: 2px 6px; text-align: right; }
#summary td:nth-child(2), #summary th:nth-child(2) { text-align: left; }
#summary tbody tr { cursor: pointer; }
#summary tbody tr:hover { background: #eef; }
#summary tr.selected { background: #dde; }
)CSS";

// The script finds these elements by id when it starts, and uses them without a check for null, so
// an id renamed here must be renamed there and in the style. The option values are compared as
// text by the script's filter, which turns any it does not list into "all". The legend's colours
// repeat the script's STYLE table by hand: changing one alone makes the legend wrong.
constexpr const char* kPageControls = R"HTML(
<div id="controls">
<label>method <input id="filter-method" type="search" placeholder="part of a method name"></label>
<label>outcome <select id="filter-outcome">
<option value="all">all</option><option value="ok">ok</option>
<option value="failed">failed</option><option value="unfinished">unfinished</option>
</select></label>
<span id="filter-count"></span>
<span id="legend"><span class="swatch" style="background:#9ecae1;border-color:#3182bd"></span>client call
<span class="swatch" style="background:#a1d99b;border-color:#31a354"></span>service call
<span class="swatch" style="background:#fc9272;border-color:#de2d26"></span>failed
<span class="swatch" style="background:#fff;border-style:dashed"></span>never ended
<span style="margin-left:8px">&#x2506; served for</span></span>
</div>
<p id="help">Wheel or W/S, +/&minus;: zoom; drag, A/D or &larr;/&rarr;: pan; &uarr;/&darr; or
Shift and the wheel: scroll rows; 0: the whole trace. Click a program's row (&#x25b8;) to show its processes one by one.
Hover a call for its details.</p>
<div id="timeline" tabindex="0"><canvas id="timeline-canvas"></canvas><div id="tooltip"></div></div>
)HTML";

// Runs as soon as it is parsed and expects the controls, the table and the data before it. In each
// row `reach` holds the latest end among the calls up to that one, so it never falls and can be
// bisected although the ends themselves are unordered: ends 100, 30, 60 give 100, 100, 100, and a
// view from 80 begins with the first call. Drawing stops at the first call that starts after the
// view, which is right only for calls in order of start. Opening or folding a program changes the
// rows, so layout, resize and draw follow in that order.
constexpr const char* kPageScript = R"JS(
(function () {
  'use strict';
  var began = performance.now();
  var data = JSON.parse(document.getElementById('trace-data').textContent);
  var cols = data.calls;
  var n = cols.start.length;
  var span = Math.max(data.span, 1);
  var ELLIPSIS = '\u2026', CROSS = '\u2717', MICRO = '\u00b5';

  // The calls, one typed array per field; an unfinished call reaches to the
  // end of the trace.
  var start = Float64Array.from(cols.start);
  var end = new Float64Array(n);
  var flags = Uint8Array.from(cols.flags);
  for (var i = 0; i < n; ++i) end[i] = cols.duration[i] < 0 ? data.span : start[i] + cols.duration[i];
  var FAILED = 1, UNFINISHED = 2;

  // Maps, not objects: a name from a file may be "__proto__" or "constructor".
  var names = new Map();
  data.processes.forEach(function (p) { names.set(p[0], p[1]); });
  function processName(pid) { return names.has(pid) ? names.get(pid) : 'pid ' + pid; }

  function labelOf(i) {
    var text = data.methods[cols.method[i]];
    if (flags[i] & FAILED) text += ' ' + CROSS + ' ' + data.outcomes[cols.outcome[i]];
    if (flags[i] & UNFINISHED) text += ' (unfinished)';
    return text;
  }

  // Programs: the processes of one name. A program of several processes
  // (short-lived clients, mostly) is one folded row until clicked open.
  var programs = [], programOf = new Map();
  var threadFirst = new Float64Array(data.threads.length).fill(Infinity);
  var threadLast = new Float64Array(data.threads.length).fill(-Infinity);
  for (i = 0; i < n; ++i) {
    var th = cols.thread[i];
    if (start[i] < threadFirst[th]) threadFirst[th] = start[i];
    if (end[i] > threadLast[th]) threadLast[th] = end[i];
  }
  data.threads.forEach(function (t, index) {
    var name = processName(t[0]);
    var program = programOf.get(name);
    if (!program) {
      program = {name: name, pids: [], processes: new Map(), first: Infinity, folded: false};
      programOf.set(name, program);
      programs.push(program);
    }
    var process = program.processes.get(t[0]);
    if (!process) {
      process = {pid: t[0], threads: [], first: Infinity, last: -Infinity};
      program.processes.set(t[0], process);
      program.pids.push(t[0]);
    }
    process.threads.push(index);
    process.first = Math.min(process.first, threadFirst[index]);
    process.last = Math.max(process.last, threadLast[index]);
    program.first = Math.min(program.first, threadFirst[index]);
  });
  programs.sort(function (a, b) { return a.first - b.first; });
  programs.forEach(function (program) {
    program.folded = program.pids.length > 1;
    program.pids.sort(function (a, b) {
      return program.processes.get(a).first - program.processes.get(b).first || a - b;
    });
    program.pids.forEach(function (pid) {
      program.processes.get(pid).threads.sort(function (a, b) {
        return data.threads[a][1] - data.threads[b][1];
      });
    });
  });

  var ROW = 44, DEPTH = 12, LANE = 26, LANE_DEPTH = 6, MAX_LANES = 6, HEADER = 20;
  var LABELS = 240, AXIS = 30;

  // The rows as laid out now, and each call's row and lane in them.
  var rows = [], rowOf = new Int32Array(n), laneOf = new Uint8Array(n), totalHeight = 0;
  function layout() {
    rows = [];
    var rowOfThread = new Int32Array(data.threads.length);
    var laneOfThread = new Uint8Array(data.threads.length);
    var top = 0;
    function add(row) {
      row.top = top;
      top += row.height;
      row.calls = [];
      rows.push(row);
      return rows.length - 1;
    }
    programs.forEach(function (program) {
      var several = program.pids.length > 1;
      if (several && program.folded) {
        // The processes packed into lanes by their lifetimes.
        var laneEnds = [];
        program.pids.forEach(function (pid) {
          var process = program.processes.get(pid);
          var lane = -1;
          for (var l = 0; l < laneEnds.length; ++l) {
            if (laneEnds[l] <= process.first) { lane = l; break; }
          }
          if (lane < 0 && laneEnds.length < MAX_LANES) { lane = laneEnds.length; laneEnds.push(0); }
          if (lane < 0) {
            lane = 0;
            for (l = 1; l < laneEnds.length; ++l) if (laneEnds[l] < laneEnds[lane]) lane = l;
          }
          laneEnds[lane] = Math.max(laneEnds[lane], process.last);
          process.threads.forEach(function (t) { laneOfThread[t] = lane; });
        });
        var index = add({kind: 'program', program: program, folded: true,
                         label: '\u25b8 ' + program.name + ': ' + program.pids.length + ' processes',
                         lanes: Math.max(laneEnds.length, 1),
                         height: Math.max(laneEnds.length, 1) * LANE + 8});
        program.pids.forEach(function (pid) {
          program.processes.get(pid).threads.forEach(function (t) { rowOfThread[t] = index; });
        });
        return;
      }
      if (several) {
        add({kind: 'program', program: program, folded: false, lanes: 0, height: HEADER,
             label: '\u25be ' + program.name + ': ' + program.pids.length + ' processes'});
      }
      program.pids.forEach(function (pid) {
        program.processes.get(pid).threads.forEach(function (t) {
          rowOfThread[t] = add({kind: 'thread', program: program, pid: pid, tid: data.threads[t][1],
                                label: (several ? '   ' : '') + program.name + ' ' + pid +
                                       ' thread ' + data.threads[t][1],
                                lanes: 1, height: ROW});
          laneOfThread[t] = 0;
        });
      });
    });
    totalHeight = top;
    for (var c = 0; c < n; ++c) {
      var t = cols.thread[c];
      rowOf[c] = rowOfThread[t];
      laneOf[c] = laneOfThread[t];
      rows[rowOf[c]].calls.push(c);
    }
    // Per row, its calls by start and the latest end among each prefix of
    // them: the first call that may reach into a time is found by bisection.
    rows.forEach(function (row) {
      row.calls = Int32Array.from(row.calls);
      row.reach = new Float64Array(row.calls.length);
      var reach = -Infinity;
      for (var k = 0; k < row.calls.length; ++k) {
        reach = Math.max(reach, end[row.calls[k]]);
        row.reach[k] = reach;
      }
    });
  }

  // The calls that match the filter.
  var filter = {method: '', outcome: 'all'};
  var shown = new Uint8Array(n).fill(1), shownCount = n;
  function applyFilter() {
    var needle = filter.method.toLowerCase();
    var methodShown = data.methods.map(function (m) {
      return needle === '' || m.toLowerCase().indexOf(needle) >= 0;
    });
    shownCount = 0;
    for (var c = 0; c < n; ++c) {
      var f = flags[c];
      var outcome = filter.outcome === 'all' ||
                    (filter.outcome === 'ok' && f === 0) ||
                    (filter.outcome === 'failed' && (f & FAILED) !== 0) ||
                    (filter.outcome === 'unfinished' && (f & UNFINISHED) !== 0);
      shown[c] = methodShown[cols.method[c]] && outcome ? 1 : 0;
      shownCount += shown[c];
    }
    document.getElementById('filter-count').textContent =
        shownCount + ' of ' + n + ' calls shown';
  }

  var canvas = document.getElementById('timeline-canvas');
  var ctx = canvas.getContext('2d');
  var tooltip = document.getElementById('tooltip');
  var width = 0, height = 0;
  var view = {from: -span * 0.01, to: span * 1.01}, scrollTop = 0;
  var MIN_RANGE = 0.5;
  function plotWidth() { return Math.max(width - LABELS, 1); }
  function xOf(t) { return LABELS + (t - view.from) * plotWidth() / (view.to - view.from); }
  function timeAt(x) { return view.from + (x - LABELS) * (view.to - view.from) / plotWidth(); }

  function resize() {
    var box = document.getElementById('timeline');
    width = Math.max(box.clientWidth, 320);
    var room = window.innerHeight - box.getBoundingClientRect().top - 12;
    height = Math.round(Math.min(AXIS + totalHeight + 4, Math.max(room, 240)));
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    clampScroll();
  }
  function clampScroll() {
    scrollTop = Math.max(0, Math.min(scrollTop, totalHeight - (height - AXIS)));
  }

  // Text that fits `room` pixels: whole, or cut and ended with an ellipsis;
  // '' when not even one letter and the ellipsis fit.
  var measured = new Map();
  function measure(text) {
    var key = ctx.font + '|' + text;
    var w = measured.get(key);
    if (w === undefined) { w = ctx.measureText(text).width; measured.set(key, w); }
    return w;
  }
  function fit(text, room) {
    if (measure(text) <= room) return text;
    var low = 0, high = text.length - 1;
    while (low < high) {
      var mid = (low + high + 1) >> 1;
      if (measure(text.slice(0, mid) + ELLIPSIS) <= room) low = mid; else high = mid - 1;
    }
    return low === 0 ? '' : text.slice(0, low) + ELLIPSIS;
  }

  // The time axis: a step of 1, 2 or 5 times a power of ten, at least 90 px
  // apart, in the unit that suits the step (0.5 ms, not 500 us).
  function axis() {
    var least = (view.to - view.from) * 90 / plotWidth();
    var power = Math.pow(10, Math.floor(Math.log10(least)));
    var step = [1, 2, 5, 10].map(function (m) { return m * power; })
                            .filter(function (s) { return s >= least; })[0];
    var unit = step >= 1e5 ? ['s', 1e6] : step >= 100 ? ['ms', 1e3] : [MICRO + 's', 1];
    var decimals = Math.max(0, -Math.floor(Math.log10(step / unit[1]) + 1e-9));
    var ticks = [];
    for (var t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
      ticks.push({t: t, text: (t / unit[1]).toFixed(decimals) + ' ' + unit[0]});
    }
    return {unit: unit[0], step: step, ticks: ticks};
  }

  function formatTime(us) {
    var a = Math.abs(us);
    if (a >= 1e6) return (us / 1e6).toFixed(6) + ' s';
    if (a >= 1e3) return (us / 1e3).toFixed(3) + ' ms';
    return us.toFixed(1) + ' ' + MICRO + 's';
  }

  // Where call `c` is drawn in its row, before clipping to the plot.
  function geometry(c) {
    var row = rows[rowOf[c]];
    var depth = Math.min(cols.depth[c], 2);
    var x0 = xOf(start[c]), x1 = xOf(end[c]);
    if (x1 - x0 < 1) x1 = x0 + 1;
    var y, h;
    if (row.kind === 'program') {
      y = AXIS + row.top - scrollTop + 4 + laneOf[c] * LANE + depth * LANE_DEPTH;
      h = LANE - 4 - depth * LANE_DEPTH;
    } else {
      y = AXIS + row.top - scrollTop + 4 + depth * DEPTH;
      h = ROW - 8 - depth * DEPTH;
    }
    return {x0: x0, x1: x1, y: y, h: h};
  }

  // Each visible call of `row` in [from, to], in start order.
  function eachInRange(row, from, to, visit) {
    var calls = row.calls, reach = row.reach;
    var low = 0, high = calls.length;
    while (low < high) {
      var mid = (low + high) >> 1;
      if (reach[mid] < from) low = mid + 1; else high = mid;
    }
    for (var k = low; k < calls.length; ++k) {
      var c = calls[k];
      if (start[c] > to) break;
      if (end[c] >= from && shown[c]) visit(c);
    }
  }

  var STYLE = {
    out: ['#9ecae1', '#3182bd'], in: ['#a1d99b', '#31a354'], failed: ['#fc9272', '#de2d26']
  };
  var state = {visible: 0, labels: [], links: [], hovered: -1, firstDrawMs: 0, drawMs: 0,
               draws: 0, axis: null};

  function draw() {
    var drawBegan = performance.now();
    ctx.clearRect(0, 0, width, height);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, width, height);
    var plotRight = width;
    var labels = [], links = [], visible = 0;
    ctx.save();
    ctx.beginPath();
    ctx.rect(LABELS, AXIS, plotRight - LABELS, height - AXIS);
    ctx.clip();
    ctx.font = '10px sans-serif';
    ctx.textBaseline = 'middle';
    rows.forEach(function (row, r) {
      var rowY = AXIS + row.top - scrollTop;
      if (rowY > height || rowY + row.height < AXIS) return;
      if (r % 2) { ctx.fillStyle = '#f7f7f7'; ctx.fillRect(LABELS, rowY, plotRight - LABELS, row.height); }
      // Calls narrower than a pixel: one per pixel column, lane, depth and
      // colour is enough.
      var lastColumn = {};
      eachInRange(row, view.from, view.to, function (c) {
        ++visible;
        var g = geometry(c);
        var x0 = Math.max(g.x0, LABELS - 1), x1 = Math.min(g.x1, plotRight + 1);
        var kind = flags[c] & FAILED ? 'failed' : cols.side[c] ? 'in' : 'out';
        var w = x1 - x0;
        if (w < 2) {
          var key = laneOf[c] * 8 + Math.min(cols.depth[c], 2) * 2 + (kind === 'failed' ? 1 : 0) +
                    (kind === 'in' ? 64 : 0);
          var column = Math.floor(x0);
          if (lastColumn[key] === column) return;
          lastColumn[key] = column;
        }
        var style = STYLE[kind];
        var unfinished = (flags[c] & UNFINISHED) !== 0;
        ctx.globalAlpha = unfinished ? 0.5 : 1;
        ctx.fillStyle = style[0];
        ctx.fillRect(x0, g.y, Math.max(w, 1), g.h);
        ctx.globalAlpha = 1;
        if (w >= 3) {
          ctx.strokeStyle = style[1];
          ctx.lineWidth = kind === 'failed' ? 2 : 1;
          ctx.setLineDash(unfinished ? [4, 2] : []);
          ctx.strokeRect(x0 + 0.5, g.y + 0.5, w - 1, g.h - 1);
          ctx.setLineDash([]);
        }
        if (w >= 12) {
          var full = labelOf(c), room = w - 6;
          var text = fit(full, room);
          if (text) {
            ctx.fillStyle = '#000';
            ctx.fillText(text, x0 + 3, g.y + Math.min(g.h / 2, 9));
            if (labels.length < 5000) {
              labels.push({call: c, text: text, full: full, room: room, width: measure(text)});
            }
          }
        }
        // Links only from spans wide enough to see; zoomed out they would
        // hide the calls.
        if (cols.caller[c] >= 0 && w >= 3 && links.length < 5000) links.push([c, g]);
      });
    });
    // Dotted links from each served call up to the row of the call it served.
    ctx.strokeStyle = '#888';
    ctx.lineWidth = 1;
    ctx.setLineDash([2, 2]);
    ctx.beginPath();
    links.forEach(function (link) {
      var caller = cols.caller[link[0]], g = link[1];
      var cg = geometry(caller);
      var x = Math.max(g.x0, LABELS) + 0.5;
      ctx.moveTo(x, cg.y + cg.h / 2);
      ctx.lineTo(x, cg.y + cg.h / 2 < g.y ? g.y : g.y + g.h);
    });
    ctx.stroke();
    ctx.setLineDash([]);
    if (state.hovered >= 0 && shown[state.hovered]) {
      var hg = geometry(state.hovered);
      ctx.strokeStyle = '#000';
      ctx.lineWidth = 2;
      var hx0 = Math.max(hg.x0, LABELS - 2), hx1 = Math.min(hg.x1, plotRight + 2);
      ctx.strokeRect(hx0, hg.y - 1, Math.max(hx1 - hx0, 2), hg.h + 2);
    }
    ctx.restore();

    // Row labels, with the separators.
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, AXIS, width, height - AXIS);
    ctx.clip();
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, AXIS, LABELS, height - AXIS);
    ctx.textBaseline = 'middle';
    rows.forEach(function (row) {
      var rowY = AXIS + row.top - scrollTop;
      if (rowY > height || rowY + row.height < AXIS) return;
      ctx.strokeStyle = '#ddd';
      ctx.beginPath();
      ctx.moveTo(0, rowY + 0.5);
      ctx.lineTo(width, rowY + 0.5);
      ctx.stroke();
      ctx.font = row.kind === 'program' ? 'bold 12px sans-serif' : '12px sans-serif';
      ctx.fillStyle = row.kind === 'program' ? '#124' : '#333';
      row.drawn = fit(row.label, LABELS - 8);
      ctx.fillText(row.drawn, 4, rowY + Math.min(row.height / 2, 12));
    });
    ctx.strokeStyle = '#bbb';
    ctx.beginPath();
    ctx.moveTo(LABELS - 0.5, AXIS);
    ctx.lineTo(LABELS - 0.5, height);
    ctx.stroke();
    // Where the rows in view are among all of them, when they do not fit.
    var room = height - AXIS;
    if (totalHeight > room) {
      ctx.fillStyle = 'rgba(0,0,0,0.25)';
      ctx.fillRect(width - 5, AXIS + room * scrollTop / totalHeight, 4,
                   Math.max(room * room / totalHeight, 8));
    }
    ctx.restore();

    // The axis, with a faint line down the plot at each tick.
    var a = axis();
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, width, AXIS);
    ctx.font = '11px sans-serif';
    ctx.textBaseline = 'alphabetic';
    ctx.fillStyle = '#333';
    ctx.fillText('since the first call', 4, AXIS - 10);
    a.ticks.forEach(function (tick) {
      var x = Math.round(xOf(tick.t)) + 0.5;
      ctx.strokeStyle = '#999';
      ctx.beginPath();
      ctx.moveTo(x, AXIS - 6);
      ctx.lineTo(x, AXIS);
      ctx.stroke();
      ctx.strokeStyle = 'rgba(0,0,0,0.06)';
      ctx.beginPath();
      ctx.moveTo(x, AXIS);
      ctx.lineTo(x, height);
      ctx.stroke();
      ctx.fillStyle = '#333';
      ctx.fillText(tick.text, x + 3, AXIS - 10);
    });
    ctx.strokeStyle = '#999';
    ctx.beginPath();
    ctx.moveTo(0, AXIS - 0.5);
    ctx.lineTo(width, AXIS - 0.5);
    ctx.stroke();

    state.visible = visible;
    state.labels = labels;
    state.links = links.map(function (link) { return [link[0], cols.caller[link[0]]]; });
    state.axis = a;
    state.drawMs = performance.now() - drawBegan;
    ++state.draws;
  }

  var pending = false;
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(function () { pending = false; draw(); });
  }

  function setView(from, to) {
    var range = Math.max(to - from, MIN_RANGE);
    var mid = (from + to) / 2;
    range = Math.min(range, span * 1.5);
    from = mid - range / 2;
    var lowest = -span * 0.25, highest = span * 1.25;
    from = Math.max(lowest, Math.min(from, highest - range));
    view.from = from;
    view.to = from + range;
  }
  function zoom(factor, x) {
    if (x === undefined || x < LABELS) x = LABELS + plotWidth() / 2;
    var t = timeAt(x), range = (view.to - view.from) * factor;
    range = Math.max(range, MIN_RANGE);
    var share = (x - LABELS) / plotWidth();
    setView(t - share * range, t - share * range + range);
  }
  function pan(pixels) {
    var dt = pixels * (view.to - view.from) / plotWidth();
    setView(view.from + dt, view.to + dt);
  }
  function scrollRows(pixels) {
    scrollTop += pixels;
    clampScroll();
  }

  // The call under a point of the canvas, or -1: the last drawn (the
  // deepest) whose box holds it, 3 px of slack for narrow ones.
  function callAt(x, y) {
    if (x < LABELS || y < AXIS) return -1;
    var row = rowAtY(y);
    if (!row) return -1;
    var slack = 3 * (view.to - view.from) / plotWidth();
    var t = timeAt(x), found = -1;
    eachInRange(row, t - slack, t + slack, function (c) {
      var g = geometry(c);
      if (y >= g.y && y <= g.y + g.h && x >= g.x0 - 3 && x <= g.x1 + 3) found = c;
    });
    return found;
  }
  function rowAtY(y) {
    var top = y - AXIS + scrollTop;
    for (var r = 0; r < rows.length; ++r) {
      if (top >= rows[r].top && top < rows[r].top + rows[r].height) return rows[r];
    }
    return null;
  }

  function describe(c) {
    var pid = data.threads[cols.thread[c]][0], tid = data.threads[cols.thread[c]][1];
    var f = flags[c];
    var lines = [labelOf(c),
                 (cols.side[c] ? 'service call (in)' : 'client call (out)') + ', ' +
                     (f & UNFINISHED ? 'never ended' : f & FAILED ? 'failed' : 'ok'),
                 'process ' + processName(pid) + ' ' + pid + ', thread ' + tid,
                 'start ' + formatTime(start[c]) + ' since the first call',
                 'duration ' + (f & UNFINISHED ? 'never ended (drawn to the end of the trace)'
                                               : formatTime(cols.duration[c])),
                 'outcome ' + data.outcomes[cols.outcome[c]],
                 'request ' + cols.request[c] + ' bytes' +
                     (f & UNFINISHED ? '' : ', reply ' + cols.reply[c] + ' bytes')];
    var caller = cols.caller[c];
    if (caller >= 0) {
      var cp = data.threads[cols.thread[caller]][0];
      lines.push('served for ' + data.methods[cols.method[caller]] + ' of ' + processName(cp) +
                 ' ' + cp + ' thread ' + data.threads[cols.thread[caller]][1]);
    }
    return lines.join('\n');
  }

  function hover(x, y) {
    var c = callAt(x, y);
    state.hovered = c;
    if (c < 0) {
      var row = x < LABELS ? rowAtY(y) : null;
      tooltip.style.display = row && row.drawn !== row.label ? 'block' : 'none';
      tooltip.textContent = row ? row.label.trim() : '';
    } else {
      tooltip.textContent = describe(c);
      tooltip.style.display = 'block';
    }
    if (tooltip.style.display === 'block') {
      var left = x + 14, top = y + 14;
      if (left + tooltip.offsetWidth > width) left = Math.max(0, x - 14 - tooltip.offsetWidth);
      tooltip.style.left = left + 'px';
      tooltip.style.top = top + 'px';
    }
    return c >= 0 ? tooltip.textContent : '';
  }

  // A program's label opens or folds its row; a click anywhere on a folded
  // row opens it.
  function click(x, y) {
    var row = y >= AXIS ? rowAtY(y) : null;
    if (!row || row.kind !== 'program' || (x >= LABELS && !row.folded)) return false;
    row.program.folded = !row.program.folded;
    layout();
    resize();
    return true;
  }

  // Mouse and keys.
  function local(event) {
    var box = canvas.getBoundingClientRect();
    return [event.clientX - box.left, event.clientY - box.top];
  }
  var drag = null;
  canvas.addEventListener('wheel', function (event) {
    event.preventDefault();
    var p = local(event);
    // Deltas in lines (some mice) or pages, as pixels.
    var unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? height : 1;
    var dx = event.deltaX * unit, dy = event.deltaY * unit;
    if (Math.abs(dx) > Math.abs(dy)) pan(dx);
    else if (event.shiftKey) scrollRows(dy);
    else zoom(Math.exp(dy * 0.002), p[0]);
    hover(p[0], p[1]);
    redraw();
  }, {passive: false});
  canvas.addEventListener('mousedown', function (event) {
    var p = local(event);
    drag = {x: p[0], y: p[1], moved: false};
    canvas.style.cursor = 'grabbing';
  });
  window.addEventListener('mousemove', function (event) {
    var p = local(event);
    if (drag) {
      var dx = p[0] - drag.x, dy = p[1] - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 2) drag.moved = true;
      if (drag.moved) {
        pan(-dx);
        scrollRows(-dy);
        drag.x = p[0];
        drag.y = p[1];
        tooltip.style.display = 'none';
        redraw();
      }
      return;
    }
    if (event.target === canvas) {
      hover(p[0], p[1]);
      redraw();
    }
  });
  window.addEventListener('mouseup', function (event) {
    if (!drag) return;
    var wasClick = !drag.moved;
    drag = null;
    canvas.style.cursor = '';
    var p = local(event);
    if (wasClick && event.target === canvas && click(p[0], p[1])) redraw();
  });
  canvas.addEventListener('mouseleave', function () {
    tooltip.style.display = 'none';
    state.hovered = -1;
    redraw();
  });
  function key(name) {
    switch (name) {
      case '+': case '=': case 'w': case 'W': zoom(0.7); return true;
      case '-': case '_': case 's': case 'S': zoom(1 / 0.7); return true;
      case 'a': case 'A': case 'ArrowLeft': pan(-plotWidth() * 0.2); return true;
      case 'd': case 'D': case 'ArrowRight': pan(plotWidth() * 0.2); return true;
      case 'ArrowUp': scrollRows(-40); return true;
      case 'ArrowDown': scrollRows(40); return true;
      case '0': case 'Home': setView(-span * 0.01, span * 1.01); return true;
    }
    return false;
  }
  window.addEventListener('keydown', function (event) {
    var target = event.target;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'SELECT')) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (key(event.key)) {
      event.preventDefault();
      redraw();
    }
  });
  window.addEventListener('resize', function () { resize(); redraw(); });

  var methodBox = document.getElementById('filter-method');
  var outcomeBox = document.getElementById('filter-outcome');
  function setFilter(method, outcome) {
    filter.method = method || '';
    filter.outcome = ['ok', 'failed', 'unfinished'].indexOf(outcome) >= 0 ? outcome : 'all';
    methodBox.value = filter.method;
    outcomeBox.value = filter.outcome;
    applyFilter();
    Array.prototype.forEach.call(document.querySelectorAll('#summary tbody tr'), function (tr) {
      tr.classList.toggle('selected', filter.method !== '' &&
                                      tr.getAttribute('data-method') === filter.method);
    });
  }
  methodBox.addEventListener('input', function () { setFilter(methodBox.value, filter.outcome); redraw(); });
  outcomeBox.addEventListener('change', function () { setFilter(filter.method, outcomeBox.value); redraw(); });
  Array.prototype.forEach.call(document.querySelectorAll('#summary tbody tr'), function (tr) {
    tr.addEventListener('click', function () {
      var method = tr.getAttribute('data-method');
      setFilter(filter.method === method ? '' : method, filter.outcome);
      redraw();
    });
  });

  layout();
  applyFilter();
  resize();
  draw();
  state.firstDrawMs = performance.now() - began;
  // Since the page began to load, its parsing included.
  state.shownAtMs = performance.now();
  document.body.setAttribute('data-drawn', n);
  document.body.setAttribute('data-first-draw-ms', state.firstDrawMs.toFixed(1));

  // For tests and for the console: drives the view as the mouse and the
  // keys do, draws at once, and reads back what was drawn. Times are in
  // microseconds since the first call; points in CSS pixels of the canvas.
  window.zelnfcView = {
    calls: n,
    span: data.span,
    zoomTo: function (from, to) { setView(from, to); draw(); return this.range(); },
    zoomBy: function (factor, x) { zoom(factor, x); draw(); return this.range(); },
    panBy: function (pixels) { pan(pixels); draw(); return this.range(); },
    key: function (name) { var used = key(name); draw(); return used; },
    range: function () { return [view.from, view.to]; },
    hoverAt: function (x, y) { var text = hover(x, y); draw(); return text; },
    // Hovers the middle of the visible part of call `c`.
    hoverCall: function (c) {
      var box = this.callBox(c);
      return box ? this.hoverAt(box.x + box.width / 2, box.y + box.height / 2) : '';
    },
    clickAt: function (x, y) { var done = click(x, y); draw(); return done; },
    // Opens or folds the row of program `name`.
    toggleProgram: function (name) {
      for (var r = 0; r < rows.length; ++r) {
        if (rows[r].kind === 'program' && rows[r].program.name === name) {
          return this.clickAt(4, AXIS + rows[r].top - scrollTop + 6);
        }
      }
      return false;
    },
    setFilter: function (method, outcome) { setFilter(method, outcome); draw(); return shownCount; },
    // Where call `c` is drawn, clipped to the plot; null when it is not.
    callBox: function (c) {
      if (c < 0 || c >= n || !shown[c] || end[c] < view.from || start[c] > view.to) return null;
      var g = geometry(c);
      var x0 = Math.max(g.x0, LABELS), x1 = Math.min(g.x1, width);
      if (g.y + g.h < AXIS || g.y > height) return null;
      return {x: x0, y: g.y, width: Math.max(x1 - x0, 1), height: g.h};
    },
    call: function (c) {
      var t = data.threads[cols.thread[c]];
      return {method: data.methods[cols.method[c]], side: cols.side[c] ? 'in' : 'out',
              pid: t[0], tid: t[1], process: processName(t[0]), start: start[c], end: end[c],
              failed: (flags[c] & FAILED) !== 0, finished: (flags[c] & UNFINISHED) === 0,
              outcome: data.outcomes[cols.outcome[c]], caller: cols.caller[c],
              request: cols.request[c], reply: cols.reply[c], label: labelOf(c),
              row: rows[rowOf[c]].label.trim(), shown: shown[c] === 1};
    },
    state: function () {
      return {
        range: [view.from, view.to], unit: state.axis.unit,
        ticks: state.axis.ticks.map(function (t) { return t.text; }),
        rows: rows.map(function (row) {
          return {label: row.label.trim(), drawn: row.drawn, kind: row.kind,
                  folded: !!row.folded, processes: row.program.pids.length,
                  calls: row.calls.length};
        }),
        visibleCalls: state.visible, shownCalls: shownCount, filter: {method: filter.method, outcome: filter.outcome},
        labels: state.labels.slice(), links: state.links.slice(),
        hovered: state.hovered, hoveredText: state.hovered >= 0 ? tooltip.textContent : '',
        firstDrawMs: state.firstDrawMs, shownAtMs: state.shownAtMs, lastDrawMs: state.drawMs, draws: state.draws,
        plot: [LABELS, width], height: height
      };
    }
  };
})();
)JS";

}  // namespace

namespace {

// Nearest-rank, as trace-summary counts them.
double percentile(const std::vector<double>& sorted, double p) {
    // Gives a duration that was really measured and no value in between: for 4 values p50 is rank
    // 2, index 1, and p99 rounds 3.96 up to rank 4, index 3. `sorted` must be in ascending order
    // and hold at least one value, as size() - 1 has no meaning for none; traceViewSummary checks
    // that before it calls.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// A time in microseconds for the page's data: three decimals at most,
// without trailing zeros; 0 for what is not a finite number (the end of a
// call of 1e308 us that began at 1e308), which JSON cannot say.
std::string compactNumber(double value) {
    if (!std::isfinite(value)) return "0";
    // Starts from three decimals and shortens: "12.500" becomes "12.5", while "10.000" loses its
    // zeros back to the point and then the point itself. The point is what keeps the loop from
    // eating the zeros of the 10. Shorter numbers matter here because the page holds several for
    // each call.
    std::string text = number(value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text == "-" || text.empty() ? "0" : text;
}

// For text between tags and for attributes in double quotes. A single quote is left as it is, so
// an attribute built with this must not be put in single quotes. Working byte by byte is fine for
// UTF-8, where the four characters replaced never occur inside a longer sequence.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            // Each input character is looked at once and what is added to `out` is not looked at
            // again, so the ampersands of the other replacements are not escaped twice. A name
            // that already reads "&lt;" becomes "&amp;lt;" and is shown just as it was written.
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// JSON for inside a <script> element. A '<' can only stand inside one of the
// JSON's strings, where \u003c means the same, so no "</script" or "<!--"
// in a name can end the element early or change how it is parsed.
std::string scriptSafe(const std::string& json) {
    // htmlEscaped would not do here: a browser does not decode entities inside a script element,
    // so "&quot;" would reach JSON.parse as it stands and break the data. The escape used instead
    // belongs to JSON, and the parser turns it back into the character.
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        if (c == '<') {
            // The doubled backslash is for C++; the page gets a single one, followed by u003c.
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

// The index of `value` in `table`, added when new.
size_t indexIn(std::vector<std::string>* table, std::map<std::string, size_t>* indices,
               const std::string& value) {
    // The size is passed before anything is pushed, so for a new value it is just the position the
    // push then gives it. For a known value emplace changes nothing and the old position is
    // returned: "a", "b", "a" give 0, 1, 0 and a table of two. Table and map must start empty
    // together and grow only through here, or positions and entries drift apart.
    auto [it, added] = indices->emplace(value, table->size());
    if (added) table->push_back(value);
    return it->second;
}

// The calls as the page's script takes them: names in tables, one array per
// field (columns parse faster and smaller than an object per call), times in
// microseconds since the first call began.
std::string pageData(const MergedTrace& merged) {
    // The time the calls span, by which the script scales its axis. The first usable call sets
    // both ends instead of being compared with 0: for calls from 5000 to 5100 and from 5200 to
    // 5500 the start is 5000 and the span 500, where a minimum begun at 0 would leave a long blank
    // before the first call.
    double traceStart = 0, traceEnd = 0;
    bool first = true;
    for (const TraceCall& call : merged.calls) {
        const double callEnd = call.startUs + call.durationUs;
        // Leaves a call with an endless or undefined time out of the span only. It still gets its
        // place in the columns below, as positions there must agree with merged.calls; its
        // unusable times become 0 in compactNumber.
        if (!std::isfinite(call.startUs) || !std::isfinite(callEnd)) continue;
        traceStart = first ? call.startUs : std::min(traceStart, call.startUs);
        traceEnd = first ? callEnd : std::max(traceEnd, callEnd);
        first = false;
    }
    std::vector<std::string> methods, outcomes;
    std::map<std::string, size_t> methodIndex, outcomeIndex;
    // Threads are told apart by pid and tid together, and stand in the order in which they first
    // appear in the sorted calls. The script groups them into processes and programs by name and
    // sorts them again for display.
    std::vector<std::pair<int64_t, int64_t>> threads;
    std::map<std::pair<int64_t, int64_t>, size_t> threadIndex;
    // One string per column, each filled by the same pass. Every column must get exactly one entry
    // for each call, because the script reads call number i at position i of them all; a new field
    // needs its append in the loop, its key in the text below and a reader in the script.
    std::string m, side, thread, start, duration, depth, outcome, flags, caller, request, reply;
    for (size_t i = 0; i < merged.calls.size(); ++i) {
        const TraceCall& c = merged.calls[i];
        const std::string comma = i ? "," : "";
        // The same trick as in indexIn, with the pair as key: `it` points to the thread's entry
        // whether it was added now or earlier, and its value is the thread's number.
        auto [it, added] = threadIndex.emplace(std::make_pair(c.pid, c.tid), threads.size());
        if (added) threads.emplace_back(c.pid, c.tid);
        m += comma + std::to_string(indexIn(&methods, &methodIndex, callName(c.descriptor, c.code)));
        // 0 and 1 stand for the sides, and the script tests the number as true or false: 0 is
        // drawn as a client call, anything else as a service call.
        side += comma + (c.side == "out" ? "0" : "1");
        thread += comma + std::to_string(it->second);
        // Made relative to the first call, so the axis begins at 0 and the numbers stay short:
        // 5200 in a trace from 5000 is written as 200.
        start += comma + compactNumber(c.startUs - traceStart);
        // A negative duration is the sign for a call that never ended. The script then draws the
        // call to the end of the span and does not show the number; a plain 0 would look like a
        // call that ended at once.
        duration += comma + (c.finished ? compactNumber(c.durationUs) : "-1");
        // Not below 0, because the script uses the depth as an offset down from the top of the
        // row. It sets its own upper bound of 2, so deeper calls share the last level.
        depth += comma + std::to_string(std::max(c.depth, 0));
        outcome += comma + std::to_string(indexIn(&outcomes, &outcomeIndex, outcomeName(c)));
        // Bit 1 is failed and bit 2 is unfinished, the same values as FAILED and UNFINISHED in the
        // script. A flag of 0 is what its "ok" filter looks for, so any further bit set here would
        // take the call out of that choice.
        flags += comma + std::to_string((c.failed ? 1 : 0) | (c.finished ? 0 : 2));
        // The caller is a position in merged.calls and needs no translation, since the columns
        // keep that order. -1 also stands in when `callers` is shorter than the calls, as in a
        // trace whose links were not worked out.
        caller += comma + std::to_string(i < merged.callers.size() ? merged.callers[i] : -1);
        request += comma + std::to_string(c.requestSize);
        reply += comma + std::to_string(c.replySize);
    }
    // `origin` holds the time that was taken off each start, so origin plus start gives back the
    // time in the files: 5000 and 200 stand for 5200.
    std::string data = "{\"origin\":" + compactNumber(traceStart) +
                       ",\"span\":" + compactNumber(traceEnd - traceStart) + ",\"processes\":[";
    for (size_t i = 0; i < merged.processNames.size(); ++i) {
        // Pairs of pid and name, in an array and not as an object keyed by pid, so the pid stays a
        // number for the script's Map and matches the pids in the thread table.
        data += (i ? ",[" : "[") + std::to_string(merged.processNames[i].first) + "," +
                jsonQuoted(merged.processNames[i].second) + "]";
    }
    data += "],\"threads\":[";
    for (size_t i = 0; i < threads.size(); ++i) {
        data += (i ? ",[" : "[") + std::to_string(threads[i].first) + "," +
                std::to_string(threads[i].second) + "]";
    }
    // Writes a table in its own order, which the numbers in the method and outcome columns depend
    // on; sorting it here would give the calls wrong names.
    auto strings = [](const std::vector<std::string>& table) {
        std::string out;
        for (size_t i = 0; i < table.size(); ++i) out += (i ? "," : "") + jsonQuoted(table[i]);
        return out;
    };
    // The keys under "calls" are the names the script reads from `cols`, so both sides have to
    // change together. The last two braces close "calls" and the whole object.
    data += "],\"methods\":[" + strings(methods) + "],\"outcomes\":[" + strings(outcomes) +
            "],\n\"calls\":{\"method\":[" + m + "],\n\"side\":[" + side + "],\n\"thread\":[" +
            thread + "],\n\"start\":[" + start + "],\n\"duration\":[" + duration +
            "],\n\"depth\":[" + depth + "],\n\"outcome\":[" + outcome + "],\n\"flags\":[" + flags +
            "],\n\"caller\":[" + caller + "],\n\"request\":[" + request + "],\n\"reply\":[" +
            reply + "]}}";
    return data;
}

// Builds the table as plain HTML, so it can be read even where the script does not run. The script
// relies on its id and on the rows being in a tbody: that is how it finds them to make them
// clickable and to mark the one selected.
std::string summaryTable(const std::vector<ViewMethodSummary>& rows) {
    std::string out =
            "<table id=\"summary\">\n<thead><tr><th>side</th><th>method</th><th>calls</th>"
            "<th>failed</th><th>unfinished</th><th>p50 us</th><th>p90 us</th><th>p99 us</th>"
            "<th>max us</th></tr></thead>\n<tbody>\n";
    // A method whose calls all went unfinished has no durations, and its times in the row are just
    // their defaults. The dash keeps those from being read as measured zeros. The count passed in
    // is that of the ended calls, not of the unfinished ones.
    auto us = [](double value, int64_t count) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return count > 0 ? std::string(text) : std::string("-");
    };
    for (const ViewMethodSummary& r : rows) {
        // A click copies data-method into the filter, which is compared with the method names of
        // pageData. Both come from callName, so they agree; a different wording in either place
        // would make the click show no calls.
        out += "<tr data-side=\"" + htmlEscaped(r.side) + "\" data-method=\"" +
               htmlEscaped(r.method) + "\"><td>" + htmlEscaped(r.side) + "</td><td>" +
               htmlEscaped(r.method) + "</td><td>" + std::to_string(r.calls) + "</td><td>" +
               std::to_string(r.failures) + "</td><td>" + std::to_string(r.unfinished) +
               "</td><td>" + us(r.p50Us, r.calls) + "</td><td>" + us(r.p90Us, r.calls) +
               "</td><td>" + us(r.p99Us, r.calls) + "</td><td>" + us(r.maxUs, r.calls) +
               "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

}  // namespace

// Counts as trace-summary does but also keeps the unfinished calls, per method and side. `calls`
// is the number that ended, so a method's total is `calls` plus `unfinished`: five begun, of which
// one never ended, give 4 and 1.
std::vector<ViewMethodSummary> traceViewSummary(const MergedTrace& merged) {
    // "out" sorts before "in" by the inverted side, as in trace-summary.
    using Key = std::tuple<bool, std::string, uint32_t>;
    struct Group {
        std::vector<double> durations;
        int64_t failures = 0;
        int64_t unfinished = 0;
    };
    std::map<Key, Group> groups;
    for (const TraceCall& call : merged.calls) {
        // Indexing makes the group when it is missing, and it is done before the check for an end,
        // so a method with only unfinished calls still gets its row.
        Group& group = groups[Key{call.side != "out", call.descriptor, call.code}];
        if (!call.finished) {
            ++group.unfinished;
            // An unfinished call has no true duration, and adding one would pull the percentiles
            // off. Its failure is not counted either, because the outcome is unknown.
            continue;
        }
        group.durations.push_back(call.durationUs);
        if (call.failed) ++group.failures;
    }
    std::vector<ViewMethodSummary> rows;
    for (auto& [key, group] : groups) {
        // percentile and back() both take ascending order for granted. The loop has the groups by
        // reference, so the sort works on the stored durations without a copy.
        std::sort(group.durations.begin(), group.durations.end());
        ViewMethodSummary row;
        // The key's flag is true for a side other than "out", so it is turned back here; written
        // the other way round, every row would be labelled with the wrong side.
        row.side = std::get<0>(key) ? "in" : "out";
        row.method = callName(std::get<1>(key), std::get<2>(key));
        row.calls = static_cast<int64_t>(group.durations.size());
        row.failures = group.failures;
        row.unfinished = group.unfinished;
        // Groups with nothing but unfinished calls exist and have no durations, and neither
        // percentile nor back() may be used on an empty list. Their rows keep the default times,
        // which summaryTable shows as dashes.
        if (!group.durations.empty()) {
            row.p50Us = percentile(group.durations, 50);
            row.p90Us = percentile(group.durations, 90);
            row.p99Us = percentile(group.durations, 99);
            row.maxUs = group.durations.back();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Puts the page together as one string with nothing to load from elsewhere. The order of the parts
// matters: the script runs when the browser reaches it, so controls, table and data must already
// stand above it.
std::string traceViewHtml(const MergedTrace& merged) {
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<title>zelnfc trace</title>\n<style>\n";
    html += kPageStyle;
    // All merged calls, the unfinished ones included, so this can be more than the table's "calls"
    // column adds up to.
    html += "</style></head>\n<body>\n<h1>zelnfc trace: " + std::to_string(merged.calls.size()) +
            " calls</h1>\n";
    html += kPageControls;
    html += "<h2>Calls per method</h2>\n<p>Durations of the calls that ended (nearest rank, as "
            "<code>zelnfc trace-summary</code> counts them); click a row to show only its "
            "method.</p>\n";
    // Has to come before the script, which attaches its click handlers to the rows it finds at
    // that moment; rows placed after it would not react.
    html += summaryTable(traceViewSummary(merged));
    // Because of its type the browser keeps this element as text and does not run it; the script
    // reads the text and parses it as JSON. scriptSafe is applied to the finished JSON as a whole,
    // so names from all the tables are covered in one place.
    html += "<script id=\"trace-data\" type=\"application/json\">" + scriptSafe(pageData(merged)) +
            "</script>\n<script>";
    // Goes in as it stands, without scriptSafe, since there '<' is an operator and must stay. The
    // script's own text must therefore never contain a closing script tag, not even in a string or
    // a comment, as the browser would end the element there.
    html += kPageScript;
    html += "</script>\n</body></html>\n";
    return html;
}

}  // namespace zelnfc_tool
