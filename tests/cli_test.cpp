// The command-line client and the reference service as users run them: each
// test starts both as programs of their own (posix_spawn, so fork and exec in
// one step, through the emulator the tests run under, if any) with a registry
// directory of its own, and checks exit codes, standard output and standard
// error. For answers that the reference service never gives, a test serves a
// service of its own from the test process instead.

#include "support/emulator.h"
#include "support/ipc_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using aidl::vendor::tavik::hardware::zelnfc::allIZelNfcMethods;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using ipc_process::TempDir;

const char* const kCli = ZELNFC_CLI_PATH;
const char* const kService = ZELNFC_SERVICE_PATH;

// Guards against a hang only; no test depends on how fast anything is.
constexpr std::chrono::seconds kHangGuard{60};

enum : int {
    kOk = 0,
    kUsage = 2,
    kNotFound = 3,
    kServiceError = 4,
    kTransport = 5,
    kBadInput = 7,
};

// A child program with its standard output and error on pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

struct Result {
    int exitCode = -1;  // -1 when the program did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Whose program it is: this build's (the tools) run through the emulator the
// tests run under, if any; the host's (python3) never do.
enum class Program { OfThisBuild, OfTheHost };

// Starts `program` with `args`, the registry directory `registry`, no
// transaction trace (a trace would add lines to standard error), the
// NAME=VALUE entries of `extraEnv` and, when `stdinPath` is given, that file
// as its standard input, or when `stdinFd` is, that descriptor (the caller
// keeps it).
Child spawn(const std::string& program, const std::string& registry,
            const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
            const std::string& stdinPath = "", Program whose = Program::OfThisBuild,
            int stdinFd = -1) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("ZELNFC_REGISTRY_DIR=", 0) == 0 || text.rfind("ZELNFC_TRACE=", 0) == 0) {
            continue;
        }
        env.push_back(text);
    }
    env.push_back("ZELNFC_REGISTRY_DIR=" + registry);
    // An entry of extraEnv replaces one of the same name.
    for (const std::string& extra : extraEnv) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(extra);
    }

    std::vector<std::string> programAndArgs{program};
    programAndArgs.insert(programAndArgs.end(), args.begin(), args.end());
    const std::vector<std::string> command =
            whose == Program::OfThisBuild ? emulator::command(programAndArgs) : programAndArgs;
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    Child child;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return child;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (!stdinPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    } else if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    }
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return child;
    }
    child.pid = pid;
    child.out = outPipe[0];
    child.err = errPipe[0];
    return child;
}

// Reads from the open ones of `fds` into `sinks` until `done` says stop or
// every pipe has reached its end; false when the hang guard ran out first.
template <typename Done>
bool drain(std::vector<int*> fds, std::vector<std::string*> sinks, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (*fds[i] < 0) continue;
            polled.push_back({*fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (polled.empty()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        int ready = ::poll(polled.data(), polled.size(), 100);
        if (ready < 0 && errno != EINTR) return false;
        for (size_t k = 0; ready > 0 && k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(polled[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[which[k]]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(*fds[which[k]]);
                *fds[which[k]] = -1;
            }
        }
    }
    return true;
}

// Collects everything the child writes and its exit status. When the hang
// guard runs out the child is killed and the result says so.
Result finish(Child& child, Result result = Result()) {
    if (child.pid < 0) {
        result.err += "(could not start the program)";
        return result;
    }
    bool drained = drain({&child.out, &child.err}, {&result.out, &result.err},
                         [] { return false; });
    if (!drained) {
        ::kill(child.pid, SIGKILL);
        result.err += "(hang guard: killed)";
    }
    for (int* fd : {&child.out, &child.err}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Result runCli(const std::string& registry, const std::vector<std::string>& args) {
    Child child = spawn(kCli, registry, args);
    return finish(child);
}

std::string describe(const Result& result) {
    return "exit " + std::to_string(result.exitCode) + ", signal " + std::to_string(result.signal) +
           "\nstdout: " + result.out + "\nstderr: " + result.err;
}

/*
 * A zelnfc-service process. start() returns once the service has printed
 * that it serves; stop() signals it and collects its exit status.
 */
class ServiceProcess {
public:
    ~ServiceProcess() {
        if (child.pid >= 0) {
            ::kill(child.pid, SIGKILL);
            finish(child);
        }
    }

    // True once the service serves; otherwise the collected result tells why.
    bool start(const std::string& registry, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {}) {
        child = spawn(kService, registry, args, extraEnv);
        if (child.pid < 0) return false;
        std::string out;
        drain({&child.out, &child.err}, {&out, &early.err},
              [&] { return out.find('\n') != std::string::npos; });
        early.out = out;
        if (out.find("serving") != std::string::npos) return true;
        early = finish(child, early);
        return false;
    }

    Result stop(int signal) {
        if (child.pid >= 0) ::kill(child.pid, signal);
        return finish(child, early);
    }

    // The exit status of a service that ends by itself.
    Result wait() { return finish(child, early); }

    Child child;
    Result early;  // what the service wrote while starting
};

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
}

// python3 from PATH, or "" when there is none.
std::string findPython() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/python3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Runs a python3 `script` with `args`; its standard output, or the failure
// described.
Result runPython(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    Child child = spawn(findPython(), "/nonexistent", all, {}, "", Program::OfTheHost);
    return finish(child);
}

// Prints a JSON document from a file as "path=value" lines, one per leaf, so
// that a test checks fields with find(); fails on text that is not one JSON
// value.
const char* const kFlattenJson = R"(
import json, sys
def walk(prefix, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(prefix + "." + key if prefix else key, item)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            walk("%s[%d]" % (prefix, index), item)
    else:
        print("%s=%s" % (prefix, json.dumps(value)))
walk("", json.loads(open(sys.argv[1]).read()))
)";

// ---------------------------------------------------------------------------
// Usage errors, found before the service is looked up.

TEST(CliUsage, ErrorsExitTwoWithAMessageBeforeAnyLookup) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
            {"no subcommand", {}, "no subcommand given"},
            {"unknown subcommand", {"frobnicate"}, "unknown subcommand 'frobnicate'"},
            {"unknown option", {"--verbose", "version"}, "unknown option '--verbose'"},
            {"option without value", {"--instance"}, "--instance needs a value"},
            {"missing argument", {"get-vendor-param"}, "get-vendor-param takes KEY, got 0"},
            {"one of two arguments", {"set-vendor-param", "k"}, "takes KEY VALUE, got 1"},
            {"extra argument", {"version", "now"}, "version takes no arguments, got 1"},
            {"command not a number", {"ioctl", "12x", "00"}, "COMMAND must be an int64"},
            {"command past int64", {"ioctl", "9223372036854775808", ""}, "COMMAND must be"},
            {"command with blank", {"ioctl", " 1", ""}, "COMMAND must be"},
            {"bare 0x", {"ioctl", "0x", ""}, "COMMAND must be"},
            {"odd hex digits", {"ioctl", "1", "abc"}, "DATA must be pairs of hex digits"},
            {"not hex", {"ioctl", "1", "zz"}, "DATA must be"},
            {"@ without a file", {"ioctl", "1", "@"}, "@FILE needs a file name"},
            {"help of no subcommand", {"help", "frobnicate"}, "help: unknown subcommand"},
            {"help of two", {"help", "ioctl", "dump"}, "help takes [SUBCOMMAND], got 2"},
            {"-- then nothing", {"--"}, "no subcommand given"},
            {"-- is not an argument", {"version", "--", "x"}, "version takes no arguments, got 1"},
            {"mode not a number", {"reset-ese", "soft"}, "MODE must be an int64"},
            {"unknown state name", {"set-ese-update-state", "DONE"}, "STATE must be a"},
            {"negative wait", {"--wait", "-1", "version"}, "--wait takes seconds"},
            {"wait not a number", {"--wait", "soon", "version"}, "--wait takes seconds"},
            // strtod would read these as 16, 1000, infinity and 5 seconds.
            {"wait in hex", {"--wait", "0x10", "version"},
             "--wait takes seconds in decimal, such as 5 or 0.5, from 0 to 86400, not '0x10'"},
            {"wait with an exponent", {"--wait", "1e3", "version"}, "in decimal"},
            {"wait infinite", {"--wait", "inf", "version"}, "in decimal"},
            {"wait without fraction digits", {"--wait", "5.", "version"}, "in decimal"},
            {"wait past a day", {"--wait", "86400.5", "version"}, "from 0 to 86400"},
            {"wait in hex after the subcommand", {"version", "--wait", "0x10"}, "in decimal"},
            {"wait without its value after", {"version", "--wait"}, "--wait needs a value"},
            {"empty instance after", {"list", "--instance", ""}, "needs a non-empty name"},
            // Options in a place where they cannot go, and where they go.
            {"unknown option after", {"list", "--foo"},
             "list: unknown option '--foo': the options go before the subcommand, and only"
             " --instance, --wait and --json may also follow it"},
            {"unknown option between arguments", {"set-vendor-param", "k", "--force", "v"},
             "set-vendor-param: unknown option '--force'"},
            {"version option after", {"version", "--version"},
             "version: --version goes before the subcommand"},
            {"help option after", {"ioctl", "--help"},
             "ioctl: --help goes before the subcommand; what ioctl takes: zelnfc help ioctl"},
            {"monitor's option before it", {"--from-start", "monitor"},
             "--from-start is an option of monitor and goes after it"},
            {"monitor's option elsewhere", {"reset-ese", "--from-start", "1"},
             "reset-ese: --from-start is an option of monitor"},
            {"monitor's single-dash option", {"monitor", "-f"},
             "monitor: unknown option '-f'"},
            // The arguments' check still sees every word but the options.
            {"global option is no argument", {"version", "--instance", "x/y", "now"},
             "version takes no arguments, got 1"},
            {"monitor option", {"monitor", "--follow"}, "monitor: unknown option '--follow'"},
            {"monitor of two", {"monitor", "a", "b"},
             "monitor takes [--from-start] [PREFIX | DIR | FILE], got 2"},
            {"monitor of nothing", {"monitor"}, "ZELNFC_TRACE names no trace file prefix"},
    };
    TempDir registry;
    ASSERT_FALSE(registry.path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), c.args);
        EXPECT_EQ(result.exitCode, kUsage) << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

// --instance, --wait and --json after the subcommand, wherever they stand up
// to a "--", as before it; a --json after a usage error still makes it JSON.
TEST(CliUsage, GlobalOptionsAfterTheSubcommandAreTakenAsBeforeIt) {
    TempDir registry;
    ASSERT_FALSE(registry.path().empty());
    const std::string missingTrace = registry.path() + "/missing/trace";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // a part of standard output; "": none at all
        std::string err;  // a part of standard error; "": none at all
    };
    const Case cases[] = {
            {"list --json", {"list", "--json"}, kOk,
             R"({"command":"list","ok":true,"exitCode":0,"result":{"registryDirectory")", ""},
            {"describe --json", {"describe", "--json"}, kOk,
             R"({"command":"describe","ok":true,"exitCode":0,"result":{"descriptor")", ""},
            {"version --json", {"version", "--json"}, kNotFound,
             R"({"command":"version","ok":false,"exitCode":3,"error":{"kind":"not-found")", ""},
            {"--instance after", {"version", "--instance", "x/after"}, kNotFound, "",
             "service x/after not found"},
            {"--wait after", {"hash", "--wait", "0.1"}, kNotFound, "",
             "not found after waiting 0.1 s"},
            {"the later of two", {"--instance", "x/first", "version", "--instance", "x/second"},
             kNotFound, "", "service x/second not found"},
            {"usage error, --json after it", {"ioctl", "12x", "00", "--json"}, kUsage,
             R"("error":{"kind":"usage","message":"ioctl: COMMAND must be an int64)", ""},
            {"unknown option, --json after it", {"list", "--foo", "--json"}, kUsage,
             R"("message":"list: unknown option '--foo')", ""},
            {"-- ends the options", {"version", "--json", "--", "--json"}, kUsage,
             R"("message":"version takes no arguments, got 1 argument")", ""},
            {"monitor --json DIR", {"monitor", "--json", missingTrace}, kBadInput,
             R"({"command":"monitor","ok":false,"exitCode":7,"error":{"kind":"input")", ""},
            {"monitor's options after its argument",
             {"monitor", missingTrace, "--from-start", "--json"}, kBadInput,
             R"("kind":"input")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << describe(result);
        if (c.out.empty()) {
            EXPECT_EQ(result.out, "") << describe(result);
        } else {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << describe(result);
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "") << describe(result);
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << describe(result);
        }
    }
}

TEST(CliUsage, HelpListsEverySubcommandAndExitsZero) {
    TempDir registry;
    Result result = runCli(registry.path(), {"--help"});
    EXPECT_EQ(result.exitCode, kOk) << describe(result);
    for (const char* name : {"get-vendor-param", "set-vendor-param", "ioctl",
                             "jcop-update-required", "ls-update-required", "reset-ese",
                             "set-ese-update-state", "set-transit-config", "version", "hash",
                             "dump", "describe", "trace-summary", "monitor", "help", "--instance",
                             "--wait", "--json", "--version"}) {
        EXPECT_NE(result.out.find(name), std::string::npos) << name;
    }
    // `help` alone is --help.
    Result help = runCli(registry.path(), {"help"});
    EXPECT_EQ(help.exitCode, kOk) << describe(help);
    EXPECT_EQ(help.out, result.out);
}

TEST(CliUsage, HelpOfASubcommandSaysWhatItTakesAndWhetherItNeedsAService) {
    struct Case {
        const char* subcommand;
        const char* arguments;
        const char* service;
    };
    const Case cases[] = {
            {"ioctl", "ioctl COMMAND DATA", "Looks the service up"},
            {"describe", "describe\n", "Needs no service"},
            {"trace-summary", "trace-summary FILE|DIR...", "Needs no service"},
            {"monitor", "monitor [--from-start] [PREFIX | DIR | FILE]", "Needs no service"},
    };
    TempDir registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subcommand);
        Result result = runCli(registry.path(), {"help", c.subcommand});
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        EXPECT_NE(result.out.find(c.arguments), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.service), std::string::npos) << result.out;
        // Only that subcommand.
        EXPECT_EQ(result.out.find(c.subcommand == std::string("ioctl") ? "get-vendor-param"
                                                                       : "ioctl"),
                  std::string::npos)
                << result.out;
    }
    Result ioctl = runCli(registry.path(), {"help", "ioctl"});
    EXPECT_NE(ioctl.out.find("@FILE"), std::string::npos) << ioctl.out;
    // monitor takes options of its own, --help among them.
    Result monitorHelp = runCli(registry.path(), {"monitor", "--help"});
    EXPECT_EQ(monitorHelp.exitCode, kOk) << describe(monitorHelp);
    EXPECT_EQ(monitorHelp.out, runCli(registry.path(), {"help", "monitor"}).out);
}

// Both tools print their versions without a service: in an empty registry
// directory, where the `version` subcommand (which asks the service) is not
// found.
TEST(CliVersion, VersionOptionNamesToolLibraryAndInterfaceWithoutAService) {
    TempDir registry;
    for (const char* program : {kCli, kService}) {
        SCOPED_TRACE(program);
        Child child = spawn(program, registry.path(), {"--version"});
        Result result = finish(child);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        const std::string name = std::filesystem::path(program).filename().string();
        EXPECT_EQ(result.out.rfind(name + " " ZELNFC_VERSION "\n", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("library vendor.tavik.hardware.zelnfc-V1-ndk " ZELNFC_VERSION
                                  "\n"),
                  std::string::npos)
                << result.out;
        EXPECT_NE(result.out.find(std::string("interface ") + IZelNfc::descriptor + " version " +
                                  std::to_string(IZelNfc::version) + " hash " + IZelNfc::hash),
                  std::string::npos)
                << result.out;
        EXPECT_EQ(std::filesystem::is_empty(registry.path()), true);
    }
    Result asked = runCli(registry.path(), {"version"});
    EXPECT_EQ(asked.exitCode, kNotFound) << describe(asked);
}

// Every environment variable that the platform or the tools read is named in
// both tools' --help: the names are taken from the sources' getenv calls and
// the platform's settings (base/settings.cpp reads each through
// environmentValue or readOnce), so that a variable added there and not
// documented fails here.
TEST(CliUsage, HelpOfBothToolsNamesEveryEnvironmentVariableTheyRead) {
    std::set<std::string> names;
    const std::regex getenvCall(R"re((?:getenv|environmentValue|readOnce)\("([A-Z_]+)")re");
    for (const char* dir : {"platform/src", "tools", "src"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(ZELNFC_SOURCE_DIR "/") + dir)) {
            if (!entry.is_regular_file()) continue;
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            std::ifstream file(entry.path());
            const std::string text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
            for (std::sregex_iterator it(text.begin(), text.end(), getenvCall), end; it != end;
                 ++it) {
                names.insert((*it)[1]);
            }
        }
    }
    ASSERT_TRUE(names.count("ZELNFC_TRACE") && names.count("ZELNFC_TRANSACTION_LIMIT") &&
                names.count("ZELNFC_REGISTRY_DIR"))
            << "the sources' getenv calls were not found";
    TempDir registry;
    for (const char* program : {kCli, kService}) {
        SCOPED_TRACE(program);
        Child child = spawn(program, registry.path(), {"--help"});
        Result help = finish(child);
        ASSERT_EQ(help.exitCode, kOk) << describe(help);
        for (const std::string& name : names) EXPECT_NE(help.out.find(name), std::string::npos) << name;
        // The registry directory's fallbacks, and both trace modes.
        for (const char* text : {"$XDG_RUNTIME_DIR/zelnfc", "/tmp/zelnfc-<uid>", "stderr",
                                 "PATH.<pid>.json"}) {
            EXPECT_NE(help.out.find(text), std::string::npos) << text;
        }
    }
}

