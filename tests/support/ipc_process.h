// Starting the test service program (and other helper processes) for the
// cross-process tests: fork and exec through posix_spawn (through the
// emulator the tests run under, if any), standard output on a pipe the test
// reads lines from, standard error into a file.
#pragma once

#include "support/emulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ipc_process {

// Only a guard against a hang: no test depends on how long anything takes.
inline constexpr int kHangGuardMs = 20000;

// Waits (as a hang guard only) until `done` holds.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    // Starts `args` (args[0] is the program) with the test's environment.
    bool start(const std::vector<std::string>& args, const std::string& stderrPath) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::vector<std::string> command = emulator::command(args);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        out_ = pipeFds[0];
        stderrPath_ = stderrPath;
        if (r != 0) pid_ = -1;
        return r == 0;
    }

    // The next line of its standard output, or "" at its end or after the
    // hang guard.
    std::string readLine() {
        std::string line;
        for (;;) {
            const size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, kHangGuardMs) <= 0) return "";
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

    // SIGKILL and reap; no effect once reaped.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    // Its exit code once it exits (-1 when killed by a signal).
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether it exits within `ms` (and is reaped then; exitCode() says how).
    bool exitsWithin(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The exit code exitsWithin() saw (-1 for a signal).
    int exitCode() const { return exitCode_; }

    std::string stderrText() const {
        std::ifstream in(stderrPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::string stderrPath_;
};

// A fresh registry directory for one test, removed with it.
class TempDir {
public:
    TempDir() {
        std::string pattern =
                (std::filesystem::temp_directory_path() / "zelnfc-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A service program (`program serve INSTANCE options...`, the test service
// or the reference one) in a registry directory of its own, which the
// environment names (ZELNFC_REGISTRY_DIR) for as long as it runs.
class ServiceInRegistry {
public:
    ServiceInRegistry() = default;
    ServiceInRegistry(const ServiceInRegistry&) = delete;
    ServiceInRegistry& operator=(const ServiceInRegistry&) = delete;
    ~ServiceInRegistry() { stop(); }

    // Starts it (once stopped, again) and waits for its "ready": false,
    // with its standard error, when it does not say it. `name` names the
    // file its standard error goes to, in the directory.
    [[nodiscard]] bool start(const std::string& program, const std::string& instance,
                             const std::vector<std::string>& options = {},
                             const std::string& name = "service.err") {
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
        std::vector<std::string> args{program, "serve", instance};
        args.insert(args.end(), options.begin(), options.end());
        if (!process_.start(args, dir_.path() + "/" + name)) return false;
        const std::string line = process_.readLine();
        EXPECT_EQ(line, "ready") << process_.stderrText();
        return line == "ready";
    }
    // Kills it, and the environment no longer names the directory.
    void stop() {
        process_.kill();
        unsetenv("ZELNFC_REGISTRY_DIR");
    }

    Child& process() { return process_; }
    pid_t pid() const { return process_.pid(); }
    std::string stderrText() const { return process_.stderrText(); }
    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    Child process_;
};

// The descriptors process `pid` (0: this one) has open, the one that
// reads the list aside; -1 when there is no such process.
inline int openDescriptors(pid_t pid = 0) {
    const bool self = pid == 0 || pid == getpid();
    std::error_code error;
    std::filesystem::directory_iterator it(
            self ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return -1;
    int count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return -1;
        ++count;
    }
    return self ? count - 1 : count;
}

}  // namespace ipc_process
