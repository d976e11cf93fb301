// A service program for the cross-process tests, written as a device service
// is: it registers an IZelNfc object and an echo binder, then joins the
// thread pool. It also has a client mode for tests that need a second client
// process (or one of another uid).
//
//   ipc_test_service serve INSTANCE [--uid N] [--threads N] [--fd-limit N]
//                                   [--fail FAULT:N]
//       registers INSTANCE (IZelNfc) and INSTANCE/echo, prints "ready" on
//       standard output and serves; exit 2 when a registration fails, 0
//       after SIGTERM has made it leave the thread pool. --fail arms the
//       platform fault FAULT (AHost_failCall) on its Nth call before anything
//       is registered; each SIGUSR1 then disarms it and prints "fired" when it
//       had fired, "armed" when not.
//   ipc_test_service hold INSTANCE
//       takes a binder of the echo service with kMake, prints "holding" and
//       waits to be killed.
//   ipc_test_service connect SOCKET_PATH [--uid N]
//       opens a session at SOCKET_PATH and pings it: exit 0 when it answers,
//       3 when the session is refused.
//   ipc_test_service calls INSTANCE ROUNDS
//       a client: 4 threads each set and read back a parameter of their own
//       and check an ioctl, ROUNDS times, over one proxy: exit 0 when every
//       answer was right, 3 without a service, 4 on a wrong answer.
//   ipc_test_service rawhello SOCKET_PATH [--uid N]
//       connects with AHost_connectRaw and sends a hello itself (no check of
//       its own on the service): exit 0 on a hello reply, 3 when the service
//       closes instead.
//
// ioctl commands of the IZelNfc object: 1 replies with the data reversed; 2
// prints "in-call" and never returns (for a kill during a call); 3 replies
// with as many bytes as the int32 in the data; 4 stays 20 ms in the call and
// replies with the most calls of it seen in progress at once (int32); 5
// echoes the data; a negative command fails with EX_ILLEGAL_ARGUMENT. Its
// dump writes "dump:" and its arguments; with the arguments "big N" it writes
// N bytes with plain blocking writes, as a naive service would.

#include "support/ipc_echo.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

namespace {

class TestNfc : public BnZelNfc {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = params_.find(key);
        if (it == params_.end()) {
            return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(1, "no such parameter");
        }
        *value = it->second;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* stored) override {
        std::lock_guard<std::mutex> lock(mutex_);
        params_[key] = value;
        *stored = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        if (command < 0) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                    "negative command");
        }
        if (command == 2) {
            std::printf("in-call\n");
            std::fflush(stdout);
            for (;;) pause();
        }
        if (command == 3) {
            int32_t size = 0;
            if (data.size() >= 4) std::memcpy(&size, data.data(), 4);
            out->assign(static_cast<size_t>(size), 0x5a);
            return ndk::ScopedAStatus::ok();
        }
        if (command == 4) {
            const int now = ++inProgress_;
            int seen = mostInProgress_.load();
            while (now > seen && !mostInProgress_.compare_exchange_weak(seen, now)) {
            }
            usleep(20000);
            --inProgress_;
            const int32_t most = mostInProgress_.load();
            out->resize(4);
            std::memcpy(out->data(), &most, 4);
            return ndk::ScopedAStatus::ok();
        }
        if (command == 5) {
            *out = data;
            return ndk::ScopedAStatus::ok();
        }
        if (command == 6) {
            // 20 ms in the service; answers how many calls of this command
            // began before this one.
            const int32_t before = begun_++;
            usleep(20000);
            out->resize(4);
            std::memcpy(out->data(), &before, 4);
            return ndk::ScopedAStatus::ok();
        }
        out->assign(data.rbegin(), data.rend());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* required) override {
        *required = false;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* done) override {
        *done = mode == 1;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* done) override {
        *done = state != ZelNfcHalEseState::UPDATE_FAILED;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* done) override {
        *done = !config.empty();
        return ndk::ScopedAStatus::ok();
    }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        if (numArgs == 2 && std::strcmp(args[0], "big") == 0) {
            const std::string text(std::strtoul(args[1], nullptr, 10), 'x');
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n <= 0) return STATUS_UNKNOWN_ERROR;
                done += static_cast<size_t>(n);
            }
            return STATUS_OK;
        }
        std::string text = "dump:";
        for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
        text += "\n";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                       ? STATUS_OK
                       : STATUS_UNKNOWN_ERROR;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> params_;
    std::atomic<int> inProgress_{0};
    std::atomic<int> mostInProgress_{0};
    std::atomic<int32_t> begun_{0};
};

// ---- The echo class -----------------------------------------------------------

