// Text inside a JSON string: quotes, backslashes and control characters
// escaped, every other byte (UTF-8 included) as it is.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace binder_host {

// Appends `text`, escaped, without the surrounding quotes.
inline void appendJsonEscaped(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
}

// `text` as a JSON string, quotes included.
inline std::string jsonQuoted(std::string_view text) {
    std::string out = "\"";
    appendJsonEscaped(out, text);
    out += '"';
    return out;
}

}  // namespace binder_host
