// How promptly a client hears of a service process, across two processes:
//
//   bench_death [benchmark flags]
//
// Each iteration starts a fresh service process (fork and exec of this
// program, `--serve FD`) in a private registry directory (ZELNFC_REGISTRY_DIR)
// and then:
//   - WaitForService: the client is already in AServiceManager_waitForService
//     when the service registers; the time is from the service's
//     AServiceManager_addService returning to waitForService returning (both
//     read the same monotonic clock; the service sends its reading over a
//     socket pair).
//   - DeathOfTheService: a client thread is inside a call that the service
//     never answers and a death recipient is linked; the service process is
//     killed with SIGKILL. The time is from kill() to the call returning
//     STATUS_DEAD_OBJECT; the counter recipient_us is from kill() to the
//     recipient's callback.
// The iteration count is fixed (each one starts a process); the counters are
// the medians and the least of the iterations. A busy machine shows here
// first: the new process's threads wait for a CPU.
#include "answering_service.h"
#include "spawn_self.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <android/binder_status.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using zelnfc_bench::AnsweringService;

namespace {

constexpr int kIterations = 25;
// Generous bounds that only keep a broken build from hanging the run.
constexpr int kStartTimeoutMs = 10000;
constexpr auto kDeathTimeout = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
}

std::string instanceName() { return std::string(IZelNfc::descriptor) + "/default"; }

// ioctl tells the client it is in the call (one byte on the socket) and never
// returns; everything else answers at once.
class StallingService : public AnsweringService {
public:
    explicit StallingService(int fd) : fd_(fd) {}
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&,
                             std::vector<uint8_t>*) override {
        const char inCall = 'C';
        (void)!write(fd_, &inCall, 1);
        for (;;) pause();
    }
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string* value) override {
        value->clear();
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = false;
        return ndk::ScopedAStatus::ok();
    }

private:
    const int fd_;
};

// The service process: registers, sends the clock reading taken right after
// the registration, and serves until it is killed.
int serveMain(int fd) {
    auto service = ndk::SharedRefBase::make<StallingService>(fd);
    const binder_exception_t registered =
            AServiceManager_addService(service->asBinder().get(), instanceName().c_str());
    const int64_t at = registered == EX_NONE ? nowNs() : -1;
    if (write(fd, &at, sizeof at) != static_cast<ssize_t>(sizeof at) || at < 0) return 1;
    ABinderProcess_joinThreadPool();
    return 0;
}

struct Child {
    pid_t pid = -1;
    int fd = -1;  // the client's end of the socket pair
};

bool startService(Child* child, std::string* error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        *error = "socketpair failed";
        return false;
    }
    zelnfc_bench::SpawnOptions options;
    options.args = {"--serve", std::to_string(fds[1])};
    options.keep = {fds[1]};
    child->pid = zelnfc_bench::spawnSelf(options);
    close(fds[1]);
    child->fd = fds[0];
    if (child->pid < 0) {
        *error = "fork failed";
        return false;
    }
    return true;
}

void stopService(Child* child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        int status = 0;
        waitpid(child->pid, &status, 0);
    }
    if (child->fd >= 0) close(child->fd);
    *child = Child{};
}

// Reads exactly `size` bytes within the start-up bound.
bool readFrom(int fd, void* into, size_t size) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        pollfd w{fd, POLLIN, 0};
        if (poll(&w, 1, kStartTimeoutMs) != 1) return false;
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct Death {
    std::mutex mutex;
    std::condition_variable heard;
    int64_t atNs = -1;
    int calls = 0;
};

void onDied(void* cookie) {
    auto* death = static_cast<Death*>(cookie);
    const int64_t at = nowNs();
    std::lock_guard<std::mutex> lock(death->mutex);
    if (death->calls++ == 0) death->atNs = at;
    death->heard.notify_all();
}

// Whether any benchmark ended with an error.
bool gFailed = false;

void fail(benchmark::State& state, const char* why) {
    gFailed = true;
    state.SkipWithError(why);
}

