/*
 * Turns blueprint text into a File of modules, each a type name followed by a braced map of
 * properties. Parsing is one left-to-right pass over a shared position, in which maps and lists
 * call back into the value parser for nested content. Failure travels through a stored error
 * message, not exceptions: each step checks it before going on, and the caller gets either a whole
 * File or no File and one message.
 */
#include "support/blueprint.h"

#include <cctype>
#include <set>

namespace blueprint {

// Linear search that returns a pointer into this Value's own fields, so it dangles once the Value
// is destroyed or its fields reallocate. A missing name gives nullptr.
const Value* Value::find(const std::string& name) const {
    for (const auto& field : fields) {
        if (field.first == name) return &field.second;
    }
    return nullptr;
}

namespace {

// Recursive descent over the text; the first error stops the parse.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    std::optional<File> file(std::string* error) {
        File result;
        // The comma operator skips space before the end test, so trailing blanks or comments don't
        // start another module. Empty text yields a File with no modules.
        while (skipSpace(), !atEnd() && ok()) {
            Module module;
            module.type = identifier();
            skipSpace();
            if (ok() && peek() != '{') fail("expected '{' after module type '" + module.type + "'");
            // map() steps over its first character unchecked, so the brace test above has to come
            // first.
            if (ok()) module.properties = map();
            if (ok()) result.modules.push_back(std::move(module));
        }
        if (!ok()) {
            *error = error_;
            return std::nullopt;
        }
        return result;
    }

private:
    bool ok() const { return error_.empty(); }
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    // Keeps only the first message, since later ones are usually consequences of it. The line
    // number is counted from the current position, so call this before moving on.
    void fail(const std::string& what) {
        if (!ok()) return;
        int line = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
        error_ = "line " + std::to_string(line) + ": " + what;
    }

    void skipSpace() {
        while (!atEnd()) {
            if (std::isspace(static_cast<unsigned char>(peek()))) {
                ++pos_;
            } else if (text_.compare(pos_, 2, "//") == 0) {
                while (!atEnd() && peek() != '\n') ++pos_;
            } else if (text_.compare(pos_, 2, "/*") == 0) {
                size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string::npos) {
                    fail("unterminated comment");
                    // Moving to the end comes after fail(), so the message names the line where
                    // the comment opens.
                    pos_ = text_.size();
                    return;
                }
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    std::string identifier() {
        size_t start = pos_;
        while (!atEnd() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) {
            ++pos_;
        }
        if (pos_ == start) fail(std::string("expected a name, found '") + peek() + "'");
        return text_.substr(start, pos_ - start);
    }

    // After `open`: elements separated by commas, a trailing comma allowed,
    // up to `close`.
    template <typename Element>
    void sequence(char close, Element element) {
        ++pos_;
        for (;;) {
            skipSpace();
            if (!ok()) return;
            if (peek() == close) {
                ++pos_;
                return;
            }
            element();
            skipSpace();
            if (!ok()) return;
            // For "[1, 2,]" the second comma is consumed and the next pass meets the bracket.
            // Without a comma, the closer is left for that pass to consume.
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != close) {
                fail(std::string("expected ',' or '") + close + "'");
                return;
            }
        }
    }

    Value map() {
        Value result;
        result.kind = Value::Kind::Map;
        std::set<std::string> seen;
        sequence('}', [&] {
            std::string name = identifier();
            skipSpace();
            if (ok() && peek() != ':') fail("expected ':' after property '" + name + "'");
            if (!ok()) return;
            ++pos_;
            // The set belongs to this one map, so a nested map may reuse an outer name. After a
            // duplicate, value() returns at once because the error is set.
            if (!seen.insert(name).second) fail("property '" + name + "' given twice");
            Value item = value();
            if (ok()) result.fields.emplace_back(name, std::move(item));
        });
        return result;
    }

    Value value() {
        skipSpace();
        Value result;
        if (!ok()) return result;
        char c = peek();
        if (c == '"') return string();
        if (c == '{') return map();
        if (c == '[') {
            result.kind = Value::Kind::List;
            sequence(']', [&] {
                Value item = value();
                if (ok()) result.items.push_back(std::move(item));
            });
            return result;
        }
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return integer();
        std::string word = identifier();
        if (word == "true" || word == "false") {
            result.kind = Value::Kind::Bool;
            result.flag = word == "true";
        } else if (ok()) {
            fail("variables are not supported: '" + word + "'");
        }
        return result;
    }

    Value string() {
        Value result;
        ++pos_;
        while (!atEnd() && peek() != '"' && peek() != '\n') {
            // A backslash is dropped and the next character kept as it is, so an escaped quote
            // doesn't end the string.
            if (peek() == '\\') {
                ++pos_;
                if (atEnd()) break;
            }
            result.text += text_[pos_++];
        }
        if (peek() != '"') {
            fail("unterminated string");
            return result;
        }
        ++pos_;
        return result;
    }

    Value integer() {
        Value result;
        result.kind = Value::Kind::Integer;
        size_t start = pos_;
        if (peek() == '-') ++pos_;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        std::string digits = text_.substr(start, pos_ - start);
        // The limit counts the minus sign too. Eighteen digits always fit in a long long, so stoll
        // cannot throw for range.
        if (digits == "-" || digits.size() > 18) {
            fail("bad integer '" + digits + "'");
            return result;
        }
        result.number = std::stoll(digits);
        return result;
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& text_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// The error string is written only on failure, and must then be a valid pointer.
std::optional<File> parse(const std::string& text, std::string* error) {
    return Parser(text).file(error);
}

}  // namespace blueprint
