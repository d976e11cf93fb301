// IZelNfc calls across two processes on both of the transport's paths, side
// by side in one run: through memory shared with the service (the default)
// and over the socket (a session kept to the socket path), next to a raw
// Unix-socket ping-pong of the same bytes and a raw ping-pong through a
// shared region whose two sides spin, between the same two processes.
//
//   bench_paths [--cpus=A,B] [--round-trips=N] [benchmark flags]
//
// The program starts a copy of itself as the service (`--serve FD`) for each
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
#include "raw_pingpong.h"
#include "support/descriptor_passing.h"

#include "answering_service.h"
#include "base/unique_fd.h"
#include "shm/region.h"
#include "shm/slot.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using binder_host::UniqueFd;
using namespace zelnfc_bench;

namespace {

// One block is the unit of work for each kind: the count sent to the spinning thread, the step of
// the main loop and the least value of gRoundTrips.
constexpr int kBlock = 32;
constexpr int64_t kEchoCommand = 7;
constexpr int64_t kSlowCommand = 99;  // answered after kSlowMs
constexpr int kSlowMs = 10;
constexpr const char* kInstance = "vendor.tavik.hardware.zelnfc.IZelNfc/paths";
// The raw region's slots: room for the largest case.
constexpr size_t kRawSlot = 64 * 1024;

// Round trips of each kind per case, taken in whole blocks: 4000 gives 125 blocks, while 100 gives
// 4 blocks, which is 128 trips.
int gRoundTrips = 4000;
// -1 means not chosen. main fills both from --cpus or the affinity mask; if gCpuB stays -1 there
// is only one CPU to use, and the placements that need two are left out.
int gCpuA = -1;
int gCpuB = -1;

// Answers in ways the client can check: call() tests the echoed size or the returned flag, so a
// reply with no content does not pass for a good round trip.
class PathsService : public AnsweringService {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        *value = key;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        // Only kSlowCommand sleeps; every other command, kEchoCommand included, is echoed at once.
        if (command == kSlowCommand) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    // Returns true because call() starts from false, so the caller can tell a delivered value from
    // an untouched one.
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
};

// ---- The raw spinning ping-pong ------------------------------------------------

using binder_host::shm::MessageKind;
using binder_host::shm::ReadStatus;
using binder_host::shm::RegionLayout;
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;
using binder_host::shm::SlotWriter;

// The body of every spin loop here. On x86 it is the pause hint, which eases the load of a tight
// loop; elsewhere it is empty and the loop simply reads again.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One side's hold on the raw region. The view is built on the region's mapping and the writer and
// reader on the view's slots, so the region has to live as long as they are used.
struct RawRegion {
    binder_host::shm::Region region;
    binder_host::shm::RegionView view;
    SlotWriter writer;
    SlotReader reader;
};

// Builds either side from the same code by mirroring the slots: the service writes Reply and reads
// Request, the client the reverse. Returns null when the view does not accept the region's size
// for this layout.
std::unique_ptr<RawRegion> rawRegion(binder_host::shm::Region region, bool service) {
    auto raw = std::make_unique<RawRegion>();
    // The region moves into its final place first, since the view below takes its address and size
    // from there.
    raw->region = std::move(region);
    raw->view = binder_host::shm::RegionView(raw->region.data(), raw->region.size(),
                                             RegionLayout(kRawSlot));
    if (!raw->view.valid()) return nullptr;
    raw->writer = SlotWriter(raw->view.slot(service ? SlotId::Reply : SlotId::Request));
    raw->reader = SlotReader(raw->view.slot(service ? SlotId::Request : SlotId::Reply),
                             service ? MessageKind::Request : MessageKind::Reply);
    return raw;
}

// The service's side: on each command (a count on the socket), answers that
// many requests spinning, each with a reply of the request's size; then
// blocks on the socket again, so that it spins only during its blocks.
void serveRawSpin(int socket) {
    // The region's descriptor is the first thing on this socket, sent by start(); after it come
    // only the counts that runCase writes.
    UniqueFd fd = descriptor_passing::receiveDescriptor(socket);
    binder_host::shm::Region region;
    if (!binder_host::shm::Region::adopt(std::move(fd), RegionLayout(kRawSlot).regionSize(), &region)
                 .ok()) {
        return;
    }
    std::unique_ptr<RawRegion> raw = rawRegion(std::move(region), true);
    if (raw == nullptr) return;
    uint32_t count = 0;
    // Blocks here between blocks of round trips. A closed socket, an error or a short read ends
    // the loop and with it the thread.
    while (read(socket, &count, sizeof count) == sizeof count) {
        for (uint32_t i = 0; i < count; ++i) {
            binder_host::shm::ReadResult r;
            while ((r = raw->reader.read()).status == ReadStatus::Unchanged) relax();
            if (r.status != ReadStatus::Ok) return;
            // The reply carries the request's transaction id back, which is the id spinRoundTrip
            // waits for. It goes into the other slot, so writing it does not overwrite the request
            // it copies from.
            if (!raw->writer.write(MessageKind::Reply, r.message.transactionId, r.message.data,
                                   r.message.length)) {
                return;
            }
        }
    }
}

// ---- The service process ----------------------------------------------------------

int serveMain(int fd, int spinFd) {
    // The service process's main. It registers first and reports on `fd` afterwards, so that once
    // start() reads 'R' the instance can already be looked up. The main thread then answers the
    // raw socket while binder threads and the spinning thread do their own work.
    auto service = ndk::SharedRefBase::make<PathsService>();
    const binder_exception_t registered =
            AServiceManager_addService(service->asBinder().get(), kInstance);
    if (registered == EX_NONE) ABinderProcess_startThreadPool();
    // Runs on a thread of its own because serveRaw holds the main thread. It is not joined; the
    // process's exit ends it.
    std::thread(serveRawSpin, spinFd).detach();
    // 'F' makes start() give up at once instead of waiting out its timeout.
    const char ready = registered == EX_NONE ? 'R' : 'F';
    if (write(fd, &ready, 1) != 1) return 1;
    serveRaw(fd);
    // _exit skips static destructors and exit handlers, which would otherwise run while the
    // detached thread and the binder threads are still using their objects.
    _exit(0);
}

// ---- Placements ---------------------------------------------------------------------

struct Placement {
    // Part of the benchmark's name and of the key in gResults.
    const char* name;
    std::vector<int> client;   // empty: unpinned
    std::vector<int> service;
    // False leaves the kSpin blocks out, and raw_spin_us is then missing from the results.
    bool rawSpin;
};

// Sets the mask of one thread; a `tid` of 0 is the calling thread. An empty list asks for CPUs 0
// up to the number online, which lifts a pin left by an earlier placement. A failure to widen the
// mask is not reported, while a failure to pin is.
bool setAffinity(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpus.empty()) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < online && i < CPU_SETSIZE; ++i) CPU_SET(static_cast<int>(i), &set);
    } else {
        for (int c : cpus) CPU_SET(c, &set);
    }
    return sched_setaffinity(tid, sizeof set, &set) == 0 || cpus.empty();
}