std::mutex gEchoMutex;
std::vector<AIBinder*> gHeld;     // strong references, guarded by gEchoMutex
std::atomic<int> gDeaths{0};
AIBinder_DeathRecipient* gRecipient = nullptr;

AIBinder_Class* echoClass();

AIBinder_Class* callbackClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            ipc_echo::kCallbackDescriptor, [](void* a) { return a; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return clazz;
}

binder_status_t readBinder(const AParcel* in, AIBinder** binder) {
    binder_status_t status = AParcel_readStrongBinder(in, binder);
    if (status == STATUS_OK && *binder == nullptr) status = STATUS_UNEXPECTED_NULL;
    return status;
}

binder_status_t echoTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                             AParcel* out) {
    using namespace ipc_echo;
    switch (code) {
        case kEcho: {
            AIBinder* b = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &b);
            if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, b);
            AIBinder_decStrong(b);
            return status;
        }
        case kHold: {
            AIBinder* b = nullptr;
            binder_status_t status = readBinder(in, &b);
            if (status != STATUS_OK) return status;
            std::lock_guard<std::mutex> lock(gEchoMutex);
            gHeld.push_back(b);
            return AParcel_writeInt32(out, static_cast<int32_t>(gHeld.size()));
        }
        case kDrop: {
            std::vector<AIBinder*> held;
            {
                std::lock_guard<std::mutex> lock(gEchoMutex);
                held.swap(gHeld);
            }
            for (AIBinder* b : held) AIBinder_decStrong(b);
            return STATUS_OK;
        }
        case kMake: {
            AIBinder* made = AIBinder_new(echoClass(), nullptr);
            binder_status_t status = AParcel_writeStrongBinder(out, made);
            AIBinder_decStrong(made);
            return status;
        }
        case kLiveBinders:
            return AParcel_writeInt64(out, AHost_getLiveCounts().binders);
        case kCallBack: {
            AIBinder* cb = nullptr;
            int32_t n = 0;
            binder_status_t status = readBinder(in, &cb);
            if (status == STATUS_OK) status = AParcel_readInt32(in, &n);
            if (status == STATUS_OK && !AIBinder_associateClass(cb, callbackClass())) {
                status = STATUS_BAD_TYPE;
            }
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            if (status == STATUS_OK) status = AIBinder_prepareTransaction(cb, &request);
            if (status == STATUS_OK) status = AParcel_writeInt32(request, n);
            if (status == STATUS_OK) status = AIBinder_transact(cb, kAddOne, &request, &reply, 0);
            int32_t answer = 0;
            if (status == STATUS_OK) status = AParcel_readInt32(reply, &answer);
            if (status == STATUS_OK) status = AParcel_writeInt32(out, answer);
            AParcel_delete(request);
            AParcel_delete(reply);
            AIBinder_decStrong(cb);
            return status;
        }
        case kBounce: {
            AIBinder* cb = nullptr;
            int32_t depth = 0;
            binder_status_t status = readBinder(in, &cb);
            if (status == STATUS_OK) status = AParcel_readInt32(in, &depth);
            if (status == STATUS_OK && !AIBinder_associateClass(cb, callbackClass())) {
                status = STATUS_BAD_TYPE;
            }
            if (status == STATUS_OK && depth > 0) {
                AParcel* request = nullptr;
                AParcel* reply = nullptr;
                status = AIBinder_prepareTransaction(cb, &request);
                if (status == STATUS_OK) status = AParcel_writeStrongBinder(request, self);
                if (status == STATUS_OK) status = AParcel_writeInt32(request, depth - 1);
                if (status == STATUS_OK) {
                    status = AIBinder_transact(cb, kBounceBack, &request, &reply, 0);
                }
                AParcel_delete(request);
                AParcel_delete(reply);
            }
            AIBinder_decStrong(cb);
            return status;
        }
        case kWhoCalls: {
            binder_status_t status = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
            if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
            return status;
        }
        case kWatch: {
            AIBinder* b = nullptr;
            binder_status_t status = readBinder(in, &b);
            if (status != STATUS_OK) return status;
            // Kept until it dies: the recipient drops it.
            status = AIBinder_linkToDeath(b, gRecipient, b);
            if (status != STATUS_OK) AIBinder_decStrong(b);
            return status;
        }
        case kDeaths:
            return AParcel_writeInt32(out, gDeaths.load());
        case kIsOwn: {
            AIBinder* b = nullptr;
            binder_status_t status = readBinder(in, &b);
            if (status != STATUS_OK) return status;
            status = AParcel_writeInt32(out, AIBinder_isRemote(b) ? 0 : 1);
            AIBinder_decStrong(b);
            return status;
        }
        case kBytes: {
            std::vector<int8_t> bytes;
            binder_status_t status = readBytes(in, &bytes);
            return status == STATUS_OK ? writeBytes(out, bytes) : status;
        }
        case kCallBackAroundBytes: {
            int32_t n = 0;
            binder_status_t status = AParcel_readInt32(in, &n);
            if (status == STATUS_OK && n < 0) status = STATUS_BAD_VALUE;
            AIBinder* cb = nullptr;
            if (status == STATUS_OK) {
                std::lock_guard<std::mutex> lock(gEchoMutex);
                if (!gHeld.empty()) {
                    cb = gHeld.front();
                    AIBinder_incStrong(cb);
                }
            }
            if (status == STATUS_OK && (cb == nullptr || !AIBinder_associateClass(cb, callbackClass()))) {
                status = STATUS_INVALID_OPERATION;
            }
            // The callback first, while the request is still unread.
            std::vector<int8_t> mine(static_cast<size_t>(n));
            for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<int8_t>(i * 13 + 5);
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            if (status == STATUS_OK) status = AIBinder_prepareTransaction(cb, &request);
            // Part of the reply before the callback, the rest after it.
            if (status == STATUS_OK) status = writeBytes(out, mine);
            if (status == STATUS_OK) status = writeBytes(request, mine);
            if (status == STATUS_OK) status = AIBinder_transact(cb, kEchoBytes, &request, &reply, 0);
            std::vector<int8_t> answered;
            if (status == STATUS_OK) status = readBytes(reply, &answered);
            std::vector<int8_t> sent;
            if (status == STATUS_OK) status = readBytes(in, &sent);
            if (status == STATUS_OK) status = writeBytes(out, sent);
            if (status == STATUS_OK) status = writeBytes(out, answered);
            AParcel_delete(request);
            AParcel_delete(reply);
            if (cb != nullptr) AIBinder_decStrong(cb);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

AIBinder_Class* echoClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            ipc_echo::kDescriptor, [](void* a) { return a; }, [](void*) {}, echoTransact);
    return clazz;
}

