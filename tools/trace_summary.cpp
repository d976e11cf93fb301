#include "trace_summary.h"

#include "input_file.h"
#include "json_string.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>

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

// ---------------------------------------------------------------------------
// A JSON value and a strict recursive-descent parser (RFC 8259), enough for
// trace-event files: numbers are kept as doubles.

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::vector<std::pair<std::string, Json>> object;

    const Json* find(const std::string& key) const {
        if (type != Type::Object) return nullptr;
        for (const auto& [name, value] : object) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

// A trace file larger than this is refused rather than read into memory.
constexpr size_t kMaxTraceFileBytes = size_t{1} << 30;

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    // The whole text as one value; false on anything else.
    bool parseDocument(Json* out) {
        skipBlanks();
        if (!parseValue(out, 0)) return false;
        skipBlanks();
        return pos_ == text_.size();
    }

private:
    void skipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool literal(const char* word) {
        const size_t length = std::char_traits<char>::length(word);
        if (text_.compare(pos_, length, word) != 0) return false;
        pos_ += length;
        return true;
    }

    bool parseValue(Json* out, int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') return parseObject(out, depth);
        if (c == '[') return parseArray(out, depth);
        if (c == '"') {
            out->type = Json::Type::String;
            return parseString(&out->string);
        }
        if (literal("true") || literal("false")) {
            out->type = Json::Type::Bool;
            out->boolean = c == 't';
            return true;
        }
        if (literal("null")) {
            out->type = Json::Type::Null;
            return true;
        }
        out->type = Json::Type::Number;
        return parseNumber(&out->number);
    }

    bool parseObject(Json* out, int depth) {
        out->type = Json::Type::Object;
        ++pos_;
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skipBlanks();
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"' || !parseString(&key)) return false;
            skipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            skipBlanks();
            Json value;
            if (!parseValue(&value, depth + 1)) return false;
            out->object.emplace_back(std::move(key), std::move(value));
            skipBlanks();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') return false;
            ++pos_;
        }
    }

    bool parseArray(Json* out, int depth) {
        out->type = Json::Type::Array;
        ++pos_;
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skipBlanks();
            Json value;
            if (!parseValue(&value, depth + 1)) return false;
            out->array.push_back(std::move(value));
            skipBlanks();
            if (pos_ >= text_.size()) return false;
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') return false;
            ++pos_;
        }
    }

    static void appendUtf8(std::string* out, uint32_t cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | cp >> 6);
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | cp >> 12);
            *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | cp >> 18);
            *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool parseHex4(uint32_t* out) {
        if (text_.size() - pos_ < 4) return false;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        *out = value;
        return true;
    }

    bool parseString(std::string* out) {
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!parseHex4(&cp)) return false;
                    if (cp >= 0xd800 && cp < 0xdc00) {
                        uint32_t low = 0;
                        if (!literal("\\u") || !parseHex4(&low) || low < 0xdc00 || low >= 0xe000) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp < 0xe000) {
                        return false;
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    bool parseNumber(double* out) {
        const size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return false;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) return false;
        }
        *out = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
        return std::isfinite(*out);
    }

    const std::string& text_;
    size_t pos_ = 0;
};

// A file without its closing: the events up to the last whole one, closed.
// The writer puts each event on a line of its own, so the cut goes at the end
// of the last line that ends an event; a few lines are tried in case the last
// one was cut inside.
bool parseCutShort(const std::string& text, Json* out) {
    size_t end = text.size();
    for (int attempt = 0; attempt < 4 && end > 0; ++attempt) {
        const size_t brace = text.rfind('}', end - 1);
        if (brace == std::string::npos) return false;
        const std::string closed = text.substr(0, brace + 1) + "\n]}";
        Json candidate;
        if (Parser(closed).parseDocument(&candidate)) {
            *out = std::move(candidate);
            return true;
        }
        const size_t line = text.rfind('\n', brace);
        if (line == std::string::npos) return false;
        end = line;
    }
    return false;
}

struct Event {
    std::string side;
    std::string descriptor;
    uint32_t code;
    bool failed;
    double durationUs;
};

