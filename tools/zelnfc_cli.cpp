// zelnfc: a command-line client of an IZelNfc service, one subcommand per
// method. Looks the service up in the registry, makes one call and prints its
// result as one line on standard output (dump prints the service's own text).
// `describe` prints the interface from the library's own method table,
// `trace-summary FILE...` reads trace files (see trace_summary.h) and
// `monitor` follows them while their processes run (see trace_monitor.h);
// none of them needs a service.
//
// With --json, standard output carries one JSON object for scripts, for a
// success and for every failure alike:
//   {"command":"version","ok":true,"exitCode":0,"result":1}
//   {"command":"get-vendor-param","ok":false,"exitCode":4,"error":{"kind":"service",
//    "exceptionCode":-8,"exceptionName":"EX_SERVICE_SPECIFIC","serviceSpecificError":1,
//    "status":0,"statusName":"STATUS_OK","message":"..."}}
// (each on one line). The kinds are "usage", "not-found", "service",
// "transport", "input" (a file that cannot be read) and "output"; the exit
// codes are the same as without --json.
//
// Exit codes:
//   0  success
//   1  the result could not be written to standard output
//   2  usage error (unknown subcommand or option, wrong arguments, bad number
//      or hex bytes)
//   3  service not found (or the binder found does not serve IZelNfc); the
//      message names the registry directory searched and a stale socket
//   4  service error: the service answered with an exception; its exception
//      code and name, for EX_SERVICE_SPECIFIC the service-specific error, and
//      the message when there is one go to standard error
//   5  transport failure: the service died, or another transport status
//   6  the service refused the connection (it serves as many sessions as it
//      can, or this client holds its share of them); the message says why
//   7  an input file (a trace file, the directory that monitor follows,
//      ioctl's @FILE or standard input) cannot be read, is a directory (or
//      for monitor not one), or is not what the subcommand reads (for ioctl:
//      more bytes than the transaction limit lets a request carry)

#include "environment_help.h"
#include "input_file.h"
#include "json_string.h"
#include "trace_monitor.h"
#include "trace_names.h"
#include "trace_summary.h"
#include "trace_view.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>
#include <android/binder_enums.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_status.h>

#include <binder_host/socket_transport.h>
#include <binder_host/status_names.h>
#include <binder_host/test_hooks.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using aidl::vendor::tavik::hardware::zelnfc::allIZelNfcMethods;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcMethod;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using binder_host::jsonQuoted;

