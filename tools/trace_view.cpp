#include "trace_view.h"

#include "json_string.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace zelnfc_tool {

using binder_host::jsonQuoted;

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

double endOf(const TraceCall& call, double traceEnd) {
    return call.finished ? call.startUs + call.durationUs : traceEnd;
}

// The outcome's fields, as JSON members with a leading comma.
std::string outcomeFields(const TraceCall& call) {
    std::string out = ",\"finished\":" + std::string(call.finished ? "true" : "false");
    if (!call.finished) return out;
    out += ",\"reply\":" + std::to_string(call.replySize) + ",\"status\":" +
           std::to_string(call.status);
    if (call.hasException) {
        out += ",\"exception\":" + std::to_string(call.exception) +
               ",\"serviceSpecific\":" + std::to_string(call.serviceSpecific);
    }
    return out + ",\"failed\":" + (call.failed ? "true" : "false");
}

}  // namespace

bool mergeTraceFiles(const std::vector<std::string>& paths, MergedTrace* merged,
                     std::string* error) {
    std::set<int64_t> named;
    for (const std::string& path : paths) {
        TraceFile file;
        if (!readTraceFile(path, &file, error)) return false;
        for (const auto& entry : file.processNames) {
            if (named.insert(entry.first).second) merged->processNames.push_back(entry);
        }
        for (TraceCall& call : file.calls) merged->calls.push_back(std::move(call));
    }
    std::stable_sort(merged->calls.begin(), merged->calls.end(),
                     [](const TraceCall& a, const TraceCall& b) { return a.startUs < b.startUs; });
    double traceEnd = 0;
    for (const TraceCall& call : merged->calls) {
        traceEnd = std::max(traceEnd, call.startUs + call.durationUs);
    }
    // Each served call inside the tightest wait of a client call of the same
    // method that encloses it: another process's, or the same thread's (a
    // call across an in-process connection).
    merged->callers.assign(merged->calls.size(), -1);
    for (size_t i = 0; i < merged->calls.size(); ++i) {
        const TraceCall& in = merged->calls[i];
        if (in.side != "in") continue;
        double tightest = 0;
        for (size_t j = 0; j < merged->calls.size(); ++j) {
            const TraceCall& out = merged->calls[j];
            if (out.side != "out" || out.descriptor != in.descriptor || out.code != in.code) continue;
            const bool crosses = out.pid != in.pid || out.tid == in.tid;
            if (!crosses || out.startUs > in.startUs || endOf(out, traceEnd) < endOf(in, traceEnd)) {
                continue;
            }
            const double span = endOf(out, traceEnd) - out.startUs;
            if (merged->callers[i] < 0 || span < tightest) {
                merged->callers[i] = static_cast<long>(j);
                tightest = span;
            }
        }
    }
    return true;
}

std::string mergedTraceJson(const MergedTrace& merged) {
    std::string out = "{\"traceEvents\":[\n";
    bool first = true;
    auto add = [&](const std::string& event) {
        out += (first ? "" : ",\n") + event;
        first = false;
    };
    for (const auto& [pid, name] : merged.processNames) {
        add("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
            ",\"tid\":0,\"args\":{\"name\":" + jsonQuoted(name) + "}}");
    }
    for (const TraceCall& call : merged.calls) {
        const std::string name = callName(call.descriptor, call.code);
        std::string event = "{\"name\":" + jsonQuoted(name) + ",\"cat\":" + jsonQuoted(call.side) +
                            ",\"ph\":\"" + (call.finished ? "X" : "B") + "\",\"ts\":" +
                            number(call.startUs);
        if (call.finished) event += ",\"dur\":" + number(call.durationUs);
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
        if (merged.callers[i] < 0) continue;
        const TraceCall& served = merged.calls[i];
        const TraceCall& call = merged.calls[static_cast<size_t>(merged.callers[i])];
        const std::string name = jsonQuoted(callName(served.descriptor, served.code));
        const std::string common = ",\"cat\":\"call\",\"id\":" + std::to_string(i) +
                                   ",\"args\":{\"method\":" + name + ",\"outcome\":" +
                                   jsonQuoted(outcomeName(served)) + "}";
        add("{\"name\":" + name + common + ",\"ph\":\"s\",\"ts\":" + number(call.startUs) +
            ",\"pid\":" + std::to_string(call.pid) + ",\"tid\":" + std::to_string(call.tid) + "}");
        add("{\"name\":" + name + common + ",\"ph\":\"f\",\"bp\":\"e\",\"ts\":" +
            number(served.startUs) + ",\"pid\":" + std::to_string(served.pid) +
            ",\"tid\":" + std::to_string(served.tid) + "}");
    }
    return out + "\n]}\n";
}