// describe needs no service: it prints the library's own method table.
TEST(CliDescribe, ListsDescriptorVersionHashAndEveryMethodWithoutAService) {
    TempDir registry;
    Result result = runCli(registry.path(), {"describe"});
    ASSERT_EQ(result.exitCode, kOk) << describe(result);
    EXPECT_NE(result.out.find(std::string("interface ") + IZelNfc::descriptor + "\n"),
              std::string::npos)
            << result.out;
    EXPECT_NE(result.out.find("version   1\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("hash      " + IZelNfc::hash + "\n"), std::string::npos)
            << result.out;
    size_t lines = 0;
    for (const IZelNfcMethod& method : allIZelNfcMethods()) {
        SCOPED_TRACE(method.name);
        // "  CODE  0xHEX  name(parameters) -> result" on one line.
        const std::regex line("\n  " + std::to_string(method.code) + " +0x[0-9a-f]{6}  " +
                              method.name + "\\(([^)]*)\\) -> ([^\n]+)\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.out, match, line)) << result.out;
        EXPECT_EQ(match[1], method.parameters);
        EXPECT_EQ(match[2], method.result);
        ++lines;
    }
    EXPECT_EQ(lines, allIZelNfcMethods().size());
    EXPECT_NE(result.out.find("getVendorParam(const std::string& key) -> std::string"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Looking the service up.

TEST(CliLookup, MissingServiceExitsThree) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
            {"look once", {"version"}, "not found (use --wait SECONDS"},
            {"explicit wait 0", {"--wait", "0", "hash"}, "not found (use --wait SECONDS"},
            {"bounded wait", {"--wait", "0.2", "version"}, "not found after waiting 0.2 s"},
    };
    TempDir registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), c.args);
        EXPECT_EQ(result.exitCode, kNotFound) << describe(result);
        EXPECT_NE(result.err.find(std::string(IZelNfc::descriptor) + "/default"),
                  std::string::npos)
                << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

// The platform refuses a registry directory that others may write. Looking
// once, waiting and listing all end at once with exit code 3 and the
// platform's reason, said once (a wait does not retry a refused directory).
TEST(CliLookup, RefusedRegistryDirectoryIsNotFoundWithTheReasonOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
            {"look once", {"version"}, "not found (use --wait"},
            {"wait", {"--wait", "600", "version"}, "cannot be waited for"},
            {"list", {"list"}, "(set by ZELNFC_REGISTRY_DIR) may not be used (see above)"},
    };
    TempDir registry;
    ASSERT_EQ(::chmod(registry.path().c_str(), 0777), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), c.args);
        EXPECT_EQ(result.exitCode, kNotFound) << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
        const std::string reason = "writable by group or others";
        size_t first = result.err.find(reason);
        EXPECT_NE(first, std::string::npos) << describe(result);
        EXPECT_EQ(result.err.find(reason, first + 1), std::string::npos) << describe(result);
    }
}

// An instance name is echoed with its control characters escaped, so that
// the message is one line and moves no cursor, whatever the name holds.
TEST(CliLookup, ControlCharactersOfAnInstanceNameAreEscapedInMessages) {
    struct Case {
        const char* name;
        std::string instance;
        std::string shown;
    };
    const Case cases[] = {
            {"escape sequence and newline", "x\x1b[2Jy\nz", "x\\x1b[2Jy\\nz"},
            {"tab, carriage return, backslash", "a\tb\rc\\d", "a\\tb\\rc\\\\d"},
            {"bell and delete", "b\a\x7f", "b\\x07\\x7f"},
            {"text and other bytes as they are", "nfc/caf\xc3\xa9 1", "nfc/caf\xc3\xa9 1"},
    };
    TempDir registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), {"version", "--instance", c.instance});
        EXPECT_EQ(result.exitCode, kNotFound) << describe(result);
        EXPECT_EQ(result.err.rfind("zelnfc: service " + c.shown + " not found (use --wait", 0), 0u)
                << describe(result);
        // One line, and its newline the only control character.
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.back(), '\n');
        const std::string line = result.err.substr(0, result.err.size() - 1);
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) {
            const auto byte = static_cast<unsigned char>(ch);
            return byte < 0x20 || byte == 0x7f;
        })) << describe(result);
    }
}

// A lookup that finds nothing names the directory it searched and the
// setting that chose it, and tells a socket left by a killed service from no
// socket at all.
TEST(CliLookup, NotFoundNamesTheDirectorySearchedAndAStaleSocket) {
    TempDir registry;
    TempDir runtime;
    {
        ServiceProcess killed;
        ASSERT_TRUE(killed.start(registry.path(), {"--instance", "x/stale"})) << describe(killed.early);
        EXPECT_EQ(killed.stop(SIGKILL).signal, SIGKILL);
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> messages;
        const char* absent;
    };
    const Case cases[] = {
            {"no socket", {"--instance", "x/none", "version"}, {},
             {"searched the registry directory " + registry.path() + " (set by ZELNFC_REGISTRY_DIR)"},
             "no service listens"},
            {"stale socket", {"--instance", "x/stale", "version"}, {},
             {"x/stale not found (use --wait", "searched the registry directory " + registry.path(),
              "a socket of that name is there, but no service listens on it"},
             nullptr},
            {"stale after a wait", {"--wait", "0.1", "--instance", "x/stale", "version"}, {},
             {"not found after waiting 0.1 s", "no service listens on it"}, nullptr},
            {"from XDG_RUNTIME_DIR", {"version"},
             {"ZELNFC_REGISTRY_DIR=", "XDG_RUNTIME_DIR=" + runtime.path()},
             {"searched the registry directory " + runtime.path() +
              "/zelnfc ($XDG_RUNTIME_DIR/zelnfc, as ZELNFC_REGISTRY_DIR is unset)"},
             "no service listens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = spawn(kCli, registry.path(), c.args, c.env);
        Result result = finish(child);
        EXPECT_EQ(result.exitCode, kNotFound) << describe(result);
        for (const std::string& message : c.messages) {
            EXPECT_NE(result.err.find(message), std::string::npos) << message << "\n"
                                                                   << describe(result);
        }
        if (c.absent != nullptr) {
            EXPECT_EQ(result.err.find(c.absent), std::string::npos) << describe(result);
        }
    }
    if (findPython().empty()) return;
    Result json = runCli(registry.path(), {"--json", "--instance", "x/stale", "version"});
    EXPECT_EQ(json.exitCode, kNotFound) << describe(json);
    const std::string file = registry.path() + "/out.json";
    writeFile(file, json.out);
    Result fields = runPython(kFlattenJson, {file});
    ASSERT_EQ(fields.exitCode, 0) << describe(fields) << "\nof: " << json.out;
    for (const std::string& field : std::vector<std::string>{
                 "error.stale=true", "error.registrySource=\"ZELNFC_REGISTRY_DIR\"",
                 "error.registryDirectory=\"" + registry.path() + "\""}) {
        EXPECT_NE(fields.out.find(field), std::string::npos) << field << " in\n" << fields.out;
    }
}

// list: the directory, then each instance, live or stale; a socket whose
// service was killed is stale even while something holds its registration
// lock, since liveness is a connection, not the lock.
TEST(CliList, ListsEachInstanceLiveOrStaleWithTheDirectory) {
    TempDir registry;
    Result empty = runCli(registry.path(), {"list"});
    EXPECT_EQ(empty.exitCode, kOk) << describe(empty);
    EXPECT_EQ(empty.out, "registry directory " + registry.path() +
                                 " (set by ZELNFC_REGISTRY_DIR)\nno services\n");

    ServiceProcess live;
    ASSERT_TRUE(live.start(registry.path(), {"--instance", "nfc/live one"})) << describe(live.early);
    {
        ServiceProcess killed;
        ASSERT_TRUE(killed.start(registry.path(), {"--instance", "nfc/killed"}))
                << describe(killed.early);
        EXPECT_EQ(killed.stop(SIGKILL).signal, SIGKILL);
    }
    // As a service registering under that name at this moment would.
    std::string lockPath;
    for (const auto& entry : std::filesystem::directory_iterator(registry.path())) {
        if (entry.path().filename().string().find("killed.lock") != std::string::npos) {
            lockPath = entry.path().string();
        }
    }
    ASSERT_FALSE(lockPath.empty());
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    Result list = runCli(registry.path(), {"list"});
    EXPECT_EQ(list.exitCode, kOk) << describe(list);
    // A live service with its process, from its socket's credentials: its
    // name as the kernel keeps it (an emulator's, where one runs it).
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(live.child.pid) + "/comm"), name);
    const std::string process = "(pid " + std::to_string(live.child.pid) + ", " + name +
                                ", uid " + std::to_string(::getuid()) + ")";
    EXPECT_EQ(list.out, "registry directory " + registry.path() +
                                " (set by ZELNFC_REGISTRY_DIR)\n"
                                "nfc/killed    stale (its service was killed)\n"
                                "nfc/live one  live " + process + "\n")
            << list.out;
    ::close(lock);

    // The listing disturbed nobody: the live service still answers.
    Result call = runCli(registry.path(), {"--instance", "nfc/live one", "version"});
    EXPECT_EQ(call.exitCode, kOk) << describe(call);

    if (findPython().empty()) return;
    Result json = runCli(registry.path(), {"--json", "list"});
    EXPECT_EQ(json.exitCode, kOk) << describe(json);
    const std::string file = registry.path() + "/list.json";
    writeFile(file, json.out);
    Result fields = runPython(kFlattenJson, {file});
    ASSERT_EQ(fields.exitCode, 0) << describe(fields) << "\nof: " << json.out;
    for (const std::string& field : std::vector<std::string>{
         "result.registryDirectory=\"" + registry.path() + "\"",
          std::string("result.services[0].instance=\"nfc/killed\""),
          std::string("result.services[0].live=false"),
          std::string("result.services[1].instance=\"nfc/live one\""),
          std::string("result.services[1].live=true"),
          "result.services[1].pid=" + std::to_string(live.child.pid),
          "result.services[1].processName=\"" + name + "\"",
          std::string("result.services[1].socket=\"") + registry.path() + "/nfc%2Flive%20one.sock\""}) {
        EXPECT_NE(fields.out.find(field), std::string::npos) << field << " in\n" << fields.out;
    }
}

// An instance may be named by its last parts when they name one registered
// instance (or this interface's among several); a name that finds nothing
// draws the live instances of a near name.
TEST(CliLookup, ShortInstanceNamesFindTheOneTheyEndAndNearNamesAreSuggested) {
    TempDir registry;
    const std::string mine = "vendor.tavik.hardware.zelnfc.IZelNfc/mine";
    ServiceProcess ours;
    ASSERT_TRUE(ours.start(registry.path(), {"--instance", mine})) << describe(ours.early);
    ServiceProcess first;
    ASSERT_TRUE(first.start(registry.path(), {"--instance", "a.IFoo/twice"}))
            << describe(first.early);
    ServiceProcess second;
    ASSERT_TRUE(second.start(registry.path(), {"--instance", "b.IBar/twice"}))
            << describe(second.early);
    struct Case {
        const char* name;
        std::string instance;
        int exitCode;
        std::string out;
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
            {"its last part", "mine", kOk, "1\n", ""},
            {"its last parts", "IZelNfc/mine", kOk, "1\n", ""},
            {"its whole name", mine, kOk, "1\n", ""},
            {"a near name", "mien", kNotFound, "",
             "service mien not found (use --wait SECONDS to wait for it); searched the registry"},
            {"a near name's suggestion", "mien", kNotFound, "",
             "; live instances of a near name: " + mine},
            {"two instances of other interfaces", "twice", kUsage, "",
             "the instance twice is more than one registered instance: a.IFoo/twice, b.IBar/twice"},
            {"a part that is not a whole part", "ine", kNotFound, "", "service ine not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), {"--instance", c.instance, "version"});
        EXPECT_EQ(result.exitCode, c.exitCode) << describe(result);
        EXPECT_EQ(result.out, c.out) << describe(result);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << describe(result);
    }
}

TEST(CliLookup, WaitFindsAServiceThatRegistersDuringTheWait) {
    TempDir registry;
    Child client = spawn(kCli, registry.path(), {"--wait", "60", "version"});
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {})) << describe(service.early);
    Result result = finish(client);
    EXPECT_EQ(result.exitCode, kOk) << describe(result);
    EXPECT_EQ(result.out, "1\n");
}

// ioctl's standard input is read up to one byte past the transaction limit
// and no further: more than a request can carry is refused (7) before any
// lookup. The pipe's writer stays open past the limit, so that a client
// reading to the end would never end; what it left in the pipe is counted.
TEST(CliIoctl, StandardInputIsReadNoFurtherThanOneBytePastTheTransactionLimit) {
    constexpr size_t kLimit = 1000;
    const std::vector<std::string> limitEnv{"ZELNFC_TRANSACTION_LIMIT=" +
                                            std::to_string(kLimit)};
    struct Case {
        const char* name;
        size_t written;
        bool writerCloses;  // or stays open: no end of input
        int exitCode;       // 3: taken whole, then the lookup found nothing
        size_t left;        // bytes left unread in the pipe
    };
    const Case cases[] = {
            {"at the limit", kLimit, true, kNotFound, 0},
            {"one past the limit", kLimit + 1, false, kBadInput, 0},
            {"far past, without an end", kLimit + 3000, false, kBadInput, 2999},
    };
    TempDir registry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const std::string bytes(c.written, 'b');
        ASSERT_EQ(::write(pipeFds[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        if (c.writerCloses) ::close(pipeFds[1]);
        Child child = spawn(kCli, registry.path(), {"ioctl", "1", "-"}, limitEnv, "",
                            Program::OfThisBuild, pipeFds[0]);
        Result result = finish(child);
        EXPECT_EQ(result.exitCode, c.exitCode) << describe(result);
        if (c.exitCode == kBadInput) {
            EXPECT_NE(result.err.find("zelnfc: ioctl: standard input: larger than 1000 bytes,"
                                      " the transaction limit (see ZELNFC_TRANSACTION_LIMIT)"),
                      std::string::npos)
                    << describe(result);
        }
        ASSERT_EQ(::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
        size_t left = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            left += static_cast<size_t>(n);
        }
        EXPECT_EQ(left, c.left);
        ::close(pipeFds[0]);
        if (!c.writerCloses) ::close(pipeFds[1]);
    }

    // A file past the limit is refused the same way, at the limit taken.
    const std::string path = registry.path() + "/data.bin";
    for (const size_t size : {kLimit, kLimit + 1}) {
        SCOPED_TRACE(size);
        writeFile(path, std::string(size, 'f'));
        Child child = spawn(kCli, registry.path(), {"ioctl", "1", "@" + path}, limitEnv);
        Result result = finish(child);
        EXPECT_EQ(result.exitCode, size > kLimit ? kBadInput : kNotFound) << describe(result);
        EXPECT_EQ(result.err.find("data.bin: larger than 1000 bytes, the transaction limit") !=
                          std::string::npos,
                  size > kLimit)
                << describe(result);
    }
}

// ---------------------------------------------------------------------------
// Against a running service loaded from a parameters file.

class CliAgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(registry.path().empty());
        ASSERT_FALSE(files.path().empty());
        const std::string params = files.path() + "/params.conf";
        writeFile(params,
                  "# simulated controller\n"
                  "\n"
                  "nfc.clock = 13.56MHz\n"
                  "ese.jcop_update_required=true\n");
        ASSERT_TRUE(service.start(registry.path(), {"--params", params, "--allow-crash"}))
                << describe(service.early);
    }

    // Every test leaves the service to be stopped here, unless it ended it:
    // it must stop cleanly, with no sanitizer report on its way out.
    void TearDown() override {
        if (service.child.pid < 0) return;
        Result stopped = service.stop(SIGTERM);
        EXPECT_EQ(stopped.exitCode, 0) << describe(stopped);
        EXPECT_EQ(stopped.err.find("Sanitizer"), std::string::npos) << describe(stopped);
    }

    Result cli(const std::vector<std::string>& args) { return runCli(registry.path(), args); }

    TempDir registry;
    TempDir files;
    ServiceProcess service;
};

