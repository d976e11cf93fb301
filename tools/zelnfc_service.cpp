// zelnfc-service: a simulated vendor NFC service for client developers to
// test against. It is written as a service on a device is written: the
// implementation derives from BnZelNfc, is made with SharedRefBase::make,
// registered under "<descriptor>/default" (or --instance) and served by the
// binder thread pool, which the main thread joins.
//
// What it simulates:
//   vendor parameters   kept in memory; --params FILE loads key=value lines.
//                       getVendorParam of an unknown key answers the
//                       service-specific error kErrorNoSuchParam; at most
//                       kMaxParams of them and kMaxParamBytes in all
//                       (kErrorParamsFull past either).
//   eSE update flags    the parameters ese.jcop_update_required and
//                       ese.ls_update_required (true or false, default false);
//                       setEseUpdateState(JCOP_UPDATE_DONE) clears the first,
//                       LS_UPDATE_DONE the second.
//   eSE update state    setEseUpdateState records the state (any value; the
//                       answer says whether it names a ZelNfcHalEseState).
//   eSE reset           resetEse records the mode and counts the resets.
//   transit config      setZelTransitConfig records the text.
//   ioctl               the commands in kIoctlHelp below; every other command
//                       echoes its data.
//   dump                prints all of the above to the caller's descriptor,
//                       from a snapshot taken under the mutex (the text is
//                       built and written outside it).
//
// Host-only addition: on a device joinThreadPool never returns and the
// service is killed with its process. Here SIGTERM and SIGINT stop it cleanly
// with exit code 0: both signals are blocked in every thread, a watcher thread
// takes them with sigwait (so nothing runs in signal-handler context) and
// stops the thread pool with the host-only AHost_stopThreadPool; main's
// joinThreadPool then returns and main returns 0.

#include "environment_help.h"
#include "trace_names.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>
#include <android/binder_enums.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <android/binder_status.h>

// Host only: the pool is stopped on SIGTERM and SIGINT.
#include <binder_host/binder_host.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

