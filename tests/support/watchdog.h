// Watchdog: ends a test that hangs with a stack dump of every thread, rather
// than leaving CI to wait for its timeout with nothing to show.
//
// While armed (from construction to destruction) a thread of its own waits
// for the limit; if it passes, every other thread of the process is sent
// SIGUSR2, whose handler writes that thread's stack to standard error, and
// then the process aborts. The limit is a hang guard, not a speed check: set
// it well above what the slowest sanitizer build needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelnfc_test {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {
        // The first backtrace() may load the unwinder; not in a handler.
        void* frame[1];
        (void)backtrace(frame, 1);
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static void dumpStack(int) {
        char header[64];
        const int length = std::snprintf(header, sizeof header, "--- thread %ld\n",
                                         static_cast<long>(syscall(SYS_gettid)));
        if (length > 0) (void)!write(STDERR_FILENO, header, static_cast<size_t>(length));
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }

    void watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "Watchdog: %s still running after %lld s; stacks follow\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        struct sigaction action {};
        action.sa_handler = dumpStack;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
        const long self = syscall(SYS_gettid);
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                const long tid = std::strtol(entry->d_name, nullptr, 10);
                if (tid <= 0 || tid == self) continue;
                syscall(SYS_tgkill, static_cast<long>(getpid()), tid, SIGUSR2);
                // One at a time, so that the stacks do not interleave.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            closedir(tasks);
        }
        std::fprintf(stderr, "Watchdog: aborting %s\n", what_.c_str());
        std::abort();
    }

    const std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace zelnfc_test
