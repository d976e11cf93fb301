// IZelNfc calls across two processes in the shapes of traffic that users
// have, each on both of the transport's paths (through memory shared with
// the service, and on a session kept to the socket path) in the same run,
// beside the floor of the shared-memory path: a raw ping-pong through a
// shared region whose two sides spin (raw_spin.h), between the same two
// processes.
//
//   bench_shapes [--cpus=A,B | --free] [--busy-others] [--calls=N] [--quick]
//                [benchmark flags]
//
// The client process and the service process (service_process.h; a new one
// for each case) are pinned to CPUs A and B (by default the first two this
// process may use), or left free with --free. --busy-others starts a
// process spinning on each other online CPU for the whole run, so that the
// figures can be had with every other CPU loaded.
//
// Shapes (N = --calls, 20,000 by default, a few hundred with --quick):
//   steady    one thread calling back to back: isJcopUpdateRequired, an
//             ioctl of 16 B and one of 64 KiB, N calls of each on each path,
//             three times;
//   sessions  one thread calling kSessions sessions with the same service in
//             turn (A, B, C, D, A, ...), each its own proxy: N calls;
//   threads   kThreads threads sharing one proxy, each calling back to back:
//             N calls in all; merged per-call percentiles and calls/s;
//   mixed     on one proxy, an ioctl of 16 B after each ioctl of 96 KiB
//             (larger than a slot: it goes on the socket beside the slot):
//             N of each; the small calls' figures;
//   gaps      an ioctl of 16 B after an idle gap of 1 ms (200 calls) and of
//             100 ms (30), both paths and a raw blocking socket ping-pong
//             (raw_pingpong.h) of the same bytes after the same gap, in turn.
//
// Except in gaps, each case alternates blocks of calls on the shared-memory
// path, on the socket path and of raw spinning round trips, so that all see
// the same machine at nearly the same moment. A block is long (kBlock calls)
// so that the steady shapes stay steady, and its first kWarmup calls are not
// counted: they pay for the turn the other kinds had, which users' traffic
// does not take. Per call the summary prints the median and the 99th
// percentile, and the ratios shm/raw_spin, shm p99/shm median and
// shm/socket; per shared-memory call the doorbells rung (by the client for a
// service asleep, and by the service for a client asleep: a doorbell is a
// wake-up across processes, the cost the slots are there to avoid) and the
// frames that went by a slot each way, from both processes'
// AHost_getSharedMemoryCounts.
//
// ZELNFC_SPIN=off|adaptive|always (in the environment of the run) is the
// spin policy of both processes.
#include "percentile.h"
#include "placement.h"
#include "service_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using namespace zelnfc_bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInstance = "vendor.tavik.hardware.zelnfc.IZelNfc/shapes";
constexpr int kBlock = 1000;
constexpr int kWarmup = 8;
constexpr int kRepetitions = 3;
constexpr int kSessions = 4;
constexpr int kThreads = 4;
constexpr size_t kSmall = 16;
constexpr size_t kBesideSlot = 96 * 1024;
// A raw socket message of the bytes of a 16-byte ioctl's frames each way.
constexpr size_t kRawSmallFrame = 64 + 96;
// The longest a run may take before the program gives up on it: no wait
// of a benchmark is left unbounded.
constexpr unsigned kWatchdogSeconds = 900;
constexpr unsigned kQuickWatchdogSeconds = 180;

struct Gap {
    const char* name;
    std::chrono::milliseconds idle;
    int calls;
    int quickCalls;
};
const Gap kGaps[] = {{"1ms", std::chrono::milliseconds(1), 200, 20},
                     {"100ms", std::chrono::milliseconds(100), 30, 4}};

int gCalls = 20000;
bool gQuick = false;
std::vector<int> gClientCpus;   // empty: free
std::vector<int> gServiceCpus;

// ---- One case's client side ----------------------------------------------------------

struct Rig {
    std::unique_ptr<ServiceProcess> service;
    std::vector<std::shared_ptr<IZelNfc>> shm;     // one a session
    std::vector<std::shared_ptr<IZelNfc>> socket;
    std::string error;