namespace {

constexpr const char* kProgram = "zelnfc-service";

// Service-specific errors this service answers with: outcomes of its own
// contract. A call that no service could take (an empty key) is an
// exception, EX_ILLEGAL_ARGUMENT, as the guide's rule says.
constexpr int32_t kErrorNoSuchParam = 1;   // getVendorParam of a key never set
constexpr int32_t kErrorBadParam = 2;      // a flag set to what is not true/false
constexpr int32_t kErrorParamsFull = 3;    // setVendorParam past kMaxParams or kMaxParamBytes

// What the service keeps of its clients' vendor parameters, the two eSE
// update flags aside (always there, five bytes at most): at most kMaxParams
// parameters, and at most kMaxParamBytes of their keys and values together.
// A parameter that would go past either is refused with kErrorParamsFull; an
// overwrite is measured once the value it replaces is released.
constexpr size_t kMaxParams = 4096;
constexpr size_t kMaxParamBytes = 1024 * 1024;
// Bytes of a key that a message quotes; a longer one is cut short there.
constexpr size_t kMaxQuotedKey = 64;

// Simulated ioctl commands.
constexpr int64_t kIoctlEcho = 0x01;             // answers the data unchanged
constexpr int64_t kIoctlFirmwareVersion = 0x02;  // answers kFirmwareVersion, ignores the data
constexpr int64_t kIoctlReverse = 0x03;          // answers the data in reverse order
constexpr int64_t kIoctlCrash = 0xdead;          // with --allow-crash: the process dies unanswered
// Major, minor and build of the simulated controller firmware.
const std::vector<uint8_t> kFirmwareVersion = {0x01, 0x07, 0x2a};

constexpr const char* kJcopFlag = "ese.jcop_update_required";
constexpr const char* kLsFlag = "ese.ls_update_required";

constexpr const char* kIoctlHelp =
        "Simulated ioctl commands:\n"
        "  0x01    echo: answers the data unchanged\n"
        "  0x02    firmware version: answers 01 07 2a (major 1, minor 7, build 42)\n"
        "  0x03    reverse: answers the data in reverse byte order\n"
        "  0xdead  crash (only with --allow-crash): the process is killed before it\n"
        "          answers, so that clients can test how they handle a dead service\n"
        "  other   answers the data unchanged\n";

constexpr uint32_t kDefaultThreads = 4;

bool isFlagKey(const std::string& key) {
    return key == kJcopFlag || key == kLsFlag;
}

std::optional<bool> parseFlag(const std::string& value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

// `key` for a message, cut short past kMaxQuotedKey bytes: an answer must
// stay small whatever the key.
std::string quoted(const std::string& key) {
    if (key.size() <= kMaxQuotedKey) return "'" + key + "'";
    return "'" + key.substr(0, kMaxQuotedKey) + "...' (" + std::to_string(key.size()) + " bytes)";
}

/*
 * The vendor parameters, each held in immutable storage that a dump's
 * snapshot shares, so that taking one costs a reference per parameter and
 * never a copy of the bytes. Bounded by kMaxParams and kMaxParamBytes.
 * Not thread-safe: the service guards it with its mutex.
 */
class ParamStore {
public:
    struct Param {
        std::string key;
        std::string value;
    };
    using Shared = std::shared_ptr<const Param>;

    enum class Stored { Yes, TooMany, TooLarge };

    // The parameter `key`, or null.
    Shared find(const std::string& key) const {
        auto found = params_.find(key);
        return found == params_.end() ? nullptr : found->second;
    }

    // Sets `key` to `value` when the bounds leave room for it.
    [[nodiscard]] Stored set(const std::string& key, const std::string& value) {
        auto found = params_.find(key);
        if (isFlagKey(key)) return replace(found, key, value);
        const bool isNew = found == params_.end();
        const size_t released = isNew ? 0 : key.size() + found->second->value.size();
        const size_t count = isNew ? count_ + 1 : count_;
        if (count > kMaxParams) return Stored::TooMany;
        // released is part of bytes_, and the sizes are of strings held in
        // memory: nothing here wraps.
        const size_t bytes = bytes_ - released + key.size() + value.size();
        if (bytes > kMaxParamBytes) return Stored::TooLarge;
        count_ = count;
        bytes_ = bytes;
        return replace(found, key, value);
    }

    // Every parameter, in key order, sharing their storage with the store.
    std::vector<Shared> snapshot() const {
        std::vector<Shared> all;
        all.reserve(params_.size());
        for (const auto& entry : params_) all.push_back(entry.second);
        return all;
    }

    // Why set() refused `key`, for a person.
    static std::string refusal(Stored why, const std::string& key) {
        std::string text = "vendor parameter " + quoted(key) + " not stored: the service keeps ";
        if (why == Stored::TooMany) {
            return text + "at most " + std::to_string(kMaxParams) + " vendor parameters";
        }
        return text + "at most " + std::to_string(kMaxParamBytes) +
               " bytes of vendor parameters' keys and values";
    }

private:
    // Keyed by a view of each parameter's own key, which lives as long as
    // its entry.
    using Map = std::map<std::string_view, Shared>;

    Stored replace(Map::iterator found, const std::string& key, const std::string& value) {
        Shared param = std::make_shared<const Param>(Param{key, value});
        if (found != params_.end()) params_.erase(found);
        params_.emplace(param->key, param);
        return Stored::Yes;
    }

    Map params_;
    size_t count_ = 0;  // the parameters that count against the bounds
    size_t bytes_ = 0;  // their keys' and values' bytes
};

bool isNamedState(ZelNfcHalEseState state) {
    for (ZelNfcHalEseState named : ndk::enum_range<ZelNfcHalEseState>()) {
        if (state == named) return true;
    }
    return false;
}

// A dump's reader that takes nothing for this long fails the dump.
constexpr int kDumpWriteDeadlineMs = 10000;
// Bytes a write to a pipe never splits (PIPE_BUF on Linux).
constexpr size_t kAtomicWriteSize = 4096;

// Writes all of `text` to a dump's descriptor, or fails once its reader has
// taken nothing for kDumpWriteDeadlineMs: a reader that never reads holds the
// dump no longer than that. The descriptor is the caller's, so its flags stay
// as they are: each write waits for room with poll and writes at most
// kAtomicWriteSize bytes, which a pipe or socket with room takes without
// blocking.
bool writeDump(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, kDumpWriteDeadlineMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        const size_t chunk = std::min(text.size() - done, kAtomicWriteSize);
        const ssize_t n = ::write(fd, text.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/*
 * The simulated service. Its methods run on the pool's threads, several at
 * once; `mutex` guards every field below it and is held only to read or
 * change them: values are copied out of their shared storage after it is
 * released, a dump builds its text from a snapshot, and nothing is written
 * to a caller's descriptor under it.
 */
class SimulatedNfcService : public BnZelNfc {
public:
    SimulatedNfcService(std::string instanceName, ParamStore initial, bool crashAllowed)
        : instance(std::move(instanceName)), allowCrash(crashAllowed), params(std::move(initial)) {}

    // [guide:method]
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        ParamStore::Shared found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            found = params.find(key);
        }
        if (found == nullptr) {
            std::string message = "no vendor parameter " + quoted(key);
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kErrorNoSuchParam,
                                                                           message.c_str());
        }
        *value = found->value;
        return ndk::ScopedAStatus::ok();
    }
    // [/guide:method]

    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* stored) override {
        if (key.empty()) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(
                    EX_ILLEGAL_ARGUMENT, "a vendor parameter needs a non-empty key");
        }
        if (isFlagKey(key) && !parseFlag(value)) {
            std::string message = key + " takes true or false, not '" + value + "'";
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kErrorBadParam,
                                                                           message.c_str());
        }
        ParamStore::Stored outcome;
        {
            std::lock_guard<std::mutex> lock(mutex);
            outcome = params.set(key, value);
        }
        if (outcome != ParamStore::Stored::Yes) {
            const std::string message = ParamStore::refusal(outcome, key);
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(kErrorParamsFull,
                                                                           message.c_str());
        }
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++ioctlCount;
            lastIoctlCommand = command;
        }
        switch (command) {
            case kIoctlFirmwareVersion:
                *response = kFirmwareVersion;
                break;
            case kIoctlReverse:
                response->assign(data.rbegin(), data.rend());
                break;
            case kIoctlCrash:
                if (allowCrash) {
                    std::fprintf(stderr, "%s: ioctl 0xdead: simulating a crash\n", kProgram);
                    std::fflush(stderr);
                    ::kill(::getpid(), SIGKILL);
                }
                *response = data;
                break;
            case kIoctlEcho:
            default:
                *response = data;
                break;
        }
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        std::lock_guard<std::mutex> lock(mutex);
        *required = flagLocked(kJcopFlag);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus isLsUpdateRequired(bool* required) override {
        std::lock_guard<std::mutex> lock(mutex);
        *required = flagLocked(kLsFlag);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus resetEse(int64_t mode, bool* done) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++resetCount;
        lastResetMode = mode;
        *done = true;
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* accepted) override {
        std::lock_guard<std::mutex> lock(mutex);
        eseState = state;
        // A finished update is no longer required. The flags are outside
        // the bounds, so always stored.
        if (state == ZelNfcHalEseState::JCOP_UPDATE_DONE) (void)params.set(kJcopFlag, "false");
        if (state == ZelNfcHalEseState::LS_UPDATE_DONE) (void)params.set(kLsFlag, "false");
        *accepted = isNamedState(state);
        return ndk::ScopedAStatus::ok();
    }

    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* accepted) override {
        auto copy = std::make_shared<const std::string>(config);
        std::lock_guard<std::mutex> lock(mutex);
        transitConfig = std::move(copy);
        ++transitConfigCount;
        *accepted = true;
        return ndk::ScopedAStatus::ok();
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        std::string text = describe(snapshot());
        if (numArgs > 0) {
            text += "dump arguments:";
            for (uint32_t i = 0; i < numArgs; ++i) {
                text += ' ';
                text += args[i] != nullptr ? args[i] : "(null)";
            }
            text += '\n';
        }
        // A reader that went away, or never reads, fails the dump.
        return writeDump(fd, text) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    }

