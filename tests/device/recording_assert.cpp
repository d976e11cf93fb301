// The device C library's __assert and __assert2, recording: each prints the
// arguments it was called with on standard error, in the form fatal_checks.h
// gives, and ends the process. Built with the device's <assert.h>
// (include/assert.h), so the definitions are checked against its
// declarations.
#include "fatal_checks.h"

#include <assert.h>

#include <cstdio>
#include <unistd.h>

extern "C" void __assert(const char* file, int line, const char* message) {
    std::fprintf(stderr, "__assert(%s, %d, %s)\n", file, line, message);
    std::fflush(stderr);
    _exit(device_fatal_checks::kRecordedExitCode);
}

extern "C" void __assert2(const char* file, int line, const char* function, const char* message) {
    std::fprintf(stderr, "__assert2(%s, %d, %s, %s)\n", file, line, function, message);
    std::fflush(stderr);
    _exit(device_fatal_checks::kRecordedExitCode);
}
