// The environment variables the tools read, the platform's and their own:
// one table, which both tools' --help prints (and their manual pages list,
// as tests/check_tool_docs.sh checks).
#pragma once

#include <cstdio>
#include <string>

namespace zelnfc_tools {

struct EnvironmentVariable {
    const char* name;
    // What it does; "%s" stands for the program's own name for itself.
    const char* text;
};

inline constexpr EnvironmentVariable kEnvironment[] = {
        {"ZELNFC_REGISTRY_DIR",
         "the registry directory that services register in and clients look them up in; unset "
         "or empty: $XDG_RUNTIME_DIR/zelnfc, and without XDG_RUNTIME_DIR /tmp/zelnfc-<uid>"},
        {"XDG_RUNTIME_DIR", "see ZELNFC_REGISTRY_DIR"},
        {"ZELNFC_TRACE",
         "1 or stderr: one line per transaction on standard error; a path PATH: a trace-event "
         "file PATH.<pid>.json per process, for trace viewers and zelnfc's trace subcommands; "
         "unset, empty or 0: off"},
        {"ZELNFC_TRANSACTION_LIMIT",
         "the largest request or reply in bytes that %s sends or takes (default 1048576)"},
        {"ZELNFC_SPIN",
         "off, always or adaptive (the default): whether a wait for a call's shared memory spins "
         "before it sleeps (adaptive: only while the peer runs on another CPU, up to 50 us (200 "
         "for a next request); rarely once spins keep running out)"},
        {"ZELNFC_TRANSPORT",
         "auto (the default): calls go through memory shared with the peer when both sides "
         "offer it; socket: %s keeps to the socket path"},
};

// "Environment:" and the table: each name, then its text (`self` for "%s")
// wrapped beside it to 80 columns. A value of one of the platform's
// variables that is none of its own is said on standard error, with the
// value used instead.
inline void printEnvironment(FILE* out, const char* self) {
    constexpr size_t kTextColumn = 28;
    constexpr size_t kWidth = 80;
    std::fprintf(out, "Environment:\n");
    for (const EnvironmentVariable& v : kEnvironment) {
        std::string text = v.text;
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, self);
        std::string line = "  " + std::string(v.name);
        line.resize(kTextColumn, ' ');
        size_t used = kTextColumn;
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find(' ', pos);
            if (end == std::string::npos) end = text.size();
            const std::string word = text.substr(pos, end - pos);
            if (used > kTextColumn && used + 1 + word.size() > kWidth) {
                std::fprintf(out, "%s\n", line.c_str());
                line.assign(kTextColumn, ' ');
                used = kTextColumn;
            }
            if (used > kTextColumn) {
                line += ' ';
                ++used;
            }
            line += word;
            used += word.size();
            pos = end + 1;
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    std::fprintf(out,
                 "A value of ZELNFC_TRANSPORT, ZELNFC_SPIN or ZELNFC_TRANSACTION_LIMIT that is\n"
                 "none of its own is said on standard error, and the default is used.\n");
}

}  // namespace zelnfc_tools
