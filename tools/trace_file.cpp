/*
 * Turns trace-event JSON into TraceCall values, either from a whole file or from a single line.
 * Both ways build a Json tree first; readRecord then checks one event and copies its fields,
 * turning down events of other writers. For a whole file, readTraceFile pairs begin and end
 * records through a stack of open calls per process and thread, and finishCall carries the outcome
 * of an end record into its begun call. A single line is handed back unpaired, so its caller has
 * to keep the open calls and can close them with the same finishCall.
 */
#include "trace_file.h"

#include "input_file.h"
#include "proc_file.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>

#include <binder_host/status_names.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

namespace zelnfc_tool {

using aidl::vendor::tavik::hardware::zelnfc::findIZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcMethod;

namespace {

// A trace file larger than this is refused rather than read into memory.
constexpr size_t kMaxTraceFileBytes = size_t{1} << 30;

// ---------------------------------------------------------------------------
// A JSON value and a strict recursive-descent parser (RFC 8259), enough for
// trace-event files: numbers are kept as doubles.

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    // Says which one of the fields below holds the value; the others keep their defaults.
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    // Members stay in file order and a repeated key is stored again, not merged.
    std::vector<std::pair<std::string, Json>> object;

    // Gives null both for a missing key and for a value that is not an object, so lookups need no
    // type check first. With a repeated key the first one wins. The pointer leads into this value
    // and dies with it.
    const Json* find(const std::string& key) const {
        if (type != Type::Object) return nullptr;
        for (const auto& [name, value] : object) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

// A cursor over the text: a parse method starts at pos_ and, on success, leaves it just past what
// it took. After a failure pos_ and the output are left half way, so the whole parse has to be
// given up. Strings, arrays and objects are appended to, so the Json passed in must be fresh.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    // The whole text as one value; false on anything else.
    bool parseDocument(Json* out) {
        skipBlanks();
        if (!parseValue(out, 0)) return false;
        skipBlanks();
        // Text left after the value, such as a second value, makes the document invalid.
        return pos_ == text_.size();
    }

private:
    void skipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Moves past `word` only when all of it is there, so callers can try one word after another
    // from the same place. At the end of the text the comparison sees a shorter piece and fails
    // without reading past it.
    bool literal(const char* word) {
        const size_t length = std::char_traits<char>::length(word);
        if (text_.compare(pos_, length, word) != 0) return false;
        pos_ += length;
        return true;
    }

    bool parseValue(Json* out, int depth) {
        // The outermost value has depth 0 and each array or object adds one, so depth 64 is still
        // read and 65 is refused. The end check guards the read of the first character below.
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
        // Whatever is left must be a number; a stray character such as ']' after a trailing comma
        // fails there, because no digit is found.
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
            // A key is required here even after a comma, so {"a":1,} is refused.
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

    // Encodes one code point in one to four bytes, six bits to a continuation byte: 0x20ac gives
    // e2 82 ac. The caller has already ruled out lone surrogates, and a joined pair reaches
    // 0x10ffff at most, so four bytes are enough.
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
        // pos_ is never beyond the end, so this subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return false;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            // Makes room for the next digit, the first being the highest: "20ac" goes 0x2, 0x20,
            // 0x20a, 0x20ac.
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
            // Read as unsigned because bytes of 0x80 and above would be negative in a signed char,
            // and the control character check below would then refuse UTF-8 text.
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

    // Walks the JSON number grammar by hand before converting, since strtod alone would also take
    // forms that JSON does not have, such as hexadecimal, "inf" or a leading '+'.
    bool parseNumber(double* out) {
        const size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        // A leading zero ends the integer part. In "012" the number is 0 and the "1" is left over,
        // which the caller then refuses.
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
        // A number too large for a double, such as 1e999, comes back as infinity and fails the
        // parse.
        return std::isfinite(*out);
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& text_;
    // Stays at or below text_.size(), which the length arithmetic and the comparison in literal()
    // rely on.
    size_t pos_ = 0;
};

// A file without its closing: the events up to the last whole one, closed.
// The writer puts each event on a line of its own, so the cut goes at the end
// of the last line that ends an event; a few lines are tried in case the last
// one was cut inside.
bool parseCutShort(const std::string& text, Json* out) {
    size_t end = text.size();
    // Each attempt copies and parses the text again, hence the small limit. The test of `end`
    // keeps `end - 1` from wrapping on empty text or when the last newline found was the first
    // character.
    for (int attempt = 0; attempt < 4 && end > 0; ++attempt) {
        // The last brace may belong to an inner object. If the text stops after
        // {"ph":"B","args":{"code":1}, closing it there fails to parse, and the next attempt
        // starts from the line before.
        const size_t brace = text.rfind('}', end - 1);
        if (brace == std::string::npos) return false;
        const std::string closed = text.substr(0, brace + 1) + "\n]}";
        // A new value for each attempt, since a failed parse leaves its partial contents behind;
        // the caller's value is replaced only on success.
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

const Json* member(const Json& object, const char* key) { return object.find(key); }

// Null is accepted here and in isString, so the result of a lookup can be passed on unchecked.
bool isNumber(const Json* v) { return v != nullptr && v->type == Json::Type::Number; }
bool isString(const Json* v) { return v != nullptr && v->type == Json::Type::String; }

double numberOr(const Json* v, double otherwise) { return isNumber(v) ? v->number : otherwise; }

// The fields of one of our records; false for an event of another writer.
bool readRecord(const Json& entry, char* phase, TraceCall* call) {
    const Json* ph = member(entry, "ph");
    // The phase is a single character, and anything longer or empty is not one of ours.
    if (!isString(ph) || ph->string.size() != 1) return false;
    *phase = ph->string[0];
    if (*phase != 'B' && *phase != 'E' && *phase != 'X') return false;
    const Json* args = member(entry, "args");
    const Json* cat = member(entry, "cat");
    const Json* ts = member(entry, "ts");
    if (args == nullptr || !isString(cat) || (cat->string != "out" && cat->string != "in") ||
        !isNumber(ts)) {
        return false;
    }
    call->side = cat->string;
    call->pid = static_cast<int64_t>(numberOr(member(entry, "pid"), 0));
    call->tid = static_cast<int64_t>(numberOr(member(entry, "tid"), 0));
    // For an end record this is the time the call ended, which finishCall depends on.
    call->startUs = ts->number;
    if (*phase == 'B' || *phase == 'X') {
        const Json* descriptor = args->find("descriptor");
        const Json* code = args->find("code");
        // The range is checked before the cast, because converting a double that does not fit in
        // uint32_t is undefined.
        if (!isString(descriptor) || !isNumber(code) || code->number < 0 ||
            code->number > 4294967295.0) {
            return false;
        }
        call->descriptor = descriptor->string;
        call->code = static_cast<uint32_t>(code->number);
        call->flags = static_cast<uint32_t>(numberOr(args->find("flags"), 0));
        call->requestSize = static_cast<int64_t>(numberOr(args->find("request"), 0));
    }
    if (*phase == 'E' || *phase == 'X') {
        const Json* status = args->find("status");
        if (!isNumber(status)) return false;
        call->status = static_cast<int32_t>(status->number);
        call->replySize = static_cast<int64_t>(numberOr(args->find("reply"), 0));
        const Json* exception = args->find("exception");
        // Tells a reply that carried an exception code, even 0, from a record without one;
        // `exception` is 0 in both cases.
        call->hasException = isNumber(exception);
        call->exception = static_cast<int32_t>(numberOr(exception, 0));
        call->serviceSpecific = static_cast<int32_t>(numberOr(args->find("serviceSpecific"), 0));
        // The record's own verdict goes first. Without a boolean "failed" it is worked out: status
        // 0 with exception -8 counts as failed, and 0 with 0 does not.
        const Json* failed = args->find("failed");
        call->failed = failed != nullptr && failed->type == Json::Type::Bool
                               ? failed->boolean
                               : call->status != 0 || call->exception != 0;
        call->finished = true;
    }
    if (*phase == 'X') {
        const Json* dur = member(entry, "dur");
        if (!isNumber(dur)) return false;
        call->durationUs = dur->number;
    }
    return true;
}

}  // namespace

// `end` has to come from an end record, whose startUs is the moment of ending: a call begun at
// 1180.0 and ended at 1200.0 lasted 20.0 us. An end stamped before its begin gives 0 rather than a
// negative duration. The request fields, the start and the depth of `call` are kept.
void finishCall(TraceCall* call, const TraceCall& end) {
    call->finished = true;
    call->durationUs = std::max(0.0, end.startUs - call->startUs);
    call->status = end.status;
    call->replySize = end.replySize;
    call->hasException = end.hasException;
    call->exception = end.exception;
    call->serviceSpecific = end.serviceSpecific;
    call->failed = end.failed;
}

bool processStillRuns(const ProcessStart& start) {
    // Start ticks count from boot, so the same pid and tick could turn up again after a restart;
    // the boot id has to match before they mean anything.
    if (binder_host::readProcLine("/proc/sys/kernel/random/boot_id") != start.bootId) {
        return false;
    }
    uint64_t ticks = 0;
    // A pid is reused once its process is gone, so its existence proves nothing; the start tick in
    // its stat line must be the recorded one too.
    return binder_host::processStartTicks(
                   binder_host::readProcLine("/proc/" + std::to_string(start.pid) + "/stat"),
                   &ticks) &&
           ticks == start.startTime;
}

// Path and cutShort are set afresh, but names, starts and calls are appended, so `file` should
// come in empty. An event that is not understood is skipped and does not fail the file.
bool readTraceFile(const std::string& path, TraceFile* file, std::string* error) {
    std::string text;
    // "-" is not taken as standard input here but as a file name.
    if (!readInputFile(path, kMaxTraceFileBytes, false, &text, error)) return false;
    Json document;
    file->path = path;
    file->cutShort = false;
    // A failed parse may leave `document` half filled; parseCutShort overwrites it whole when it
    // succeeds.
    if (!Parser(text).parseDocument(&document)) {
        if (!parseCutShort(text, &document)) {
            *error = path + ": not a trace-event JSON file";
            return false;
        }
        file->cutShort = true;
    }
    const Json* list = document.find("traceEvents");
    if (document.type == Json::Type::Array) list = &document;  // the array form
    if (list == nullptr || list->type != Json::Type::Array) {
        *error = path + ": has no traceEvents array";
        return false;
    }
    // Per thread, the indexes of its begun calls that no end record closed yet.
    std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> open;
    for (const Json& entry : list->array) {
        const Json* ph = entry.find("ph");
        const Json* name = entry.find("name");
        // Metadata rather than a call: it names the process and may carry its start, which is kept
        // only when both the tick and the boot id are there.
        if (isString(ph) && ph->string == "M" && isString(name) && name->string == "process_name") {
            const Json* args = entry.find("args");
            const Json* processName = args != nullptr ? args->find("name") : nullptr;
            const int64_t pid = static_cast<int64_t>(numberOr(entry.find("pid"), 0));
            if (isString(processName)) file->processNames.emplace_back(pid, processName->string);
            const Json* startTime = args != nullptr ? args->find("startTime") : nullptr;
            const Json* bootId = args != nullptr ? args->find("bootId") : nullptr;
            if (startTime != nullptr && startTime->type == Json::Type::Number &&
                startTime->number >= 0 && isString(bootId)) {
                file->starts.push_back(
                        ProcessStart{pid, static_cast<uint64_t>(startTime->number), bootId->string});
            }
            continue;
        }
        char phase = 0;
        TraceCall record;
        if (!readRecord(entry, &phase, &record)) continue;
        std::vector<size_t>& stack = open[{record.pid, record.tid}];
        if (phase == 'X') {
            // A complete event is already finished, so it is never put on the stack; its depth
            // counts the begun calls of its thread that are open at this point.
            record.depth = static_cast<int>(stack.size());
            file->calls.push_back(record);
        } else if (phase == 'B') {
            record.depth = static_cast<int>(stack.size());
            // The index is taken before the push, so it is that of the call about to be added.
            stack.push_back(file->calls.size());
            file->calls.push_back(record);
        } else if (!stack.empty()) {
            finishCall(&file->calls[stack.back()], record);
            stack.pop_back();
        }
    }
    return true;
}

// Takes the text from the first '{' to the last '}', which drops separators around the record. A
// line cut inside its "args" still has a closing brace at most for the inner object, so it fails
// to parse and the caller can try again when more has arrived.
bool parseTraceRecordLine(const std::string& line, TraceRecordLine* record) {
    size_t begin = line.find('{');
    size_t end = line.rfind('}');
    if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
    Json entry;
    if (!Parser(line.substr(begin, end - begin + 1)).parseDocument(&entry)) return false;
    char phase = 0;
    // Cleared first so that a reused `record` keeps nothing of the line before. `kind` changes
    // only on success.
    record->call = TraceCall();
    if (!readRecord(entry, &phase, &record->call)) return false;
    record->kind = phase == 'B'   ? TraceRecordLine::Kind::Begin
                   : phase == 'E' ? TraceRecordLine::Kind::End
                                  : TraceRecordLine::Kind::Whole;
    return true;
}

std::string callName(const std::string& descriptor, uint32_t code) {
    if (descriptor == IZelNfc::descriptor) {
        // A code that the table lacks falls through to the general form, giving "IZelNfc code N".
        if (std::optional<IZelNfcMethod> method = findIZelNfcMethod(code)) return method->name;
    }
    const size_t dot = descriptor.rfind('.');
    // Without a dot the whole descriptor is used.
    return (dot == std::string::npos ? descriptor : descriptor.substr(dot + 1)) + " code " +
           std::to_string(code);
}

std::string outcomeName(const TraceCall& call) {
    // Goes first because an unfinished call still has status 0 and would otherwise read as "ok".
    if (!call.finished) return "unfinished";
    // A transport error hides any exception, so the exception is named only when the status is 0.
    if (call.status != 0) return AHost_statusName(call.status);
    if (call.hasException && call.exception != 0) {
        std::string text = AHost_exceptionName(call.exception);
        // -8 is binder's EX_SERVICE_SPECIFIC, whose meaning lies in the service's own number, so
        // that is added: "EX_SERVICE_SPECIFIC 2".
        if (call.exception == -8) text += " " + std::to_string(call.serviceSpecific);
        return text;
    }
    return "ok";
}

}  // namespace zelnfc_tool