TEST_F(CliAgainstService, EverySubcommandRoundTrips) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    // In order: later rows see the state that earlier rows left.
    const Case cases[] = {
            {"param from the file", {"get-vendor-param", "nfc.clock"}, "13.56MHz"},
            {"set param", {"set-vendor-param", "nfc.mode", "reader"}, "true"},
            {"get param just set", {"get-vendor-param", "nfc.mode"}, "reader"},
            {"value with blanks", {"set-vendor-param", "nfc.note", "a b  c"}, "true"},
            {"value kept verbatim", {"get-vendor-param", "nfc.note"}, "a b  c"},
            {"ioctl echo", {"ioctl", "0x01", "0a0bff"}, "0a0bff"},
            {"ioctl firmware version", {"ioctl", "2", ""}, "01072a"},
            {"ioctl reverse", {"ioctl", "0x03", "010203"}, "030201"},
            {"ioctl unknown echoes", {"ioctl", "-7", "FF00"}, "ff00"},
            {"ioctl int64 min", {"ioctl", "-9223372036854775808", "01"}, "01"},
            {"ioctl empty data", {"ioctl", "1", ""}, ""},
            {"jcop flag from the file", {"jcop-update-required"}, "true"},
            {"ls flag default", {"ls-update-required"}, "false"},
            {"state by name", {"set-ese-update-state", "JCOP_UPDATE_DONE"}, "true"},
            {"done state clears jcop flag", {"jcop-update-required"}, "false"},
            {"ls flag set as a param", {"set-vendor-param", "ese.ls_update_required", "true"},
             "true"},
            {"ls flag now", {"ls-update-required"}, "true"},
            {"state by number", {"set-ese-update-state", "4"}, "true"},
            {"number 4 is LS_UPDATE_DONE", {"ls-update-required"}, "false"},
            {"state naming no enumerator", {"set-ese-update-state", "42"}, "false"},
            {"reset", {"reset-ese", "3"}, "true"},
            {"reset negative hex mode", {"reset-ese", "-0x10"}, "true"},
            {"transit config", {"set-transit-config", "region=eu;mode=fast"}, "true"},
            {"version", {"version"}, std::to_string(IZelNfc::version)},
            {"hash", {"hash"}, IZelNfc::hash},
            {"named instance", {"--instance", std::string(IZelNfc::descriptor) + "/default",
                                "version"}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        EXPECT_EQ(result.out, c.out + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// DATA from a file or standard input: any bytes, and more of them than one
// command-line argument can carry as hex.
TEST_F(CliAgainstService, IoctlTakesItsBytesFromAFileOrStandardInput) {
    std::string bytes;
    for (int i = 0; i < 200 * 1024; ++i) bytes += static_cast<char>((i * 7) & 0xff);
    const std::string path = files.path() + "/data.bin";
    writeFile(path, bytes);
    const std::string reversed(bytes.rbegin(), bytes.rend());
    std::string reversedHex;
    for (unsigned char c : reversed) {
        static const char digits[] = "0123456789abcdef";
        reversedHex += digits[c >> 4];
        reversedHex += digits[c & 15];
    }
    Result fromFile = cli({"ioctl", "0x03", "@" + path});
    EXPECT_EQ(fromFile.exitCode, kOk) << fromFile.err;
    EXPECT_TRUE(fromFile.out == reversedHex + "\n") << fromFile.out.substr(0, 64);

    Child child = spawn(kCli, registry.path(), {"ioctl", "--", "3", "-"}, {}, path);
    Result fromStdin = finish(child);
    EXPECT_EQ(fromStdin.exitCode, kOk) << fromStdin.err;
    EXPECT_TRUE(fromStdin.out == reversedHex + "\n") << fromStdin.out.substr(0, 64);

    writeFile(files.path() + "/empty.bin", "");
    Result empty = cli({"ioctl", "1", "@" + files.path() + "/empty.bin"});
    EXPECT_EQ(empty.exitCode, kOk) << describe(empty);
    EXPECT_EQ(empty.out, "\n");

    struct Case {
        const char* name;
        std::string data;
        const char* message;
    };
    const Case cases[] = {
            {"missing file", "@" + files.path() + "/none.bin", "none.bin: cannot be read"},
            {"directory", "@" + files.path(), ": is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli({"ioctl", "1", c.data});
        EXPECT_EQ(result.exitCode, kBadInput) << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
    }
}

// "--" ends the options before a subcommand and right after it, so that an
// argument may start with "-".
TEST_F(CliAgainstService, DoubleDashLetsArgumentsStartWithADash) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
            {"after the subcommand", {"reset-ese", "--", "-1"}, "true"},
            {"before the subcommand", {"--", "reset-ese", "-2"}, "true"},
            {"both", {"--", "set-vendor-param", "--", "-k", "-v"}, "true"},
            {"a key that is --", {"set-vendor-param", "--", "--", "dashes"}, "true"},
            {"read back", {"get-vendor-param", "--", "--"}, "dashes"},
            {"value read back", {"get-vendor-param", "--", "-k"}, "-v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        EXPECT_EQ(result.out, c.out + "\n");
    }
    Result dump = cli({"dump"});
    EXPECT_NE(dump.out.find("last mode -2\n"), std::string::npos) << dump.out;
}

// Only the global options are taken after the subcommand: numbers, "-" and
// dump's own arguments stay arguments, between and after the options.
TEST_F(CliAgainstService, OptionsAfterTheSubcommandLeaveNumbersAndDumpArgumentsAlone) {
    const std::string instance = std::string(IZelNfc::descriptor) + "/default";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    // In order: the last rows read back what earlier ones set.
    const Case cases[] = {
            {"negative command", {"ioctl", "-7", "cafe"}, "cafe"},
            {"negative mode", {"reset-ese", "-1"}, "true"},
            {"negative hex mode, then an option", {"reset-ese", "-0x10", "--instance", instance},
             "true"},
            {"state as a negative number", {"set-ese-update-state", "-3", "--wait", "5"}, "false"},
            {"--json between the arguments", {"ioctl", "3", "--json", "0102"},
             R"({"command":"ioctl","ok":true,"exitCode":0,"result":"0201"})"},
            {"-- after an option", {"reset-ese", "--wait", "5", "--", "-3"}, "true"},
            {"a key that is --json, after --", {"set-vendor-param", "--", "--json", "-v"}, "true"},
            {"read back", {"get-vendor-param", "--json", "--", "--json"},
             R"({"command":"get-vendor-param","ok":true,"exitCode":0,"result":"-v"})"},
            {"a key that starts with one -", {"set-vendor-param", "-k", "v"}, "true"},
            {"read back too", {"get-vendor-param", "-k"}, "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        EXPECT_EQ(result.out, c.out + "\n");
        EXPECT_EQ(result.err, "");
    }

    // "-" is standard input, with an option after it.
    writeFile(files.path() + "/stdin.bin", "\x01\x02");
    Child child = spawn(kCli, registry.path(), {"ioctl", "3", "-", "--json"}, {},
                        files.path() + "/stdin.bin");
    Result fromStdin = finish(child);
    EXPECT_EQ(fromStdin.exitCode, kOk) << describe(fromStdin);
    EXPECT_EQ(fromStdin.out, R"({"command":"ioctl","ok":true,"exitCode":0,"result":"0201"})"
                             "\n");

    struct DumpCase {
        const char* name;
        std::vector<std::string> args;
        const char* passed;  // the dump's line of the arguments it got
    };
    const DumpCase dumps[] = {
            {"its own options", {"dump", "--verbose", "x"}, "dump arguments: --verbose x\n"},
            {"beside a global option", {"dump", "--verbose", "--json", "-h", "--help"},
             R"(dump arguments: --verbose -h --help\u000a")"},
            {"a global option after --", {"dump", "--", "--json", "-7"},
             "dump arguments: --json -7\n"},
    };
    for (const DumpCase& c : dumps) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
        EXPECT_NE(result.out.find(c.passed), std::string::npos) << result.out;
    }
}

TEST_F(CliAgainstService, DumpShowsTheStateLeftByEarlierCalls) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"set-vendor-param", "nfc.mode", "card"},
                 {"set-ese-update-state", "UPDATE_FAILED"},
                 {"reset-ese", "7"},
                 {"reset-ese", "-2"},
                 {"set-transit-config", "line=U2"},
                 {"ioctl", "0x55", "00"}}) {
        Result result = cli(args);
        ASSERT_EQ(result.exitCode, kOk) << describe(result);
    }
    Result dump = cli({"dump", "--verbose", "x"});
    EXPECT_EQ(dump.exitCode, kOk) << describe(dump);
    EXPECT_EQ(dump.err, "");
    for (const char* line : {"nfc.clock=13.56MHz\n", "nfc.mode=card\n",
                             "jcop update required: true\n", "ls update required: false\n",
                             "ese update state: UPDATE_FAILED\n", "ese resets: 2, last mode -2\n",
                             "transit config: \"line=U2\"\n", "ioctl calls: 1, last command 85\n",
                             "dump arguments: --verbose x\n"}) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << "in:\n" << dump.out;
    }
}

TEST_F(CliAgainstService, ServiceErrorExitsFourWithCodesAndMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* serviceSpecific;
        const char* message;
    };
    const Case cases[] = {
            {"unknown key", {"get-vendor-param", "nfc.missing"}, "service-specific error 1",
             "no vendor parameter 'nfc.missing'"},
            {"flag not a boolean", {"set-vendor-param", "ese.jcop_update_required", "maybe"},
             "service-specific error 2", "takes true or false, not 'maybe'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, kServiceError) << describe(result);
        EXPECT_NE(result.err.find("exception -8 (EX_SERVICE_SPECIFIC)"), std::string::npos)
                << describe(result);
        EXPECT_NE(result.err.find(c.serviceSpecific), std::string::npos) << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

// The bounds on what the reference service keeps of its clients' vendor
// parameters (its --help states them): 4096 parameters, 1 MiB of their keys
// and values, the eSE update flags aside.
constexpr size_t kServiceMaxParams = 4096;
constexpr size_t kServiceMaxParamBytes = 1024 * 1024;

// The service of `registry`, reached by its socket: this process keeps its
// own registry settings.
std::shared_ptr<IZelNfc> serviceAt(const std::string& registry) {
    for (const auto& entry : std::filesystem::directory_iterator(registry)) {
        if (entry.path().extension() != ".sock") continue;
        ndk::SpAIBinder binder(AHost_checkServiceAt(entry.path().c_str()));
        return IZelNfc::fromBinder(binder);
    }
    return nullptr;
}

// A service filled to one of its bounds (at it, not past it): the next new
// parameter, however small, is refused with service-specific error 3, which
// the CLI prints with the service's reason; what it holds is still served,
// and an overwrite that fits only once the value it replaces is released is
// stored.
TEST(ServiceBounds, AParameterPastTheBoundsIsServiceSpecificErrorThree) {
    struct Case {
        const char* name;
        size_t count;       // parameters fill.0, fill.1, ... set first
        size_t valueBytes;  // each one's value; its key is 6 bytes
        const char* reason;
    };
    const Case cases[] = {
            {"one parameter too many", kServiceMaxParams, 1,
             "at most 4096 vendor parameters"},
            // Four of 256 KiB each, keys included: exactly the bound.
            {"one byte too many", 4, kServiceMaxParamBytes / 4 - 6,
             "at most 1048576 bytes of vendor parameters' keys and values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir registry;
        ServiceProcess service;
        ASSERT_TRUE(service.start(registry.path(), {})) << describe(service.early);
        std::shared_ptr<IZelNfc> nfc = serviceAt(registry.path());
        ASSERT_NE(nfc, nullptr);
        const std::string value(c.valueBytes, 'v');
        for (size_t i = 0; i < c.count; ++i) {
            bool stored = false;
            const ndk::ScopedAStatus status =
                    nfc->setVendorParam("fill." + std::to_string(i), value, &stored);
            ASSERT_TRUE(status.isOk() && stored) << "parameter " << i << ": "
                                                 << status.getDescription();
        }
        bool stored = false;
        const ndk::ScopedAStatus past = nfc->setVendorParam("n", "", &stored);
        EXPECT_EQ(past.getExceptionCode(), EX_SERVICE_SPECIFIC) << past.getDescription();
        EXPECT_EQ(past.getServiceSpecificError(), 3) << past.getDescription();

        Result refused = runCli(registry.path(), {"set-vendor-param", "nfc.new", "x"});
        EXPECT_EQ(refused.exitCode, kServiceError) << describe(refused);
        EXPECT_NE(refused.err.find("-8 (EX_SERVICE_SPECIFIC), service-specific error 3, message "
                                   "\"vendor parameter 'nfc.new' not stored: the service keeps " +
                                   std::string(c.reason) + "\""),
                  std::string::npos)
                << describe(refused);
        EXPECT_EQ(refused.out, "");
        // The flags are outside the bounds.
        Result flag = runCli(registry.path(), {"set-vendor-param", "ese.ls_update_required", "true"});
        EXPECT_EQ(flag.out, "true\n") << describe(flag);

        std::string held;
        EXPECT_TRUE(nfc->getVendorParam("fill.1", &held).isOk());
        EXPECT_EQ(held, value);
        const std::string replacement(c.valueBytes, 'w');
        const ndk::ScopedAStatus overwrite = nfc->setVendorParam("fill.0", replacement, &stored);
        EXPECT_TRUE(overwrite.isOk()) << overwrite.getDescription();
        EXPECT_TRUE(nfc->getVendorParam("fill.0", &held).isOk());
        EXPECT_EQ(held, replacement);
        nfc.reset();
        Result stopped = service.stop(SIGTERM);
        EXPECT_EQ(stopped.exitCode, 0) << describe(stopped);
    }
}

// A key too long to quote is cut short in the refusal, so that the answer
// stays small whatever the key.
TEST(ServiceBounds, ARefusalQuotesNoMoreThanTheStartOfALongKey) {
    TempDir registry;
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {})) << describe(service.early);
    std::shared_ptr<IZelNfc> nfc = serviceAt(registry.path());
    ASSERT_NE(nfc, nullptr);
    bool stored = false;
    ASSERT_TRUE(nfc->setVendorParam("a", std::string(900 * 1024, 'v'), &stored).isOk());
    const std::string key(200 * 1024, 'k');
    const ndk::ScopedAStatus refused = nfc->setVendorParam(key, "v", &stored);
    EXPECT_EQ(refused.getServiceSpecificError(), 3) << refused.getDescription();
    const std::string description = refused.getDescription();
    EXPECT_NE(description.find("'" + std::string(64, 'k') + "...' (204800 bytes) not stored"),
              std::string::npos)
            << description.substr(0, 200);
    EXPECT_LT(description.size(), 400u);
    std::string value;
    const ndk::ScopedAStatus missing = nfc->getVendorParam(key, &value);
    EXPECT_EQ(missing.getServiceSpecificError(), 1);
    EXPECT_LT(std::string(missing.getDescription()).size(), 400u);
}

// The guide's rule, which the reference service follows: an argument no
// service can take is an exception, not an error of the service's own.
TEST_F(CliAgainstService, EmptyKeyIsAnIllegalArgumentException) {
    Result result = cli({"set-vendor-param", "", "x"});
    EXPECT_EQ(result.exitCode, kServiceError) << describe(result);
    EXPECT_NE(result.err.find("exception -3 (EX_ILLEGAL_ARGUMENT), message \""), std::string::npos)
            << describe(result);
    EXPECT_EQ(result.err.find("service-specific"), std::string::npos) << describe(result);
    EXPECT_NE(result.err.find("non-empty key"), std::string::npos) << describe(result);
}

// A service of this process whose ioctl fails with the exception that its
// command names, with its data's bytes as the message (none for no bytes);
// for EX_SERVICE_SPECIFIC the service-specific error is 5. Its other methods
// are not called.
class ExceptionService : public aidl::vendor::tavik::hardware::zelnfc::BnZelNfc {
public:
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>*) override {
        const std::string message(data.begin(), data.end());
        const auto exception = static_cast<binder_exception_t>(command);
        if (exception == EX_SERVICE_SPECIFIC) {
            return message.empty() ? ndk::ScopedAStatus::fromServiceSpecificError(5)
                                   : ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                                             5, message.c_str());
        }
        return message.empty()
                       ? ndk::ScopedAStatus::fromExceptionCode(exception)
                       : ndk::ScopedAStatus::fromExceptionCodeWithMessage(exception,
                                                                          message.c_str());
    }
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string*) override {
        return unused();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return unused(); }
    ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return unused(); }
    ndk::ScopedAStatus resetEse(int64_t, bool*) override { return unused(); }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override { return unused(); }
    ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override {
        return unused();
    }
    ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&, bool*) override {
        return unused();
    }

