// Where the benchmarks' processes run and what else loads the machine: the
// CPUs there are, pinning a process (every thread of it) to some of them,
// the CPU time a process has used, one busy loop on each CPU that the
// measured processes do not use, and ending a child process within a bound.
// Linux only (/proc, /sys, sched_setaffinity).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelnfc_bench {

// The online CPUs (/sys/devices/system/cpu/online), ascending.
std::vector<int> onlineCpus();

// The CPUs the calling thread may use, ascending.
std::vector<int> allowedCpus();

// Pins thread (or process) `tid` (0: the caller) to `cpus`; empty: frees it
// on every online CPU, which never fails.
[[nodiscard]] bool setAffinity(pid_t tid, const std::vector<int>& cpus);

// setAffinity for every thread this process has now (the platform's I/O
// threads among them); threads made later inherit their maker's.
[[nodiscard]] bool pinSelf(const std::vector<int>& cpus);

// Nanoseconds on a CPU of every thread process `pid` has now (the first
// field of each /proc/PID/task/*/schedstat); -1 when it cannot be read.
int64_t processCpuNs(pid_t pid);

// The 1-minute load average, as /proc/loadavg says it.
std::string loadAverage();

// "pinned: client on CPU 0, service on CPU 1" or "free on 15 CPUs".
std::string placementNote(const std::vector<int>& client, const std::vector<int>& service);

// Ends child `pid`: waits up to `graceMs` for it to exit on its own, then
// kills it (SIGKILL) and reaps it. Returns its wait status.
int reapWithin(pid_t pid, int graceMs);

// One process spinning on each of a set of CPUs, pinned there, for as long
// as the object lives (and no longer than this process: each dies with its
// parent). Made and dropped on the main thread.
class BusyLoad {
public:
    BusyLoad() = default;
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    // One busy process on each CPU in `cpus`. False when one could not be
    // started or pinned (those that did keep running until stop()).
    [[nodiscard]] bool start(const std::vector<int>& cpus);
    void stop();

    const std::vector<int>& cpus() const { return cpus_; }
    // "none" or "busy loops on CPUs 2-14".
    std::string note() const;

private:
    std::vector<pid_t> pids_;
    std::vector<int> cpus_;
};

// Every online CPU but those in `taken`.
std::vector<int> otherCpus(const std::vector<int>& taken);

// "0-3,7" for {0, 1, 2, 3, 7}.
std::string cpuList(const std::vector<int>& cpus);

}  // namespace zelnfc_bench
