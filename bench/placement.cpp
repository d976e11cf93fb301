/*
 * Finds the machine's CPUs, pins threads to them, reads CPU time and load, and runs child
 * processes that do nothing but spin. onlineCpus is the base of the rest: setAffinity takes an
 * empty list to mean all of them, and otherCpus subtracts from them. BusyLoad keeps a child's pid
 * and its CPU at the same index of two vectors, which start fills and stop empties, ending the
 * children through reapWithin.
 */
#include "placement.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zelnfc_bench {

std::vector<int> onlineCpus() {
    std::vector<int> cpus;
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string text;
    if (std::getline(in, text)) {
        // Ranges and single CPUs separated by commas: "0-3,6,8-9".
        size_t at = 0;
        // %n stores how many characters were read and does not add to sscanf's result. For "0-3,6"
        // the first pass reads 0 and 3 with used = 3, and the comma moves `at` to 4; there the
        // range pattern matches only one number, so the second pattern reads 6 as a range of one.
        while (at < text.size()) {
            int first = 0;
            int last = 0;
            int used = 0;
            if (std::sscanf(text.c_str() + at, "%d-%d%n", &first, &last, &used) == 2) {
            } else if (std::sscanf(text.c_str() + at, "%d%n", &first, &used) == 1) {
                last = first;
            } else {
                break;
            }
            for (int c = first; c <= last && c < CPU_SETSIZE; ++c) cpus.push_back(c);
            at += static_cast<size_t>(used);
            if (at < text.size() && text[at] == ',') ++at;
        }
    }
    // Without a readable list the CPUs are taken to be numbered from 0 without gaps.
    if (cpus.empty()) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < online && i < CPU_SETSIZE; ++i) cpus.push_back(static_cast<int>(i));
    }
    return cpus;
}

std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return onlineCpus();
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
    return cpus;
}

bool setAffinity(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus.empty() ? onlineCpus() : cpus) CPU_SET(c, &set);
    // The call is made in either case; only its failure is ignored for an empty list. With a list,
    // the call fails if none of its CPUs can be used.
    return sched_setaffinity(tid, sizeof set, &set) == 0 || cpus.empty();
}

bool pinSelf(const std::vector<int>& cpus) {
    bool ok = true;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // setAffinity stands first in the && so that a failure on one thread does not keep the
        // later ones from being pinned. A thread that ends after it was listed counts as a failure
        // when `cpus` is not empty.
        ok = setAffinity(static_cast<pid_t>(std::atoi(e->d_name)), cpus) && ok;
    }
    closedir(dir);
    return ok;
}

int64_t processCpuNs(pid_t pid) {
    int64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        long long onCpu = 0;
        // A thread that ended since the listing adds nothing. Its earlier time is gone from the
        // sum too, so a later total can be smaller than an earlier one.
        if (in >> onCpu) total += onCpu;
    }
    closedir(dir);
    return total;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "unknown" : first;
}

std::string cpuList(const std::vector<int>& cpus) {
    std::string text;
    // Each pass writes one run of consecutive numbers: {2, 3, 5} gives j = 1 and "2-3", then i = 2
    // and "5". The input must be ascending for runs to be found.
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ",";
        text += std::to_string(cpus[i]);
        if (j > i) text += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text.empty() ? "none" : text;
}

std::string placementNote(const std::vector<int>& client, const std::vector<int>& service) {
    if (client.empty() && service.empty()) {
        return "free (unpinned) on " + std::to_string(onlineCpus().size()) + " online CPUs";
    }
    return "pinned: client on CPU " + cpuList(client) + ", service on CPU " + cpuList(service) +
           " (" + std::to_string(onlineCpus().size()) + " online CPUs)";
}

int reapWithin(pid_t pid, int graceMs) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A result of 0 means the child still runs. An error such as "no such child" also ends the
        // wait, with the status still 0.
        if (done == pid || (done < 0 && errno != EINTR)) return status;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    // This wait has no time limit, since SIGKILL cannot be caught or ignored; it is repeated only
    // when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::vector<int> otherCpus(const std::vector<int>& taken) {
    std::vector<int> others;
    for (int c : onlineCpus()) {
        if (std::find(taken.begin(), taken.end(), c) == taken.end()) others.push_back(c);
    }
    return others;
}

bool BusyLoad::start(const std::vector<int>& cpus) {
    bool ok = true;
    const pid_t parent = getpid();
    for (int cpu : cpus) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Dies with the benchmark however it ends, and only spins: no
            // call here may take a lock the parent's threads held at fork.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal is sent only for a parent that dies after prctl has asked for it.
            // If the parent went before that, the child has a new parent by now and must leave by
            // itself.
            if (getppid() != parent) _exit(0);
            prctl(PR_SET_NAME, "busy-loop");
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
            for (volatile uint64_t spin = 0;; spin = spin + 1) {
            }
        }
        if (pid < 0) {
            ok = false;
            continue;
        }
        pids_.push_back(pid);
        cpus_.push_back(cpu);
    }
    // A child that could not pin itself exits at once: look for one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // waitpid also reaps the child, so its pid must leave the list before stop() could signal it.
    // Both vectors lose the same index, and i stays put because the next entry has moved into its
    // place.
    for (size_t i = 0; i < pids_.size();) {
        int status = 0;
        if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
            ok = false;
            pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(i));
            cpus_.erase(cpus_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return ok;
}

void BusyLoad::stop() {
    // All are signalled before the first is waited for, so that they end side by side.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) reapWithin(pid, 1000);
    pids_.clear();
    cpus_.clear();
}

std::string BusyLoad::note() const {
    return pids_.empty() ? "none" : "a busy loop on each of CPUs " + cpuList(cpus_);
}

}  // namespace zelnfc_bench