private:
    static ndk::ScopedAStatus unused() {
        return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
    }
};

std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A service error says the exception's code and name; the service-specific
// error only for EX_SERVICE_SPECIFIC, where it means something; the message
// only when the status has one.
TEST(CliServiceError, ExceptionShowsItsNameAndAMessageOnlyWhenItHasOne) {
    TempDir registry;
    ASSERT_FALSE(registry.path().empty());
    ASSERT_EQ(setenv("ZELNFC_REGISTRY_DIR", registry.path().c_str(), 1), 0);
    // The registry keeps the service for the rest of the process.
    auto service = ndk::SharedRefBase::make<ExceptionService>();
    ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), "cli/exceptions"), EX_NONE);
    ABinderProcess_startThreadPool();
    struct Case {
        const char* name;
        const char* exception;
        std::string message;
        std::string err;
    };
    const std::string prefix = "zelnfc: ioctl: service error: exception ";
    const Case cases[] = {
            {"plain, with a message", "-3", "no such mode",
             prefix + "-3 (EX_ILLEGAL_ARGUMENT), message \"no such mode\"\n"},
            {"plain, without a message", "-7", "", prefix + "-7 (EX_UNSUPPORTED_OPERATION)\n"},
            {"another plain one", "-1", "", prefix + "-1 (EX_SECURITY)\n"},
            {"service-specific, with a message", "-8", "busy",
             prefix + "-8 (EX_SERVICE_SPECIFIC), service-specific error 5, message \"busy\"\n"},
            {"service-specific, without a message", "-8", "",
             prefix + "-8 (EX_SERVICE_SPECIFIC), service-specific error 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(registry.path(), {"--instance", "cli/exceptions", "ioctl",
                                               c.exception, hexOf(c.message)});
        EXPECT_EQ(result.exitCode, kServiceError) << describe(result);
        EXPECT_EQ(result.err, c.err) << describe(result);
        EXPECT_EQ(result.out, "");
    }
    AHost_stopThreadPool();
    unsetenv("ZELNFC_REGISTRY_DIR");
}

TEST_F(CliAgainstService, OtherInstanceNameIsNotFound) {
    Result result = cli({"--instance", "vendor.tavik.hardware.zelnfc.IZelNfc/other", "version"});
    EXPECT_EQ(result.exitCode, kNotFound) << describe(result);
    EXPECT_NE(result.err.find("IZelNfc/other not found"), std::string::npos) << describe(result);
}

// The service kills itself inside the call, so the client's call is in flight
// when the service dies: deterministically a transport failure.
TEST_F(CliAgainstService, ServiceDyingDuringTheCallExitsFive) {
    Result result = cli({"ioctl", "0xdead", "00"});
    EXPECT_EQ(result.exitCode, kTransport) << describe(result);
    EXPECT_NE(result.err.find("transport failure: STATUS_DEAD_OBJECT"), std::string::npos)
            << describe(result);
    EXPECT_EQ(result.out, "");

    Result died = service.wait();
    EXPECT_EQ(died.signal, SIGKILL) << describe(died);

    // What the dead service left in the registry is not found.
    Result after = cli({"version"});
    EXPECT_EQ(after.exitCode, kNotFound) << describe(after);
}

// Many threads of one client at once, through one proxy, so that the
// service's methods run on several pool threads together. The service stops
// cleanly afterwards (checked in TearDown): under ThreadSanitizer the service
// is instrumented too, and a race in it ends it with a report and a failing
// exit code.
class ConcurrencyCli : public CliAgainstService {};

TEST_F(ConcurrencyCli, ThreadsOverOneProxyKeepTheServiceStateWhole) {
    // The service's socket, reached directly: this process keeps its own
    // registry settings.
    std::string socketPath;
    for (const auto& entry : std::filesystem::directory_iterator(registry.path())) {
        if (entry.path().extension() == ".sock") socketPath = entry.path().string();
    }
    ASSERT_FALSE(socketPath.empty());
    ndk::SpAIBinder binder(AHost_checkServiceAt(socketPath.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);

    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);

    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<uint8_t> data = {uint8_t(t), 1, 2};
            for (int round = 0; round < kRounds; ++round) {
                const std::string key = "t" + std::to_string(t) + ".k" + std::to_string(round);
                bool stored = false;
                std::string value;
                std::vector<uint8_t> reversed;
                bool done = false;
                if (!nfc->setVendorParam(key, key + "=v", &stored).isOk() || !stored) ++failures[t];
                if (!nfc->getVendorParam(key, &value).isOk() || value != key + "=v") ++failures[t];
                if (!nfc->ioctl(3, data, &reversed).isOk() ||
                    reversed != std::vector<uint8_t>(data.rbegin(), data.rend())) {
                    ++failures[t];
                }
                if (!nfc->resetEse(round, &done).isOk() || !done) ++failures[t];
                if (round % 10 == 0 &&
                    AIBinder_dump(binder.get(), devNull, nullptr, 0) != STATUS_OK) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ::close(devNull);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    Result dump = cli({"dump"});
    EXPECT_NE(dump.out.find("vendor parameters: " + std::to_string(kThreads * kRounds + 3) + "\n"),
              std::string::npos)
            << dump.out;
    EXPECT_NE(dump.out.find("ese resets: " + std::to_string(kThreads * kRounds) + ","),
              std::string::npos)
            << dump.out;
}

// A request the client's platform refuses to send: a transport failure,
// while the service goes on serving.
TEST_F(CliAgainstService, RequestOverTheTransactionLimitExitsFive) {
    Child client = spawn(kCli, registry.path(), {"ioctl", "1", std::string(512, 'a')},
                         {"ZELNFC_TRANSACTION_LIMIT=128"});
    Result result = finish(client);
    EXPECT_EQ(result.exitCode, kTransport) << describe(result);
    EXPECT_NE(result.err.find("transport failure: STATUS_FAILED_TRANSACTION"), std::string::npos)
            << describe(result);
    EXPECT_EQ(result.out, "");

    Result after = cli({"ioctl", "1", std::string(512, 'a')});
    EXPECT_EQ(after.exitCode, kOk) << describe(after);
}

// A call refused for its size says which limit refused it, its value and the
// variable that sets it: this process's own, or the service's (from its
// hello); the status stays STATUS_FAILED_TRANSACTION.
TEST(CliTransport, ASizeRefusalNamesTheLimitAndTheVariableThatSetsIt) {
    TempDir registry;
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {"ZELNFC_TRANSACTION_LIMIT=1000"}))
            << describe(service.early);
    struct Case {
        const char* name;
        std::vector<std::string> env;  // the client's
        std::string message;
    };
    const Case cases[] = {
            {"over this process's limit", {"ZELNFC_TRANSACTION_LIMIT=128"},
             "is over this process's transaction limit of 128 bytes "
             "(ZELNFC_TRANSACTION_LIMIT sets it)"},
            {"over the service's limit", {},
             "is over the service's transaction limit of 1000 bytes "
             "(the service's ZELNFC_TRANSACTION_LIMIT sets it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child client = spawn(kCli, registry.path(), {"ioctl", "1", std::string(3000, 'a')}, c.env);
        Result result = finish(client);
        EXPECT_EQ(result.exitCode, kTransport) << describe(result);
        EXPECT_NE(result.err.find("transport failure: STATUS_FAILED_TRANSACTION (-2147483646): "
                                  "the request of "),
                  std::string::npos)
                << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
    }
    // A call within both limits goes through.
    Result fits = runCli(registry.path(), {"ioctl", "1", "00"});
    EXPECT_EQ(fits.exitCode, kOk) << describe(fits);

    // A small request whose reply is over this process's limit: the service
    // does not send it, and says only the status.
    Result stored = runCli(registry.path(), {"set-vendor-param", "nfc.large", std::string(600, 'v')});
    ASSERT_EQ(stored.exitCode, kOk) << describe(stored);
    Child client = spawn(kCli, registry.path(), {"get-vendor-param", "nfc.large"},
                         {"ZELNFC_TRANSACTION_LIMIT=128"});
    Result unsent = finish(client);
    EXPECT_EQ(unsent.exitCode, kTransport) << describe(unsent);
    EXPECT_NE(unsent.err.find("transport failure: STATUS_FAILED_TRANSACTION (-2147483646): the "
                              "service did not send its reply; it sends none over this "
                              "process's transaction limit of 128 bytes "
                              "(ZELNFC_TRANSACTION_LIMIT sets it)"),
              std::string::npos)
            << describe(unsent);
    // And the service says why on its standard error.
    const Result stopped = service.stop(SIGTERM);
    EXPECT_NE(stopped.err.find("a reply of 6"), std::string::npos) << describe(stopped);
    EXPECT_NE(stopped.err.find("not sent: over its transaction limit of 128 bytes"),
              std::string::npos)
            << describe(stopped);
}

// ---------------------------------------------------------------------------
// --json: one JSON object on standard output, for successes and failures,
// read back with python3's json module (a parser that is not ours).

TEST_F(CliAgainstService, JsonOutputCarriesResultsAndFailures) {
    if (findPython().empty()) GTEST_SKIP() << "python3 is not on PATH";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> fields;
    };
    // In order: the last row ends the service.
    const Case cases[] = {
            {"string result", {"--json", "get-vendor-param", "nfc.clock"}, kOk,
             {"command=\"get-vendor-param\"", "ok=true", "exitCode=0", "result=\"13.56MHz\""}},
            {"boolean result", {"--json", "set-vendor-param", "nfc.mode", "reader"}, kOk,
             {"result=true"}},
            {"number result", {"--json", "version"}, kOk, {"result=1"}},
            {"bytes as hex", {"--json", "ioctl", "3", "0102"}, kOk, {"result=\"0201\""}},
            {"dump as text", {"--json", "dump"}, kOk, {"result=\"zelnfc-service ", "nfc.mode=reader\\n"}},
            {"service error", {"--json", "get-vendor-param", "nfc.missing"}, kServiceError,
             {"ok=false", "exitCode=4", "error.kind=\"service\"", "error.exceptionCode=-8",
              "error.exceptionName=\"EX_SERVICE_SPECIFIC\"", "error.serviceSpecificError=1",
              "error.statusName=\"STATUS_OK\"",
              "error.message=\"no vendor parameter 'nfc.missing'\""}},
            {"usage error", {"--json", "reset-ese", "soft"}, kUsage,
             {"command=\"reset-ese\"", "error.kind=\"usage\"", "error.message=\"reset-ese: MODE"}},
            {"not found", {"--json", "--instance", "x/other", "version"}, kNotFound,
             {"error.kind=\"not-found\"", "error.message=\"service x/other not found"}},
            {"transport failure", {"--json", "ioctl", "0xdead", "00"}, kTransport,
             {"error.kind=\"transport\"", "error.exceptionCode=-129", "error.status=-32",
              "error.statusName=\"STATUS_DEAD_OBJECT\"", "exitCode=5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = cli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << describe(result);
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        const std::string file = files.path() + "/out.json";
        writeFile(file, result.out);
        Result fields = runPython(kFlattenJson, {file});
        ASSERT_EQ(fields.exitCode, 0) << describe(fields) << "\nof: " << result.out;
        for (const std::string& field : c.fields) {
            EXPECT_NE(fields.out.find(field), std::string::npos) << field << " in\n" << fields.out;
        }
    }
    EXPECT_EQ(service.wait().signal, SIGKILL);
}

// ---------------------------------------------------------------------------
// Trace files: ZELNFC_TRACE=PATH makes PATH.<pid>.json in each process.

// Reads trace files with python3's json module, strictly, checks that every
// record has the fields viewers need and that each end record closes the
// latest begin record of its thread, and prints one line per file ("file
// PID"), per call that ended ("event SIDE CODE TS DUR STATUS EXCEPTION
// FAILED") and per call begun and never ended ("unfinished SIDE CODE").
const char* const kReadTrace = R"(
import json, sys
for path in sys.argv[1:]:
    document = json.load(open(path))
    events = document["traceEvents"]
    pid = None
    stacks = {}
    for event in events:
        if event["ph"] == "M":
            continue
        assert event["ph"] in ("B", "E"), event
        for key, kind in (("name", str), ("cat", str), ("ts", (int, float)), ("pid", int),
                          ("tid", int)):
            assert isinstance(event[key], kind), (key, event)
        assert pid is None or pid == event["pid"], event
        pid = event["pid"]
        stack = stacks.setdefault(event["tid"], [])
        args = event["args"]
        if event["ph"] == "B":
            for key in ("descriptor", "code", "flags", "request", "direction"):
                assert key in args, (key, event)
            assert args["direction"] == event["cat"], event
            stack.append(event)
            continue
        for key in ("reply", "status", "statusName", "failed"):
            assert key in args, (key, event)
        begin = stack.pop()
        assert begin["name"] == event["name"] and begin["cat"] == event["cat"], (begin, event)
        assert event["ts"] >= begin["ts"], (begin, event)
        print("event %s %d %.3f %.3f %d %d %d" % (begin["cat"], begin["args"]["code"], begin["ts"],
                                                  event["ts"] - begin["ts"], args["status"],
                                                  args.get("exception", 0), args["failed"]))
    for stack in stacks.values():
        for begin in stack:
            print("unfinished %s %d" % (begin["cat"], begin["args"]["code"]))
    print("file %s" % pid)
)";

struct TraceEvent {
    std::string side;
    long code;
    double ts;
    double dur;
    int status = 0;
    int exception = 0;
    bool failed = false;
};

struct TraceFile {
    long pid = -1;
    std::vector<TraceEvent> events;
    std::vector<TraceEvent> unfinished;  // side and code only
};

std::vector<std::string> traceFiles(const std::string& dir) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The files as kReadTrace reads them; empty with a failure when one is not
// valid trace-event JSON.
std::vector<TraceFile> readTraceFiles(const std::vector<std::string>& paths) {
    std::vector<TraceFile> files;
    Result read = runPython(kReadTrace, paths);
    EXPECT_EQ(read.exitCode, 0) << describe(read);
    if (read.exitCode != 0) return files;
    std::istringstream lines(read.out);
    TraceFile current;
    for (std::string word; lines >> word;) {
        if (word == "file") {
            std::string pid;
            lines >> pid;
            current.pid = pid == "None" ? -1 : std::stol(pid);
            files.push_back(current);
            current = TraceFile();
            continue;
        }
        TraceEvent event;
        if (word == "unfinished") {
            lines >> event.side >> event.code;
            current.unfinished.push_back(event);
            continue;
        }
        int failed = 0;
        lines >> event.side >> event.code >> event.ts >> event.dur >> event.status >>
                event.exception >> failed;
        event.failed = failed != 0;
        current.events.push_back(event);
    }
    return files;
}

// The demo's flow: the service and a few clients, all tracing to files, the
// service stopped with SIGTERM. Every process leaves a valid file of its own;
// each client's call shows as "out" in its file and as "in" in the
// service's, inside the client's span on the one clock.
TEST(CliTrace, ServiceAndClientsWriteValidTraceEventFilesForBothSides) {
    if (findPython().empty()) GTEST_SKIP() << "python3 is not on PATH";
    TempDir registry;
    TempDir traces;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {trace})) << describe(service.early);

    const std::vector<std::vector<std::string>> calls = {
            {"get-vendor-param", "ese.jcop_update_required"},
            {"set-vendor-param", "k", "v"},
            {"ioctl", "3", "010203"},
            {"hash"},
    };
    std::vector<long> clientPids;
    for (const auto& args : calls) {
        Child client = spawn(kCli, registry.path(), args, {trace});
        clientPids.push_back(client.pid);
        Result result = finish(client);
        EXPECT_EQ(result.exitCode, kOk) << describe(result);
    }
    const long servicePid = service.child.pid;
    Result stopped = service.stop(SIGTERM);
    ASSERT_EQ(stopped.exitCode, 0) << describe(stopped);

    const std::vector<std::string> paths = traceFiles(traces.path());
    ASSERT_EQ(paths.size(), calls.size() + 1);
    EXPECT_EQ(paths[0].rfind(traces.path() + "/trace.", 0), 0u) << paths[0];
    std::vector<TraceFile> files = readTraceFiles(paths);
    ASSERT_EQ(files.size(), paths.size());

    const TraceFile* serviceFile = nullptr;
    for (const TraceFile& file : files) {
        if (file.pid == servicePid) serviceFile = &file;
    }
    ASSERT_NE(serviceFile, nullptr);
    ASSERT_EQ(serviceFile->events.size(), calls.size());
    for (const TraceEvent& in : serviceFile->events) EXPECT_EQ(in.side, "in");
    const long expectedCodes[] = {IZelNfc::TRANSACTION_getVendorParam,
                                  IZelNfc::TRANSACTION_setVendorParam, IZelNfc::TRANSACTION_ioctl,
                                  IZelNfc::TRANSACTION_getInterfaceHash};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i][0]);
        const TraceFile* client = nullptr;
        for (const TraceFile& file : files) {
            if (file.pid == clientPids[i]) client = &file;
        }
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->events.size(), 1u);
        const TraceEvent& out = client->events[0];
        const TraceEvent& in = serviceFile->events[i];
        EXPECT_EQ(out.side, "out");
        EXPECT_EQ(out.code, expectedCodes[i]);
        EXPECT_EQ(in.code, expectedCodes[i]);
        // Printed to the microsecond's thousandth: a nanosecond of slack.
        EXPECT_GE(in.ts + 0.001, out.ts);
        EXPECT_LE(in.ts + in.dur, out.ts + out.dur + 0.002);
    }
}

