// Many client processes on one service process's thread pool: each client
// calls isJcopUpdateRequired back to back for a fixed time, all at once, on
// one path (through memory shared with the service, or on a session kept to
// the socket path), then the same number on the other path, for each number
// of clients.
//
//   bench_clients [--clients=1,2,4,8,16] [--seconds=2] [--pool=THREADS] [--quick]
//                 [benchmark flags]
//
// Each case starts a new service process (service_process.h; its pool of
// THREADS threads, the platform's default unless --pool says otherwise) and
// N client processes (this program again, `--client ...`), every process
// unpinned. Each client opens its session, makes a few calls untimed and
// says it is ready; once all are, they start together and each times every
// call for --seconds. It sends back over a pipe its count of calls, its time
// and a histogram of its calls' times (kSubBuckets a doubling: each
// percentile is exact to within 1%). The parent merges them: total calls per
// second (the sum of each client's calls over its own time), the median and
// 99th percentile of every call of every client, the CPU the service process
// used meanwhile (the sum over its threads of /proc/PID/task/*/schedstat: a
// thread that ends within the case takes its share with it) per second and
// per call, the slowest and the fastest client's calls per second (one
// starved client shows there), and doorbells rung per call by each side;
// then, at each N, shm/socket of calls per second.
//
// --quick: 1, 2 and 4 clients for 0.2 s, for CI. ZELNFC_SPIN (in the
// environment of the run) is the spin policy of every process.
#include "base/write_all.h"
#include "placement.h"
#include "service_process.h"
#include "spawn_self.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using namespace zelnfc_bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInstance = "vendor.tavik.hardware.zelnfc.IZelNfc/clients";
constexpr const char* kClientFlag = "--client";
constexpr int kUntimedCalls = 20;
// Bounds on every wait for a child: to be ready, and beyond its time to
// report.
constexpr int kReadyTimeoutMs = 20000;
constexpr int kReportGraceMs = 30000;

// ---- The histogram of one client's calls ----------------------------------------

// Nanoseconds in buckets: below kSubBuckets one a nanosecond, then
// kSubBuckets a doubling up to 2^kTopBit ns (about 69 s; longer counts there).
constexpr int kSubBits = 6;
constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBits;
constexpr int kTopBit = 36;
constexpr size_t kBuckets = kSubBuckets + (kTopBit - kSubBits) * kSubBuckets;

size_t bucketOf(uint64_t ns) {
    if (ns < kSubBuckets) return static_cast<size_t>(ns);
    const int top = 63 - __builtin_clzll(ns);
    if (top >= kTopBit) return kBuckets - 1;
    const int shift = top - kSubBits;
    return static_cast<size_t>(kSubBuckets + static_cast<uint64_t>(shift) * kSubBuckets +
                               ((ns >> shift) - kSubBuckets));
}

// The middle of a bucket, in microseconds.
double bucketMiddleUs(size_t bucket) {
    if (bucket < kSubBuckets) return static_cast<double>(bucket) / 1e3;
    const size_t shift = (bucket - kSubBuckets) / kSubBuckets;
    const uint64_t low = (kSubBuckets + (bucket - kSubBuckets) % kSubBuckets) << shift;
    return (static_cast<double>(low) + static_cast<double>(uint64_t{1} << shift) / 2) / 1e3;
}

// What a client sends its parent at the end, in one write.
struct Report {
    uint64_t calls = 0;
    uint64_t failures = 0;
    double seconds = 0;
    // The client process's own counts over its timed calls.
    uint64_t doorbellsRung = 0;
    uint64_t slotFramesSent = 0;
    uint64_t buckets[kBuckets] = {};
};

// The nearest-rank percentile `p` of the calls in `buckets`.
double percentileUs(const std::vector<uint64_t>& buckets, double p) {
    uint64_t total = 0;
    for (uint64_t b : buckets) total += b;
    if (total == 0) return 0;
    const auto rank = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        seen += buckets[i];
        if (seen > rank) return bucketMiddleUs(i);
    }
    return bucketMiddleUs(buckets.size() - 1);
}

// ---- A client process ----------------------------------------------------------------