// Starts a fresh service for one iteration; false, with the run failed, when
// it does not start.
bool startFor(benchmark::State& state, Child* child) {
    std::string error;
    if (startService(child, &error)) return true;
    fail(state, error.c_str());
    return false;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double least(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

void waitForService(benchmark::State& state) {
    std::vector<double> waits;
    for (auto _ : state) {
        Child child;
        if (!startFor(state, &child)) break;
        ndk::SpAIBinder binder(AServiceManager_waitForService(instanceName().c_str()));
        const int64_t returned = nowNs();
        int64_t registered = -1;
        const bool ok = binder.get() != nullptr && readFrom(child.fd, &registered, sizeof registered) &&
                        registered > 0;
        stopService(&child);
        if (!ok) {
            fail(state, "the service did not register, or waitForService found nothing");
            break;
        }
        const double seconds = static_cast<double>(returned - registered) * 1e-9;
        waits.push_back(seconds);
        state.SetIterationTime(std::max(seconds, 0.0));
    }
    state.counters["median_us"] = median(waits) * 1e6;
    state.counters["min_us"] = least(waits) * 1e6;
}

void deathOfTheService(benchmark::State& state) {
    std::vector<double> calls;
    std::vector<double> recipients;
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onDied));
    for (auto _ : state) {
        Child child;
        if (!startFor(state, &child)) break;
        int64_t registered = -1;
        const bool started = readFrom(child.fd, &registered, sizeof registered) && registered > 0;
        ndk::SpAIBinder binder(started ? AServiceManager_checkService(instanceName().c_str())
                                       : nullptr);
        std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
        Death death;
        if (nfc == nullptr ||
            AIBinder_linkToDeath(binder.get(), recipient.get(), &death) != STATUS_OK) {
            stopService(&child);
            fail(state, "no service to call, or linkToDeath failed");
            break;
        }
        std::atomic<int64_t> returnedNs{-1};
        binder_status_t callStatus = STATUS_OK;
        std::thread caller([&] {
            std::vector<uint8_t> response;
            ndk::ScopedAStatus status = nfc->ioctl(1, {}, &response);
            callStatus = status.getStatus();
            returnedNs.store(nowNs());
        });
        char inCall = 0;
        const bool entered = readFrom(child.fd, &inCall, 1) && inCall == 'C';
        const int64_t killedNs = nowNs();
        if (child.pid > 0) kill(child.pid, SIGKILL);
        caller.join();
        bool heard;
        {
            std::unique_lock<std::mutex> lock(death.mutex);
            heard = death.heard.wait_for(lock, kDeathTimeout, [&] { return death.calls > 0; });
        }
        stopService(&child);
        (void)AIBinder_unlinkToDeath(binder.get(), recipient.get(), &death);
        if (!entered || callStatus != STATUS_DEAD_OBJECT || !heard) {
            fail(state, !entered ? "the call never reached the service"
                                : !heard ? "the death recipient was not called"
                                         : "the call in flight did not end in STATUS_DEAD_OBJECT");
            break;
        }
        const double call = static_cast<double>(returnedNs.load() - killedNs) * 1e-9;
        calls.push_back(call);
        recipients.push_back(static_cast<double>(death.atNs - killedNs) * 1e-9);
        state.SetIterationTime(std::max(call, 0.0));
    }
    state.counters["call_us"] = median(calls) * 1e6;
    state.counters["call_min_us"] = least(calls) * 1e6;
    state.counters["recipient_us"] = median(recipients) * 1e6;
    state.counters["recipient_min_us"] = least(recipients) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serveMain(std::atoi(argv[2]));

    // Both processes find each other in a directory of their own; the child
    // inherits the setting.
    char dirTemplate[] = "/tmp/zelnfc-bench-death-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("bench_death: mkdtemp");
        return 1;
    }
    setenv("ZELNFC_REGISTRY_DIR", dirTemplate, 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RegisterBenchmark("WaitForService", waitForService)
            ->UseManualTime()
            ->Iterations(kIterations)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DeathOfTheService", deathOfTheService)
            ->UseManualTime()
            ->Iterations(kIterations)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dirTemplate, ignored);
    return gFailed ? 1 : 0;
}