// A service killed with SIGKILL has no chance to close its file: the events
// are there, the closing is not, and trace-summary reads it all the same.
// ZELNFC_TRACE=1 lines name IZelNfc's methods in the tools' processes, which
// know the interface, beside the code that the platform alone knows.
TEST(CliTrace, StandardErrorLinesNameTheMethodsOnBothSides) {
    TempDir registry;
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {"ZELNFC_TRACE=1"})) << describe(service.early);
    Child client = spawn(kCli, registry.path(), {"version"}, {"ZELNFC_TRACE=1"});
    const pid_t clientPid = client.pid;
    Result call = finish(client);
    EXPECT_EQ(call.exitCode, kOk) << describe(call);
    const std::string method = " vendor.tavik.hardware.zelnfc.IZelNfc getInterfaceVersion code " +
                               std::to_string(0xffffff) + " flags ";
    EXPECT_NE(call.err.find("zelnfc-trace: pid " + std::to_string(clientPid) + " out" + method),
              std::string::npos)
            << describe(call);
    Result stopped = service.stop(SIGTERM);
    EXPECT_NE(stopped.err.find(" in" + method), std::string::npos) << describe(stopped);
}

TEST(CliTrace, KilledServiceLeavesEventsThatTraceSummaryReads) {
    TempDir registry;
    TempDir traces;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {trace})) << describe(service.early);
    Result call = runCli(registry.path(), {"version"});
    ASSERT_EQ(call.exitCode, kOk) << describe(call);
    const std::string servicePath =
            traces.path() + "/trace." + std::to_string(service.child.pid) + ".json";
    EXPECT_EQ(service.stop(SIGKILL).signal, SIGKILL);

    std::ifstream file(servicePath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("{\"traceEvents\":[", 0), 0u) << text;
    EXPECT_EQ(text.find("]}"), std::string::npos) << text;

    Result summary = runCli(registry.path(), {"trace-summary", servicePath});
    EXPECT_EQ(summary.exitCode, kOk) << describe(summary);
    EXPECT_NE(summary.out.find(servicePath + ": no closing"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("in   getInterfaceVersion "), std::string::npos) << summary.out;
}

std::vector<std::vector<std::string>> summaryRows(const std::string& text);

// A call's outcome is in its record on both sides: a service's own error
// (an exception in the reply's status header) fails the call as a transport
// failure does, in the files and in trace-summary.
TEST(CliTrace, ServiceErrorsShowAsFailedOnBothSides) {
    if (findPython().empty()) GTEST_SKIP() << "python3 is not on PATH";
    TempDir registry;
    TempDir traces;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {trace})) << describe(service.early);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        long code;
        int exception;
    };
    const Case cases[] = {
            {{"get-vendor-param", "nfc.missing"}, kServiceError, IZelNfc::TRANSACTION_getVendorParam,
             EX_SERVICE_SPECIFIC},
            {{"set-vendor-param", "", "x"}, kServiceError, IZelNfc::TRANSACTION_setVendorParam,
             EX_ILLEGAL_ARGUMENT},
            {{"reset-ese", "1"}, kOk, IZelNfc::TRANSACTION_resetEse, EX_NONE},
    };
    std::vector<long> clientPids;
    for (const Case& c : cases) {
        Child client = spawn(kCli, registry.path(), c.args, {trace});
        clientPids.push_back(client.pid);
        Result result = finish(client);
        EXPECT_EQ(result.exitCode, c.exitCode) << describe(result);
    }
    const long servicePid = service.child.pid;
    ASSERT_EQ(service.stop(SIGTERM).exitCode, 0);
    const std::vector<std::string> paths = traceFiles(traces.path());
    std::vector<TraceFile> files = readTraceFiles(paths);
    ASSERT_EQ(files.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.args[0]);
        for (const TraceFile& file : files) {
            if (file.pid != clientPids[i] && file.pid != servicePid) continue;
            const char* side = file.pid == servicePid ? "in" : "out";
            int seen = 0;
            for (const TraceEvent& event : file.events) {
                if (event.code != c.code || event.side != side) continue;
                ++seen;
                EXPECT_EQ(event.status, 0);
                EXPECT_EQ(event.exception, c.exception) << side;
                EXPECT_EQ(event.failed, c.exception != EX_NONE) << side;
            }
            EXPECT_EQ(seen, 1) << side;
        }
    }
    std::vector<std::string> args{"trace-summary"};
    args.insert(args.end(), paths.begin(), paths.end());
    Result summary = runCli(registry.path(), args);
    ASSERT_EQ(summary.exitCode, kOk) << describe(summary);
    const std::vector<std::vector<std::string>> rows = summaryRows(summary.out);
    auto row = [&](const std::string& side, const std::string& method) {
        for (const auto& r : rows) {
            if (r.size() >= 4 && r[0] == side && r[1] == method) return r[2] + " " + r[3];
        }
        return std::string("none");
    };
    for (const char* side : {"out", "in"}) {
        SCOPED_TRACE(side);
        EXPECT_EQ(row(side, "getVendorParam"), "1 1") << summary.out;
        EXPECT_EQ(row(side, "setVendorParam"), "1 1") << summary.out;
        EXPECT_EQ(row(side, "resetEse"), "1 0") << summary.out;
    }
}

// A call in flight when its process dies: the service's begin record is
// there without its end, and the tools show it as unfinished; the client's
// call ended, failed, with STATUS_DEAD_OBJECT.
TEST(CliTrace, CallInFlightWhenTheServiceDiesShowsAsUnfinished) {
    if (findPython().empty()) GTEST_SKIP() << "python3 is not on PATH";
    TempDir registry;
    TempDir traces;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {"--allow-crash"}, {trace})) << describe(service.early);
    Child client = spawn(kCli, registry.path(), {"ioctl", "0xdead", "00"}, {trace});
    const long clientPid = client.pid;
    EXPECT_EQ(finish(client).exitCode, kTransport);
    const long servicePid = service.child.pid;
    EXPECT_EQ(service.wait().signal, SIGKILL);

    const std::vector<std::string> paths = traceFiles(traces.path());
    // The service's file is cut short: a strict reader refuses it, so read
    // the client's strictly and the service's through trace-summary.
    const std::string serviceFile = traces.path() + "/trace." + std::to_string(servicePid) + ".json";
    const std::string clientFile = traces.path() + "/trace." + std::to_string(clientPid) + ".json";
    std::vector<TraceFile> files = readTraceFiles({clientFile});
    ASSERT_EQ(files.size(), 1u);
    bool sawIoctl = false;
    for (const TraceEvent& event : files[0].events) {
        if (event.code != IZelNfc::TRANSACTION_ioctl) continue;
        sawIoctl = true;
        EXPECT_EQ(event.status, STATUS_DEAD_OBJECT);
        EXPECT_TRUE(event.failed);
    }
    EXPECT_TRUE(sawIoctl);
    EXPECT_TRUE(files[0].unfinished.empty());

    std::ifstream in(serviceFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"name\":\"IZelNfc code 2\",\"cat\":\"in\",\"ph\":\"B\""),
              std::string::npos)
            << text;
    EXPECT_EQ(text.find("\"name\":\"IZelNfc code 2\",\"cat\":\"in\",\"ph\":\"E\""),
              std::string::npos)
            << text;
    Result summary = runCli(registry.path(), {"trace-summary", clientFile, serviceFile});
    ASSERT_EQ(summary.exitCode, kOk) << describe(summary);
    EXPECT_NE(summary.out.find("1 call was begun and never ended"), std::string::npos)
            << summary.out;
    EXPECT_EQ(paths.size(), 2u);
}

// A program on PATH, or "" when there is none.
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string findChromium() {
    const std::string chromium = findOnPath("chromium");
    return chromium.empty() ? findOnPath("chromium-browser") : chromium;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `zelnfc trace-view DIR/view.html` on the trace files in `dir`.
Result writeTraceView(const std::string& dir) {
    std::vector<std::string> args = {"trace-view", dir + "/view.html"};
    for (const std::string& path : traceFiles(dir)) args.push_back(path);
    return runCli("/nonexistent", args);
}

// Headless Chromium on `page` with a window of 1400 by 900 pixels and a
// profile of its own in `profile`; `extra` are its last flags before the URL.
Result runChromium(const std::string& chromium, const std::string& profile,
                   const std::string& page, const std::vector<std::string>& extra) {
    std::vector<std::string> flags = {"--headless", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--hide-scrollbars", "--window-size=1400,900",
                                      "--user-data-dir=" + profile};
    if (::geteuid() == 0) flags.push_back("--no-sandbox");
    flags.insert(flags.end(), extra.begin(), extra.end());
    flags.push_back("file://" + page);
    Child browser = spawn(chromium, "/nonexistent", flags, {}, "", Program::OfTheHost);
    return finish(browser);
}

// The page's script through its window.zelnfcView, as a person's wheel,
// keys and mouse drive it: `body` runs after the page has drawn, with `v`
// the view and say(...) appending a line of tab-separated words to what
// this returns, one vector of words per line. The probe goes into a copy of
// the page, DIR/probe.html, which headless Chromium loads and whose DOM it
// dumps.
const char* const kProbeHead = R"JS(
var lines = [];
function say() { lines.push(Array.prototype.join.call(arguments, '\t')); }
var v = window.zelnfcView;
try {
)JS";
const char* const kProbeTail = R"JS(
} catch (e) { say('error', String(e && e.stack || e).replace(/\s+/g, ' ')); }
var pre = document.createElement('pre');
pre.id = 'probe';
pre.style.display = 'none';
pre.textContent = '\n' + lines.join('\n') + '\n';
document.body.appendChild(pre);
// Keeps the dump small: the data has been read.
document.getElementById('trace-data').textContent = '';
)JS";

std::string probePage(const std::string& dir, const std::string& body) {
    std::string html = readWhole(dir + "/view.html");
    const size_t at = html.rfind("</body>");
    if (at == std::string::npos) return "";
    html.insert(at, std::string("<script>") + kProbeHead + body + kProbeTail + "</script>\n");
    writeFile(dir + "/probe.html", html);
    return dir + "/probe.html";
}

std::string htmlUnescaped(std::string text) {
    for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += ch.size()) {
            text.replace(at, entity.size(), ch);
        }
    }
    return text;
}

using ProbeLines = std::vector<std::vector<std::string>>;

ProbeLines probeTraceView(const std::string& chromium, const std::string& profile,
                          const std::string& dir, const std::string& body) {
    ProbeLines lines;
    const std::string page = probePage(dir, body);
    EXPECT_FALSE(page.empty());
    if (page.empty()) return lines;
    Result dumped = runChromium(chromium, profile, page, {"--dump-dom"});
    EXPECT_EQ(dumped.exitCode, 0) << describe(dumped);
    const size_t begin = dumped.out.find("<pre id=\"probe\"");
    const size_t end = dumped.out.find("</pre>", begin);
    EXPECT_NE(begin, std::string::npos) << "the probe did not run:\n" << dumped.out.substr(0, 4000);
    if (begin == std::string::npos || end == std::string::npos) return lines;
    std::istringstream text(htmlUnescaped(dumped.out.substr(begin, end - begin)));
    std::string line;
    std::getline(text, line);  // the <pre> tag
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
        if (line.back() == '\t') words.push_back("");
        EXPECT_NE(words[0], "error") << line;
        lines.push_back(words);
    }
    return lines;
}

// The lines that begin with `key`, without it.
ProbeLines linesOf(const ProbeLines& lines, const std::string& key) {
    ProbeLines found;
    for (const std::vector<std::string>& line : lines) {
        if (!line.empty() && line[0] == key) found.emplace_back(line.begin() + 1, line.end());
    }
    return found;
}

// The one line of `key`'s words, or none.
std::vector<std::string> lineOf(const ProbeLines& lines, const std::string& key) {
    const ProbeLines found = linesOf(lines, key);
    EXPECT_EQ(found.size(), 1u) << key;
    return found.empty() ? std::vector<std::string>{} : found[0];
}

// Where a test leaves files for a person to look at: $ZELNFC_TEST_OUTPUT_DIR,
// or tests/test_output/ in the build directory (the one of tools/zelnfc).
std::string testOutputDir() {
    const char* dir = std::getenv("ZELNFC_TEST_OUTPUT_DIR");
    const std::string path =
            dir != nullptr && *dir != '\0'
                    ? std::string(dir)
                    : (std::filesystem::path(kCli).parent_path().parent_path() / "tests" /
                       "test_output")
                              .string();
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return std::filesystem::absolute(path, ignored).string();
}

// The socket path's run of a test beside the default one, for names of files.
std::string transportSuffix() {
    const char* transport = std::getenv("ZELNFC_TRANSPORT");
    return transport != nullptr && *transport != '\0' ? std::string("-") + transport : "";
}

// The trace view as headless Chromium draws it: the page's own script draws
// the merged calls on a canvas and reads back, through its test hook, what
// it drew. A client's calls and the service's, one failing with a service
// error and one in flight when the service dies; the merged file for trace
// viewers beside it.
TEST(CliTraceView, HeadlessChromiumDrawsEachCallAsALabelledSpan) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
    TempDir registry;
    TempDir traces;
    TempDir profile;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {"--allow-crash"}, {trace})) << describe(service.early);
    std::vector<long> clients;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"get-vendor-param", "nfc.missing"}, {"reset-ese", "1"}, {"ioctl", "0xdead", "00"}}) {
        Child client = spawn(kCli, registry.path(), args, {trace});
        clients.push_back(client.pid);
        (void)finish(client);
    }
    const long servicePid = service.child.pid;
    EXPECT_EQ(service.wait().signal, SIGKILL);

    Result view = writeTraceView(traces.path());
    ASSERT_EQ(view.exitCode, kOk) << describe(view);
    const std::string html = readWhole(traces.path() + "/view.html");
    // Self-contained: no script or style from elsewhere, no address at all.
    EXPECT_EQ(html.find(" src="), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);
    EXPECT_NE(html.find("<canvas id=\"timeline-canvas\""), std::string::npos);

    // Each call zoomed to on its own, with the box it is drawn in and its
    // label then, and the box of the call it served.
    const ProbeLines lines = probeTraceView(chromium, profile.path(), traces.path(), R"JS(
say('drawn', document.body.getAttribute('data-drawn'), v.calls);
for (var i = 0; i < v.calls; ++i) {
  var c = v.call(i);
  var pad = (c.end - c.start) * 0.1 + 1;
  v.zoomTo(c.start - pad, c.end + pad);
  var box = v.callBox(i), caller = c.caller >= 0 ? v.callBox(c.caller) : null;
  var label = v.state().labels.filter(function (l) { return l.call === i; })[0];
  say('call', i, c.method, c.side, c.pid, c.failed, c.finished, c.caller,
      box ? box.x : '', box ? box.width : '', caller ? caller.x : '', caller ? caller.width : '',
      label ? label.text : '');
  v.state().links.forEach(function (l) { say('link', i, l[0], l[1]); });
}
)JS");
    const std::vector<std::string> drawn = lineOf(lines, "drawn");
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], drawn[1]);
    const ProbeLines calls = linesOf(lines, "call");
    EXPECT_EQ(std::to_string(calls.size()), drawn[1]);

    struct Drawn {
        bool found = false;
        std::string index, pid, failed, finished, caller, label;
        double x = 0, width = 0, callerX = -1, callerWidth = -1;
    };
    auto find = [&](const std::string& method, const std::string& side) {
        Drawn d;
        for (const std::vector<std::string>& c : calls) {
            if (c.size() < 12 || c[1] != method || c[2] != side) continue;
            d = {true, c[0], c[3], c[4], c[5], c[6], c[11]};
            if (!c[7].empty()) d.x = std::stod(c[7]), d.width = std::stod(c[8]);
            if (!c[9].empty()) d.callerX = std::stod(c[9]), d.callerWidth = std::stod(c[10]);
            break;
        }
        return d;
    };
    struct Case {
        const char* method;
        bool failed;
        bool unfinishedIn;
        const char* outcome;  // of the client's call, in its label when it failed
    };
    const Case cases[] = {
            {"getVendorParam", true, false, "EX_SERVICE_SPECIFIC 1"},
            {"resetEse", false, false, ""},
            {"ioctl", true, true, "STATUS_DEAD_OBJECT"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method);
        const Drawn out = find(c.method, "out");
        const Drawn in = find(c.method, "in");
        ASSERT_TRUE(out.found);
        ASSERT_TRUE(in.found);
        EXPECT_EQ(out.pid, std::to_string(clients[i]));
        EXPECT_EQ(in.pid, std::to_string(servicePid));
        // Zoomed to, a call's label is whole: the method, and a failure's
        // outcome after a cross.
        EXPECT_EQ(out.label, std::string(c.method) +
                                      (c.failed ? std::string(" \u2717 ") + c.outcome : ""));
        EXPECT_EQ(in.label.rfind(c.method, 0), 0u) << in.label;
        EXPECT_EQ(out.failed, c.failed ? "true" : "false");
        EXPECT_EQ(in.finished, c.unfinishedIn ? "false" : "true");
        if (c.unfinishedIn) {
            EXPECT_EQ(in.label, std::string(c.method) + " (unfinished)");
        } else {
            EXPECT_EQ(in.failed, c.failed ? "true" : "false");
        }
        // The served span sits inside the client's wait, linked to it: a
        // dotted line drawn while the client's call is zoomed to.
        EXPECT_EQ(in.caller, out.index);
        const ProbeLines links = linesOf(lines, "link");
        EXPECT_NE(std::find(links.begin(), links.end(),
                            std::vector<std::string>{out.index, in.index, out.index}),
                  links.end());
        ASSERT_GE(in.callerX, 0);
        EXPECT_GE(in.x + 0.5, in.callerX);
        if (!c.unfinishedIn) {
            EXPECT_LE(in.x + in.width, in.callerX + in.callerWidth + 0.5);
        }
    }

    // The merged file: one event per call, named by method, the call that
    // never ended as a begin event alone.
    if (findPython().empty()) return;
    std::vector<std::string> args = {"trace-merge", traces.path() + "/merged.json"};
    for (const std::string& path : traceFiles(traces.path())) args.push_back(path);
    Result merge = runCli(registry.path(), args);
    ASSERT_EQ(merge.exitCode, kOk) << describe(merge);
    Result events = runPython(R"(
import json, sys
for e in json.load(open(sys.argv[1]))["traceEvents"]:
    if e["ph"] != "M":
        print(e["ph"], e["cat"], e["name"], e["args"]["outcome"])
)", {traces.path() + "/merged.json"});
    ASSERT_EQ(events.exitCode, 0) << describe(events);
    for (const char* line : {"X out getVendorParam EX_SERVICE_SPECIFIC 1\n",
                             "X in getVendorParam EX_SERVICE_SPECIFIC 1\n", "X out resetEse ok\n",
                             "X out ioctl STATUS_DEAD_OBJECT\n", "B in ioctl unfinished\n"}) {
        EXPECT_NE(events.out.find(line), std::string::npos) << line << "in\n" << events.out;
    }
}