// argv: --client SOCKET_PATH shm|socket SECONDS REPORT_FD GO_FD
[[noreturn]] void client(char** argv) {
    const char* path = argv[2];
    const bool shm = std::strcmp(argv[3], "shm") == 0;
    const double seconds = std::atof(argv[4]);
    const int reportFd = std::atoi(argv[5]);
    const int goFd = std::atoi(argv[6]);
    ndk::SpAIBinder binder(shm ? AHost_checkServiceAt(path) : AHost_checkServiceOverSocketAt(path));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    bool required = false;
    bool ok = nfc != nullptr;
    for (int i = 0; i < kUntimedCalls && ok; ++i) ok = nfc->isJcopUpdateRequired(&required).isOk();
    const char ready = ok ? 'R' : 'F';
    if (!binder_host::writeAll(reportFd, &ready, 1) || !ok) _exit(1);
    // All start when the parent closes its end of the go pipe.
    pollfd p{goFd, POLLIN, 0};
    char ignored = 0;
    if (poll(&p, 1, kReadyTimeoutMs + kReadyTimeoutMs) != 1 || read(goFd, &ignored, 1) != 0) _exit(1);

    auto report = std::make_unique<Report>();
    const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    auto t0 = start;
    for (;;) {
        const bool answered = nfc->isJcopUpdateRequired(&required).isOk() && required;
        const auto t1 = Clock::now();
        ++report->calls;
        if (!answered) ++report->failures;
        ++report->buckets[bucketOf(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()))];
        t0 = t1;
        if (t1 >= end) break;
    }
    report->seconds = std::chrono::duration<double>(t0 - start).count();
    const AHostSharedMemoryCounts used = AHost_getSharedMemoryCounts() - before;
    report->doorbellsRung = used.doorbellsRung;
    report->slotFramesSent = used.slotFramesSent;
    _exit(binder_host::writeAll(reportFd, report.get(), sizeof *report) ? 0 : 1);
}

// ---- The parent ------------------------------------------------------------------------

std::vector<int> gClients = {1, 2, 4, 8, 16};
double gSeconds = 2;
uint32_t gPool = 0;  // 0: the platform's default

struct CaseResult {
    double callsPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double serviceCpuCores = 0;   // CPU seconds of the service per second
    double serviceCpuUsPerCall = 0;
    double clientDoorbellsPerCall = 0;    // rung by the clients, for the service asleep
    double serviceDoorbellsPerCall = -1;  // by the service, for a client asleep; -1 unknown
    double slotFramesPerCall = 0;         // requests that went by a slot
    double slowestClient = 0;             // calls/s of the client with the fewest
    double fastestClient = 0;
    uint64_t calls = 0;
    std::string error;
};

std::map<std::pair<int, bool>, CaseResult> gResults;

struct Child {
    pid_t pid = -1;
    int reportFd = -1;
};

// Starts one client; *child holds it even when it fails, to be reaped.
bool startClient(const std::string& socketPath, bool shm, int goFd, Child* child) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.6f", gSeconds);
    zelnfc_bench::SpawnOptions options;
    options.args = {kClientFlag, socketPath, shm ? "shm" : "socket", secondsText,
                    std::to_string(report[1]), std::to_string(goFd)};
    options.keep = {report[1], goFd};
    child->pid = zelnfc_bench::spawnSelf(options);
    close(report[1]);
    child->reportFd = report[0];
    return child->pid > 0;
}