bool readEvents(const std::string& path, std::vector<Event>* events, std::set<double>* pids,
                bool* cutShort, std::string* error) {
    std::string text;
    if (!readInputFile(path, kMaxTraceFileBytes, false, &text, error)) return false;

    Json document;
    *cutShort = false;
    if (!Parser(text).parseDocument(&document)) {
        if (!parseCutShort(text, &document)) {
            *error = path + ": not a trace-event JSON file";
            return false;
        }
        *cutShort = true;
    }
    const Json* list = document.find("traceEvents");
    if (document.type == Json::Type::Array) list = &document;  // the array form
    if (list == nullptr || list->type != Json::Type::Array) {
        *error = path + ": has no traceEvents array";
        return false;
    }
    for (const Json& entry : list->array) {
        const Json* ph = entry.find("ph");
        if (ph == nullptr || ph->type != Json::Type::String || ph->string != "X") continue;
        const Json* args = entry.find("args");
        const Json* dur = entry.find("dur");
        const Json* pid = entry.find("pid");
        const Json* direction = args ? args->find("direction") : nullptr;
        const Json* descriptor = args ? args->find("descriptor") : nullptr;
        const Json* code = args ? args->find("code") : nullptr;
        const Json* status = args ? args->find("status") : nullptr;
        auto isNumber = [](const Json* v) { return v != nullptr && v->type == Json::Type::Number; };
        auto isString = [](const Json* v) { return v != nullptr && v->type == Json::Type::String; };
        // Complete events of other writers are none of ours.
        if (!isString(direction) || !isString(descriptor) || !isNumber(code) ||
            !isNumber(status) || !isNumber(dur) ||
            (direction->string != "out" && direction->string != "in")) {
            continue;
        }
        if (code->number < 0 || code->number > 4294967295.0) continue;
        if (isNumber(pid)) pids->insert(pid->number);
        events->push_back(Event{direction->string, descriptor->string,
                                static_cast<uint32_t>(code->number), status->number != 0,
                                dur->number});
    }
    return true;
}

// The nearest-rank percentile of sorted `values`.
double percentile(const std::vector<double>& sorted, double p) {
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

std::string methodName(const std::string& descriptor, uint32_t code) {
    if (descriptor == IZelNfc::descriptor) {
        if (std::optional<IZelNfcMethod> method = findIZelNfcMethod(code)) return method->name;
    }
    return std::to_string(code);
}

bool summarizeTraceFiles(const std::vector<std::string>& paths, TraceSummary* summary,
                         std::string* error) {
    std::vector<Event> events;
    std::set<double> pids;
    for (const std::string& path : paths) {
        bool cutShort = false;
        if (!readEvents(path, &events, &pids, &cutShort, error)) return false;
        if (cutShort) summary->cutShort.push_back(path);
    }
    summary->files = static_cast<int64_t>(paths.size());
    summary->processes = static_cast<int64_t>(pids.size());
    summary->events = static_cast<int64_t>(events.size());

    // "out" sorts before "in" by the inverted side.
    using Key = std::tuple<bool, std::string, uint32_t>;
    std::map<Key, std::pair<std::vector<double>, int64_t>> groups;
    for (const Event& event : events) {
        auto& group = groups[Key{event.side != "out", event.descriptor, event.code}];
        group.first.push_back(event.durationUs);
        if (event.failed) ++group.second;
    }
    for (auto& [key, group] : groups) {
        std::vector<double>& durations = group.first;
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
        text += path + ": no closing (its process was killed?); read up to its last whole event\n";
    }
    if (summary.methods.empty()) return text;
    // Methods of other interfaces carry their descriptor.
    std::vector<std::string> names;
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

std::string traceSummaryJson(const TraceSummary& summary) {
    std::string out = "{\"files\":" + std::to_string(summary.files) +
                      ",\"processes\":" + std::to_string(summary.processes) +
                      ",\"transactions\":" + std::to_string(summary.events) + ",\"cutShort\":[";
    for (size_t i = 0; i < summary.cutShort.size(); ++i) {
        out += (i ? "," : "") + jsonQuoted(summary.cutShort[i]);
    }
    out += "],\"methods\":[";
    for (size_t i = 0; i < summary.methods.size(); ++i) {
        const MethodSummary& m = summary.methods[i];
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
