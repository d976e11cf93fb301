/* Counts the large copies a process makes: preloaded (LD_PRELOAD) into a
 * benchmark and its service, it stands in front of the C library's memcpy
 * and memmove and, for each call of at least kLargeCopy bytes, adds one call
 * and its bytes to two counters in a file of its own, ZELNFC_COPY_COUNT_DIR/PID
 * (two 64-bit words, mapped shared), which another process may read at any
 * moment, also after this one was killed. Without the variable it counts
 * nothing and only forwards. bench/count_copies.sh runs it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kLargeCopy = 1024 };

typedef void* (*CopyFunction)(void*, const void*, size_t);

static CopyFunction realMemcpy;
static CopyFunction realMemmove;
static __thread int resolving;
static uint64_t* counters; /* calls, bytes */
static pid_t countedPid;

/* A byte loop for the copies the loader makes while the real functions are
 * looked up; kept a loop (not turned back into a call of memmove). */
__attribute__((optimize("no-tree-loop-distribute-patterns"))) static void* slowMove(
        void* dst, const void* src, size_t n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    if (d < s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return dst;
}

static void resolve(void) {
    if (realMemmove != NULL || resolving) return;
    resolving = 1;
    realMemcpy = (CopyFunction)dlsym(RTLD_NEXT, "memcpy");
    realMemmove = (CopyFunction)dlsym(RTLD_NEXT, "memmove");
    resolving = 0;
}

static void count(size_t n) {
    if (n < kLargeCopy || resolving) return;
    const pid_t pid = getpid();
    if (countedPid != pid) {
        /* First large copy of this process (a forked child starts again). */
        countedPid = pid;
        counters = NULL;
        const char* dir = getenv("ZELNFC_COPY_COUNT_DIR");
        if (dir == NULL) return;
        char path[4096];
        snprintf(path, sizeof path, "%s/%d", dir, (int)pid);
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (ftruncate(fd, 2 * sizeof(uint64_t)) == 0) {
            void* words = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (words != MAP_FAILED) counters = words;
        }
        close(fd);
    }
    if (counters == NULL) return;
    __atomic_fetch_add(&counters[0], 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&counters[1], n, __ATOMIC_RELAXED);
}

void* memcpy(void* dst, const void* src, size_t n) {
    resolve();
    count(n);
    return realMemcpy != NULL ? realMemcpy(dst, src, n) : slowMove(dst, src, n);
}

void* memmove(void* dst, const void* src, size_t n) {
    resolve();
    count(n);
    return realMemmove != NULL ? realMemmove(dst, src, n) : slowMove(dst, src, n);
}

void* __memcpy_chk(void* dst, const void* src, size_t n, size_t room) {
    if (n > room) abort();
    return memcpy(dst, src, n);
}

void* __memmove_chk(void* dst, const void* src, size_t n, size_t room) {
    if (n > room) abort();
    return memmove(dst, src, n);
}
