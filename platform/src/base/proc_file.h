// Small files of /proc: a process's name and start, the boot's id. Shared
// with the tools, so it stands on the C library alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace binder_host {

// The first line of the small file at `path` (at most 1023 bytes of it),
// without its newline; empty when it cannot be read.
inline std::string readProcLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return {};
    std::string line(text, static_cast<size_t>(n));
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) line.resize(newline);
    return line;
}

// Field 22 of a /proc/PID/stat line, the clock ticks since boot at which the
// process started, into *ticks; false when the line holds none. The name in
// field 2 may hold spaces and parentheses, so fields are counted from the
// last ')'.
inline bool processStartTicks(const std::string& stat, uint64_t* ticks) {
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return false;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return false;
    }
    const char* begin = stat.c_str() + at + 1;
    char* end = nullptr;
    *ticks = std::strtoull(begin, &end, 10);
    return end != begin;
}

}  // namespace binder_host