namespace {

constexpr const char* kProgram = "zelnfc";

enum ExitCode : int {
    kExitOk = 0,
    kExitOutput = 1,
    kExitUsage = 2,
    kExitNotFound = 3,
    kExitServiceError = 4,
    kExitTransport = 5,
    kExitRefused = 6,
    kExitBadInput = 7,
};

#ifndef ZELNFC_VERSION
#error "the build gives ZELNFC_VERSION, the project's version"
#endif

// --json: results and failures as JSON objects on standard output.
bool gJson = false;

// The longest --wait accepted: a day.
constexpr double kMaxWaitSeconds = 86400.0;

// The most bytes ioctl reads from @FILE or standard input, whatever
// ZELNFC_TRANSACTION_LIMIT allows: a mistaken file never fills the memory.
constexpr size_t kMaxIoctlInputBytes = 256u << 20;

struct Subcommand {
    const char* name;
    const char* arguments;
    const char* summary;
    int minArgs;
    int maxArgs;  // -1: any number
    bool needsService;
};

const Subcommand kSubcommands[] = {
        {"get-vendor-param", "KEY", "print the vendor parameter KEY", 1, 1, true},
        {"set-vendor-param", "KEY VALUE", "set the vendor parameter KEY; prints true or false", 2,
         2, true},
        {"ioctl", "COMMAND DATA",
         "send COMMAND (decimal or 0x hex, may be negative) with DATA: hex bytes (e.g. 0a0bff,"
         " or '' for none), @FILE for the bytes of FILE, or - for the bytes of standard"
         " input; prints the answer as hex",
         2, 2, true},
        {"jcop-update-required", "", "print whether a JCOP update is required", 0, 0, true},
        {"ls-update-required", "", "print whether an LS update is required", 0, 0, true},
        {"reset-ese", "MODE", "reset the eSE in MODE (an int64); prints true or false", 1, 1,
         true},
        {"set-ese-update-state", "STATE",
         "report the eSE update state, a name (IDLE, JCOP_UPDATE_IN_PROGRESS,"
         " JCOP_UPDATE_DONE, LS_UPDATE_IN_PROGRESS, LS_UPDATE_DONE, UPDATE_FAILED) or any"
         " int64; prints true or false",
         1, 1, true},
        {"set-transit-config", "TEXT", "send the transit configuration TEXT; prints true or false",
         1, 1, true},
        {"version", "", "print the service's interface version", 0, 0, true},
        {"hash", "", "print the service's interface hash", 0, 0, true},
        {"dump", "[ARGS...]", "print the service's dump (ARGS are passed to it)", 0, -1, true},
        {"list", "",
         "print the registry directory and every instance registered there, live or stale (a"
         " socket left by a killed service); needs no service",
         0, 0, false},
        {"describe", "",
         "print the interface this tool was built with: descriptor, version, hash and every"
         " method with its transaction code, parameters and result; needs no service",
         0, 0, false},
        {"trace-summary", "FILE|DIR...",
         "merge the trace files that ZELNFC_TRACE=PATH wrote (PATH.<pid>.json; a directory:"
         " every NAME.<pid>.json in it) and print per-method counts and latency percentiles"
         " for each side, and which files' processes still run; needs no service",
         1, -1, false},
        {"trace-merge", "OUT FILE...",
         "write to OUT one trace-event file of the trace files of all processes, each call named"
         " after its method, for the usual trace viewers; needs no service",
         2, -1, false},
        {"trace-view", "OUT.html FILE...",
         "write to OUT.html a self-contained page that draws the calls of the trace files on a"
         " timeline that zooms and pans, a row per thread, the processes of one program folded"
         " into one row, failures marked, with a filter and per-method counts and percentiles;"
         " needs no service",
         2, -1, false},
        {"monitor", "[--from-start] [PREFIX | DIR | FILE]",
         "follow the trace files of running processes as they grow, PREFIX.<pid>.json for"
         " processes with ZELNFC_TRACE=PREFIX (those of processes that start later too), every"
         " NAME.<pid>.json in DIR, or FILE, and print one line per call as it ends: side, pid,"
         " method, duration and outcome (ok or the failure); with --json one object per line."
         " PREFIX defaults to $ZELNFC_TRACE. Starts at the ends of the files, --from-start"
         " shows the calls already there too. Stops on SIGINT or SIGTERM with exit 0; needs no"
         " service",
         0, 1, false},
        {"help", "[SUBCOMMAND]", "print this text, or what SUBCOMMAND takes and does", 0, 1,
         false},
};

const Subcommand* findSubcommand(const std::string& name) {
    for (const Subcommand& command : kSubcommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// "  name arguments" on a line of its own, then the summary wrapped to fit
// 80 columns.
void printSubcommand(FILE* out, const Subcommand& command) {
    constexpr size_t kIndent = 6;
    constexpr size_t kWidth = 80;
    std::fprintf(out, "  %s%s%s\n", command.name, command.arguments[0] != '\0' ? " " : "",
                 command.arguments);
    std::string line;
    const std::string words = command.summary;
    size_t pos = 0;
    while (pos < words.size()) {
        size_t end = words.find(' ', pos);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(pos, end - pos);
        if (!line.empty() && kIndent + line.size() + 1 + word.size() > kWidth) {
            std::fprintf(out, "%*s%s\n", static_cast<int>(kIndent), "", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        pos = end + 1;
    }
    if (!line.empty()) std::fprintf(out, "%*s%s\n", static_cast<int>(kIndent), "", line.c_str());
}


void printUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--instance NAME] [--wait SECONDS] [--json] [--] SUBCOMMAND [--]"
                 " [ARGS...]\n"
                 "       %s --version | --help | help [SUBCOMMAND]\n"
                 "\n"
                 "Calls one method of an IZelNfc service and prints the result.\n"
                 "\n"
                 "Options (--instance, --wait and --json may also follow the subcommand):\n"
                 "  --instance NAME   the service's instance (default %s/default)\n"
                 "  --wait SECONDS    wait up to SECONDS, in decimal (may be fractional), for\n"
                 "                    the service to be registered; 0, the default, looks once\n"
                 "  --json            print the result or the failure as one JSON object on\n"
                 "                    standard output (exit codes unchanged)\n"
                 "  --version         print this tool's, the library's and the interface's\n"
                 "                    versions, without contacting a service\n"
                 "  --help            print this text\n"
                 "  --                ends the options, before the subcommand or after it, so\n"
                 "                    that an argument may start with -\n"
                 "\n"
                 "After the subcommand, --instance, --wait and --json are taken wherever they\n"
                 "stand up to a --, and so are monitor's own --from-start and --help; any other\n"
                 "word starting with -- is refused there, except by dump, which passes it to\n"
                 "the service. A number such as -7, and - for standard input, are arguments.\n"
                 "\n"
                 "Subcommands:\n",
                 kProgram, kProgram, IZelNfc::descriptor);
    for (const Subcommand& command : kSubcommands) printSubcommand(out, command);
    std::fprintf(out,
                 "\n"
                 "Exit codes: 0 success, 1 standard output cannot be written, 2 usage error,\n"
                 "3 service not found, 4 service error (exception, service-specific error and\n"
                 "message on standard error), 5 transport failure (dead service or another\n"
                 "transport status), 6 the service refused the connection, 7 an input file\n"
                 "cannot be read or is not what the subcommand reads.\n"
                 "\n");
    zelnfc_tools::printEnvironment(out, "this process");
}

// Writes `text` and a newline to standard output; kExitOutput when that fails.
int printLine(const char* command, const std::string& text) {
    std::printf("%s\n", text.c_str());
    if (std::fflush(stdout) != 0) {
        if (!gJson) {
            std::fprintf(stderr, "%s: %s: cannot write standard output\n", kProgram, command);
        }
        return kExitOutput;
    }
    return kExitOk;
}

// A failure: `message` on standard error, or with --json the failure's
// object (kind, message and the `extra` fields, which are JSON members each
// with a leading comma) on standard output. Returns `exitCode`.
int fail(const char* command, const char* kind, int exitCode, const std::string& message,
         const std::string& extra = "") {
    if (!gJson) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return exitCode;
    }
    // The message without the program's name, which a script knows.
    const std::string prefix = std::string(kProgram) + ": ";
    const std::string bare =
            message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    (void)printLine(command, std::string("{\"command\":") +
                                     (command ? jsonQuoted(command) : std::string("null")) +
                                     ",\"ok\":false,\"exitCode\":" + std::to_string(exitCode) +
                                     ",\"error\":{\"kind\":" + jsonQuoted(kind) + extra +
                                     ",\"message\":" + jsonQuoted(bare) + "}}");
    return exitCode;
}

// `text` as a message shows it: control characters as C escapes (\n, \x1b)
// and the backslash doubled, so that a name from the command line or the
// environment can neither fake a line of its own nor drive the terminal.
std::string printable(const std::string& text) {
    std::string shown;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': shown += "\\\\"; continue;
            case '\n': shown += "\\n"; continue;
            case '\r': shown += "\\r"; continue;
            case '\t': shown += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += ch;
        }
    }
    return shown;
}

// The subcommand being run, for messages before it is known to be valid.
const char* gCommandName = nullptr;

[[noreturn]] void usageError(const std::string& problem) {
    if (gJson) {
        fail(gCommandName, "usage", kExitUsage, problem);
    } else {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, problem.c_str(), kProgram);
    }
    std::exit(kExitUsage);
}

// A whole int64 in decimal or 0x hex, with an optional sign; nothing else
// (no blanks, no trailing text, no overflow).
std::optional<int64_t> parseInt64(const std::string& text) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    unsigned base = 10;
    const bool hexPrefix = text.size() - pos > 2 && text[pos] == '0' &&
                           (text[pos + 1] == 'x' || text[pos + 1] == 'X');
    if (hexPrefix) {
        base = 16;
        pos += 2;
    }
    if (pos >= text.size()) return std::nullopt;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (magnitude > (limit - digit) / base) return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    // -2^63 has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<int64_t>(~magnitude + 1);
}