bool becomeUid(const char* text) {
    const uid_t uid = static_cast<uid_t>(std::strtoul(text, nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        std::perror("ipc_test_service: cannot change uid");
        return false;
    }
    return true;
}

// Arms `spec` (FAULT:N) and starts the thread that answers SIGUSR1 about
// it. Before any other thread exists, so that all of them block SIGUSR1.
bool armFault(const char* spec) {
    // Read by the thread below until the process ends: never destroyed.
    static char name[64];
    const char* colon = std::strrchr(spec, ':');
    if (colon == nullptr || colon == spec || colon - spec >= static_cast<long>(sizeof name)) {
        return false;
    }
    std::memcpy(name, spec, static_cast<size_t>(colon - spec));
    const uint32_t nth = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
    if (nth == 0) return false;
    static sigset_t query;
    sigemptyset(&query);
    sigaddset(&query, SIGUSR1);
    if (pthread_sigmask(SIG_BLOCK, &query, nullptr) != 0) return false;
    AHost_failCall(name, nth, STATUS_UNKNOWN_ERROR);
    std::thread([] {
        for (;;) {
            int received = 0;
            if (sigwait(&query, &received) != 0) continue;
            const bool armed = AHost_isFaultArmed(name);
            AHost_failCall(name, 0, STATUS_OK);
            std::printf("%s\n", armed ? "armed" : "fired");
            std::fflush(stdout);
        }
    }).detach();
    return true;
}

int serve(const char* instance, int argc, char** argv) {
    // First: the other options may start the platform's threads.
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--fail") == 0 && !armFault(argv[i + 1])) return 1;
    }
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--uid") == 0 && !becomeUid(argv[i + 1])) return 1;
        if (std::strcmp(argv[i], "--fd-limit") == 0) {
            const rlim_t limit = std::strtoul(argv[i + 1], nullptr, 10);
            const rlimit r{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 1;
        }
        if (std::strcmp(argv[i], "--threads") == 0) {
            ABinderProcess_setThreadPoolMaxThreadCount(
                    static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
        }
    }
    gRecipient = AIBinder_DeathRecipient_new([](void* cookie) {
        gDeaths++;
        AIBinder_decStrong(static_cast<AIBinder*>(cookie));
    });
    std::shared_ptr<TestNfc> nfc = ndk::SharedRefBase::make<TestNfc>();
    if (AServiceManager_addService(nfc->asBinder().get(), instance) != EX_NONE) return 2;
    ndk::SpAIBinder echo(AIBinder_new(echoClass(), nullptr));
    const std::string echoInstance = std::string(instance) + "/echo";
    if (AServiceManager_addService(echo.get(), echoInstance.c_str()) != EX_NONE) return 2;
    ABinderProcess_startThreadPool();
    // The maximum is fixed once the pool runs.
    if (ABinderProcess_setThreadPoolMaxThreadCount(4)) return 5;
    signal(SIGTERM, [](int) { AHost_stopThreadPool(); });
    // A dump's reader that goes away fails the dump's write, not the service.
    signal(SIGPIPE, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 0;
}

int hold(const char* instance) {
    const std::string echoInstance = std::string(instance) + "/echo";
    ndk::SpAIBinder echo(AServiceManager_checkService(echoInstance.c_str()));
    if (echo.get() == nullptr || !AIBinder_associateClass(echo.get(), echoClass())) return 3;
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    if (AIBinder_prepareTransaction(echo.get(), &request) != STATUS_OK ||
        AIBinder_transact(echo.get(), ipc_echo::kMake, &request, &reply, 0) != STATUS_OK) {
        return 4;
    }
    AIBinder* made = nullptr;
    if (AParcel_readStrongBinder(reply, &made) != STATUS_OK || made == nullptr) return 4;
    AParcel_delete(reply);
    // And one of ours for the service to watch.
    AIBinder* mine = AIBinder_new(callbackClass(), nullptr);
    if (AIBinder_prepareTransaction(echo.get(), &request) != STATUS_OK ||
        AParcel_writeStrongBinder(request, mine) != STATUS_OK ||
        AIBinder_transact(echo.get(), ipc_echo::kWatch, &request, &reply, 0) != STATUS_OK) {
        return 4;
    }
    AParcel_delete(reply);
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) pause();
}

int connectTo(const char* path, int argc, char** argv) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--uid") == 0 && !becomeUid(argv[i + 1])) return 1;
    }
    ndk::SpAIBinder service(AHost_checkServiceAt(path));
    if (service.get() == nullptr) return 3;
    return AIBinder_ping(service.get()) == STATUS_OK ? 0 : 4;
}