    ~Rig() {
        // The sessions before the service process.
        shm.clear();
        socket.clear();
        service.reset();
    }
};

std::unique_ptr<Rig> openRig(int sessions) {
    auto rig = std::make_unique<Rig>();
    // The service inherits no pinning of a case before.
    if (!pinSelf({})) {
        rig->error = "cannot free the client process";
        return rig;
    }
    ServiceOptions options;
    options.instance = kInstance;
    options.cpus = gServiceCpus;
    rig->service = ServiceProcess::start(options, &rig->error);
    if (rig->service == nullptr) return rig;
    const std::string& path = rig->service->socketPath();
    for (int i = 0; i < sessions; ++i) {
        ndk::SpAIBinder shm(AHost_checkServiceAt(path.c_str()));
        ndk::SpAIBinder socket(AHost_checkServiceOverSocketAt(path.c_str()));
        rig->shm.push_back(IZelNfc::fromBinder(shm));
        rig->socket.push_back(IZelNfc::fromBinder(socket));
        if (rig->shm.back() == nullptr || rig->socket.back() == nullptr) {
            rig->error = "no session with the service";
            return rig;
        }
    }
    if (!pinSelf(gClientCpus)) rig->error = "cannot pin the client process";
    return rig;
}

bool isJcop(IZelNfc& nfc) {
    bool required = false;
    return nfc.isJcopUpdateRequired(&required).isOk() && required;
}

bool echo(IZelNfc& nfc, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> echoed;
    return nfc.ioctl(kEchoCommand, data, &echoed).isOk() && echoed.size() == data.size();
}

// Times `n` calls of `f`, keeping all but the first `warmup` in `out`.
template <typename F>
bool timeCalls(int n, int warmup, std::vector<double>* out, F&& f) {
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        const bool ok = f(i);
        const auto t1 = Clock::now();
        if (!ok) return false;
        if (i >= warmup) out->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
}

// ---- Results ---------------------------------------------------------------------------------

enum Kind { kShm, kSocket, kBaseline, kKinds };

struct Row {
    std::string name;
    const char* baseline = "raw spin";
    std::vector<double> times[kKinds];
    uint64_t shmCalls = 0;  // every call on the shared-memory path, counted or not
    AHostSharedMemoryCounts client{};
    AHostSharedMemoryCounts service{};
    bool serviceCounted = false;
    double callsPerSecond[2] = {0, 0};  // threads: shm, socket
    std::string error;
};

std::vector<Row> gRows;

// Snapshots both processes' counts around a case.
class CountsSpan {
public:
    explicit CountsSpan(ServiceProcess& service) : service_(service) {
        client_ = AHost_getSharedMemoryCounts();
        serviceOk_ = service_.sharedMemoryCounts(&service0_);
    }
    void end(Row* row) {
        row->client = AHost_getSharedMemoryCounts() - client_;
        AHostSharedMemoryCounts now{};
        row->serviceCounted = serviceOk_ && service_.sharedMemoryCounts(&now);
        if (row->serviceCounted) row->service = now - service0_;
    }

private:
    ServiceProcess& service_;
    AHostSharedMemoryCounts client_{};
    AHostSharedMemoryCounts service0_{};
    bool serviceOk_ = false;
};

void report(benchmark::State& state, Row row) {
    if (!row.error.empty()) state.SkipWithError(row.error.c_str());
    const char* names[kKinds] = {"shm_us", "socket_us", "baseline_us"};
    for (int k = 0; k < kKinds; ++k) {
        if (!row.times[k].empty()) state.counters[names[k]] = percentile(row.times[k], 0.5);
    }
    if (row.shmCalls > 0) {
        state.counters["doorbells_per_call"] =
                static_cast<double>(row.client.doorbellsRung + row.service.doorbellsRung) /
                static_cast<double>(row.shmCalls);
    }
    gRows.push_back(std::move(row));
}

// ---- Shapes ----------------------------------------------------------------------------------

enum class Method { IsJcop, Ioctl };

struct SteadyCase {
    const char* name;
    Method method;
    size_t payload;
};
const SteadyCase kSteady[] = {
        {"isJcopUpdateRequired", Method::IsJcop, 0},
        {"ioctl/16B", Method::Ioctl, kSmall},
        {"ioctl/64KiB", Method::Ioctl, 64 * 1024},
};