// Pairs of hex digits, e.g. "0a0bff"; the empty text is no bytes.
std::optional<std::vector<uint8_t>> parseHexBytes(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<ZelNfcHalEseState> parseEseState(const std::string& text) {
    for (ZelNfcHalEseState state : ndk::enum_range<ZelNfcHalEseState>()) {
        if (toString(state) == text) return state;
    }
    std::optional<int64_t> number = parseInt64(text);
    if (!number) return std::nullopt;
    return static_cast<ZelNfcHalEseState>(*number);
}

// Seconds in decimal from 0 to kMaxWaitSeconds: digits, then a fraction if
// any ("5", "0.25"). Checked here before strtod, which would also take hex
// ("0x10" is 16 to it), exponents and infinity.
std::optional<double> parseSeconds(const std::string& text) {
    auto digitsFrom = [&text](size_t pos) {
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        return pos;
    };
    size_t end = digitsFrom(0);
    if (end == 0) return std::nullopt;
    if (end < text.size() && text[end] == '.') {
        const size_t fraction = end + 1;
        end = digitsFrom(fraction);
        if (end == fraction) return std::nullopt;
    }
    if (end != text.size()) return std::nullopt;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (errno != 0 || seconds > kMaxWaitSeconds) return std::nullopt;
    return seconds;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// The JSON members of a status: exception, service-specific error, status.
std::string statusFields(binder_exception_t exception, int32_t serviceSpecific,
                         binder_status_t status) {
    return ",\"exceptionCode\":" + std::to_string(exception) +
           ",\"exceptionName\":" + jsonQuoted(AHost_exceptionName(exception)) +
           ",\"serviceSpecificError\":" + std::to_string(serviceSpecific) +
           ",\"status\":" + std::to_string(status) +
           ",\"statusName\":" + jsonQuoted(AHost_statusName(status));
}

// The limit that refused this thread's last call for its size, in words and
// as JSON members, or nothing when it was not refused for its size (the
// status alone cannot say: STATUS_FAILED_TRANSACTION has other causes too).
void describeSizeRefusal(std::string* words, std::string* fields) {
    const AHostSizeRefusal refusal = AHost_getLastSizeRefusal();
    if (refusal.refused == 0) return;
    if (refusal.unsent != 0) {
        // The service said no more than the status: what it does with a
        // reply over this process's limit, which is all that can be told.
        *words = ": the service did not send its reply; it sends none over this process's "
                 "transaction limit of " +
                 std::to_string(refusal.limit) + " bytes (ZELNFC_TRANSACTION_LIMIT sets it)";
        *fields = ",\"sizeRefusal\":{\"of\":\"reply\",\"limitOf\":\"client\",\"bytes\":null,"
                  "\"limit\":" + std::to_string(refusal.limit) +
                  ",\"variable\":\"ZELNFC_TRANSACTION_LIMIT\",\"unsent\":true}";
        return;
    }
    const char* what = refusal.reply != 0 ? "reply" : "request";
    const char* whose = refusal.peers != 0 ? "the service's" : "this process's";
    *words = std::string(": the ") + what + " of " + std::to_string(refusal.size) +
             " bytes is over " + whose + " transaction limit of " +
             std::to_string(refusal.limit) + " bytes (" +
             (refusal.peers != 0 ? "the service's ZELNFC_TRANSACTION_LIMIT sets it"
                                 : "ZELNFC_TRANSACTION_LIMIT sets it") +
             ")";
    *fields = std::string(",\"sizeRefusal\":{\"of\":") + jsonQuoted(what) + ",\"limitOf\":" +
              jsonQuoted(refusal.peers != 0 ? "service" : "client") + ",\"bytes\":" +
              std::to_string(refusal.size) + ",\"limit\":" + std::to_string(refusal.limit) +
              ",\"variable\":\"ZELNFC_TRANSACTION_LIMIT\"}";
}

int reportTransportFailure(const char* command, binder_status_t status) {
    std::string refusal;
    std::string refusalFields;
    if (status == STATUS_FAILED_TRANSACTION) describeSizeRefusal(&refusal, &refusalFields);
    const std::string message =
            std::string(kProgram) + ": " + command + ": transport failure: " +
            AHost_statusName(status) + " (" + std::to_string(status) + ")" +
            (status == STATUS_DEAD_OBJECT ? ": the service has died" : "") + refusal;
    return fail(command, "transport", kExitTransport, message,
                statusFields(EX_TRANSACTION_FAILED, 0, status) + refusalFields);
}

// Exit code and report of a call that did not succeed.
int reportFailure(const char* command, const ndk::ScopedAStatus& status) {
    const binder_exception_t exception = status.getExceptionCode();
    if (exception == EX_TRANSACTION_FAILED) {
        return reportTransportFailure(command, status.getStatus());
    }
    const std::string message = status.getMessage() != nullptr ? status.getMessage() : "";
    if (gJson) {
        return fail(command, "service", kExitServiceError, message,
                    statusFields(exception, status.getServiceSpecificError(),
                                 status.getStatus()));
    }
    // Only an EX_SERVICE_SPECIFIC carries an error of the service's own; for
    // any other exception its 0 means nothing. A status made without a
    // message has none to show.
    std::string text = std::string(kProgram) + ": " + command + ": service error: exception " +
                       std::to_string(exception) + " (" + AHost_exceptionName(exception) + ")";
    if (exception == EX_SERVICE_SPECIFIC) {
        text += ", service-specific error " + std::to_string(status.getServiceSpecificError());
    }
    if (!message.empty()) text += ", message \"" + message + "\"";
    return fail(command, "service", kExitServiceError, text);
}

// A result: `line` as it is, or with --json as the result member, `json`.
int printResult(const char* command, const std::string& line, const std::string& json) {
    if (!gJson) return printLine(command, line);
    return printLine(command, std::string("{\"command\":") + jsonQuoted(command) +
                                      ",\"ok\":true,\"exitCode\":0,\"result\":" + json + "}");
}

// Prints the result on success, or reports the failure.
int finish(const char* command, const ndk::ScopedAStatus& status, const std::string& line) {
    if (!status.isOk()) return reportFailure(command, status);
    return printResult(command, line, jsonQuoted(line));
}

int finish(const char* command, const ndk::ScopedAStatus& status, bool value) {
    if (!status.isOk()) return reportFailure(command, status);
    return printResult(command, value ? "true" : "false", value ? "true" : "false");
}

// The binder registered under `instance`: looking once with checkService
// (wait 0), or waiting up to `waitSeconds` with the host's bounded wait,
// which watches the registry directory (no polling), returns as soon as the
// service registers and leaves no thread behind when the time is up.
ndk::SpAIBinder findService(const std::string& instance, double waitSeconds) {
    if (waitSeconds <= 0) return ndk::SpAIBinder(AServiceManager_checkService(instance.c_str()));
    const double ms = std::ceil(waitSeconds * 1000.0);
    return ndk::SpAIBinder(AHost_waitForServiceFor(instance.c_str(), static_cast<int32_t>(ms)));
}

// The registry directory and the words that say which setting chose it.
struct RegistryPlace {
    std::string directory;
    const char* sourceName;  // for --json
    const char* chosenBy;    // for people
};

RegistryPlace registryPlace() {
    AHostRegistrySource source = AHOST_REGISTRY_FROM_UID;
    const int length = AHost_getRegistryDirectory(nullptr, 0, &source);
    std::string directory(static_cast<size_t>(length > 0 ? length : 0), '\0');
    (void)AHost_getRegistryDirectory(directory.data(), directory.size() + 1, nullptr);
    switch (source) {
        case AHOST_REGISTRY_FROM_ZELNFC_REGISTRY_DIR:
            return {directory, "ZELNFC_REGISTRY_DIR", "set by ZELNFC_REGISTRY_DIR"};
        case AHOST_REGISTRY_FROM_XDG_RUNTIME_DIR:
            return {directory, "XDG_RUNTIME_DIR",
                    "$XDG_RUNTIME_DIR/zelnfc, as ZELNFC_REGISTRY_DIR is unset"};
        case AHOST_REGISTRY_FROM_UID:
            break;
    }
    return {directory, "uid",
            "/tmp/zelnfc-<uid>, as neither ZELNFC_REGISTRY_DIR nor XDG_RUNTIME_DIR is set"};
}

struct ListedService {
    std::string instance;
    std::string socket;
    bool live;
    int32_t pid;  // of a live service's process, else -1
    int64_t uid;
    std::string processName;
};

void collectService(const AHostServiceEntry* entry, void* cookie) {
    static_cast<std::vector<ListedService>*>(cookie)->push_back(
            {entry->instance, entry->socketPath, entry->live, entry->pid, entry->uid,
             entry->processName});
}

// The instances in the registry, or none when it cannot be listed.
std::vector<ListedService> registeredServices() {
    std::vector<ListedService> services;
    if (AHost_listServiceEntries(collectService, &services) < 0) services.clear();
    return services;
}

// Edits (insertions, deletions, substitutions) from `a` to `b`.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Whether `name` ends with `tail` at a boundary of its parts ('/' or '.'),
// or is it.
bool endsWithPart(const std::string& name, const std::string& tail) {
    if (name == tail) return true;
    if (tail.empty() || name.size() <= tail.size()) return false;
    const char before = name[name.size() - tail.size() - 1];
    return (before == '/' || before == '.') &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The live instances nearest to `instance`, by the edits from it to their
// whole name or to their last part, for a lookup that found nothing.
std::vector<std::string> nearestLiveInstances(const std::string& instance) {
    std::vector<std::pair<size_t, std::string>> scored;
    for (const ListedService& service : registeredServices()) {
        if (!service.live) continue;
        const size_t slash = service.instance.rfind('/');
        const std::string last =
                slash == std::string::npos ? service.instance : service.instance.substr(slash + 1);
        const size_t edits =
                std::min(editDistance(instance, service.instance), editDistance(instance, last));
        if (edits <= std::max<size_t>(2, instance.size() / 3)) {
            scored.emplace_back(edits, service.instance);
        }
    }
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> nearest;
    for (size_t i = 0; i < scored.size() && i < 3; ++i) nearest.push_back(scored[i].second);
    return nearest;
}

// The failure of a lookup that found nothing: where it looked, and whether a
// socket left by a killed service is there.
int reportNotFound(const char* command, const std::string& instance, double waitSeconds) {
    const RegistryPlace place = registryPlace();
    const AHostServiceState state = AHost_getServiceState(instance.c_str());
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", waitSeconds);
    std::string message = std::string(kProgram) + ": service " + printable(instance);
    if (state == AHOST_SERVICE_DIRECTORY_REFUSED && waitSeconds > 0) {
        message += " cannot be waited for";
    } else if (waitSeconds > 0) {
        message += std::string(" not found after waiting ") + seconds + " s";
    } else {
        message += " not found (use --wait SECONDS to wait for it)";
    }
    message += "; searched the registry directory " + printable(place.directory) + " (" +
               place.chosenBy + ")";
    if (state == AHOST_SERVICE_STALE) {
        message += "; a socket of that name is there, but no service listens on it: its"
                   " service was killed, and the next registration replaces it";
    } else if (state == AHOST_SERVICE_DIRECTORY_REFUSED) {
        message += ", which may not be used (see above)";
    }
    const std::vector<std::string> nearest =
            state == AHOST_SERVICE_DIRECTORY_REFUSED ? std::vector<std::string>()
                                                     : nearestLiveInstances(instance);
    std::string suggestions;
    for (size_t i = 0; i < nearest.size(); ++i) {
        message += (i == 0 ? "; live instances of a near name: " : ", ") + printable(nearest[i]);
        suggestions += (i == 0 ? "" : ",") + jsonQuoted(nearest[i]);
    }
    return fail(command, "not-found", kExitNotFound, message,
                ",\"registryDirectory\":" + jsonQuoted(place.directory) +
                        ",\"registrySource\":" + jsonQuoted(place.sourceName) +
                        ",\"stale\":" + (state == AHOST_SERVICE_STALE ? "true" : "false") +
                        ",\"nearest\":[" + suggestions + "]");
}


// Why the listing of the registry directory failed. The listing does not
// say; the check that a lookup makes of the directory does, on standard
// error (as before `version` says that the directory may not be used), and
// AHost_getServiceSocketPath makes that check without connecting to
// anything. A directory that passes it could not be read.
std::string listingFailure(const RegistryPlace& place) {
    const std::string instance = std::string(IZelNfc::descriptor) + "/default";
    if (AHost_getServiceSocketPath(instance.c_str(), nullptr, 0) < 0) {
        return "may not be used (see above)";
    }
    DIR* stream = opendir(place.directory.c_str());
    if (stream == nullptr) return std::string("cannot be read: ") + std::strerror(errno);
    closedir(stream);
    return "cannot be read";
}

// The instance that `given` names: itself when it is registered, or when no
// registered instance ends with it; else the one registered instance whose
// last parts it is (`mine` for vendor.tavik.hardware.zelnfc.IZelNfc/mine), or
// this interface's when several are. False with the reason in *instance when
// it names several instances of other interfaces.
bool resolveInstance(const std::string& given, std::string* instance) {
    *instance = given;
    // A name registered as it is (the usual case) needs no listing of them
    // all, which connects to every service's socket.
    if (AHost_getServiceState(given.c_str()) != AHOST_SERVICE_ABSENT) return true;
    std::vector<std::string> matches;
    for (const ListedService& service : registeredServices()) {
        if (endsWithPart(service.instance, given)) matches.push_back(service.instance);
    }
    const std::string ours = std::string(IZelNfc::descriptor) + "/" + given;
    if (matches.size() == 1) {
        *instance = matches[0];
    } else if (std::find(matches.begin(), matches.end(), ours) != matches.end()) {
        *instance = ours;
    } else if (matches.size() > 1) {
        std::string names;
        for (const std::string& match : matches) {
            names += (names.empty() ? "" : ", ") + printable(match);
        }
        *instance = std::string(kProgram) + ": the instance " + printable(given) +
                    " is more than one registered instance: " + names +
                    "; give --instance one whole name";
        return false;
    }
    return true;
}

// list: every instance in the registry directory, live or stale.
int listServices() {
    const RegistryPlace place = registryPlace();
    std::vector<ListedService> services;
    if (AHost_listServiceEntries(collectService, &services) < 0) {
        return fail("list", "not-found", kExitNotFound,
                    std::string(kProgram) + ": list: the registry directory " +
                            printable(place.directory) + " (" + place.chosenBy + ") " +
                            listingFailure(place),
                    ",\"registryDirectory\":" + jsonQuoted(place.directory) +
                            ",\"registrySource\":" + jsonQuoted(place.sourceName));
    }
    if (gJson) {
        std::string list;
        for (const ListedService& service : services) {
            list += std::string(list.empty() ? "" : ",") +
                    "{\"instance\":" + jsonQuoted(service.instance) +
                    ",\"socket\":" + jsonQuoted(service.socket) +
                    ",\"live\":" + (service.live ? "true" : "false");
            if (service.pid >= 0) {
                list += ",\"pid\":" + std::to_string(service.pid) +
                        ",\"processName\":" + jsonQuoted(service.processName) +
                        ",\"uid\":" + std::to_string(service.uid);
            }
            list += "}";
        }
        return printResult("list", "",
                           "{\"registryDirectory\":" + jsonQuoted(place.directory) +
                                   ",\"registrySource\":" + jsonQuoted(place.sourceName) +
                                   ",\"services\":[" + list + "]}");
    }
    std::string text = "registry directory " + place.directory + " (" + place.chosenBy + ")\n";
    if (services.empty()) text += "no services\n";
    size_t width = 0;
    for (const ListedService& service : services) width = std::max(width, service.instance.size());
    for (const ListedService& service : services) {
        text += service.instance + std::string(width - service.instance.size() + 2, ' ') +
                (service.live ? "live" : "stale (its service was killed)");
        if (service.pid >= 0) {
            text += " (pid " + std::to_string(service.pid) + ", " +
                    printable(service.processName) + ", uid " + std::to_string(service.uid) +
                    ")";
        }
        text += "\n";
    }
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// A subcommand's arguments once checked: the words, ioctl's bytes (from
// hex, a file or standard input) and monitor's options.
struct Arguments {
    std::vector<std::string> words;
    std::vector<uint8_t> ioctlData;
    bool fromStart = false;
    bool help = false;
};

int runSubcommand(const Subcommand& command, IZelNfc& nfc, const ndk::SpAIBinder& binder,
                  const Arguments& arguments) {
    const std::vector<std::string>& args = arguments.words;
    const std::string name = command.name;
    bool flag = false;

    if (name == "get-vendor-param") {
        std::string value;
        ndk::ScopedAStatus status = nfc.getVendorParam(args[0], &value);
        return finish(command.name, status, value);
    }
    if (name == "set-vendor-param") {
        ndk::ScopedAStatus status = nfc.setVendorParam(args[0], args[1], &flag);
        return finish(command.name, status, flag);
    }
    if (name == "ioctl") {
        std::vector<uint8_t> response;
        std::optional<int64_t> code = parseInt64(args[0]);
        ndk::ScopedAStatus status = nfc.ioctl(*code, arguments.ioctlData, &response);
        return finish(command.name, status, hex(response));
    }
    if (name == "jcop-update-required") {
        ndk::ScopedAStatus status = nfc.isJcopUpdateRequired(&flag);
        return finish(command.name, status, flag);
    }
    if (name == "ls-update-required") {
        ndk::ScopedAStatus status = nfc.isLsUpdateRequired(&flag);
        return finish(command.name, status, flag);
    }
    if (name == "reset-ese") {
        ndk::ScopedAStatus status = nfc.resetEse(*parseInt64(args[0]), &flag);
        return finish(command.name, status, flag);
    }
    if (name == "set-ese-update-state") {
        ndk::ScopedAStatus status = nfc.setEseUpdateState(*parseEseState(args[0]), &flag);
        return finish(command.name, status, flag);
    }
    if (name == "set-transit-config") {
        ndk::ScopedAStatus status = nfc.setZelTransitConfig(args[0], &flag);
        return finish(command.name, status, flag);
    }
    if (name == "version") {
        int32_t version = 0;
        ndk::ScopedAStatus status = nfc.getInterfaceVersion(&version);
        if (!status.isOk()) return reportFailure(command.name, status);
        return printResult(command.name, std::to_string(version), std::to_string(version));
    }
    if (name == "hash") {
        std::string hash;
        ndk::ScopedAStatus status = nfc.getInterfaceHash(&hash);
        return finish(command.name, status, hash);
    }
    // dump: the service writes straight to our standard output, or with
    // --json to a file of ours that becomes the result.
    std::vector<const char*> dumpArgs;
    for (const std::string& arg : args) dumpArgs.push_back(arg.c_str());
    std::fflush(stdout);
    FILE* captured = gJson ? std::tmpfile() : nullptr;
    if (gJson && captured == nullptr) {
        return fail(command.name, "output", kExitOutput, "cannot make a file for the dump");
    }
    binder_status_t status = AIBinder_dump(
            binder.get(), captured ? fileno(captured) : STDOUT_FILENO,
            dumpArgs.empty() ? nullptr : dumpArgs.data(), static_cast<uint32_t>(dumpArgs.size()));
    if (status != STATUS_OK) {
        if (captured) std::fclose(captured);
        return reportTransportFailure(command.name, status);
    }
    if (!captured) return kExitOk;
    std::string text;
    std::rewind(captured);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, captured)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(captured);
    return printResult(command.name, text, jsonQuoted(text));
}

int traceSummary(const std::vector<std::string>& files) {
    zelnfc_tool::TraceSummary summary;
    std::string error;
    if (!zelnfc_tool::summarizeTraceFiles(files, &summary, &error)) {
        return fail("trace-summary", "input", kExitBadInput,
                    std::string(kProgram) + ": trace-summary: " + error);
    }
    if (gJson) return printResult("trace-summary", "", zelnfc_tool::traceSummaryJson(summary));
    std::fputs(zelnfc_tool::formatTraceSummary(summary).c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// trace-merge and trace-view: the files merged, written to `out`.
int writeMergedTrace(const char* command, const std::vector<std::string>& args) {
    const std::vector<std::string> files(args.begin() + 1, args.end());
    zelnfc_tool::MergedTrace merged;
    std::string error;
    if (!zelnfc_tool::mergeTraceFiles(files, &merged, &error)) {
        return fail(command, "input", kExitBadInput,
                    std::string(kProgram) + ": " + command + ": " + error);
    }
    const std::string text = std::string(command) == "trace-view"
                                     ? zelnfc_tool::traceViewHtml(merged)
                                     : zelnfc_tool::mergedTraceJson(merged);
    FILE* out = std::fopen(args[0].c_str(), "w");
    const bool written =
            out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = out != nullptr && std::fclose(out) == 0;
    if (!written || !closed) {
        return fail(command, "output", kExitOutput,
                    std::string(kProgram) + ": " + command + ": cannot write " + args[0] + ": " +
                            std::strerror(errno));
    }
    const std::string line = "wrote " + args[0] + ": " + std::to_string(merged.calls.size()) +
                             " calls from " + std::to_string(files.size()) + " file" +
                             (files.size() == 1 ? "" : "s");
    return printResult(command, line, jsonQuoted(args[0]));
}

// The signal that asked monitor to stop, 0 until one did.
volatile sig_atomic_t gStopSignal = 0;

void onStopSignal(int signal) { gStopSignal = signal; }

// monitor: the calls of the followed files as they end, a line each, until
// SIGINT or SIGTERM. The two signals are blocked except while the monitor
// waits, so that one that comes while it reads or prints ends the next wait
// at once and the last line goes out whole.
int monitor(const Arguments& arguments) {
    std::string path;
    if (!arguments.words.empty()) {
        path = arguments.words[0];
    } else {
        const char* trace = std::getenv("ZELNFC_TRACE");
        const std::string value = trace != nullptr ? trace : "";
        if (value.empty() || value == "0" || value == "1" || value == "stderr") {
            usageError("monitor: no PREFIX, DIR or FILE given, and ZELNFC_TRACE names no trace"
                       " file prefix");
        }
        path = value;
    }
    zelnfc_tool::MonitorSource source;
    std::string error;
    if (!zelnfc_tool::resolveMonitorSource(path, &source, &error)) {
        return fail("monitor", "input", kExitBadInput,
                    std::string(kProgram) + ": monitor: " + error);
    }

    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    zelnfc_tool::TraceMonitor follower(source);
    std::vector<zelnfc_tool::TraceCall> ended;
    follower.start(arguments.fromStart, &ended);
    // Once the files have been read, so that what comes after is shown.
    std::fprintf(stderr, "%s: monitor: following %s; SIGINT or SIGTERM stops\n", kProgram,
                 source.shown.c_str());
    while (true) {
        for (const zelnfc_tool::TraceCall& call : ended) {
            const std::string line =
                    gJson ? zelnfc_tool::monitorJson(call) : zelnfc_tool::monitorLine(call);
            // A line at a time, for a reader at the other end of a pipe.
            if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 ||
                std::fflush(stdout) != 0) {
                if (!gJson) {
                    std::fprintf(stderr, "%s: monitor: cannot write standard output\n", kProgram);
                }
                return kExitOutput;
            }
        }
        ended.clear();
        if (gStopSignal != 0) break;
        follower.next(&waitMask, &ended);
    }
    std::fprintf(stderr, "%s: monitor: stopping on %s\n", kProgram,
                 gStopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    return kExitOk;
}

std::string hexCode(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06" PRIx32, code);
    return text;
}

// The interface as the library's method table gives it.
int describeInterface() {
    if (gJson) {
        std::string methods;
        for (const IZelNfcMethod& method : allIZelNfcMethods()) {
            methods += std::string(methods.empty() ? "" : ",") +
                       "{\"code\":" + std::to_string(method.code) +
                       ",\"name\":" + jsonQuoted(method.name) +
                       ",\"parameters\":" + jsonQuoted(method.parameters) +
                       ",\"result\":" + jsonQuoted(method.result) + "}";
        }
        return printResult("describe", "",
                           std::string("{\"descriptor\":") + jsonQuoted(IZelNfc::descriptor) +
                                   ",\"version\":" + std::to_string(IZelNfc::version) +
                                   ",\"hash\":" + jsonQuoted(IZelNfc::hash) +
                                   ",\"methods\":[" + methods + "]}");
    }
    std::string text = std::string("interface ") + IZelNfc::descriptor + "\n" +
                       "version   " + std::to_string(IZelNfc::version) + "\n" +
                       "hash      " + IZelNfc::hash + "\n" +
                       "methods (transaction code, name, parameters, result):\n";
    for (const IZelNfcMethod& method : allIZelNfcMethods()) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-9" PRIu32 " %s  %s(%s) -> %s\n", method.code,
                      hexCode(method.code).c_str(), method.name, method.parameters,
                      method.result);
        text += line;
    }
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// --version: what this tool was built from, with no service involved.
int printVersion() {
    std::printf("%s %s\n"
                "library vendor.tavik.hardware.zelnfc-V1-ndk %s\n"
                "interface %s version %d hash %s\n",
                kProgram, ZELNFC_VERSION, ZELNFC_VERSION, IZelNfc::descriptor, IZelNfc::version,
                IZelNfc::hash.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// help [SUBCOMMAND].
int printHelp(const std::vector<std::string>& args) {
    if (args.empty()) {
        printUsage(stdout);
        return kExitOk;
    }
    const Subcommand* command = findSubcommand(args[0]);
    if (command == nullptr) usageError("help: unknown subcommand '" + printable(args[0]) + "'");
    std::printf("Usage: %s [OPTIONS] %s%s%s\n\n", kProgram, command->name,
                command->arguments[0] != '\0' ? " " : "", command->arguments);
    printSubcommand(stdout, *command);
    std::printf("\n%s\n", command->needsService
                                  ? "Looks the service up (see --instance and --wait)."
                                  : "Needs no service.");
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutput;
}

// Standard input, read up to one byte past `maxBytes` and no further: a
// stream that is more than a request can carry is refused as soon as that
// byte is there, however much would follow it (a pipe that never ends, too).
bool readStandardInput(size_t maxBytes, std::string* text, std::string* error) {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "standard input: is a directory";
        return false;
    }
    text->clear();
    char buffer[65536];
    while (text->size() <= maxBytes) {
        const size_t wanted = std::min(sizeof buffer, maxBytes - text->size() + 1);
        const ssize_t n = ::read(STDIN_FILENO, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("standard input: cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
    }
    *error = "standard input: larger than " + std::to_string(maxBytes) + " bytes";
    return false;
}

// ioctl's DATA: hex bytes, @FILE or - (standard input). Hex that does not
// parse is a usage error; a file that cannot be read exits with 7, and so
// does one larger than the largest request this process sends (the
// platform's transaction limit), which is read no further than that.
void readIoctlData(const std::string& source, std::vector<uint8_t>* data) {
    if (source != "-" && source.rfind('@', 0) != 0) {
        std::optional<std::vector<uint8_t>> bytes = parseHexBytes(source);
        if (!bytes) {
            usageError("ioctl: DATA must be pairs of hex digits such as 0a0bff, @FILE or -,"
                       " not '" + printable(source) + "'");
        }
        *data = std::move(*bytes);
        return;
    }
    const std::string path = source == "-" ? source : source.substr(1);
    if (path.empty()) usageError("ioctl: @FILE needs a file name");
    const size_t limit = AHost_getTransactionLimit();
    const size_t maxBytes = std::min(limit, kMaxIoctlInputBytes);
    std::string text;
    std::string error;
    const bool read = source == "-"
                              ? readStandardInput(maxBytes, &text, &error)
                              : zelnfc_tool::readInputFile(path, maxBytes, false, &text, &error);
    if (!read) {
        // Both readers say "NAME: larger than N bytes" for a source too large.
        const std::string tooLarge = ": larger than " + std::to_string(maxBytes) + " bytes";
        if (maxBytes == limit && error.size() > tooLarge.size() &&
            error.compare(error.size() - tooLarge.size(), tooLarge.size(), tooLarge) == 0) {
            error += ", the transaction limit (see ZELNFC_TRANSACTION_LIMIT)";
        }
        std::exit(fail("ioctl", "input", kExitBadInput,
                       std::string(kProgram) + ": ioctl: " + error));
    }
    data->assign(text.begin(), text.end());
}

// The global options, which come before the subcommand or after it.
struct GlobalOptions {
    std::string instance = std::string(IZelNfc::descriptor) + "/default";
    double waitSeconds = 0;
};

// Takes args[*i] when it is a global option, --json, --instance NAME or
// --wait SECONDS, with its value, and moves *i past them: true. A missing or
// wrong value sets *problem, for the caller to report when it reports.
bool takeGlobalOption(const std::vector<std::string>& args, size_t* i, GlobalOptions* options,
                      std::string* problem) {
    const std::string option = args[*i];
    if (option == "--json") {
        gJson = true;
        ++*i;
        return true;
    }
    if (option != "--instance" && option != "--wait") return false;
    if (*i + 1 >= args.size()) {
        *problem = option + " needs a value";
        ++*i;
        return true;
    }
    const std::string value = args[*i + 1];
    *i += 2;
    if (option == "--instance") {
        if (value.empty()) {
            *problem = "--instance needs a non-empty name";
        } else {
            options->instance = value;
        }
        return true;
    }
    const std::optional<double> seconds = parseSeconds(value);
    if (!seconds) {
        *problem = "--wait takes seconds in decimal, such as 5 or 0.5, from 0 to 86400, not '" +
                   printable(value) + "'";
    } else {
        options->waitSeconds = *seconds;
    }
    return true;
}

// Why `option` may not follow the subcommand `name`, and where it goes.
std::string misplacedOption(const std::string& name, const std::string& option) {
    const std::string program = kProgram;
    if (option == "--version") {
        return name + ": --version goes before the subcommand: " + program + " --version";
    }
    if (option == "--help") {
        return name + ": --help goes before the subcommand; what " + name + " takes: " +
               program + " help " + name;
    }
    if (option == "--from-start") return name + ": --from-start is an option of monitor";
    return name + ": unknown option '" + printable(option) +
           "': the options go before the subcommand, and only --instance, --wait and --json" +
           (name == "monitor" ? std::string(" (and monitor's --from-start)") : std::string()) +
           " may also follow it; after a --, an argument may start with -";
}

// The words after the subcommand without its options: the global options,
// taken as before the subcommand, and monitor's own, wherever they stand up
// to a "--", which ends the options (and is dropped) wherever it stands. dump
// passes every other word to the service's dump, which has options of its
// own. Otherwise a word starting with "--" (for monitor, which takes no
// argument of that form, with "-") is an option that the subcommand does not
// take; a number such as -7 and "-" (standard input) are arguments. The first
// problem is reported once every word has been seen, so that a --json after
// it still counts.
std::vector<std::string> takeOptionsAfter(const Subcommand& command,
                                          const std::vector<std::string>& tail,
                                          GlobalOptions* options, Arguments* checked) {
    const std::string name = command.name;
    std::vector<std::string> words;
    std::string problem;
    size_t i = 0;
    while (i < tail.size()) {
        const std::string word = tail[i];
        if (word == "--") {
            words.insert(words.end(), tail.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         tail.end());
            break;
        }
        std::string wrongValue;
        if (takeGlobalOption(tail, &i, options, &wrongValue)) {
            if (problem.empty()) problem = wrongValue;
            continue;
        }
        ++i;
        if (name == "monitor" && word == "--from-start") {
            checked->fromStart = true;
            continue;
        }
        if (name == "monitor" && (word == "--help" || word == "-h")) {
            checked->help = true;
            continue;
        }
        const bool optionLike = word.rfind("--", 0) == 0 ||
                                (name == "monitor" && word.size() > 1 && word[0] == '-' &&
                                 !parseInt64(word));
        if (name != "dump" && optionLike) {
            if (problem.empty()) problem = misplacedOption(name, word);
            continue;
        }
        words.push_back(word);
    }
    if (!problem.empty()) usageError(problem);
    return words;
}

// Checks the arguments' form before the service is looked up, so that a
// usage error is reported as one whether or not the service runs.
Arguments checkArguments(const Subcommand& command, const std::vector<std::string>& tail,
                         GlobalOptions* options) {
    Arguments checked;
    const std::string name = command.name;
    std::vector<std::string> args = takeOptionsAfter(command, tail, options, &checked);
    const int count = static_cast<int>(args.size());
    if (count < command.minArgs || (command.maxArgs >= 0 && count > command.maxArgs)) {
        usageError(std::string(command.name) + " takes " +
                   (command.arguments[0] != '\0' ? std::string(command.arguments)
                                                 : std::string("no arguments")) +
                   ", got " + std::to_string(count) + " argument" + (count == 1 ? "" : "s"));
    }
    if (name == "ioctl") {
        if (!parseInt64(args[0])) {
            usageError("ioctl: COMMAND must be an int64 in decimal or 0x hex, not '" +
                       printable(args[0]) + "'");
        }
        readIoctlData(args[1], &checked.ioctlData);
    } else if (name == "reset-ese" && !parseInt64(args[0])) {
        usageError("reset-ese: MODE must be an int64 in decimal or 0x hex, not '" +
                   printable(args[0]) + "'");
    } else if (name == "set-ese-update-state" && !parseEseState(args[0])) {
        usageError("set-ese-update-state: STATE must be a ZelNfcHalEseState name or an int64, "
                   "not '" + printable(args[0]) + "'");
    }
    checked.words = std::move(args);
    return checked;
}

}  // namespace

int main(int argc, char** argv) {
    zelnfc_tool::nameIZelNfcMethodsInTheTrace();
    const std::vector<std::string> args(argv + 1, argv + argc);
    GlobalOptions options;

    size_t i = 0;
    while (i < args.size()) {
        const std::string arg = args[i];
        if (arg.empty() || arg[0] != '-') break;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return kExitOk;
        }
        if (arg == "--version") return printVersion();
        std::string problem;
        if (takeGlobalOption(args, &i, &options, &problem)) {
            if (!problem.empty()) usageError(problem);
            continue;
        }
        if (arg == "--from-start") {
            usageError("--from-start is an option of monitor and goes after it: " +
                       std::string(kProgram) + " monitor --from-start");
        }
        usageError("unknown option '" + printable(arg) + "'");
    }
    if (i >= args.size()) usageError("no subcommand given");

    const std::string name = args[i++];
    const Subcommand* command = findSubcommand(name);
    if (command == nullptr) usageError("unknown subcommand '" + printable(name) + "'");
    gCommandName = command->name;
    const Arguments arguments = checkArguments(
            *command, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i),
                                               args.end()),
            &options);
    const double waitSeconds = options.waitSeconds;
    if (name == "help") return printHelp(arguments.words);
    if (name == "describe") return describeInterface();
    if (name == "trace-summary") return traceSummary(arguments.words);
    if (name == "trace-merge" || name == "trace-view") {
        return writeMergedTrace(command->name, arguments.words);
    }
    if (name == "monitor") return arguments.help ? printHelp({"monitor"}) : monitor(arguments);

    if (name == "list") return listServices();

    std::string instance;
    if (!resolveInstance(options.instance, &instance)) {
        return fail(command->name, "usage", kExitUsage, instance);
    }
    const ndk::SpAIBinder binder = findService(instance, waitSeconds);
    if (binder.get() == nullptr) {
        char reason[512] = "";
        if (AHost_getLastLookupStatus(reason, sizeof reason) == STATUS_PERMISSION_DENIED) {
            return fail(command->name, "refused", kExitRefused,
                        std::string(kProgram) + ": the service " + printable(instance) +
                                " refused the connection: " + reason);
        }
        return reportNotFound(command->name, instance, waitSeconds);
    }
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    if (nfc == nullptr) {
        return fail(command->name, "not-found", kExitNotFound,
                    std::string(kProgram) + ": " + printable(instance) +
                            " is registered but does not serve " + IZelNfc::descriptor);
    }
    return runSubcommand(*command, *nfc, binder, arguments);
}