private:
    // What a dump shows, taken under the mutex in the time it takes to copy
    // a reference per parameter.
    struct Snapshot {
        std::vector<ParamStore::Shared> params;
        bool jcopRequired;
        bool lsRequired;
        ZelNfcHalEseState eseState;
        uint64_t resetCount;
        int64_t lastResetMode;
        std::shared_ptr<const std::string> transitConfig;
        uint64_t transitConfigCount;
        uint64_t ioctlCount;
        int64_t lastIoctlCommand;
    };

    bool flagLocked(const char* key) const {
        ParamStore::Shared found = params.find(key);
        return found != nullptr && parseFlag(found->value).value_or(false);
    }

    Snapshot snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return Snapshot{params.snapshot(), flagLocked(kJcopFlag), flagLocked(kLsFlag),
                        eseState,          resetCount,            lastResetMode,
                        transitConfig,     transitConfigCount,    ioctlCount,
                        lastIoctlCommand};
    }

    // Built outside the mutex, however large the state.
    std::string describe(const Snapshot& state) const {
        std::string text;
        text += std::string(kProgram) + " " + instance + " (pid " + std::to_string(::getpid()) +
                ")\n";
        text += "vendor parameters: " + std::to_string(state.params.size()) + "\n";
        for (const ParamStore::Shared& param : state.params) {
            text += "  " + param->key + "=" + param->value + "\n";
        }
        text += std::string("jcop update required: ") + (state.jcopRequired ? "true" : "false") +
                "\n";
        text += std::string("ls update required: ") + (state.lsRequired ? "true" : "false") + "\n";
        text += "ese update state: " + toString(state.eseState) + "\n";
        text += "ese resets: " + std::to_string(state.resetCount);
        if (state.resetCount > 0) text += ", last mode " + std::to_string(state.lastResetMode);
        text += "\n";
        text += "transit config: ";
        text += state.transitConfigCount > 0 ? "\"" + *state.transitConfig + "\""
                                             : std::string("(never set)");
        text += "\n";
        text += "ioctl calls: " + std::to_string(state.ioctlCount);
        if (state.ioctlCount > 0) text += ", last command " + std::to_string(state.lastIoctlCommand);
        text += "\n";
        return text;
    }

    const std::string instance;
    const bool allowCrash;

    std::mutex mutex;
    ParamStore params;
    ZelNfcHalEseState eseState = ZelNfcHalEseState::IDLE;
    uint64_t resetCount = 0;
    int64_t lastResetMode = 0;
    std::shared_ptr<const std::string> transitConfig = std::make_shared<const std::string>();
    uint64_t transitConfigCount = 0;
    uint64_t ioctlCount = 0;
    int64_t lastIoctlCommand = 0;
};

void printUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--instance NAME] [--params FILE] [--threads N] [--allow-crash]\n"
                 "       %s --version | --help\n"
                 "\n"
                 "A simulated vendor NFC service: registers an IZelNfc service and serves it\n"
                 "until SIGTERM or SIGINT, then exits with 0. Prints one line on standard\n"
                 "output once it is registered.\n"
                 "\n"
                 "Options:\n"
                 "  --instance NAME  register under NAME instead of\n"
                 "                   %s/default\n"
                 "  --params FILE    load vendor parameters from FILE: one key=value a line;\n"
                 "                   blank lines and lines starting with # are ignored;\n"
                 "                   the eSE update flags %s\n"
                 "                   and %s take true or false; within\n"
                 "                   the bounds of error 3 below\n"
                 "  --threads N      serve with at most N threads, 1 to 64 (default %u)\n"
                 "  --allow-crash    let ioctl 0xdead kill the service (see below)\n"
                 "  --version        print this program's, the library's and the interface's\n"
                 "                   versions and exit\n"
                 "  --help           print this text\n"
                 "\n"
                 "%s"
                 "\n"
                 "Service-specific errors (outcomes of this service's contract):\n"
                 "  %d  getVendorParam of a key that was never set\n"
                 "  %d  setVendorParam of an eSE update flag to what is not true or false\n"
                 "  %d  setVendorParam of a parameter past what the service keeps: at most\n"
                 "     %zu parameters and %zu bytes of their keys and values in all, the\n"
                 "     eSE update flags aside (an overwrite counts once the old value is gone)\n"
                 "An empty key, which no service can take, is EX_ILLEGAL_ARGUMENT.\n"
                 "\n",
                 kProgram, kProgram, IZelNfc::descriptor, kJcopFlag, kLsFlag, kDefaultThreads, kIoctlHelp,
                 kErrorNoSuchParam, kErrorBadParam, kErrorParamsFull, kMaxParams, kMaxParamBytes);
    zelnfc_tools::printEnvironment(out, "the service");
}

[[noreturn]] void usageError(const std::string& problem) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, problem.c_str(), kProgram);
    std::exit(2);
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

