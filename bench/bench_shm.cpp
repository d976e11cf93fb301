// Round trips through a channel's shared region (shm/: the slots and the
// waiter's spin, with the futex sleep and wake of the tests' standalone
// slots, tests/support/standalone_slot.h, in place of a channel's socket)
// between two processes, next to a raw Unix-socket ping-pong of the same
// bytes between the same two processes.
//
//   bench_shm [--cpus=A,B] [--round-trips=N] [benchmark flags]
//
// The program forks its peer (the service side) before anything else, makes
// a region with slots of kShmSlotPayload bytes and passes its descriptor to
// the peer over a socket pair, which then also carries the raw ping-pong and
// the commands between blocks. Each case pins the client process and the
// peer (sched_setaffinity): to two different CPUs when at least two are
// allowed, and to one CPU for both. A case alternates blocks of kBlock round
// trips through the region and kBlock over the socket, so that both see the
// same machine at nearly the same moment; the first round trip of every block
// is not counted (it follows the peer's wake-up from the command). Shared
// memory runs with the waiter's policies: adaptive (spins while the peer
// serves on another CPU), off (futex only: ZELNFC_SPIN=off) and always
// (spins up to kMaxSpinUs whatever the CPUs).
//
// The summary at the end prints, per case, the median and 99th percentile of
// each side's round trips, their ratios (shared memory / socket), and per
// round trip how often the client slept and how often it made a wake system
// call. Figures drift between runs and machines; the ratios of one run count.
#include "support/descriptor_passing.h"
#include "support/standalone_slot.h"

#include "base/limits.h"
#include "base/unique_fd.h"
#include "shm/region.h"
#include "shm/slot.h"
#include "shm/spin_policy.h"
#include "shm/waiter.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using binder_host::kShmSlotPayload;
using binder_host::UniqueFd;
using namespace binder_host::shm;
using shm_test::FutexWaiter;
using shm_test::StandaloneReader;
using shm_test::StandaloneWriter;
using shm_test::TakeResult;

namespace {

constexpr int kBlock = 32;
constexpr int kWaitMs = 5000;
constexpr size_t kSizes[] = {16, 64 * 1024};
int64_t gRoundTrips = 10000;

struct ModeName {
    SpinMode mode;
    const char* name;
};
constexpr ModeName kModes[] = {
        {SpinMode::Adaptive, "adaptive"}, {SpinMode::Off, "futex"}, {SpinMode::Always, "always"}};

// ---- The socket between the two processes ------------------------------------

enum class Op : uint32_t { Pin = 1, SocketBlock = 2, ShmBlock = 3, Quit = 4 };

struct Command {
    Op op;
    uint32_t size;
    uint32_t mode;  // SpinMode, for ShmBlock
    int32_t value;  // the CPU for Pin; round trips for the blocks
};

bool sendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

using descriptor_passing::receiveDescriptor;
using descriptor_passing::sendDescriptor;

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Page-aligned, as the raw ping-pong of bench_zelnfc: no copy takes the slow
// path for nearly-aliasing addresses.
uint8_t* pageBuffer() {
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kShmSlotPayload));
    if (buffer == nullptr) std::abort();
    std::memset(buffer, 0x3c, kShmSlotPayload);
    return buffer;
}

// ---- The peer process ------------------------------------------------------------