// Every thread of this process (the platform's I/O thread among them).
bool pinSelf(const std::vector<int>& cpus) {
    // The kernel keeps affinity per thread, so each entry of /proc/self/task is set in turn.
    // Threads created later inherit the mask of the thread that creates them.
    bool ok = true;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // The call stands before `&& ok` so that it still runs for the remaining threads after one
        // has failed.
        ok = setAffinity(static_cast<pid_t>(std::atoi(e->d_name)), cpus) && ok;
    }
    closedir(dir);
    return ok;
}

// Nanoseconds on a CPU of every thread of process `pid`.
int64_t processCpuNs(pid_t pid) {
    // Sums over the threads that exist at the time of the call, so it is meant for differences
    // between two readings. Returns -1 when the process's task directory cannot be opened.
    int64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        // The first field of schedstat is the time spent on a CPU, in nanoseconds. A thread that
        // ends before its file is read adds nothing.
        long long onCpu = 0;
        if (in >> onCpu) total += onCpu;
    }
    closedir(dir);
    return total;
}

// One running service and the client's connections to it. start() makes it and stop() frees it;
// when `error` is not empty, the only thing to do with it is to pass it to stop().
struct ServiceProcess {
    pid_t pid = -1;
    std::string registryDir;
    std::unique_ptr<RawClient> raw;
    int spinSocket = -1;
    std::unique_ptr<RawRegion> spin;
    std::shared_ptr<IZelNfc> shm;
    std::shared_ptr<IZelNfc> socket;
    std::string error;
};