CaseResult runCase(int clients, bool shm) {
    CaseResult result;
    ServiceOptions options;
    options.instance = kInstance;
    options.poolThreads = gPool;
    std::unique_ptr<ServiceProcess> service = ServiceProcess::start(options, &result.error);
    if (service == nullptr) return result;

    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    std::vector<Child> children(static_cast<size_t>(clients));
    bool ok = true;
    for (Child& c : children) {
        ok = ok && startClient(service->socketPath(), shm, go[0], &c);
    }
    close(go[0]);
    const auto readyBy = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    for (Child& c : children) {
        char ready = 0;
        ok = ok && readBefore(c.reportFd, &ready, 1, readyBy) && ready == 'R';
    }
    if (!ok) result.error = "a client did not start";

    AHostSharedMemoryCounts counts0{};
    const bool counted0 = service->sharedMemoryCounts(&counts0);
    const int64_t cpu0 = processCpuNs(service->pid());
    const auto t0 = Clock::now();
    close(go[1]);  // all clients start

    std::vector<uint64_t> buckets(kBuckets, 0);
    const auto reportBy = t0 + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(gSeconds)) +
                          std::chrono::milliseconds(kReportGraceMs);
    auto report = std::make_unique<Report>();
    uint64_t failures = 0;
    uint64_t doorbells = 0;
    uint64_t slotFrames = 0;
    for (Child& c : children) {
        if (!ok) break;
        if (!readBefore(c.reportFd, report.get(), sizeof *report, reportBy)) {
            result.error = "a client did not report in time";
            ok = false;
            break;
        }
        result.calls += report->calls;
        failures += report->failures;
        doorbells += report->doorbellsRung;
        slotFrames += report->slotFramesSent;
        const double rate =
                report->seconds > 0 ? static_cast<double>(report->calls) / report->seconds : 0;
        result.callsPerSecond += rate;
        result.slowestClient = &c == &children.front() ? rate : std::min(result.slowestClient, rate);
        result.fastestClient = std::max(result.fastestClient, rate);
        for (size_t i = 0; i < kBuckets; ++i) buckets[i] += report->buckets[i];
    }
    const auto t1 = Clock::now();
    const int64_t cpu1 = processCpuNs(service->pid());
    AHostSharedMemoryCounts counts1{};
    const bool counted1 = counted0 && service->sharedMemoryCounts(&counts1);
    for (Child& c : children) {
        if (c.pid > 0) reapWithin(c.pid, 2000);
        if (c.reportFd >= 0) close(c.reportFd);
    }
    if (ok && failures > 0) result.error = std::to_string(failures) + " calls failed";

    result.medianUs = percentileUs(buckets, 0.5);
    result.p99Us = percentileUs(buckets, 0.99);
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    if (cpu0 >= 0 && cpu1 >= 0 && wall > 0) {
        result.serviceCpuCores = static_cast<double>(cpu1 - cpu0) / 1e9 / wall;
        if (result.calls > 0) {
            result.serviceCpuUsPerCall =
                    static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(result.calls);
        }
    }
    if (result.calls > 0) {
        const double calls = static_cast<double>(result.calls);
        result.clientDoorbellsPerCall = static_cast<double>(doorbells) / calls;
        result.slotFramesPerCall = static_cast<double>(slotFrames) / calls;
        if (counted1) {
            result.serviceDoorbellsPerCall =
                    static_cast<double>((counts1 - counts0).doorbellsRung) / calls;
        }
    }
    return result;
}

void runBenchmark(benchmark::State& state, int clients, bool shm) {
    CaseResult result;
    for (auto _ : state) result = runCase(clients, shm);
    if (!result.error.empty()) state.SkipWithError(result.error.c_str());
    state.counters["calls_per_s"] = result.callsPerSecond;
    state.counters["median_us"] = result.medianUs;
    state.counters["p99_us"] = result.p99Us;
    state.counters["service_cpus"] = result.serviceCpuCores;
    gResults[{clients, shm}] = result;
}