// A test run's worth of short-lived clients: forty zelnfc processes against
// the reference service fold into one row that a click opens, a hovered
// call tells its details, a filter leaves only the failures, and a label
// too long for its span ends in an ellipsis instead of being cut. A
// screenshot of the page is left in the test's output folder.
TEST(CliTraceView, HeadlessChromiumFoldsShortLivedClientsHoversAndFilters) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
    TempDir registry;
    TempDir traces;
    TempDir profile;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {trace})) << describe(service.early);
    const std::vector<std::vector<std::string>> commands = {
            {"get-vendor-param", "nfc.missing"}, {"reset-ese", "1"}, {"ioctl", "1", "0a0b"},
            {"jcop-update-required"}, {"set-vendor-param", "nfc.key", "value"}};
    constexpr int kClients = 40;
    int failing = 0;
    for (int i = 0; i < kClients; ++i) {
        const std::vector<std::string>& args = commands[i % commands.size()];
        const bool fails = args[0] == "get-vendor-param";
        failing += fails ? 1 : 0;
        Child client = spawn(kCli, registry.path(), args, {trace});
        EXPECT_EQ(finish(client).exitCode, fails ? kServiceError : kOk) << args[0];
    }
    Result stopped = service.stop(SIGTERM);
    ASSERT_EQ(stopped.exitCode, 0) << describe(stopped);
    Result view = writeTraceView(traces.path());
    ASSERT_EQ(view.exitCode, kOk) << describe(view);

    const ProbeLines lines = probeTraceView(chromium, profile.path(), traces.path(), R"JS(
function rows(tag) {
  v.state().rows.forEach(function (r) { say(tag, r.kind, r.folded, r.processes, r.label); });
}
var s = v.state();
say('axis', s.unit, s.ticks.join('|'));
rows('folded');
say('opened', v.toggleProgram('zelnfc'));
rows('open');
v.toggleProgram('zelnfc');
rows('refolded');

// The first failed client call, zoomed to and hovered.
var failed = -1;
for (var i = 0; i < v.calls && failed < 0; ++i) {
  if (v.call(i).failed && v.call(i).side === 'out') failed = i;
}
var c = v.call(failed);
say('failed', failed, c.method, c.pid, c.outcome, c.request, c.reply);
v.zoomTo(c.start, c.start + 300);
say('zoomed', v.state().unit, v.state().ticks.join('|'));
v.zoomTo(c.start - (c.end - c.start), c.end + (c.end - c.start));
say('hovered', v.hoverCall(failed).replace(/\n/g, '|'));
say('hover state', v.state().hovered, v.state().hoveredText.split('\n')[0]);

// Zoomed out until its label no longer fits, then with its span running
// past the right edge: a label is whole, or cut and ended with an ellipsis.
var plot = v.state().plot, room = (c.end - c.start) * (plot[1] - plot[0]) / 60;
v.zoomTo((c.start + c.end - room) / 2, (c.start + c.end + room) / 2);
v.state().labels.forEach(function (l) { say('narrow', l.call, l.text, l.full, l.width, l.room); });
v.zoomTo(c.start - (c.end - c.start) * 3, c.start + (c.end - c.start) * 0.15);
v.state().labels.forEach(function (l) { say('edge', l.call, l.text, l.full, l.width, l.room); });

// The keys, as the page hears them: zoom in about the middle, pan right.
v.key('0');
var whole = v.range();
window.dispatchEvent(new KeyboardEvent('keydown', {key: '+'}));
var zoomedIn = v.range();
window.dispatchEvent(new KeyboardEvent('keydown', {key: 'd'}));
say('keys', whole.join(' '), zoomedIn.join(' '), v.range().join(' '));

// Only the failures, then only one method.
v.key('0');
var shown = v.setFilter('', 'failed');
var failures = 0, mismatched = 0;
for (i = 0; i < v.calls; ++i) {
  if (v.call(i).failed) ++failures;
  if (v.call(i).shown !== v.call(i).failed) ++mismatched;
}
say('only failures', shown, failures, mismatched, v.state().visibleCalls);
shown = v.setFilter('jcop', 'all');
mismatched = 0;
for (i = 0; i < v.calls; ++i) {
  if (v.call(i).shown !== (v.call(i).method === 'isJcopUpdateRequired')) ++mismatched;
}
say('only jcop', shown, mismatched, document.getElementById('filter-count').textContent);
v.setFilter('', 'all');
)JS");

    // The time axis in milliseconds or seconds for the whole run (how long
    // it took depends on the machine), in microseconds for 300 us of it.
    const std::vector<std::string> axis = lineOf(lines, "axis");
    ASSERT_EQ(axis.size(), 2u);
    EXPECT_TRUE(axis[0] == "ms" || axis[0] == "s") << axis[0];
    EXPECT_NE(axis[1].find(" " + axis[0] + "|"), std::string::npos) << axis[1];
    const std::vector<std::string> zoomed = lineOf(lines, "zoomed");
    ASSERT_EQ(zoomed.size(), 2u);
    EXPECT_EQ(zoomed[0], "\u00b5s");
    EXPECT_NE(zoomed[1].find(" \u00b5s|"), std::string::npos) << zoomed[1];

    // The forty clients are one folded row, the service a row per thread;
    // opened, a row per client.
    auto programRows = [&](const std::string& tag) {
        ProbeLines found;
        for (const std::vector<std::string>& row : linesOf(lines, tag)) {
            if (row.size() == 4 && row[0] == "program") found.push_back(row);
        }
        return found;
    };
    for (const char* tag : {"folded", "refolded"}) {
        SCOPED_TRACE(tag);
        const ProbeLines folded = programRows(tag);
        ASSERT_EQ(folded.size(), 1u);
        EXPECT_EQ(folded[0][1], "true");
        EXPECT_EQ(folded[0][2], std::to_string(kClients));
        EXPECT_EQ(folded[0][3], "\u25b8 zelnfc: " + std::to_string(kClients) + " processes");
        size_t threadRows = 0;
        for (const std::vector<std::string>& row : linesOf(lines, tag)) {
            if (row[0] != "thread") continue;
            ++threadRows;
            EXPECT_EQ(row[3].rfind("zelnfc-service ", 0), 0u) << row[3];
        }
        EXPECT_GE(threadRows, 1u);
    }
    EXPECT_EQ(lineOf(lines, "opened"), std::vector<std::string>{"true"});
    const ProbeLines opened = programRows("open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0][1], "false");
    std::set<std::string> clientRows;
    for (const std::vector<std::string>& row : linesOf(lines, "open")) {
        if (row[0] == "thread" && row[3].rfind("zelnfc ", 0) == 0) clientRows.insert(row[3]);
    }
    EXPECT_EQ(clientRows.size(), static_cast<size_t>(kClients));

    // The hovered call's details.
    const std::vector<std::string> failed = lineOf(lines, "failed");
    ASSERT_EQ(failed.size(), 6u);
    EXPECT_EQ(failed[1], "getVendorParam");
    EXPECT_EQ(failed[3], "EX_SERVICE_SPECIFIC 1");
    const std::vector<std::string> hovered = lineOf(lines, "hovered");
    ASSERT_EQ(hovered.size(), 1u);
    for (const std::string& part :
         {std::string("getVendorParam \u2717 EX_SERVICE_SPECIFIC 1|client call (out), failed|"),
          "|process zelnfc " + failed[2] + ", thread " + failed[2] + "|", std::string("|start "),
          std::string("|duration "),
          std::string("|outcome EX_SERVICE_SPECIFIC 1|"),
          "|request " + failed[4] + " bytes, reply " + failed[5] + " bytes"}) {
        EXPECT_NE(hovered[0].find(part), std::string::npos) << part << " in " << hovered[0];
    }
    EXPECT_TRUE(std::regex_search(hovered[0], std::regex("\\|duration [0-9.]+ (\u00b5s|ms|s)\\|")))
            << hovered[0];
    EXPECT_EQ(lineOf(lines, "hover state"),
              (std::vector<std::string>{failed[0], "getVendorParam \u2717 EX_SERVICE_SPECIFIC 1"}));

    // Labels that do not fit end in an ellipsis, never cut short; the
    // narrowed failed call's is one of them.
    const std::string ellipsis = "\u2026";
    bool failedCut = false;
    for (const char* tag : {"narrow", "edge"}) {
        SCOPED_TRACE(tag);
        const ProbeLines labels = linesOf(lines, tag);
        EXPECT_FALSE(labels.empty());
        for (const std::vector<std::string>& l : labels) {
            ASSERT_EQ(l.size(), 5u);
            const std::string& text = l[1];
            const std::string& full = l[2];
            EXPECT_LE(std::stod(l[3]), std::stod(l[4]) + 0.01) << text << " wider than its room";
            if (text == full) continue;
            ASSERT_GT(text.size(), ellipsis.size()) << full;
            EXPECT_EQ(text.substr(text.size() - ellipsis.size()), ellipsis) << text;
            const std::string kept = text.substr(0, text.size() - ellipsis.size());
            EXPECT_EQ(full.rfind(kept, 0), 0u) << text << " of " << full;
            if (l[0] == failed[0]) failedCut = true;
        }
    }
    EXPECT_TRUE(failedCut) << "the failed call's label was never cut";

    const std::vector<std::string> keys = lineOf(lines, "keys");
    ASSERT_EQ(keys.size(), 3u);
    auto range = [](const std::string& text) {
        std::istringstream words(text);
        double from = 0, to = 0;
        words >> from >> to;
        return std::make_pair(from, to);
    };
    const auto whole = range(keys[0]), in = range(keys[1]), right = range(keys[2]);
    EXPECT_LT(in.second - in.first, (whole.second - whole.first) * 0.9);
    EXPECT_GT(in.first, whole.first);
    EXPECT_GT(right.first, in.first);
    EXPECT_NEAR(right.second - right.first, in.second - in.first, 1e-6 * (in.second - in.first));

    const std::vector<std::string> onlyFailures = lineOf(lines, "only failures");
    ASSERT_EQ(onlyFailures.size(), 4u);
    EXPECT_EQ(onlyFailures[0], onlyFailures[1]);
    EXPECT_EQ(onlyFailures[2], "0");
    // Both sides of each failed getVendorParam.
    EXPECT_EQ(onlyFailures[0], std::to_string(2 * failing));
    EXPECT_EQ(onlyFailures[3], onlyFailures[0]) << "drawn in the whole trace's view";
    const std::vector<std::string> onlyJcop = lineOf(lines, "only jcop");
    ASSERT_EQ(onlyJcop.size(), 3u);
    EXPECT_EQ(onlyJcop[0], std::to_string(2 * (kClients / commands.size())));
    EXPECT_EQ(onlyJcop[1], "0");
    EXPECT_EQ(onlyJcop[2].rfind(onlyJcop[0] + " of ", 0), 0u) << onlyJcop[2];

    // For a person: the whole run with the failed call's details.
    const std::string page = probePage(traces.path(), R"JS(
v.key('0');
var box = v.callBox()JS" + failed[0] + R"JS();
if (box) v.hoverAt(box.x + box.width / 2, box.y + box.height / 2);
)JS");
    const std::string shot =
            testOutputDir() + "/trace-view-" + std::to_string(kClients) + "-clients" +
            transportSuffix() + ".png";
    Result screenshot = runChromium(chromium, profile.path(), page, {"--screenshot=" + shot});
    EXPECT_EQ(screenshot.exitCode, 0) << describe(screenshot);
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    std::cout << "screenshot of the trace view: " << shot << "\n";
}

// Names in the files are the page's text, whatever they are: names of
// processes that are words of the page's script ("constructor",
// "__proto__") or markup, and an interface's name that is markup too.
TEST(CliTraceView, HeadlessChromiumDrawsWhateverTheFilesCallThings) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
    TempDir traces;
    TempDir profile;
    struct Process {
        long pid;
        const char* name;
        const char* descriptor;
    };
    const Process processes[] = {
            {11, "constructor", "vendor.tavik.hardware.zelnfc.IZelNfc"},
            {12, "constructor", "vendor.tavik.hardware.zelnfc.IZelNfc"},
            {13, "__proto__", "vendor.tavik.hardware.zelnfc.IZelNfc"},
            {14, "</script><b>bold</b>", "x.<i>&amp;"},
    };
    for (const Process& p : processes) {
        writeFile(traces.path() + "/trace." + std::to_string(p.pid) + ".json",
                  "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
                          std::to_string(p.pid) + ",\"tid\":0,\"args\":{\"name\":\"" + p.name +
                          "\"}},\n{\"name\":\"c\",\"cat\":\"out\",\"ph\":\"X\",\"ts\":" +
                          std::to_string(p.pid * 100) + ",\"dur\":50,\"pid\":" +
                          std::to_string(p.pid) + ",\"tid\":" + std::to_string(p.pid) +
                          ",\"args\":{\"descriptor\":\"" + p.descriptor +
                          "\",\"code\":1,\"request\":4,\"reply\":4,\"status\":0}}\n]}\n");
    }
    Result view = writeTraceView(traces.path());
    ASSERT_EQ(view.exitCode, kOk) << describe(view);
    const ProbeLines lines = probeTraceView(chromium, profile.path(), traces.path(), R"JS(
say('drawn', document.body.getAttribute('data-drawn'));
v.state().rows.forEach(function (r) { say('row', r.label); });
for (var i = 0; i < v.calls; ++i) {
  var c = v.call(i);
  v.zoomTo(c.start - 10, c.end + 10);
  say('hovered', v.hoverCall(i).split('\n').slice(0, 3).join('|'));
}
)JS");
    EXPECT_EQ(lineOf(lines, "drawn"), std::vector<std::string>{"4"});
    std::set<std::string> rows;
    for (const std::vector<std::string>& row : linesOf(lines, "row")) rows.insert(row.at(0));
    EXPECT_EQ(rows, (std::set<std::string>{"\u25b8 constructor: 2 processes", "__proto__ 13 thread 13",
                                           "</script><b>bold</b> 14 thread 14"}));
    std::set<std::string> hovered;
    for (const std::vector<std::string>& line : linesOf(lines, "hovered")) hovered.insert(line.at(0));
    EXPECT_EQ(hovered.count("getVendorParam|client call (out), ok|process constructor 11, thread 11"),
              1u);
    EXPECT_EQ(hovered.count("<i>&amp; code 1|client call (out), ok|"
                            "process </script><b>bold</b> 14, thread 14"),
              1u)
            << ::testing::PrintToString(hovered);
}