// Returns the first .sock file, or an empty string if there is none. start() uses a fresh
// directory for each service, so a socket of an earlier run cannot be picked up.
std::string socketPathOf(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".sock") return entry.path().string();
    }
    return {};
}

// Starts a service and connects to it in every way the cases need. It never returns null: a
// failure comes back in `error` with whatever was set up so far, and the caller must call stop()
// either way.
ServiceProcess* start(const Placement& p) {
    auto* sp = new ServiceProcess;
    char dirTemplate[] = "/tmp/zelnfc-paths-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        sp->error = "mkdtemp failed";
        return sp;
    }
    sp->registryDir = dirTemplate;
    // Set before fork, so that the service inherits it and registers in the directory the client
    // searches.
    setenv("ZELNFC_REGISTRY_DIR", dirTemplate, 1);
    int fds[2];
    int spin[2];
    // Close-on-exec keeps the client's ends out of the service. If the service held copies of
    // them, it would not see the end of the stream when the client closes its own.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spin) != 0) {
        sp->error = "socketpair failed";
        return sp;
    }
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        sp->error = "cannot find the program";
        return sp;
    }
    // The descriptor numbers are turned into text before fork: the client may have other threads
    // by now, and a child forked from such a process should do little more than system calls until
    // exec.
    char fdText[16];
    char spinText[16];
    std::snprintf(fdText, sizeof fdText, "%d", fds[1]);
    std::snprintf(spinText, sizeof spinText, "%d", spin[1]);
    char serveFlag[] = "--serve";
    char* args[] = {self, serveFlag, fdText, spinText, nullptr};
    sp->pid = fork();
    if (sp->pid == 0) {
        // The mask is set before exec, which keeps it, and the threads the service starts
        // afterwards inherit it.
        if (!p.service.empty() && !setAffinity(0, p.service)) _exit(126);
        // Clears close-on-exec on just the two ends that are the service's, whose numbers are on
        // its command line.
        fcntl(fds[1], F_SETFD, 0);
        fcntl(spin[1], F_SETFD, 0);
        execv(self, args);
        _exit(127);
    }
    // With the client's copies of these ends closed, a service that dies early shows up as end of
    // stream below, not as a wait of ten seconds.
    close(fds[1]);
    close(spin[1]);
    sp->spinSocket = spin[0];
    if (sp->pid < 0) {
        sp->error = "fork failed";
        return sp;
    }
    pollfd pf{fds[0], POLLIN, 0};
    char ready = 0;
    // Covers three failures: no answer within 10 s, a service that exited (read returns 0), and a
    // registration that failed ('F').
    if (poll(&pf, 1, 10000) != 1 || read(fds[0], &ready, 1) != 1 || ready != 'R') {
        sp->error = "the service process did not start";
        return sp;
    }
    sp->raw = std::make_unique<RawClient>(fds[0]);
    binder_host::shm::Region region;
    if (!binder_host::shm::Region::create(RegionLayout(kRawSlot).regionSize(), &region).ok() ||
        !descriptor_passing::sendDescriptor(sp->spinSocket, region.descriptor())) {
        sp->error = "no raw region";
        return sp;
    }
    // The mapping stays valid without the descriptor, and the service has received its own.
    region.closeDescriptor();
    sp->spin = rawRegion(std::move(region), false);
    // Only the client initializes the region. The service reads no slot until a count arrives, and
    // runCase sends the first one after start() has returned.
    sp->spin->view.initialize();
    const std::string path = socketPathOf(sp->registryDir);
    // Two sessions with the same service through the same file: the first may use shared memory,
    // the second is kept to the socket.
    ndk::SpAIBinder shm(AHost_checkServiceAt(path.c_str()));
    ndk::SpAIBinder socket(AHost_checkServiceOverSocketAt(path.c_str()));
    sp->shm = IZelNfc::fromBinder(shm);
    sp->socket = IZelNfc::fromBinder(socket);
    if (sp->shm == nullptr || sp->socket == nullptr) sp->error = "no session with the service";
    // Pinning comes last so that threads started while connecting are pinned as well.
    if (!pinSelf(p.client)) sp->error = "cannot pin the client process";
    return sp;
}

