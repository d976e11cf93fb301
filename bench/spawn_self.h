// Starting a copy of the benchmark program (fork and exec, so that it shares
// no state with its parent) as the service or a client of a benchmark.
// Everything the child needs is made before the fork: between fork and exec
// it makes system calls only (the parent may have threads holding the
// allocator's locks).
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace zelnfc_bench {

struct SpawnOptions {
    // After the program's own path.
    std::vector<std::string> args;
    // Descriptors the copy keeps open (theirs are close-on-exec here).
    std::vector<int> keep;
    // Its standard output, when not -1.
    int standardOutput = -1;
    // Its standard error on /dev/null.
    bool quiet = false;
    // The CPUs it runs on; empty: any.
    std::vector<int> cpus;
    // Variables set in its environment, "NAME=value", over the parent's.
    std::vector<std::string> environment;
};

// The copy's pid, or -1 when it cannot be started. It dies with this
// program's main thread however that ends (PR_SET_PDEATHSIG).
inline pid_t spawnSelf(const SpawnOptions& options) {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
    std::vector<std::string> argText{self};
    argText.insert(argText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& set : options.environment) {
            const size_t equals = set.find('=');
            replaced = replaced || entry.compare(0, equals + 1, set, 0, equals + 1) == 0;
        }
        if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c : options.cpus) CPU_SET(c, &cpus);
    const int devNull = options.quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        if (!options.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
        for (int fd : options.keep) fcntl(fd, F_SETFD, 0);
        if (options.standardOutput >= 0) dup2(options.standardOutput, STDOUT_FILENO);
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
        execve(self, argv.data(), envp.data());
        _exit(127);
    }
    if (devNull >= 0) close(devNull);
    return pid;
}

}  // namespace zelnfc_bench