int servePeer(int socket) {
    const RegionLayout layout(kShmSlotPayload);
    Region region;
    if (!Region::adopt(receiveDescriptor(socket), layout.regionSize(), &region).ok()) return 10;
    const RegionView view(region.data(), region.size(), layout);
    StandaloneReader reader(view.slot(SlotId::Request), MessageKind::Request);
    StandaloneWriter writer(view.slot(SlotId::Reply));
    std::unique_ptr<FutexWaiter> waiter;
    SpinMode waiterMode = SpinMode::Adaptive;
    uint8_t* buffer = pageBuffer();
    const uint8_t ack = 1;

    for (;;) {
        Command command{};
        if (!receiveAll(socket, &command, sizeof command)) return 0;
        switch (command.op) {
            case Op::Pin:
                if (!pinTo(command.value)) return 11;
                break;
            case Op::SocketBlock:
                if (!sendAll(socket, &ack, 1)) return 12;
                for (int i = 0; i < command.value; ++i) {
                    if (!receiveAll(socket, buffer, command.size) ||
                        !sendAll(socket, buffer, command.size)) {
                        return 13;
                    }
                }
                continue;
            case Op::ShmBlock: {
                const auto mode = static_cast<SpinMode>(command.mode);
                // One waiter per case, which learns across its blocks.
                if (waiter == nullptr || waiterMode != mode) {
                    waiter = std::make_unique<FutexWaiter>(view, SlotId::Request,
                                                           Side::Service, SpinPolicy(mode));
                    waiterMode = mode;
                }
                if (!sendAll(socket, &ack, 1)) return 14;
                for (int i = 0; i < command.value; ++i) {
                    if (waiter->wait(reader.lastCount(), kWaitMs) != WaitResult::Moved) return 15;
                    const TakeResult read = reader.read();
                    if (read.status != ReadStatus::Ok) return 16;
                    std::memcpy(writer.payload(), read.data, read.message.length);
                    if (!writer.publish(MessageKind::Reply, read.message.transactionId,
                                        read.message.length)) {
                        return 17;
                    }
                }
                // Off to block on the socket: nobody should spin on us.
                view.publishServing(Side::Service, -1);
                continue;
            }
            case Op::Quit: return 0;
        }
        if (!sendAll(socket, &ack, 1)) return 18;
    }
}

// ---- The client process ------------------------------------------------------------

struct Peer {
    pid_t pid = -1;
    UniqueFd socket;
    Region region;
    RegionView view;
    // One reader and one writer for the region's life: each keeps its slot's
    // count across the cases.
    StandaloneReader reader;
    StandaloneWriter writer;
    uint64_t lastId = 0;
    std::string error;
};

Peer* gPeer = nullptr;
int gCpuA = -1;
int gCpuB = -1;

Peer* startPeer() {
    auto* peer = new Peer;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        peer->error = "socketpair failed";
        return peer;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        std::_Exit(servePeer(pair[1]));
    }
    close(pair[1]);
    peer->pid = pid;
    peer->socket.reset(pair[0]);
    const RegionLayout layout(kShmSlotPayload);
    const RegionResult made = Region::create(layout.regionSize(), &peer->region);
    if (!made.ok()) {
        peer->error = std::string("the region: ") + regionStatusName(made.status);
        return peer;
    }
    peer->view = RegionView(peer->region.data(), peer->region.size(), layout);
    peer->view.initialize();
    peer->reader = StandaloneReader(peer->view.slot(SlotId::Reply), MessageKind::Reply);
    peer->writer = StandaloneWriter(peer->view.slot(SlotId::Request));
    if (!sendDescriptor(peer->socket.get(), peer->region.descriptor())) {
        peer->error = "passing the region failed";
        return peer;
    }
    peer->region.closeDescriptor();
    return peer;
}