namespace {

// Draws the data in #trace-data as SVG inside #timeline. Plain DOM calls, no
// library: the page is whole without the network.
constexpr const char* kDrawScript = R"JS(
(function () {
  var data = JSON.parse(document.getElementById('trace-data').textContent);
  var svgNs = 'http://www.w3.org/2000/svg';
  var rowHeight = 44, depthStep = 12, labelWidth = 260, width = 1200;
  var t0 = Infinity, t1 = -Infinity;
  data.calls.forEach(function (c) { t0 = Math.min(t0, c.start); t1 = Math.max(t1, c.end); });
  if (!isFinite(t0)) { t0 = 0; t1 = 1; }
  var scale = (width - labelWidth - 20) / Math.max(t1 - t0, 1);
  var rows = [];
  var rowOf = {};
  data.calls.forEach(function (c) {
    var key = c.pid + '/' + c.tid;
    if (!(key in rowOf)) { rowOf[key] = rows.length; rows.push(c); }
  });
  rows.sort(function (a, b) { return a.pid - b.pid || a.tid - b.tid; });
  rows.forEach(function (c, i) { rowOf[c.pid + '/' + c.tid] = i; });
  var svg = document.createElementNS(svgNs, 'svg');
  svg.setAttribute('id', 'timeline-svg');
  svg.setAttribute('width', width);
  svg.setAttribute('height', rows.length * rowHeight + 30);
  function el(name, attrs, text) {
    var e = document.createElementNS(svgNs, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    svg.appendChild(e);
    return e;
  }
  rows.forEach(function (c, i) {
    el('text', {'class': 'row-label', x: 4, y: i * rowHeight + 18, 'data-pid': c.pid,
                'data-tid': c.tid},
       (data.processes[c.pid] || 'pid ' + c.pid) + ' ' + c.pid + ' thread ' + c.tid);
    el('line', {x1: 0, x2: width, y1: i * rowHeight, y2: i * rowHeight, stroke: '#ddd'});
  });
  data.calls.forEach(function (c, i) {
    var row = rowOf[c.pid + '/' + c.tid];
    var x = labelWidth + (c.start - t0) * scale;
    var w = Math.max((c.end - c.start) * scale, 2);
    var y = row * rowHeight + 4 + c.depth * depthStep;
    var classes = 'call ' + c.side + (c.failed ? ' failed' : '') +
                  (c.finished ? '' : ' unfinished');
    var rect = el('rect', {'class': classes, id: 'call-' + i, x: x.toFixed(2), y: y, width: w.toFixed(2),
                           height: rowHeight - 8 - c.depth * depthStep, 'data-method': c.method,
                           'data-side': c.side, 'data-pid': c.pid, 'data-tid': c.tid,
                           'data-start': c.start, 'data-end': c.end, 'data-outcome': c.outcome,
                           'data-failed': c.failed ? 'true' : 'false',
                           'data-unfinished': c.finished ? 'false' : 'true',
                           'data-caller': c.caller >= 0 ? 'call-' + c.caller : ''});
    el('title', {}, c.method + ' (' + c.side + ', pid ' + c.pid + '): ' + c.outcome + ', ' +
       (c.finished ? (c.end - c.start).toFixed(1) + ' us' : 'never ended'));
    el('text', {'class': 'call-label', x: (x + 2).toFixed(2), y: y + 12, 'data-for': 'call-' + i},
       c.method + (c.failed ? ' \u2717 ' + c.outcome : '') + (c.finished ? '' : ' (unfinished)'));
    if (c.caller >= 0) {
      var caller = data.calls[c.caller];
      var callerRow = rowOf[caller.pid + '/' + caller.tid];
      el('line', {'class': 'served-for', x1: x.toFixed(2), x2: x.toFixed(2),
                  y1: callerRow * rowHeight + rowHeight / 2, y2: y, 'data-from': 'call-' + c.caller,
                  'data-to': 'call-' + i});
    }
    void rect;
  });
  document.getElementById('timeline').appendChild(svg);
  document.body.setAttribute('data-drawn', data.calls.length);
})();
)JS";

// Text for inside a <script> element: "</" cannot end it early.
std::string scriptSafe(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string traceViewHtml(const MergedTrace& merged) {
    double traceEnd = 0;
    for (const TraceCall& call : merged.calls) {
        traceEnd = std::max(traceEnd, call.startUs + call.durationUs);
    }
    std::string data = "{\"processes\":{";
    for (size_t i = 0; i < merged.processNames.size(); ++i) {
        data += (i ? "," : "") + jsonQuoted(std::to_string(merged.processNames[i].first)) + ":" +
                jsonQuoted(merged.processNames[i].second);
    }
    data += "},\"calls\":[";
    for (size_t i = 0; i < merged.calls.size(); ++i) {
        const TraceCall& c = merged.calls[i];
        data += std::string(i ? ",\n" : "\n") + "{\"method\":" +
                jsonQuoted(callName(c.descriptor, c.code)) + ",\"side\":" + jsonQuoted(c.side) +
                ",\"pid\":" + std::to_string(c.pid) + ",\"tid\":" + std::to_string(c.tid) +
                ",\"start\":" + number(c.startUs) + ",\"end\":" + number(endOf(c, traceEnd)) +
                ",\"depth\":" + std::to_string(c.depth) + ",\"finished\":" +
                (c.finished ? "true" : "false") + ",\"failed\":" + (c.failed ? "true" : "false") +
                ",\"outcome\":" + jsonQuoted(outcomeName(c)) +
                ",\"caller\":" + std::to_string(merged.callers[i]) + "}";
    }
    data += "]}";
    return std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<title>zelnfc trace</title>\n<style>\n"
                       "body { font: 12px sans-serif; }\n"
                       "rect.call.out { fill: #9ecae1; stroke: #3182bd; }\n"
                       "rect.call.in { fill: #a1d99b; stroke: #31a354; }\n"
                       "rect.call.failed { fill: #fc9272; stroke: #de2d26; stroke-width: 2; }\n"
                       "rect.call.unfinished { stroke-dasharray: 4 2; fill-opacity: 0.5; }\n"
                       "line.served-for { stroke: #888; stroke-dasharray: 2 2; }\n"
                       "text.call-label { font-size: 10px; pointer-events: none; }\n"
                       "</style></head>\n<body>\n"
                       "<h1>zelnfc trace: ") +
           std::to_string(merged.calls.size()) +
           " calls</h1>\n<p>One row per process and thread; a call served for another "
           "process sits inside the wait of the call that made it (dotted line). Red: failed; "
           "dashed: never ended.</p>\n<div id=\"timeline\"></div>\n"
           "<script id=\"trace-data\" type=\"application/json\">" +
           scriptSafe(data) + "</script>\n<script>" + kDrawScript + "</script>\n</body></html>\n";
}

}  // namespace zelnfc_tool