// Loads key=value lines into `params`; on a malformed line returns false with
// the reason in `error`, naming the file and the line.
bool loadParams(const std::string& path, ParamStore* params, std::string* error) {
    std::ifstream file(path);
    if (!file) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (unsigned number = 1; std::getline(file, line); ++number) {
        std::string content = trim(line);
        if (content.empty() || content[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        size_t equals = content.find('=');
        if (equals == std::string::npos) {
            *error = where + "expected key=value, got '" + content + "'";
            return false;
        }
        std::string key = trim(content.substr(0, equals));
        std::string value = trim(content.substr(equals + 1));
        if (key.empty()) {
            *error = where + "empty key in '" + content + "'";
            return false;
        }
        if (isFlagKey(key) && !parseFlag(value)) {
            *error = where + key + " takes true or false, not '" + value + "'";
            return false;
        }
        const ParamStore::Stored stored = params->set(key, value);
        if (stored != ParamStore::Stored::Yes) {
            *error = where + ParamStore::refusal(stored, key);
            return false;
        }
    }
    if (file.bad()) {
        *error = path + ": read error";
        return false;
    }
    return true;
}

// [guide:stop]
// The stop signal taken, 0 until one is.
std::atomic<int> stopSignal{0};

// Takes SIGTERM or SIGINT (blocked in every thread) and makes the thread
// pool stop, so that joinThreadPool returns in main and the process ends
// through main's return. The stop closes the registry's socket and frees
// the name before joinThreadPool returns; a later registration of the same
// name replaces the file it leaves.
void stopOnSignal(sigset_t signals) {
    int taken = 0;
    while (sigwait(&signals, &taken) != 0) {
    }
    stopSignal.store(taken);
    AHost_stopThreadPool();
}
// [/guide:stop]

}  // namespace

int main(int argc, char** argv) {
    zelnfc_tool::nameIZelNfcMethodsInTheTrace();
    std::string instance = std::string(IZelNfc::descriptor) + "/default";
    std::string paramsPath;
    uint32_t threads = kDefaultThreads;
    bool allowCrash = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* option) -> std::string {
            if (i + 1 >= argc) usageError(std::string(option) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("%s %s\n"
                        "library vendor.tavik.hardware.zelnfc-V1-ndk %s\n"
                        "interface %s version %d hash %s\n",
                        kProgram, ZELNFC_VERSION, ZELNFC_VERSION, IZelNfc::descriptor,
                        IZelNfc::version, IZelNfc::hash.c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--instance") {
            instance = value("--instance");
            if (instance.empty()) usageError("--instance needs a non-empty name");
        } else if (arg == "--params") {
            paramsPath = value("--params");
        } else if (arg == "--threads") {
            std::string text = value("--threads");
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
                n < 1 || n > 64) {
                usageError("--threads takes a number from 1 to 64, not '" + text + "'");
            }
            threads = static_cast<uint32_t>(n);
        } else if (arg == "--allow-crash") {
            allowCrash = true;
        } else {
            usageError("unknown argument '" + arg + "'");
        }
    }

    ParamStore params;
    (void)params.set(kJcopFlag, "false");
    (void)params.set(kLsFlag, "false");
    if (!paramsPath.empty()) {
        std::string error;
        if (!loadParams(paramsPath, &params, &error)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
            return 1;
        }
    }

    // Block the stop signals before any thread exists, so every thread
    // inherits the mask and only the watcher takes them. A write to a dump
    // reader that has gone away fails with EPIPE instead of killing us.
    // [guide:mask]
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread(stopOnSignal, stopSignals).detach();
    // [/guide:mask]

    // [guide:serve]
    std::shared_ptr<SimulatedNfcService> service =
            ndk::SharedRefBase::make<SimulatedNfcService>(instance, std::move(params), allowCrash);

    if (!ABinderProcess_setThreadPoolMaxThreadCount(threads)) {
        std::fprintf(stderr, "%s: cannot set the thread pool to %u threads\n", kProgram, threads);
        return 1;
    }

    binder_exception_t registered =
            AServiceManager_addService(service->asBinder().get(), instance.c_str());
    if (registered != EX_NONE) {
        std::fprintf(stderr, "%s: cannot register %s (exception %d)\n", kProgram, instance.c_str(),
                     registered);
        return 1;
    }

    ABinderProcess_startThreadPool();

    std::printf("%s: serving %s (pid %d)\n", kProgram, instance.c_str(),
                static_cast<int>(::getpid()));
    std::fflush(stdout);

    ABinderProcess_joinThreadPool();
    // [/guide:serve]
    const int taken = stopSignal.load();
    if (taken == 0) {
        std::fprintf(stderr, "%s: the thread pool stopped unexpectedly\n", kProgram);
        return 1;
    }
    std::fprintf(stderr, "%s: stopping on %s\n", kProgram, taken == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
