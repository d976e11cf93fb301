// The futex system call on a 32-bit word of a shared region, for the tests'
// and benchmarks' standalone slots (standalone_slot.h): the platform's
// channels sleep on their sockets instead. Always the shared (not _PRIVATE)
// operations: the sleeper and the waker may be in different processes, and
// the kernel must key the word by the page it is in, not by this process's
// address of it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace shm_test {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the kernel reads the atomic's bytes as the futex word");

enum class FutexSleep {
    Woken,     // a wake came (or a signal, or a spurious return): look again
    Changed,   // the word no longer held the expected value
    TimedOut,  // the timeout passed first
};

// Sleeps while `*word` holds `expected`, for at most `timeoutNs`.
inline FutexSleep futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
    if (timeoutNs < 0) timeoutNs = 0;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
    timeout.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    long rc;
#if defined(SYS_futex_time64)
    // Where time_t is 64 bits on a 32-bit kernel interface, the old call would
    // read half of our timespec.
    if constexpr (sizeof(time_t) == 8 && sizeof(long) == 4) {
        rc = syscall(SYS_futex_time64, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
                     &timeout, nullptr, 0);
    } else {
        rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout,
                     nullptr, 0);
    }
#else
    rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout,
                 nullptr, 0);
#endif
    if (rc == 0) return FutexSleep::Woken;
    if (errno == ETIMEDOUT) return FutexSleep::TimedOut;
    if (errno == EAGAIN) return FutexSleep::Changed;
    return FutexSleep::Woken;
}

// Wakes every sleeper on `word`.
inline void futexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace shm_test