bool command(Op op, uint32_t size, uint32_t mode, int32_t value) {
    const Command c{op, size, mode, value};
    uint8_t ack = 0;
    return sendAll(gPeer->socket.get(), &c, sizeof c) && receiveAll(gPeer->socket.get(), &ack, 1);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct Placement {
    const char* name;
    bool twoCpus;
};

struct Case {
    Placement placement;
    size_t size;
    ModeName mode;
};

struct Figures {
    std::string placement;
    int clientCpu = -1;
    int peerCpu = -1;
    size_t size = 0;
    const char* mode = "";
    double shmMedian = 0, shmP99 = 0, socketMedian = 0, socketP99 = 0;
    double sleepsPerTrip = 0, wakesPerTrip = 0, spinsPerTrip = 0;
    size_t trips = 0;
};

std::vector<Figures> gFigures;

double micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void pingPong(benchmark::State& state, Case c) {
    if (gPeer == nullptr || !gPeer->error.empty()) {
        state.SkipWithError(gPeer == nullptr ? "no peer process" : gPeer->error.c_str());
        return;
    }
    const int clientCpu = gCpuA;
    const int peerCpu = c.placement.twoCpus ? gCpuB : gCpuA;
    if (!pinTo(clientCpu) || !command(Op::Pin, 0, 0, peerCpu)) {
        state.SkipWithError("pinning failed");
        return;
    }
    const int socket = gPeer->socket.get();
    const RegionView& view = gPeer->view;
    FutexWaiter waiter(view, SlotId::Reply, Side::Caller, SpinPolicy(c.mode.mode));
    StandaloneReader& reader = gPeer->reader;
    StandaloneWriter& writer = gPeer->writer;
    const uint64_t wakesBefore = writer.wakes();
    uint8_t* out = pageBuffer();
    uint8_t* in = pageBuffer();
    uint64_t& id = gPeer->lastId;
    const size_t size = c.size;

    std::vector<double> shm;
    std::vector<double> sock;
    shm.reserve(static_cast<size_t>(gRoundTrips));
    sock.reserve(static_cast<size_t>(gRoundTrips) + kBlock);

    auto shmTrip = [&]() {
        std::memcpy(writer.payload(), out, size);
        if (!writer.publish(MessageKind::Request, ++id, size)) return false;
        if (waiter.wait(reader.lastCount(), kWaitMs) != WaitResult::Moved) return false;
        const TakeResult read = reader.read(id);
        return read.status == ReadStatus::Ok && read.message.length == size;
    };
    auto socketTrip = [&]() { return sendAll(socket, out, size) && receiveAll(socket, in, size); };
    // One block of a transport: a round trip after the command that is not
    // counted, then `count` that are.
    auto socketBlock = [&](int count) {
        if (!command(Op::SocketBlock, static_cast<uint32_t>(size), 0, count + 1)) return false;
        if (!socketTrip()) return false;
        for (int i = 0; i < count; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!socketTrip()) return false;
            sock.push_back(micros(std::chrono::steady_clock::now() - t0));
        }
        return true;
    };

    bool ok = true;
    int inBlock = kBlock;
    for (auto _ : state) {
        if (inBlock == kBlock) {
            view.publishServing(Side::Caller, -1);
            if (!socketBlock(kBlock) ||
                !command(Op::ShmBlock, static_cast<uint32_t>(size),
                         static_cast<uint32_t>(c.mode.mode), kBlock + 1) ||
                !shmTrip()) {
                ok = false;
                break;
            }
            inBlock = 0;
        }
        ++inBlock;
        const auto t0 = std::chrono::steady_clock::now();
        const bool tripOk = shmTrip();
        const auto t1 = std::chrono::steady_clock::now();
        if (!tripOk) {
            ok = false;
            break;
        }
        shm.push_back(micros(t1 - t0));
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // The peer's last block is served whole, so the next case starts clean.
    while (ok && inBlock < kBlock) {
        ok = shmTrip();
        ++inBlock;
    }
    view.publishServing(Side::Caller, -1);
    std::free(out);
    std::free(in);
    if (!ok) {
        state.SkipWithError("a round trip failed");
        return;
    }

    Figures f;
    f.placement = c.placement.name;
    f.clientCpu = clientCpu;
    f.peerCpu = peerCpu;
    f.size = size;
    f.mode = c.mode.name;
    f.shmMedian = percentile(shm, 0.5);
    f.shmP99 = percentile(shm, 0.99);
    f.socketMedian = percentile(sock, 0.5);
    f.socketP99 = percentile(sock, 0.99);
    const double trips = static_cast<double>(std::max<size_t>(shm.size(), 1));
    f.trips = shm.size();
    f.sleepsPerTrip = static_cast<double>(waiter.stats().sleeps) / trips;
    f.spinsPerTrip = static_cast<double>(waiter.stats().spins) / trips;
    f.wakesPerTrip = static_cast<double>(writer.wakes() - wakesBefore) / trips;
    state.counters["shm_median_us"] = f.shmMedian;
    state.counters["shm_p99_us"] = f.shmP99;
    state.counters["socket_median_us"] = f.socketMedian;
    state.counters["socket_p99_us"] = f.socketP99;
    state.counters["ratio_median"] = f.socketMedian > 0 ? f.shmMedian / f.socketMedian : 0;
    state.counters["ratio_p99"] = f.socketP99 > 0 ? f.shmP99 / f.socketP99 : 0;
    gFigures.push_back(f);
}

void printSummary() {
    std::printf(
            "\n== round trips through the shared region / raw Unix-socket ping-pong of the same "
            "bytes, same two processes\n"
            "   (alternating blocks of %d; per case %lld round trips each way; median and 99th "
            "percentile; client sleeps and wake calls per round trip)\n",
            kBlock, static_cast<long long>(gRoundTrips));
    std::string placement;
    for (const Figures& f : gFigures) {
        if (f.placement != placement) {
            placement = f.placement;
            std::printf("  %s (client pinned to CPU %d, peer to CPU %d):\n", f.placement.c_str(),
                        f.clientCpu, f.peerCpu);
        }
        char size[32];
        if (f.size >= 1024) {
            std::snprintf(size, sizeof size, "%zu KiB", f.size / 1024);
        } else {
            std::snprintf(size, sizeof size, "%zu B", f.size);
        }
        std::printf(
                "    %-7s %-9s shm %8.2f us  p99 %8.2f us | socket %7.2f us  p99 %7.2f us | "
                "ratio %5.3f  p99 %5.3f | sleeps %.2f  wakes %.2f\n",
                size, f.mode, f.shmMedian, f.shmP99, f.socketMedian, f.socketP99,
                f.socketMedian > 0 ? f.shmMedian / f.socketMedian : 0,
                f.socketP99 > 0 ? f.shmP99 / f.socketP99 : 0, f.sleepsPerTrip, f.wakesPerTrip);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (gCpuA < 0) {
            gCpuA = cpu;
        } else if (gCpuB < 0) {
            gCpuB = cpu;
        }
    }

    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            if (std::sscanf(argv[i] + 7, "%d,%d", &gCpuA, &gCpuB) != 2 || gCpuA < 0 || gCpuB < 0 ||
                gCpuA == gCpuB) {
                std::fprintf(stderr, "bench_shm: --cpus=A,B (two different CPUs)\n");
                return 2;
            }
            continue;
        }
        if (std::strncmp(argv[i], "--round-trips=", 14) == 0) {
            gRoundTrips = std::atoll(argv[i] + 14);
            if (gRoundTrips < 1) {
                std::fprintf(stderr, "bench_shm: --round-trips=N (N >= 1)\n");
                return 2;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    int benchArgc = static_cast<int>(args.size());
    benchmark::Initialize(&benchArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 2;

    // Before any thread of ours exists.
    gPeer = startPeer();
    if (!gPeer->error.empty()) std::fprintf(stderr, "bench_shm: %s\n", gPeer->error.c_str());

    std::vector<Placement> placements;
    if (gCpuB >= 0) placements.push_back({"two CPUs", true});
    placements.push_back({"one CPU", false});
    for (const Placement& p : placements) {
        for (size_t size : kSizes) {
            for (const ModeName& m : kModes) {
                const std::string name = std::string("PingPong/") +
                                         (p.twoCpus ? "TwoCpus" : "OneCpu") + "/" +
                                         std::to_string(size) + "/" + m.name;
                benchmark::RegisterBenchmark(name.c_str(), pingPong, Case{p, size, m})
                        ->UseManualTime()
                        ->Iterations(gRoundTrips)
                        ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    std::fflush(stdout);

    const Command quit{Op::Quit, 0, 0, 0};
    (void)sendAll(gPeer->socket.get(), &quit, sizeof quit);
    int status = 0;
    waitpid(gPeer->pid, &status, 0);
    const bool peerOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!peerOk) std::fprintf(stderr, "bench_shm: the peer process failed (status %d)\n", status);
    benchmark::Shutdown();
    return peerOk && !gFigures.empty() ? 0 : 1;
}