void printSummary(const std::string& loadAtStart) {
    const char* spin = std::getenv("ZELNFC_SPIN");
    const uint32_t pool = gPool > 0 ? gPool : AHost_getSocketLimits().defaultMaxPoolThreads;
    std::printf("\n== N client processes calling one service back to back, isJcopUpdateRequired, "
                "%.2f s a case\n   every process unpinned; %zu CPUs online; service pool %u "
                "threads%s; load average %s at the start; ZELNFC_SPIN=%s\n",
                gSeconds, onlineCpus().size(), pool, gPool > 0 ? " (--pool)" : " (the default)",
                loadAtStart.c_str(), spin != nullptr ? spin : "adaptive, by default");
    std::printf("   per call: median and p99 over every call of every client (us); service CPU: "
                "CPUs busy, and us a call\n");
    for (int n : gClients) {
        for (bool shm : {true, false}) {
            auto it = gResults.find({n, shm});
            if (it == gResults.end()) continue;
            const CaseResult& r = it->second;
            std::printf("  N=%-3d %-6s ", n, shm ? "shm" : "socket");
            if (!r.error.empty()) {
                std::printf("FAILED: %s\n", r.error.c_str());
                continue;
            }
            std::printf("%10.0f calls/s (a client %.0f-%.0f)  median %7.2f  p99 %8.1f  service CPU "
                        "%5.2f (%.2f us a call)",
                        r.callsPerSecond, r.slowestClient, r.fastestClient, r.medianUs, r.p99Us,
                        r.serviceCpuCores, r.serviceCpuUsPerCall);
            if (shm) {
                std::printf("  a call: doorbells %.3f by the client, ", r.clientDoorbellsPerCall);
                if (r.serviceDoorbellsPerCall >= 0) {
                    std::printf("%.3f by the service", r.serviceDoorbellsPerCall);
                } else {
                    std::printf("? by the service");
                }
                std::printf(", slot frames %.2f out", r.slotFramesPerCall);
            }
            std::printf("\n");
        }
        auto a = gResults.find({n, true});
        auto b = gResults.find({n, false});
        if (a != gResults.end() && b != gResults.end() && a->second.error.empty() &&
            b->second.error.empty() && b->second.callsPerSecond > 0) {
            std::printf("  N=%-3d shm/socket calls/s %.2f  (median shm/socket %.3f)\n", n,
                        a->second.callsPerSecond / b->second.callsPerSecond,
                        b->second.medianUs > 0 ? a->second.medianUs / b->second.medianUs : 0);
        }
    }
}

extern "C" void onWatchdog(int) {
    static const char message[] = "bench_clients: the run took too long; stopping it\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(3);
}

bool parseClients(const char* text) {
    gClients.clear();
    while (*text != '\0') {
        char* after = nullptr;
        const long n = std::strtol(text, &after, 10);
        if (after == text || n < 1 || n > 256) return false;
        gClients.push_back(static_cast<int>(n));
        text = *after == ',' ? after + 1 : after;
        if (*after != ',' && *after != '\0') return false;
    }
    return !gClients.empty();
}

int usage() {
    std::fprintf(stderr, "usage: bench_clients [--clients=1,2,4,8,16] [--seconds=S] [--pool=THREADS] "
                         "[--quick] [benchmark flags]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    serveIfAsked(argc, argv);
    if (argc == 7 && std::strcmp(argv[1], kClientFlag) == 0) client(argv);
    bool clientsGiven = false;
    bool secondsGiven = false;
    bool quick = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--clients=", 10) == 0) {
            if (!parseClients(argv[i] + 10)) return usage();
            clientsGiven = true;
        } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            gSeconds = std::atof(argv[i] + 10);
            if (!(gSeconds > 0 && gSeconds <= 600)) return usage();
            secondsGiven = true;
        } else if (std::strncmp(argv[i], "--pool=", 7) == 0) {
            const long pool = std::atol(argv[i] + 7);
            if (pool < 1 || pool > 1024) return usage();
            gPool = static_cast<uint32_t>(pool);
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (quick && !clientsGiven) gClients = {1, 2, 4};
    if (quick && !secondsGiven) gSeconds = 0.2;
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;

    // Every case's waits are bounded; this bounds the sum of them too.
    const double worst = static_cast<double>(gClients.size()) * 2 *
                         (gSeconds + (kReadyTimeoutMs + kReportGraceMs) / 1e3 + 5);
    signal(SIGALRM, onWatchdog);
    alarm(static_cast<unsigned>(worst) + 30);

    const std::string loadAtStart = loadAverage();
    for (int n : gClients) {
        for (bool shm : {true, false}) {
            benchmark::RegisterBenchmark(
                    (std::string("Clients/") + std::to_string(n) + (shm ? "/shm" : "/socket")).c_str(),
                    [n, shm](benchmark::State& s) { runBenchmark(s, n, shm); })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(loadAtStart);
    const bool failed = std::any_of(gResults.begin(), gResults.end(),
                                    [](const auto& r) { return !r.second.error.empty(); });
    return failed ? 1 : 0;
}