// Blocks of `block` calls of each kind in turn until each has made `calls`.
template <typename Shm, typename Socket>
bool alternate(Rig& rig, int calls, int block, const std::vector<uint8_t>& spinBytes, Row* row,
               Shm&& shm, Socket&& socket) {
    for (int done = 0; done < calls; done += block) {
        const int n = std::min(block, calls - done);
        if (!timeCalls(n, kWarmup, &row->times[kShm], shm)) return false;
        row->shmCalls += static_cast<uint64_t>(n);
        if (!timeCalls(n, kWarmup, &row->times[kSocket], socket)) return false;
        if (!rig.service->spin().startBlock(static_cast<uint32_t>(n)) ||
            !timeCalls(n, kWarmup, &row->times[kBaseline],
                       [&](int) { return rig.service->spin().roundTrip(spinBytes); })) {
            return false;
        }
    }
    return true;
}

// Opens the processes a shape runs on, runs `body` on them for each of the
// benchmark's iterations and reports the row; a rig that cannot be opened
// is the row's error.
template <typename Body>
void runShape(benchmark::State& state, Row row, int sessions, Body body) {
    std::unique_ptr<Rig> rig = openRig(sessions);
    if (rig->error.empty()) {
        for (auto _ : state) body(*rig, row);
    } else {
        row.error = rig->error;
    }
    report(state, std::move(row));
}

void steady(benchmark::State& state, const SteadyCase& c, int repetition) {
    Row named;
    named.name = std::string("steady ") + c.name + " #" + std::to_string(repetition);
    runShape(state, std::move(named), 1, [&](Rig& rig, Row& row) {
        const std::vector<uint8_t> data(c.payload, 0x5a);
        const std::vector<uint8_t> spinBytes(std::max(c.payload, kSmall), 0xa5);
        auto on = [&](IZelNfc& nfc) {
            return [&nfc, &c, &data](int) {
                return c.method == Method::IsJcop ? isJcop(nfc) : echo(nfc, data);
            };
        };
        CountsSpan span(*rig.service);
        if (!alternate(rig, gCalls, kBlock, spinBytes, &row, on(*rig.shm[0]), on(*rig.socket[0]))) {
            row.error = "a call failed";
        }
        span.end(&row);
    });
}

void sessions(benchmark::State& state) {
    Row named;
    named.name = "sessions " + std::to_string(kSessions) + " in turn, isJcop";
    runShape(state, std::move(named), kSessions, [&](Rig& rig, Row& row) {
        const std::vector<uint8_t> spinBytes(kSmall, 0xa5);
        CountsSpan span(*rig.service);
        if (!alternate(rig, gCalls, kBlock, spinBytes, &row,
                       [&](int i) { return isJcop(*rig.shm[static_cast<size_t>(i % kSessions)]); },
                       [&](int i) {
                           return isJcop(*rig.socket[static_cast<size_t>(i % kSessions)]);
                       })) {
            row.error = "a call failed";
        }
        span.end(&row);
    });
}

// kThreads threads on one proxy: the main thread hands each block to all of
// them at once and waits until all are done.
class Crew {
public:
    explicit Crew(IZelNfc* proxies[2]) {
        for (int i = 0; i < kThreads; ++i) {
            logs_.emplace_back();
        }
        for (int i = 0; i < kThreads; ++i) {
            threads_.emplace_back([this, proxies, i] { work(proxies, &logs_[static_cast<size_t>(i)]); });
        }
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        go_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Each thread makes `perThread` calls on `path`'s proxy; returns the
    // time from the first one's start to the last one's end.
    double runBlock(int path, int perThread) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            path_ = path;
            perThread_ = perThread;
            done_ = 0;
            ++generation_;
        }
        go_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return done_ == kThreads; });
        Clock::time_point first = logs_[0].start;
        Clock::time_point last = logs_[0].end;
        for (const Log& log : logs_) {
            first = std::min(first, log.start);
            last = std::max(last, log.end);
        }
        return std::chrono::duration<double>(last - first).count();
    }

    bool ok() const {
        return std::all_of(logs_.begin(), logs_.end(), [](const Log& l) { return l.ok; });
    }
    // Every thread's counted calls on `path`, merged.
    void merge(int path, std::vector<double>* out) const {
        for (const Log& log : logs_) out->insert(out->end(), log.times[path].begin(), log.times[path].end());
    }

