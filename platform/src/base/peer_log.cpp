#include "peer_log.h"

#include "clock.h"
#include "limits.h"

#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace binder_host {

namespace {

std::mutex gMutex;
// Guarded by gMutex.
int64_t gSecond = 0;
int gLinesThisSecond = 0;
unsigned long gDropped = 0;

}  // namespace

void logPeerEvent(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;

    std::lock_guard<std::mutex> lock(gMutex);
    const int64_t second = monotonicMs() / 1000;
    if (second != gSecond) {
        gSecond = second;
        gLinesThisSecond = 0;
    }
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (gLinesThisSecond >= kMaxPeerLogLinesPerSecond || poll(&p, 1, 0) != 1 ||
        (p.revents & POLLOUT) == 0) {
        ++gDropped;
        return;
    }
    ++gLinesThisSecond;
    char out[640];
    size_t at = 0;
    if (gDropped > 0) {
        const int m = std::snprintf(out, sizeof out, "zelnfc: (%lu lines dropped)\n", gDropped);
        at = m > 0 ? static_cast<size_t>(m) : 0;
        gDropped = 0;
    }
    if (at + length > sizeof out) length = sizeof out - at;
    for (size_t i = 0; i < length; ++i) out[at + i] = line[i];
    // One write, no larger than a pipe takes at once: it never blocks once
    // poll said there is room, and lines of several threads never mix.
    (void)!::write(STDERR_FILENO, out, at + length);
}

}  // namespace binder_host