int calls(const char* instance, int rounds) {
    ndk::SpAIBinder binder(AServiceManager_checkService(instance));
    std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::IZelNfc> service =
            aidl::vendor::tavik::hardware::zelnfc::IZelNfc::fromBinder(binder);
    if (service == nullptr) return 3;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "client." + std::to_string(getpid()) + "." + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                const std::string value = std::to_string(i);
                bool stored = false;
                std::string read;
                if (!service->setVendorParam(key, value, &stored).isOk() || !stored ||
                    !service->getVendorParam(key, &read).isOk() || read != value) {
                    wrong++;
                }
                const std::vector<uint8_t> data = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                std::vector<uint8_t> out;
                if (!service->ioctl(1, data, &out).isOk() ||
                    out != std::vector<uint8_t>{data[1], data[0]}) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return wrong.load() == 0 ? 0 : 4;
}

// `threads` threads making calls of 20 ms (ioctl 6) one after another, until
// killed; "busy" once the first has been answered.
int busy(const char* instance, int threads) {
    ndk::SpAIBinder binder(AServiceManager_checkService(instance));
    std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::IZelNfc> service =
            aidl::vendor::tavik::hardware::zelnfc::IZelNfc::fromBinder(binder);
    if (service == nullptr) return 3;
    std::atomic<bool> said{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            for (;;) {
                std::vector<uint8_t> out;
                if (!service->ioctl(6, {}, &out).isOk()) std::_Exit(4);
                if (!said.exchange(true)) {
                    std::printf("busy\n");
                    std::fflush(stdout);
                }
            }
        });
    }
    for (std::thread& t : callers) t.join();
    return 0;
}

int rawHello(const char* path, int argc, char** argv) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--uid") == 0 && !becomeUid(argv[i + 1])) return 1;
    }
    const int fd = AHost_connectRaw(path);
    if (fd < 0) {
        std::perror("ipc_test_service: connect");
        return 1;
    }
    const bool answered = raw_frames::hello(fd);
    close(fd);
    return answered ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: ipc_test_service serve|hold|connect|calls|rawhello|busy ARG "
                     "[options]\n");
        return 64;
    }
    if (std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argc - 3, argv + 3);
    if (std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
    if (std::strcmp(argv[1], "connect") == 0) return connectTo(argv[2], argc - 3, argv + 3);
    if (std::strcmp(argv[1], "calls") == 0 && argc >= 4) return calls(argv[2], std::atoi(argv[3]));
    if (std::strcmp(argv[1], "rawhello") == 0) return rawHello(argv[2], argc - 3, argv + 3);
    if (std::strcmp(argv[1], "busy") == 0 && argc >= 4) return busy(argv[2], std::atoi(argv[3]));
    return 64;
}