// Also works on a half-built ServiceProcess: each step does nothing for a part that was not set
// up. The sessions are dropped before the service is killed.
void stop(ServiceProcess* sp) {
    sp->shm.reset();
    sp->socket.reset();
    sp->raw.reset();
    if (sp->spinSocket >= 0) close(sp->spinSocket);
    // The check matters: pid is -1 when no process was forked, and kill(-1, SIGKILL) would signal
    // every process this user may signal.
    if (sp->pid > 0) {
        kill(sp->pid, SIGKILL);
        int status = 0;
        // Reaps the child, so that no zombie is left behind after each case.
        waitpid(sp->pid, &status, 0);
    }
    std::error_code ignored;
    if (!sp->registryDir.empty()) std::filesystem::remove_all(sp->registryDir, ignored);
    delete sp;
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

// The service's thread must have been sent a count that covers this trip; otherwise it is blocked
// on its socket and the loop below has no reply to wait for.
bool spinRoundTrip(RawRegion& raw, const std::vector<uint8_t>& bytes, uint64_t id) {
    if (!raw.writer.write(MessageKind::Request, id, bytes.data(), bytes.size())) return false;
    binder_host::shm::ReadResult r;
    while ((r = raw.reader.read(id)).status == ReadStatus::Unchanged) relax();
    return r.status == ReadStatus::Ok && r.message.length == bytes.size();
}

// Sorts its own copy, so the caller's samples keep their order. The index is p * n rounded down
// and held to the last element: 3875 samples give index 1937 for the median and 3836 for p = 0.99.
// No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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
    ServiceProcess* sp = start(p);
    if (!sp->error.empty()) {
        state.SkipWithError(sp->error.c_str());
        stop(sp);
        return;
    }
    const std::vector<uint8_t> data(c.payload, 0x5a);
    const std::vector<uint8_t> spinData(c.spinBytes, 0xa5);
    std::vector<double> times[kKinds];
    const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
    uint64_t spinId = 0;
    bool ok = true;
    // Registered with a single iteration, so one pass makes all the round trips. The figures come
    // from the clock readings below, not from the library's own timing.
    for (auto _ : state) {
        for (int done = 0; done < gRoundTrips && ok; done += kBlock) {
            for (int kind = 0; kind < kKinds && ok; ++kind) {
                if (kind == kSpin && !p.rawSpin) continue;
                if (kind == kSpin) {
                    const uint32_t count = kBlock;
                    // Wakes the service's spinning thread and tells it how many requests to
                    // answer. It is sent before the timed trips, so the wake-up falls on the
                    // block's first trip, which is not counted.
                    ok = write(sp->spinSocket, &count, sizeof count) == sizeof count;
                }
                for (int i = 0; i < kBlock && ok; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    switch (kind) {
                        case kShm: ok = call(*sp->shm, c, data); break;
                        case kSocket: ok = call(*sp->socket, c, data); break;
                        case kRaw: ok = sp->raw->roundTrip(c.rawBytes, c.rawBytes); break;
                        // A new id for every trip, so that a reply to an earlier request cannot be
                        // taken for this one.
                        case kSpin: ok = spinRoundTrip(*sp->spin, spinData, ++spinId); break;
                        default: break;
                    }
                    const auto t1 = std::chrono::steady_clock::now();
                    if (i > 0) {
                        times[kind].push_back(
                                std::chrono::duration<double, std::micro>(t1 - t0).count());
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
        // Stored under the names that printSummary looks up; the same median also becomes a
        // counter in the benchmark's own output.
        out[kKindNames[kind]] = percentile(times[kind], 0.5);
        out[std::string(kKindNames[kind]) + "_p99"] = percentile(times[kind], 0.99);
        state.counters[kKindNames[kind]] = out[kKindNames[kind]];
    }
    // Frames that went by a slot, per shared-memory call: 1 when the path
    // was taken (each call's request goes by the slot).
    const double shmCalls = static_cast<double>(times[kShm].size() + gRoundTrips / kBlock);
    // The change in the counters over the loop, divided by all shared-memory calls and not just
    // the timed ones: 4000 round trips give 3875 samples plus 125 uncounted first trips.
    out["slot_frames_per_call"] =
            static_cast<double>(after.slotFramesSent - before.slotFramesSent) / shmCalls;
    out["doorbells_per_call"] =
            static_cast<double>(after.doorbellsRung - before.doorbellsRung) / shmCalls;
    state.counters["slot_frames_per_call"] = out["slot_frames_per_call"];
    state.counters["doorbells_per_call"] = out["doorbells_per_call"];
    stop(sp);
}

// CPU burnt idle after a burst, and by the caller during slow calls.
void cpuUse(benchmark::State& state, const Placement& p) {
    ServiceProcess* sp = start(p);
    if (!sp->error.empty()) {
        state.SkipWithError(sp->error.c_str());
        stop(sp);
        return;
    }
    const Case& c = kCases[0];
    const std::vector<uint8_t> none;
    for (auto _ : state) {
        // Puts both processes in the state that follows heavy use, so that the next second shows
        // how soon they stop spinning.
        for (int i = 0; i < 2000; ++i) (void)call(*sp->shm, c, none);
        const int64_t selfBefore = processCpuNs(getpid());
        const int64_t serviceBefore = processCpuNs(sp->pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int64_t selfIdle = processCpuNs(getpid()) - selfBefore;
        const int64_t serviceIdle = processCpuNs(sp->pid) - serviceBefore;
        // One second is 1e9 ns, so dividing by 1e7 gives percent of a core: 5,000,000 ns is 0.5 %.
        state.counters["client_idle_pct"] = static_cast<double>(selfIdle) / 1e7;
        state.counters["service_idle_pct"] = static_cast<double>(serviceIdle) / 1e7;

        const std::vector<uint8_t> data(16, 1);
        constexpr int kSlowCalls = 20;
        for (const auto& [name, nfc] : {std::pair<const char*, IZelNfc*>{"shm", sp->shm.get()},
                                        {"socket", sp->socket.get()}}) {
            std::vector<uint8_t> echoed;
            // Taken for the whole process, so the transport's own threads count towards the
            // caller's cost, not just the thread that waits.
            const int64_t cpuBefore = processCpuNs(getpid());
            for (int i = 0; i < kSlowCalls; ++i) (void)nfc->ioctl(kSlowCommand, data, &echoed);
            const int64_t used = processCpuNs(getpid()) - cpuBefore;
            state.counters[std::string(name) + "_slow_call_cpu_ms"] =
                    static_cast<double>(used) / 1e6 / kSlowCalls;
        }
    }
    // Copies every counter under its own name; printSummary relies on those names. The "cpu" entry
    // is not in gOrder, so it is printed apart from the cases.
    gResults["cpu"] = {};
    for (const auto& [name, counter] : state.counters) gResults["cpu"][name] = counter.value;
    stop(sp);
}

void printSummary() {
    std::printf("\n== shared-memory calls against the raw ping-pongs and the socket path "
                "(medians, same run)\n");
    // Holds only the cases that ran, so a benchmark filter shortens the summary too.
    for (const std::string& key : gOrder) {
        auto& r = gResults[key];
        const double shm = r["shm_us"];
        std::printf("  %-32s shm %7.2f us  socket %7.2f us  raw socket %7.2f us", key.c_str(),
                    shm, r["socket_us"], r["raw_socket_us"]);
        // Asks with count() first, because operator[] would insert a zero for a case without raw
        // spinning.
        if (r.count("raw_spin_us") != 0) std::printf("  raw spin %6.2f us", r["raw_spin_us"]);
        // A ratio below 1 means the first of the two is faster: 5 us against 10 us prints 0.500. A
        // missing or zero divisor prints 0.
        std::printf("\n  %-32s shm/raw_socket %.3f  shm/socket %.3f  socket/raw_socket %.3f", "",
                    r["raw_socket_us"] > 0 ? shm / r["raw_socket_us"] : 0,
                    r["socket_us"] > 0 ? shm / r["socket_us"] : 0,
                    r["raw_socket_us"] > 0 ? r["socket_us"] / r["raw_socket_us"] : 0);
        if (r.count("raw_spin_us") != 0 && r["raw_spin_us"] > 0) {
            std::printf("  shm/raw_spin %.2f", shm / r["raw_spin_us"]);
        }
        std::printf("  (p99 shm %.1f, socket %.1f us; slot frames %.2f, doorbells %.2f a call)\n",
                    r["shm_us_p99"], r["socket_us_p99"], r["slot_frames_per_call"],
                    r["doorbells_per_call"]);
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
    // The form in which start() runs the copy: program, flag and two descriptor numbers. It is
    // handled before anything else, so the service registers no benchmarks.
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        return serveMain(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    // The program's name and the arguments not handled here, which go on to the benchmark library.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            if (std::sscanf(argv[i] + 7, "%d,%d", &gCpuA, &gCpuB) != 2) {
                std::fprintf(stderr, "bench_paths: --cpus=A,B\n");
                return 2;
            }
        } else if (std::strncmp(argv[i], "--round-trips=", 14) == 0) {
            // atoi gives 0 for text that is not a number, which is raised to one block like any
            // other small value.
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
            // A mask of CPUs 2 and 5 gives A = 2 and B = 5; a mask with one CPU leaves gCpuB at
            // -1.
            if (gCpuA < 0) {
                gCpuA = i;
            } else if (gCpuB < 0) {
                gCpuB = i;
                break;
            }
        }
    }
    // Static so that the Cpu/free lambda can use it without a capture. The lambdas below keep
    // references to its elements, so nothing may be added once registration has begun: growth
    // would move them.
    static std::vector<Placement> placements;
    if (gCpuB >= 0) {
        placements.push_back({"two", {gCpuA}, {gCpuB}, true});
        placements.push_back({"shared", {gCpuA, gCpuB}, {gCpuA, gCpuB}, false});
    }
    placements.push_back({"one", {gCpuA}, {gCpuA}, false});
    // Must stay the last entry, since Cpu/free takes placements.back(). Raw spinning is allowed
    // here only if there is a second CPU for the other side.
    placements.push_back({"free", {}, {}, gCpuB >= 0});
    for (const Placement& p : placements) {
        for (const Case& c : kCases) {
            // Names read like Paths/two/ioctl/16B, which is what a benchmark filter matches
            // against.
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
    // Only now are gResults and gOrder complete.
    printSummary();
    return 0;
}