private:
    struct Log {
        std::vector<double> times[2];
        Clock::time_point start;
        Clock::time_point end;
        bool ok = true;
    };

    void work(IZelNfc* proxies[2], Log* log) {
        int seen = 0;
        for (;;) {
            int path = 0;
            int n = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                go_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                path = path_;
                n = perThread_;
            }
            log->start = Clock::now();
            if (log->ok) {
                log->ok = timeCalls(n, kWarmup, &log->times[path],
                                    [&](int) { return isJcop(*proxies[path]); });
            }
            log->end = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            if (++done_ == kThreads) finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable go_;
    std::condition_variable finished_;
    int generation_ = 0;  // guarded by mutex_, as the four below
    int path_ = 0;
    int perThread_ = 0;
    int done_ = 0;
    bool stop_ = false;
    std::vector<Log> logs_;  // each thread writes its own between go_ and finished_
    std::vector<std::thread> threads_;
};

void threads(benchmark::State& state) {
    Row named;
    named.name = "threads " + std::to_string(kThreads) + " on one proxy, isJcop";
    runShape(state, std::move(named), 1, [&](Rig& rig, Row& row) {
        const std::vector<uint8_t> spinBytes(kSmall, 0xa5);
        IZelNfc* proxies[2] = {rig.shm[0].get(), rig.socket[0].get()};
        const int perThread = std::max(kWarmup + 1, gCalls / kThreads);
        const int block = std::max(kWarmup + 1, kBlock / kThreads);
        double seconds[2] = {0, 0};
        int calls = 0;
        CountsSpan span(*rig.service);
        {
            Crew crew(proxies);
            bool ok = true;
            for (int done = 0; done < perThread && ok; done += block) {
                const int n = std::min(block, perThread - done);
                for (int path = 0; path < 2; ++path) seconds[path] += crew.runBlock(path, n);
                calls += n * kThreads;
                ok = rig.service->spin().startBlock(static_cast<uint32_t>(n * kThreads)) &&
                     timeCalls(n * kThreads, kWarmup, &row.times[kBaseline],
                               [&](int) { return rig.service->spin().roundTrip(spinBytes); });
            }
            if (!ok || !crew.ok()) row.error = "a call failed";
            crew.merge(0, &row.times[kShm]);
            crew.merge(1, &row.times[kSocket]);
        }
        span.end(&row);
        row.shmCalls = static_cast<uint64_t>(calls);
        for (int path = 0; path < 2; ++path) {
            row.callsPerSecond[path] = seconds[path] > 0 ? calls / seconds[path] : 0;
        }
        state.counters["shm_calls_per_s"] = row.callsPerSecond[0];
        state.counters["socket_calls_per_s"] = row.callsPerSecond[1];
    });
}

void mixed(benchmark::State& state) {
    Row named;
    named.name = "mixed 16B after 96KiB, the 16B";
    runShape(state, std::move(named), 1, [&](Rig& rig, Row& row) {
        const std::vector<uint8_t> small(kSmall, 0x5a);
        const std::vector<uint8_t> large(kBesideSlot, 0x3c);
        const std::vector<uint8_t> spinBytes(kSmall, 0xa5);
        CountsSpan span(*rig.service);
        bool ok = true;
        for (int done = 0; done < gCalls && ok; done += kBlock) {
            const int n = std::min(kBlock, gCalls - done);
            for (int path = 0; path < 2 && ok; ++path) {
                IZelNfc& nfc = path == 0 ? *rig.shm[0] : *rig.socket[0];
                for (int i = 0; i < n && ok; ++i) {
                    ok = echo(nfc, large);
                    const auto t0 = Clock::now();
                    ok = ok && echo(nfc, small);
                    const auto t1 = Clock::now();
                    if (i >= kWarmup) {
                        row.times[path].push_back(
                                std::chrono::duration<double, std::micro>(t1 - t0).count());
                    }
                }
                if (path == 0) row.shmCalls += static_cast<uint64_t>(n);
            }
            ok = ok && rig.service->spin().startBlock(static_cast<uint32_t>(n)) &&
                 timeCalls(n, kWarmup, &row.times[kBaseline],
                           [&](int) { return rig.service->spin().roundTrip(spinBytes); });
        }
        if (!ok) row.error = "a call failed";
        span.end(&row);
    });
}