// Trace files of a hundred thousand calls: 500 short-lived clients of 100
// calls each and the service's 50,000 that answered them. The page draws
// them at once (the time it took, from the start of its script to the end
// of its first drawing, is printed), and zooms and pans.
TEST(CliTraceView, HeadlessChromiumDrawsAHundredThousandCalls) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
    TempDir traces;
    TempDir profile;
    constexpr int kClients = 500;
    constexpr int kCallsEach = 100;
    constexpr long kServicePid = 100000;
    const std::string descriptor = "\"descriptor\":\"vendor.tavik.hardware.zelnfc.IZelNfc\"";
    auto event = [&](const char* side, long pid, long tid, double ts, double dur, int code,
                     int status) {
        char text[512];
        std::snprintf(text, sizeof text,
                      ",\n{\"name\":\"IZelNfc code %d\",\"cat\":\"%s\",\"ph\":\"X\",\"ts\":%.1f,"
                      "\"dur\":%.1f,\"pid\":%ld,\"tid\":%ld,\"args\":{%s,\"code\":%d,\"flags\":0,"
                      "\"request\":52,\"reply\":36,\"status\":%d}}",
                      code, side, ts, dur, pid, tid, descriptor.c_str(), code, status);
        return std::string(text);
    };
    auto header = [](long pid, const char* name) {
        return "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
               std::to_string(pid) + ",\"tid\":0,\"args\":{\"name\":\"" + name + "\"}}";
    };
    std::string served = header(kServicePid, "zelnfc-service");
    for (int client = 0; client < kClients; ++client) {
        const long pid = 1000 + client;
        std::string file = header(pid, "zelnfc");
        for (int call = 0; call < kCallsEach; ++call) {
            const double ts = 1e6 + client * 2500.0 + call * 24.0;
            const int code = 1 + (call % 9);
            const int status = (client * kCallsEach + call) % 97 == 0 ? -32 : 0;
            file += event("out", pid, pid, ts, 20, code, status);
            served += event("in", kServicePid, kServicePid + 1 + client % 4, ts + 4, 9, code, status);
        }
        writeFile(traces.path() + "/trace." + std::to_string(pid) + ".json", file + "\n]}\n");
    }
    writeFile(traces.path() + "/trace." + std::to_string(kServicePid) + ".json", served + "\n]}\n");
    Result view = writeTraceView(traces.path());
    ASSERT_EQ(view.exitCode, kOk) << describe(view);

    const ProbeLines lines = probeTraceView(chromium, profile.path(), traces.path(), R"JS(
var s = v.state();
say('loaded', v.calls, document.body.getAttribute('data-drawn'), s.firstDrawMs.toFixed(1),
    s.visibleCalls);
s.rows.forEach(function (r) { if (r.kind === 'program') say('program', r.label, r.calls); });
say('shown at', s.shownAtMs.toFixed(1));
say('axis', 'whole', s.unit, s.ticks.join('|'));
[30000, 3000, 300].forEach(function (range) {
  v.zoomTo(1e5, 1e5 + range);
  say('axis', range, v.state().unit, v.state().ticks.join('|'));
});
var began = performance.now();
v.zoomTo(2000, 2400);
var zoomed = v.state();
say('zoomed', zoomed.visibleCalls, zoomed.labels.length, zoomed.unit, zoomed.lastDrawMs.toFixed(1));
// The wheel, zooming out about the pointer, and a drag to the left, as the
// page hears them.
var canvas = document.getElementById('timeline-canvas'), box = canvas.getBoundingClientRect();
var plot = zoomed.plot, x = 800, y = box.top + 60;
function timeAt(range) { return range[0] + (x - plot[0]) * (range[1] - range[0]) / (plot[1] - plot[0]); }
var before = v.range();
canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: 200, clientX: box.left + x, clientY: y,
                                              bubbles: true, cancelable: true}));
var wheeled = v.range();
canvas.dispatchEvent(new MouseEvent('mousedown', {clientX: box.left + x, clientY: y, bubbles: true}));
window.dispatchEvent(new MouseEvent('mousemove', {clientX: box.left + x - 200, clientY: y}));
window.dispatchEvent(new MouseEvent('mouseup', {clientX: box.left + x - 200, clientY: y}));
var dragged = v.range();
v.panBy(0);
say('wheel', before[1] - before[0], wheeled[1] - wheeled[0], timeAt(before), timeAt(wheeled));
say('drag', wheeled.join(' '), dragged.join(' '), (plot[1] - plot[0]), v.state().visibleCalls);
say('after', (performance.now() - began).toFixed(1));
)JS");
    const std::vector<std::string> loaded = lineOf(lines, "loaded");
    ASSERT_EQ(loaded.size(), 4u);
    constexpr int kCalls = 2 * kClients * kCallsEach;
    EXPECT_EQ(loaded[0], std::to_string(kCalls));
    EXPECT_EQ(loaded[1], std::to_string(kCalls));
    const double firstDrawMs = std::stod(loaded[2]);
    std::cout << "first drawing of " << kCalls << " calls in headless Chromium: " << firstDrawMs
              << " ms from the start of the page's script, at "
              << lineOf(lines, "shown at").at(0) << " ms since the page began to load\n";
    RecordProperty("first_draw_ms", loaded[2]);
    // A sanity bound only: a page that stalls for this long is broken.
    EXPECT_LT(firstDrawMs, 20000);
    EXPECT_EQ(loaded[3], std::to_string(kCalls)) << "the whole trace is in view at first";
    const std::vector<std::string> program = lineOf(lines, "program");
    ASSERT_EQ(program.size(), 2u);
    EXPECT_EQ(program[0], "\u25b8 zelnfc: " + std::to_string(kClients) + " processes");
    EXPECT_EQ(program[1], std::to_string(kClients * kCallsEach));

    // The axis in the unit of its step, 0.2 s for the whole 1.25 s, 5 ms
    // for 30 ms, 0.5 ms for 3 ms and 50 us for 300 us.
    const ProbeLines axes = linesOf(lines, "axis");
    const std::vector<std::pair<std::string, std::string>> units = {
            {"whole", "s"}, {"30000", "ms"}, {"3000", "ms"}, {"300", "\u00b5s"}};
    ASSERT_EQ(axes.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(units[i].first);
        ASSERT_EQ(axes[i].size(), 3u);
        EXPECT_EQ(axes[i][0], units[i].first);
        EXPECT_EQ(axes[i][1], units[i].second);
        EXPECT_NE(axes[i][2].find(" " + units[i].second + "|"), std::string::npos) << axes[i][2];
    }
    // 400 us from 2 ms on: the client calls of 24 us each that reach into
    // it, the service's inside them; labelled now, cut to fit.
    const std::vector<std::string> zoomed = lineOf(lines, "zoomed");
    ASSERT_EQ(zoomed.size(), 4u);
    const long visible = std::stol(zoomed[0]);
    EXPECT_GE(visible, 2 * (400 / 24));
    EXPECT_LE(visible, 2 * (400 / 24 + 2));
    EXPECT_GT(std::stol(zoomed[1]), 0);
    EXPECT_EQ(zoomed[2], "\u00b5s");
    std::cout << "drawing 400 us of them: " << zoomed[3] << " ms\n";

    // The wheel keeps the time under the pointer where it is.
    const std::vector<std::string> wheel = lineOf(lines, "wheel");
    ASSERT_EQ(wheel.size(), 4u);
    EXPECT_NEAR(std::stod(wheel[1]) / std::stod(wheel[0]), std::exp(200 * 0.002), 0.01);
    EXPECT_NEAR(std::stod(wheel[2]), std::stod(wheel[3]), 0.01);
    // A drag of 200 px to the left shows what lay right of the view.
    const std::vector<std::string> drag = lineOf(lines, "drag");
    ASSERT_EQ(drag.size(), 4u);
    auto range = [](const std::string& text) {
        std::istringstream words(text);
        double from = 0, to = 0;
        words >> from >> to;
        return std::make_pair(from, to);
    };
    const auto wheeled = range(drag[0]), dragged = range(drag[1]);
    const double width = wheeled.second - wheeled.first;
    EXPECT_NEAR(dragged.first - wheeled.first, 200 * width / std::stod(drag[2]), 1e-6 * width);
    EXPECT_NEAR(dragged.second - dragged.first, width, 1e-6 * width);
    EXPECT_GT(std::stol(drag[3]), 0);
    std::cout << "zooming, panning and their drawings: " << lineOf(lines, "after").at(0)
              << " ms\n";
}

// Calls from many threads at once, served on several pool threads that all
// write to the service's one trace file: each call is one whole event.
TEST(ConcurrencyCliTrace, ConcurrentCallsEachLeaveOneWholeEvent) {
    if (findPython().empty()) GTEST_SKIP() << "python3 is not on PATH";
    TempDir registry;
    TempDir traces;
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {"--threads", "4"},
                              {"ZELNFC_TRACE=" + traces.path() + "/trace"}))
            << describe(service.early);
    std::string socketPath;
    for (const auto& entry : std::filesystem::directory_iterator(registry.path())) {
        if (entry.path().extension() == ".sock") socketPath = entry.path().string();
    }
    ASSERT_FALSE(socketPath.empty());
    ndk::SpAIBinder binder(AHost_checkServiceAt(socketPath.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);

    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<uint8_t> response;
                if (!nfc->ioctl(1, {uint8_t(t), uint8_t(round)}, &response).isOk()) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    nfc.reset();
    binder.reset();
    Result stopped = service.stop(SIGTERM);
    ASSERT_EQ(stopped.exitCode, 0) << describe(stopped);

    std::vector<TraceFile> files = readTraceFiles(traceFiles(traces.path()));
    ASSERT_EQ(files.size(), 1u);
    // The setup calls of fromBinder and checkServiceAt come on top.
    long ioctls = 0;
    for (const TraceEvent& event : files[0].events) {
        EXPECT_EQ(event.side, "in");
        if (event.code == IZelNfc::TRANSACTION_ioctl) ++ioctls;
    }
    EXPECT_EQ(ioctls, kThreads * kRounds);
}

// The table's rows, each as its words.
std::vector<std::vector<std::string>> summaryRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        if (!row.empty() && (row[0] == "out" || row[0] == "in")) rows.push_back(row);
    }
    return rows;
}

