// IZelNfc calls across two processes on both of the transport's paths, side
// by side in one run: through memory shared with the service (the default)
// and over the socket (a session kept to the socket path), next to a raw
// Unix-socket ping-pong of the same bytes and a raw ping-pong through a
// shared region whose two sides spin, between the same two processes.
//
//   bench_paths [--cpus=A,B] [--round-trips=N] [benchmark flags]
//
// The program starts a copy of itself as the service (service_process.h) for each
// placement of the two processes:
//   two      the client on CPU A, the service on CPU B;
//   shared   both on the mask {A, B}, as on a two-core machine;
//   one      both on CPU A (no raw spinning: two spinners on one CPU starve
//            each other);
//   free     unpinned.
// Each case alternates blocks of kBlock round trips of each kind, so that all
// see the same machine at nearly the same moment; the first of every block is
// not counted. The summary prints medians, 99th percentiles and the ratios:
// the shared-memory call against the raw spinning ping-pong and the raw
// socket, and against the socket path.
//
// Then the CPU time each process burns: idle for a second after a burst of
// calls, and the caller's during calls that the service answers after 10 ms.
//
// ZELNFC_SPIN=off (in the environment of the run) makes both processes
// sleep at once instead of spinning; the socket path is the baseline then.
#include "percentile.h"
#include "placement.h"
#include "service_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <binder_host/binder_host.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using namespace zelnfc_bench;