void gaps(benchmark::State& state, const Gap& gap) {
    Row named;
    named.name = std::string("gap ") + gap.name + " before each, 16B";
    named.baseline = "raw socket";
    runShape(state, std::move(named), 1, [&](Rig& rig, Row& row) {
        const std::vector<uint8_t> small(kSmall, 0x5a);
        const int calls = gQuick ? gap.quickCalls : gap.calls;
        // Each kind once untimed, so that none pays for its first use.
        bool ok = echo(*rig.shm[0], small) && echo(*rig.socket[0], small) &&
                  rig.service->raw().roundTrip(kRawSmallFrame, kRawSmallFrame);
        CountsSpan span(*rig.service);
        for (int i = 0; i < calls && ok; ++i) {
            for (int kind = 0; kind < kKinds && ok; ++kind) {
                std::this_thread::sleep_for(gap.idle);
                const auto t0 = Clock::now();
                switch (kind) {
                    case kShm: ok = echo(*rig.shm[0], small); break;
                    case kSocket: ok = echo(*rig.socket[0], small); break;
                    default: ok = rig.service->raw().roundTrip(kRawSmallFrame, kRawSmallFrame);
                }
                const auto t1 = Clock::now();
                row.times[kind].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        }
        row.shmCalls = static_cast<uint64_t>(calls);
        if (!ok) row.error = "a call failed";
        span.end(&row);
    });
}

// ---- The summary -----------------------------------------------------------------------------

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void printRow(const Row& r) {
    if (!r.error.empty()) {
        std::printf("  %-36s FAILED: %s\n", r.name.c_str(), r.error.c_str());
        return;
    }
    double median[kKinds];
    double p99[kKinds];
    for (int k = 0; k < kKinds; ++k) {
        median[k] = percentile(r.times[k], 0.5);
        p99[k] = percentile(r.times[k], 0.99);
    }
    const double calls = static_cast<double>(std::max<uint64_t>(r.shmCalls, 1));
    std::printf("  %-36s shm %7.2f (p99 %7.1f)  socket %7.2f (p99 %7.1f)  %s %7.2f (p99 %7.1f)\n",
                r.name.c_str(), median[kShm], p99[kShm], median[kSocket], p99[kSocket], r.baseline,
                median[kBaseline], p99[kBaseline]);
    std::printf("  %-36s shm/%s %.2f  shm p99/median %.2f  shm/socket %.3f  |  a shm call: "
                "doorbells %.3f by the client, ",
                "", std::strcmp(r.baseline, "raw spin") == 0 ? "raw_spin" : "raw_socket",
                ratio(median[kShm], median[kBaseline]), ratio(p99[kShm], median[kShm]),
                ratio(median[kShm], median[kSocket]),
                static_cast<double>(r.client.doorbellsRung) / calls);
    if (r.serviceCounted) {
        std::printf("%.3f by the service", static_cast<double>(r.service.doorbellsRung) / calls);
    } else {
        std::printf("? by the service");
    }
    std::printf("; slot frames %.2f out, %.2f in", static_cast<double>(r.client.slotFramesSent) / calls,
                static_cast<double>(r.client.slotFramesReceived) / calls);
    if (r.client.socketFramesBesideSlots > 0) {
        std::printf(", %.2f on the socket beside them",
                    static_cast<double>(r.client.socketFramesBesideSlots) / calls);
    }
    std::printf("\n");
    if (r.callsPerSecond[0] > 0 || r.callsPerSecond[1] > 0) {
        std::printf("  %-36s calls/s: shm %.0f  socket %.0f  shm/socket %.2f\n", "", r.callsPerSecond[0],
                    r.callsPerSecond[1], ratio(r.callsPerSecond[0], r.callsPerSecond[1]));
    }
}

void printSummary(const std::string& load, const std::string& loadAtStart) {
    const char* spin = std::getenv("ZELNFC_SPIN");
    std::printf("\n== traffic shapes: per call, median and p99 in us; both paths and the baseline in "
                "the same run\n   %s; other load: %s; load average %s at the start; ZELNFC_SPIN=%s\n",
                placementNote(gClientCpus, gServiceCpus).c_str(), load.c_str(),
                loadAtStart.c_str(), spin != nullptr ? spin : "adaptive, by default");
    std::printf("   (blocks of %d calls of each kind in turn, the first %d of each not counted; "
                "%d calls a path a case)\n",
                kBlock, kWarmup, gCalls);
    bool gapsHeader = false;
    for (const Row& r : gRows) {
        if (!gapsHeader && r.name.rfind("gap", 0) == 0) {
            std::printf("\n== a call after an idle gap, each kind in turn (every call counted): "
                        "shm should be no slower than socket\n");
            gapsHeader = true;
        }
        printRow(r);
    }
}

extern "C" void onWatchdog(int) {
    static const char message[] = "bench_shapes: the run took too long; stopping it\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(3);
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_shapes [--cpus=A,B | --free] [--busy-others] [--calls=N] [--quick] "
                 "[benchmark flags]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    serveIfAsked(argc, argv);
    int cpuA = -1;
    int cpuB = -1;
    bool unpinned = false;
    bool busyOthers = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            if (std::sscanf(argv[i] + 7, "%d,%d", &cpuA, &cpuB) != 2 || cpuA < 0 || cpuB < 0) {
                return usage();
            }
        } else if (std::strcmp(argv[i], "--free") == 0) {
            unpinned = true;
        } else if (std::strcmp(argv[i], "--busy-others") == 0) {
            busyOthers = true;
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            gQuick = true;
            gCalls = 300;
        } else if (std::strncmp(argv[i], "--calls=", 8) == 0) {
            gCalls = std::atoi(argv[i] + 8);
            if (gCalls < kWarmup + 1) return usage();
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (cpuA < 0) {
        const std::vector<int> allowed = allowedCpus();
        if (allowed.size() >= 2) {
            cpuA = allowed[0];
            cpuB = allowed[1];
        } else {
            std::fprintf(stderr, "bench_shapes: fewer than two CPUs to pin to; running free\n");
            unpinned = true;
        }
    }
    if (!unpinned) {
        gClientCpus = {cpuA};
        gServiceCpus = {cpuB};
    }
    signal(SIGALRM, onWatchdog);
    alarm(gQuick ? kQuickWatchdogSeconds : kWatchdogSeconds);

    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;

    const std::string loadAtStart = loadAverage();
    BusyLoad busy;
    if (busyOthers) {
        // Free or pinned, the two CPUs the processes would be pinned to stay
        // unloaded, so that a free run and a pinned one face the same load.
        if (!busy.start(otherCpus({cpuA, cpuB}))) {
            std::fprintf(stderr, "bench_shapes: not every busy loop could be started\n");
        }
    }

    for (int rep = 1; rep <= kRepetitions; ++rep) {
        for (const SteadyCase& c : kSteady) {
            benchmark::RegisterBenchmark(
                    (std::string("Shapes/steady/") + c.name + "/" + std::to_string(rep)).c_str(),
                    [&c, rep](benchmark::State& s) { steady(s, c, rep); })
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("Shapes/sessions", sessions)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Shapes/threads", threads)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Shapes/mixed", mixed)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const Gap& g : kGaps) {
        benchmark::RegisterBenchmark((std::string("Shapes/gap/") + g.name).c_str(),
                                     [&g](benchmark::State& s) { gaps(s, g); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)pinSelf({});
    const std::string load = busy.note();
    busy.stop();
    printSummary(load, loadAtStart);
    const bool failed =
            std::any_of(gRows.begin(), gRows.end(), [](const Row& r) { return !r.error.empty(); });
    return failed ? 1 : 0;
}