// Two fixture files, one from each side; the service's was cut inside an
// event. Durations: the client's four getVendorParam calls took 10, 40, 30
// and 20 us (one failed with STATUS_DEAD_OBJECT), the service's ten 1..10 us.
TEST(CliTraceSummary, NamesMethodsAndCountsCallsAndPercentilesPerSide) {
    const std::string data = std::filesystem::path(__FILE__).parent_path() / "data" / "trace";
    TempDir registry;
    Result result =
            runCli(registry.path(), {"trace-summary", data + "/client.100.json", data + "/service.200.json"});
    ASSERT_EQ(result.exitCode, kOk) << describe(result);
    EXPECT_NE(result.out.find("18 transactions in 2 files from 2 processes"), std::string::npos)
            << result.out;
    EXPECT_NE(result.out.find("service.200.json: no closing"), std::string::npos) << result.out;
    using Row = std::vector<std::string>;
    const std::vector<Row> expected = {
            // side, method, calls, failed, p50, p90, p99, max
            {"out", "vendor.example.IHelper", "1", "1", "0", "3.0", "3.0", "3.0", "3.0"},
            {"out", "getVendorParam", "4", "1", "20.0", "40.0", "40.0", "40.0"},
            {"out", "42", "1", "1", "9.0", "9.0", "9.0", "9.0"},
            {"out", "getInterfaceHash", "1", "0", "7.0", "7.0", "7.0", "7.0"},
            {"out", "getInterfaceVersion", "1", "0", "5.0", "5.0", "5.0", "5.0"},
            {"in", "getVendorParam", "10", "0", "5.0", "9.0", "10.0", "10.0"},
    };
    EXPECT_EQ(summaryRows(result.out), expected) << result.out;

    // The table as the guide shows it, layout included.
    std::ifstream file(data + "/summary.txt");
    const std::string table((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    ASSERT_FALSE(table.empty());
    ASSERT_GE(result.out.size(), table.size());
    EXPECT_EQ(result.out.substr(result.out.size() - table.size()), table);

    if (findPython().empty()) return;
    Result json = runCli(registry.path(), {"--json", "trace-summary", data + "/client.100.json",
                                         data + "/service.200.json"});
    ASSERT_EQ(json.exitCode, kOk) << describe(json);
    const std::string jsonPath = registry.path() + "/summary.json";
    writeFile(jsonPath, json.out);
    Result fields = runPython(kFlattenJson, {jsonPath});
    ASSERT_EQ(fields.exitCode, 0) << describe(fields) << "\nof: " << json.out;
    for (const char* field :
         {"result.transactions=18", "result.files=2", "result.processes=2",
          "result.cutShort[0]=\"", "result.methods[1].method=\"getVendorParam\"",
          "result.methods[1].side=\"out\"", "result.methods[1].calls=4",
          "result.methods[1].failed=1", "result.methods[1].p50Us=20.0",
          "result.methods[1].p90Us=40.0", "result.methods[5].side=\"in\"",
          "result.methods[5].p99Us=10.0", "result.methods[3].code=16777214"}) {
        EXPECT_NE(fields.out.find(field), std::string::npos) << field << " in\n" << fields.out;
    }
}

// A file that cannot be read as a trace is a bad input (7), not a usage
// error (2), and the message says what is wrong with it.
TEST(CliTraceSummary, UnreadableFilesExitSevenSayingWhy) {
    TempDir files;
    writeFile(files.path() + "/garbage.json", "not json at all\n");
    writeFile(files.path() + "/array.json", "{\"events\":[]}\n");
    ASSERT_EQ(::mkdir((files.path() + "/dir.json").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
            {"missing", files.path() + "/none.json", "none.json: cannot be read: No such file"},
            {"directory", files.path() + "/dir.json", "dir.json: is a directory"},
            {"not JSON", files.path() + "/garbage.json", "garbage.json: not a trace-event JSON file"},
            {"no events", files.path() + "/array.json", "array.json: has no traceEvents array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(files.path(), {"trace-summary", c.path});
        EXPECT_EQ(result.exitCode, kBadInput) << describe(result);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

// ---------------------------------------------------------------------------
// zelnfc monitor: the calls of running processes as their trace files grow.

// A running `zelnfc monitor`. start() returns once it has read the files and
// said what it follows, so that what is written after shows; lines() waits
// for its standard output to hold that many lines.
class MonitorProcess {
public:
    ~MonitorProcess() {
        if (child.pid >= 0) {
            ::kill(child.pid, SIGKILL);
            finish(child);
        }
    }

    bool start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        child = spawn(kCli, "/nonexistent", args, extraEnv);
        if (child.pid < 0) return false;
        drain({&child.out, &child.err}, {&out, &err},
              [&] { return err.find("following") != std::string::npos; });
        return err.find("following") != std::string::npos;
    }

    // Its first `count` lines, or fewer when it ended or the hang guard ran
    // out first.
    std::vector<std::string> lines(size_t count) {
        drain({&child.out, &child.err}, {&out, &err}, [&] {
            return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        });
        return splitLines(out);
    }

    Result stop(int signal) {
        if (child.pid >= 0) ::kill(child.pid, signal);
        Result result;
        result.out = out;
        result.err = err;
        return finish(child, result);
    }

    static std::vector<std::string> splitLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    Child child;
    std::string out;
    std::string err;
};

// A line with its words joined by single blanks, so that a check does not
// depend on the columns' widths.
std::string words(const std::string& line) {
    std::istringstream in(line);
    std::string joined;
    for (std::string word; in >> word;) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

std::multiset<std::string> wordsOf(const std::vector<std::string>& lines) {
    std::multiset<std::string> all;
    for (const std::string& line : lines) all.insert(words(line));
    return all;
}

// The monitor's lines of a live service and its clients, all tracing to
// files: the monitor starts after a call of the past, which it does not
// show, and before the clients, whose files it finds as they are made. Its
// prefix is the ZELNFC_TRACE of its environment.
TEST(CliMonitor, ShowsEachCallOfRunningProcessesOnBothSidesAsItEnds) {
    TempDir registry;
    TempDir traces;
    const std::string trace = "ZELNFC_TRACE=" + traces.path() + "/trace";
    ServiceProcess service;
    ASSERT_TRUE(service.start(registry.path(), {}, {trace})) << describe(service.early);
    Child past = spawn(kCli, registry.path(), {"version"}, {trace});
    ASSERT_EQ(finish(past).exitCode, kOk);

    MonitorProcess monitor;
    ASSERT_TRUE(monitor.start({"monitor"}, {trace})) << monitor.err;
    EXPECT_NE(monitor.err.find(traces.path() + "/trace.<pid>.json"), std::string::npos)
            << monitor.err;
    struct Call {
        std::vector<std::string> args;
        int exitCode;
        const char* method;
        const char* outcome;
    };
    const Call calls[] = {
            {{"get-vendor-param", "nfc.missing"}, kServiceError, "getVendorParam",
             "EX_SERVICE_SPECIFIC 1"},
            {{"set-vendor-param", "nfc.mode", "fast"}, kOk, "setVendorParam", "ok"},
    };
    const std::string servicePid = std::to_string(service.child.pid);
    std::multiset<std::string> expected;
    for (const Call& call : calls) {
        Child client = spawn(kCli, registry.path(), call.args, {trace});
        const std::string clientPid = std::to_string(client.pid);
        EXPECT_EQ(finish(client).exitCode, call.exitCode);
        expected.insert("out pid " + clientPid + " " + call.method + " US " + call.outcome);
        expected.insert("in pid " + servicePid + " " + call.method + " US " + call.outcome);
    }
    const std::vector<std::string> lines = monitor.lines(expected.size());
    // Durations vary: each must be a number of microseconds.
    const std::regex duration(R"( \d+\.\d us )");
    std::multiset<std::string> seen;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, duration)) << line;
        seen.insert(std::regex_replace(words(line), duration, " US "));
    }
    EXPECT_EQ(seen, expected) << monitor.out;

    Result stopped = monitor.stop(SIGINT);
    EXPECT_EQ(stopped.exitCode, kOk) << describe(stopped);
    EXPECT_EQ(MonitorProcess::splitLines(stopped.out).size(), expected.size()) << stopped.out;
    EXPECT_NE(stopped.err.find("stopping on SIGINT"), std::string::npos) << stopped.err;
    EXPECT_EQ(service.stop(SIGTERM).exitCode, 0);
}

// Trace records as the platform writes them (platform/src/hooks/trace.cpp).
std::string traceHead(long pid) {
    return "{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" +
           std::to_string(pid) + ",\"tid\":0,\"args\":{\"name\":\"test\"}}";
}

// One record, after the ",\n" that ends the one before; `extra` goes after
// its ts (a complete event's dur).
std::string traceRecord(const char* ph, long pid, long tid, const char* side, long code,
                        const char* ts, const std::string& args, const std::string& extra = "",
                        const char* interface = "IZelNfc") {
    return std::string(",\n{\"name\":\"") + interface + " code " + std::to_string(code) +
           "\",\"cat\":\"" + side + "\",\"ph\":\"" + ph + "\",\"ts\":" + ts + extra +
           ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
           ",\"args\":{" + args + "}}";
}

std::string beginArgs(long code, const char* side,
                      const char* descriptor = "vendor.tavik.hardware.zelnfc.IZelNfc") {
    return std::string("\"descriptor\":\"") + descriptor + "\",\"code\":" + std::to_string(code) +
           ",\"flags\":268435456,\"request\":52,\"direction\":\"" + side + "\"";
}

const char* const kEndOk =
        "\"reply\":36,\"status\":0,\"statusName\":\"STATUS_OK\",\"exception\":0,"
        "\"exceptionName\":\"EX_NONE\",\"serviceSpecific\":0,\"failed\":false";

// Appends `text` with one write, as the platform does each record.
void appendTrace(const std::string& path, const std::string& text, int flags = O_APPEND) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Files written by hand the way processes append to them, followed by a
// prefix and by one of the files (text), and by their directory from the
// start (JSON): a call in flight when the monitors start, nested calls, a
// record cut across two writes, the file of a process that starts later, a
// file made anew by a process of a pid used before, a complete event of an
// earlier version, a method of another interface and the outcomes of failed
// calls.
TEST(CliMonitor, FollowsTraceFilesAsProcessesAppendToThem) {
    TempDir dir;
    const std::string inFlight = dir.path() + "/trace.100.json";
    const std::string ended = dir.path() + "/trace.300.json";
    const std::string other = dir.path() + "/other.400.json";
    const std::string later = dir.path() + "/trace.200.json";
    const std::string illegalArgument =
            "\"reply\":40,\"status\":0,\"statusName\":\"STATUS_OK\",\"exception\":-3,"
            "\"exceptionName\":\"EX_ILLEGAL_ARGUMENT\",\"serviceSpecific\":0,\"failed\":true";
    const std::string serviceSpecific =
            "\"reply\":40,\"status\":0,\"statusName\":\"STATUS_OK\",\"exception\":-8,"
            "\"exceptionName\":\"EX_SERVICE_SPECIFIC\",\"serviceSpecific\":2,\"failed\":true";
    const std::string deadObject =
            "\"reply\":0,\"status\":-32,\"statusName\":\"STATUS_DEAD_OBJECT\",\"failed\":true";

    // Before the monitors start: calls that ended, one in flight, and a
    // process that has exited.
    appendTrace(inFlight, traceHead(100) +
                                  traceRecord("B", 100, 100, "out", 1, "1000.000",
                                              beginArgs(1, "out")) +
                                  traceRecord("E", 100, 100, "out", 1, "1010.000", kEndOk) +
                                  traceRecord("B", 100, 100, "out", 1, "2000.000",
                                              beginArgs(1, "out")));
    std::string endedText = traceHead(300);
    for (const auto& [begin, end] : {std::pair{"500.000", "505.000"},
                                     std::pair{"600.000", "605.000"},
                                     std::pair{"700.000", "705.000"}}) {
        endedText += traceRecord("B", 300, 301, "in", 1, begin, beginArgs(1, "in")) +
                     traceRecord("E", 300, 301, "in", 1, end, kEndOk);
    }
    appendTrace(ended, endedText + "\n]}\n");
    appendTrace(other, traceHead(400) +
                               traceRecord("B", 400, 400, "out", 2, "100.000",
                                           beginArgs(2, "out")) +
                               traceRecord("E", 400, 400, "out", 2, "104.000", kEndOk));

    MonitorProcess byPrefix;
    ASSERT_TRUE(byPrefix.start({"monitor", dir.path() + "/trace"})) << byPrefix.err;
    MonitorProcess byDirectory;
    ASSERT_TRUE(byDirectory.start({"--json", "monitor", "--from-start", dir.path()}))
            << byDirectory.err;
    MonitorProcess byFile;
    ASSERT_TRUE(byFile.start({"monitor", inFlight})) << byFile.err;

    // The call in flight ends; on another thread a call is served inside a
    // call made, and the outer call's end comes in two writes.
    appendTrace(inFlight, traceRecord("E", 100, 100, "out", 1, "2250.000", kEndOk));
    const std::string outerEnd = traceRecord("E", 100, 101, "out", 2, "3100.000", deadObject);
    const size_t cut = outerEnd.size() / 2;
    appendTrace(inFlight,
                traceRecord("B", 100, 101, "out", 2, "3000.000", beginArgs(2, "out")) +
                        traceRecord("B", 100, 101, "in", 8, "3010.000", beginArgs(8, "in")) +
                        traceRecord("E", 100, 101, "in", 8, "3030.000", illegalArgument) +
                        outerEnd.substr(0, cut));
    // Once the monitor has read up to the cut (the inner call's line shows),
    // the rest.
    EXPECT_EQ(byPrefix.lines(2).size(), 2u) << byPrefix.out;
    appendTrace(inFlight, outerEnd.substr(cut));

    // A process that starts later: a failure, a call on another interface
    // and a complete event.
    appendTrace(later, traceHead(200) +
                               traceRecord("B", 200, 201, "in", 1, "4000.000", beginArgs(1, "in")) +
                               traceRecord("E", 200, 201, "in", 1, "4007.000", serviceSpecific));
    appendTrace(later, traceRecord("B", 200, 200, "out", 1, "4100.000",
                                   beginArgs(1, "out", "vendor.example.IHelper"), "", "IHelper"));
    appendTrace(later, traceRecord("E", 200, 200, "out", 1, "4103.000", kEndOk, "", "IHelper"));
    appendTrace(later, traceRecord("X", 200, 200, "out", 16777214, "4200.000",
                                   beginArgs(16777214, "out") + "," + kEndOk, ",\"dur\":5.0"));
    // A file the prefix does not name, then the exited process's file made
    // anew by a process of the same pid: the prefix's last line.
    appendTrace(other, traceRecord("B", 400, 400, "out", 2, "4300.000", beginArgs(2, "out")) +
                               traceRecord("E", 400, 400, "out", 2, "4309.000", kEndOk));
    appendTrace(ended, traceHead(300) +
                               traceRecord("B", 300, 300, "in", 16777215, "5000.000",
                                           beginArgs(16777215, "in")) +
                               traceRecord("E", 300, 300, "in", 16777215, "5002.000", kEndOk),
                O_TRUNC);

    const std::multiset<std::string> expected = {
            "out pid 100 getVendorParam 250.0 us ok",
            "in pid 100 setVendorParam 20.0 us EX_ILLEGAL_ARGUMENT",
            "out pid 100 ioctl 100.0 us STATUS_DEAD_OBJECT",
            "in pid 200 getVendorParam 7.0 us EX_SERVICE_SPECIFIC 2",
            "out pid 200 IHelper code 1 3.0 us ok",
            "out pid 200 getInterfaceHash 5.0 us ok",
            "in pid 300 getInterfaceVersion 2.0 us ok",
    };
    EXPECT_EQ(wordsOf(byPrefix.lines(expected.size())), expected) << byPrefix.out;
    Result prefixStopped = byPrefix.stop(SIGINT);
    EXPECT_EQ(prefixStopped.exitCode, kOk) << describe(prefixStopped);
    // Nothing of the other file.
    EXPECT_EQ(wordsOf(MonitorProcess::splitLines(prefixStopped.out)), expected)
            << prefixStopped.out;
    // The one file's monitor: its calls alone.
    const std::multiset<std::string> ofTheFile = {
            "out pid 100 getVendorParam 250.0 us ok",
            "in pid 100 setVendorParam 20.0 us EX_ILLEGAL_ARGUMENT",
            "out pid 100 ioctl 100.0 us STATUS_DEAD_OBJECT",
    };
    EXPECT_EQ(wordsOf(byFile.lines(ofTheFile.size())), ofTheFile) << byFile.out;
    Result fileStopped = byFile.stop(SIGINT);
    EXPECT_EQ(fileStopped.exitCode, kOk) << describe(fileStopped);
    EXPECT_EQ(wordsOf(MonitorProcess::splitLines(fileStopped.out)), ofTheFile) << fileStopped.out;

    // The directory's monitor: the same calls and the other file's, after
    // those that had ended when it started.
    const size_t history = 5;
    EXPECT_EQ(byDirectory.lines(history + expected.size() + 1).size(),
              history + expected.size() + 1)
            << byDirectory.out;
    Result directoryStopped = byDirectory.stop(SIGTERM);
    EXPECT_EQ(directoryStopped.exitCode, kOk) << describe(directoryStopped);
    EXPECT_NE(directoryStopped.err.find("stopping on SIGTERM"), std::string::npos)
            << directoryStopped.err;
    if (findPython().empty()) return;
    writeFile(dir.path() + "/lines.txt", directoryStopped.out);
    Result fields = runPython(R"(
import json, sys
for line in open(sys.argv[1]):
    call = json.loads(line)
    print(call["side"], "pid", call["pid"], call["method"], "%.1f" % call["durationUs"], "us",
          call["outcome"], call["failed"], call["status"], call.get("exception"))
)", {dir.path() + "/lines.txt"});
    ASSERT_EQ(fields.exitCode, 0) << describe(fields) << "\nof:\n" << directoryStopped.out;
    const std::vector<std::string> rows = MonitorProcess::splitLines(fields.out);
    ASSERT_EQ(rows.size(), history + expected.size() + 1) << fields.out;
    const std::multiset<std::string> before = {
            "out pid 100 getVendorParam 10.0 us ok False 0 0",
            "in pid 300 getVendorParam 5.0 us ok False 0 0",
            "in pid 300 getVendorParam 5.0 us ok False 0 0",
            "in pid 300 getVendorParam 5.0 us ok False 0 0",
            "out pid 400 ioctl 4.0 us ok False 0 0",
    };
    EXPECT_EQ(std::multiset<std::string>(rows.begin(), rows.begin() + history), before)
            << fields.out;
    const std::multiset<std::string> after = {
            "out pid 100 getVendorParam 250.0 us ok False 0 0",
            "in pid 100 setVendorParam 20.0 us EX_ILLEGAL_ARGUMENT True 0 -3",
            "out pid 100 ioctl 100.0 us STATUS_DEAD_OBJECT True -32 None",
            "in pid 200 getVendorParam 7.0 us EX_SERVICE_SPECIFIC 2 True 0 -8",
            "out pid 200 IHelper code 1 3.0 us ok False 0 0",
            "out pid 200 getInterfaceHash 5.0 us ok False 0 0",
            "out pid 400 ioctl 9.0 us ok False 0 0",
            "in pid 300 getInterfaceVersion 2.0 us ok False 0 0",
    };
    EXPECT_EQ(std::multiset<std::string>(rows.begin() + history, rows.end()), after) << fields.out;
}

// What the monitor cannot follow is a bad input (7), said before it starts.
TEST(CliMonitor, PrefixWithoutItsDirectoryExitsSeven) {
    TempDir dir;
    writeFile(dir.path() + "/file", "x");
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
            {"missing directory", dir.path() + "/none/trace",
             dir.path() + "/none: cannot be read: No such file"},
            {"a file for a directory", dir.path() + "/file/trace",
             dir.path() + "/file: is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = runCli(dir.path(), {"monitor", c.path});
        EXPECT_EQ(result.exitCode, kBadInput) << describe(result);
        EXPECT_NE(result.err.find("monitor: " + c.message), std::string::npos) << describe(result);
        EXPECT_EQ(result.out, "");
    }
}

// ---------------------------------------------------------------------------
// The service's own start and stop.

TEST(ServiceLifecycle, SigtermAndSigintStopTheServiceWithExitZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir registry;
        ServiceProcess service;
        ASSERT_TRUE(service.start(registry.path(), {})) << describe(service.early);
        Result call = runCli(registry.path(), {"version"});
        EXPECT_EQ(call.exitCode, kOk) << describe(call);

        Result stopped = service.stop(signal);
        EXPECT_EQ(stopped.exitCode, 0) << describe(stopped);
        const char* expected = signal == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT";
        EXPECT_NE(stopped.err.find(expected), std::string::npos)
                << describe(stopped);

        Result after = runCli(registry.path(), {"version"});
        EXPECT_EQ(after.exitCode, kNotFound) << describe(after);
    }
}

TEST(ServiceLifecycle, MalformedParamsFileIsAStartupErrorNamingFileAndLine) {
    // With nfc.ok=1 before it, one byte past the bound.
    const std::string tooLarge = "nfc.big=" + std::string(kServiceMaxParamBytes - 13, 'x');
    struct Case {
        const char* name;
        const char* badLine;
        const char* reason;
    };
    const Case cases[] = {
            {"no equals sign", "nfc.clock 13.56MHz", "expected key=value"},
            {"empty key", " = value", "empty key"},
            {"flag not a boolean", "ese.ls_update_required=maybe", "takes true or false"},
            {"past the service's bound on bytes", tooLarge.c_str(),
             "the service keeps at most 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir registry;
        TempDir files;
        const std::string params = files.path() + "/params.conf";
        writeFile(params, std::string("# comment\n\nnfc.ok=1\n") + c.badLine + "\n");
        ServiceProcess service;
        ASSERT_FALSE(service.start(registry.path(), {"--params", params}));
        EXPECT_EQ(service.early.exitCode, 1) << describe(service.early);
        EXPECT_NE(service.early.err.find(params + ":4: "), std::string::npos)
                << describe(service.early);
        EXPECT_NE(service.early.err.find(c.reason), std::string::npos) << describe(service.early);
    }
}

TEST(ServiceLifecycle, MissingParamsFileAndBadOptionsStopTheStart) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
            {"missing file", {"--params", "/nonexistent/zelnfc.conf"}, 1, "cannot open"},
            {"unknown option", {"--verbose"}, 2, "unknown argument '--verbose'"},
            {"threads not a number", {"--threads", "many"}, 2, "--threads takes a number"},
            {"zero threads", {"--threads", "0"}, 2, "--threads takes a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir registry;
        ServiceProcess service;
        ASSERT_FALSE(service.start(registry.path(), c.args));
        EXPECT_EQ(service.early.exitCode, c.exitCode) << describe(service.early);
        EXPECT_NE(service.early.err.find(c.message), std::string::npos) << describe(service.early);
    }
}

}  // namespace