namespace {

constexpr int kBlock = 32;
constexpr const char* kInstance = "vendor.tavik.hardware.zelnfc.IZelNfc/paths";

// Round trips of each kind per case, taken in whole blocks: 4000 gives 125 blocks, while 100 gives
// 4 blocks, which is 128 trips.
int gRoundTrips = 4000;
// -1 means not chosen. main fills both from --cpus or the affinity mask; if gCpuB stays -1 there
// is only one CPU to use, and the placements that need two are left out.
int gCpuA = -1;
int gCpuB = -1;

// ---- Placements ---------------------------------------------------------------------

struct Placement {
    // Part of the benchmark's name and of the key in gResults.
    const char* name;
    std::vector<int> client;   // empty: unpinned
    std::vector<int> service;
    // False leaves the kSpin blocks out, and raw_spin_us is then missing from the results.
    bool rawSpin;
};

struct TwoSessions {
    std::unique_ptr<ServiceProcess> service;
    std::shared_ptr<IZelNfc> shm;
    std::shared_ptr<IZelNfc> socket;
    std::string error;
};

std::unique_ptr<TwoSessions> start(const Placement& p) {
    auto session = std::make_unique<TwoSessions>();
    ServiceOptions options;
    options.instance = kInstance;
    options.cpus = p.service;
    session->service = ServiceProcess::start(options, &session->error);
    if (session->service == nullptr) return session;
    const std::string& path = session->service->socketPath();
    ndk::SpAIBinder shm(AHost_checkServiceAt(path.c_str()));
    ndk::SpAIBinder socket(AHost_checkServiceOverSocketAt(path.c_str()));
    session->shm = IZelNfc::fromBinder(shm);
    session->socket = IZelNfc::fromBinder(socket);
    if (session->shm == nullptr || session->socket == nullptr) {
        session->error = "no session with the service";
    }
    if (!pinSelf(p.client)) session->error = "cannot pin the client process";
    return session;
}

// The sessions go before the service process.
void stop(std::unique_ptr<TwoSessions> session) {
    session->shm.reset();
    session->socket.reset();
    session->service.reset();
}

// ---- Cases -----------------------------------------------------------------------------

enum class Method { IsJcop, Ioctl };

struct Case {
    const char* name;
    Method method;
    size_t payload;    // the ioctl's bytes
    size_t rawBytes;   // each way, raw: the frame's bytes of the call
    size_t spinBytes;  // each way, through the raw region
};

// For ioctl/16B a raw frame is 64 + 96 = 160 bytes each way. The last case's spinBytes equal
// kRawSlot, so a larger case needs a larger kRawSlot. cpuUse takes the first entry and passes it
// no data, so that entry has to stay one without a payload.
const Case kCases[] = {
        {"isJcopUpdateRequired", Method::IsJcop, 0, 64 + 64, 16},
        {"ioctl/16B", Method::Ioctl, 16, 64 + 96, 16},
        {"ioctl/64KiB", Method::Ioctl, 64 * 1024, 64 + 64 * 1024 + 96, 64 * 1024},
};

// True only if the call succeeded and its answer fits. For ioctl the sizes are compared, not the
// bytes.
bool call(IZelNfc& nfc, const Case& c, const std::vector<uint8_t>& data) {
    if (c.method == Method::IsJcop) {
        bool required = false;
        return nfc.isJcopUpdateRequired(&required).isOk() && required;
    }
    std::vector<uint8_t> echoed;
    return nfc.ioctl(kEchoCommand, data, &echoed).isOk() && echoed.size() == data.size();
}

// The values index `times` and kKindNames and set the order of the kinds within a round; kKinds is
// their count and must stay last.
enum Kind { kShm, kSocket, kRaw, kSpin, kKinds };
const char* const kKindNames[kKinds] = {"shm_us", "socket_us", "raw_socket_us", "raw_spin_us"};

// Filled while the benchmarks run and read by printSummary afterwards. A map sorts its keys, so
// gOrder keeps the cases in the order they ran.
std::map<std::string, std::map<std::string, double>> gResults;
std::vector<std::string> gOrder;

void runCase(benchmark::State& state, const Placement& p, const Case& c) {
    std::unique_ptr<TwoSessions> sp = start(p);
    if (!sp->error.empty()) {
        state.SkipWithError(sp->error.c_str());
        stop(std::move(sp));
        return;
    }
    const std::vector<uint8_t> data(c.payload, 0x5a);
    const std::vector<uint8_t> spinData(c.spinBytes, 0xa5);
    std::vector<double> times[kKinds];
    const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
    uint64_t countedRings = 0;  // by the counted shared-memory calls
    bool ok = true;
    for (auto _ : state) {
        for (int done = 0; done < gRoundTrips && ok; done += kBlock) {
            for (int kind = 0; kind < kKinds && ok; ++kind) {
                if (kind == kSpin && !p.rawSpin) continue;
                if (kind == kSpin) ok = sp->service->spin().startBlock(kBlock);
                for (int i = 0; i < kBlock && ok; ++i) {
                    const uint64_t rungBefore = AHost_getSharedMemoryCounts().doorbellsRung;
                    const auto t0 = std::chrono::steady_clock::now();
                    switch (kind) {
                        case kShm: ok = call(*sp->shm, c, data); break;
                        case kSocket: ok = call(*sp->socket, c, data); break;
                        case kRaw: ok = sp->service->raw().roundTrip(c.rawBytes, c.rawBytes); break;
                        case kSpin: ok = sp->service->spin().roundTrip(spinData); break;
                        default: break;
                    }
                    const auto t1 = std::chrono::steady_clock::now();
                    if (i > 0) {
                        times[kind].push_back(
                                std::chrono::duration<double, std::micro>(t1 - t0).count());
                        // The first of a block finds the service gone back
                        // to its pool during the other kinds' blocks.
                        if (kind == kShm) {
                            countedRings += AHost_getSharedMemoryCounts().doorbellsRung -
                                            rungBefore;
                        }
                    }
                }
            }
        }
    }
    if (!ok) state.SkipWithError("a round trip failed");
    const AHostSharedMemoryCounts after = AHost_getSharedMemoryCounts();
    const std::string key = std::string(p.name) + " " + c.name;
    auto& out = gResults[key];
    gOrder.push_back(key);
    for (int kind = 0; kind < kKinds; ++kind) {
        if (times[kind].empty()) continue;
        out[kKindNames[kind]] = percentile(times[kind], 0.5);
        out[std::string(kKindNames[kind]) + "_p99"] = percentile(times[kind], 0.99);
        state.counters[kKindNames[kind]] = out[kKindNames[kind]];
    }
    // Frames that went by a slot, per shared-memory call: 1 when the path
    // was taken (each call's request goes by the slot).
    const double shmCalls = static_cast<double>(times[kShm].size() + gRoundTrips / kBlock);
    out["slot_frames_per_call"] =
            static_cast<double>(after.slotFramesSent - before.slotFramesSent) / shmCalls;
    out["doorbells_per_call"] =
            static_cast<double>(after.doorbellsRung - before.doorbellsRung) / shmCalls;
    state.counters["slot_frames_per_call"] = out["slot_frames_per_call"];
    out["counted_doorbells_per_call"] =
            times[kShm].empty() ? 0
                                : static_cast<double>(countedRings) /
                                          static_cast<double>(times[kShm].size());
    state.counters["doorbells_per_call"] = out["doorbells_per_call"];
    state.counters["counted_doorbells_per_call"] = out["counted_doorbells_per_call"];
    stop(std::move(sp));
}

// CPU burnt idle after a burst, and by the caller during slow calls.
void cpuUse(benchmark::State& state, const Placement& p) {
    std::unique_ptr<TwoSessions> sp = start(p);
    if (!sp->error.empty()) {
        state.SkipWithError(sp->error.c_str());
        stop(std::move(sp));
        return;
    }
    const Case& c = kCases[0];
    const std::vector<uint8_t> none;
    for (auto _ : state) {
        for (int i = 0; i < 2000; ++i) (void)call(*sp->shm, c, none);
        const int64_t selfBefore = processCpuNs(getpid());
        const int64_t serviceBefore = processCpuNs(sp->service->pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int64_t selfIdle = processCpuNs(getpid()) - selfBefore;
        const int64_t serviceIdle = processCpuNs(sp->service->pid()) - serviceBefore;
        state.counters["client_idle_pct"] = static_cast<double>(selfIdle) / 1e7;
        state.counters["service_idle_pct"] = static_cast<double>(serviceIdle) / 1e7;

        const std::vector<uint8_t> data(16, 1);
        constexpr int kSlowCalls = 20;
        for (const auto& [name, nfc] : {std::pair<const char*, IZelNfc*>{"shm", sp->shm.get()},
                                        {"socket", sp->socket.get()}}) {
            std::vector<uint8_t> echoed;
            const int64_t cpuBefore = processCpuNs(getpid());
            for (int i = 0; i < kSlowCalls; ++i) (void)nfc->ioctl(kSlowCommand, data, &echoed);
            const int64_t used = processCpuNs(getpid()) - cpuBefore;
            state.counters[std::string(name) + "_slow_call_cpu_ms"] =
                    static_cast<double>(used) / 1e6 / kSlowCalls;
        }
    }
    gResults["cpu"] = {};
    for (const auto& [name, counter] : state.counters) gResults["cpu"][name] = counter.value;
    stop(std::move(sp));
}

void printSummary() {
    std::printf("\n== shared-memory calls against the raw ping-pongs and the socket path "
                "(medians, same run)\n");
    for (const std::string& key : gOrder) {
        auto& r = gResults[key];
        const double shm = r["shm_us"];
        std::printf("  %-32s shm %7.2f us  socket %7.2f us  raw socket %7.2f us", key.c_str(),
                    shm, r["socket_us"], r["raw_socket_us"]);
        if (r.count("raw_spin_us") != 0) std::printf("  raw spin %6.2f us", r["raw_spin_us"]);
        std::printf("\n  %-32s shm/raw_socket %.3f  shm/socket %.3f  socket/raw_socket %.3f", "",
                    r["raw_socket_us"] > 0 ? shm / r["raw_socket_us"] : 0,
                    r["socket_us"] > 0 ? shm / r["socket_us"] : 0,
                    r["raw_socket_us"] > 0 ? r["socket_us"] / r["raw_socket_us"] : 0);
        if (r.count("raw_spin_us") != 0 && r["raw_spin_us"] > 0) {
            std::printf("  shm/raw_spin %.2f", shm / r["raw_spin_us"]);
        }
        std::printf("  (p99 shm %.1f, socket %.1f us; slot frames %.2f a call; doorbells %.4f "
                    "a counted call, %.3f with each block's first)\n",
                    r["shm_us_p99"], r["socket_us_p99"], r["slot_frames_per_call"],
                    r["counted_doorbells_per_call"], r["doorbells_per_call"]);
    }
    if (gResults.count("cpu") != 0) {
        auto& r = gResults["cpu"];
        std::printf("\n== CPU: idle for 1 s after 2000 calls: client %.2f%%, service %.2f%% of a "
                    "core; caller per call answered after %d ms: shm %.3f ms, socket %.3f ms\n",
                    r["client_idle_pct"], r["service_idle_pct"], kSlowMs,
                    r["shm_slow_call_cpu_ms"], r["socket_slow_call_cpu_ms"]);
    }
    const char* spin = std::getenv("ZELNFC_SPIN");
    std::printf("(ZELNFC_SPIN=%s)\n", spin != nullptr ? spin : "adaptive, by default");
}

}  // namespace

int main(int argc, char** argv) {
    serveIfAsked(argc, argv);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            if (std::sscanf(argv[i] + 7, "%d,%d", &gCpuA, &gCpuB) != 2) {
                std::fprintf(stderr, "bench_paths: --cpus=A,B\n");
                return 2;
            }
        } else if (std::strncmp(argv[i], "--round-trips=", 14) == 0) {
            gRoundTrips = std::max(kBlock, std::atoi(argv[i] + 14));
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (gCpuA < 0) {
        // The first two CPUs this process may use.
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (!CPU_ISSET(i, &set)) continue;
            if (gCpuA < 0) {
                gCpuA = i;
            } else if (gCpuB < 0) {
                gCpuB = i;
                break;
            }
        }
    }
    static std::vector<Placement> placements;
    if (gCpuB >= 0) {
        placements.push_back({"two", {gCpuA}, {gCpuB}, true});
        placements.push_back({"shared", {gCpuA, gCpuB}, {gCpuA, gCpuB}, false});
    }
    placements.push_back({"one", {gCpuA}, {gCpuA}, false});
    placements.push_back({"free", {}, {}, gCpuB >= 0});
    for (const Placement& p : placements) {
        for (const Case& c : kCases) {
            benchmark::RegisterBenchmark((std::string("Paths/") + p.name + "/" + c.name).c_str(),
                                         [&p, &c](benchmark::State& s) { runCase(s, p, c); })
                    ->Iterations(1)
                    ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("Cpu/free", [](benchmark::State& s) { cpuUse(s, placements.back()); })
            ->Iterations(1);
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
