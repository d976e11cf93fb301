// Round trips of IZelNfc calls over the in-process connection and across two
// processes, next to a raw Unix-socket ping-pong of the same bytes between the
// same two processes, and heap allocations per call.
//
//   bench_zelnfc [--alloc-sites] [--pin=CLIENT_CPU,SERVICE_CPU] [benchmark flags]
//
// The program starts a copy of itself (fork and exec, `--serve FD EPOLL_FD`)
// as the service process: it registers the benchmark's service under the
// interface's default instance in a private registry directory
// (ZELNFC_REGISTRY_DIR), serves it on the thread pool, and answers the raw
// ping-pong on its ends of two socket pairs. The client process gets the
// service with AServiceManager_checkService and IZelNfc::fromBinder.
//
// CrossProcess/<case> alternates blocks of 16 raw round trips and 16 calls,
// so that both see the same machine at nearly the same moment, each with its
// own code and data warm; its time is the call's, its counters the medians of
// both and their ratio. A third block of round trips goes to a raw server
// that waits as the transport's pool threads wait (epoll, one-shot,
// re-armed), to price that part on its own (epoll_ratio). The summary at the end prints every ratio and the
// allocations per call.
//
// Nothing is pinned by default. Where the scheduler puts the threads decides
// much (a wake-up on the same CPU costs less than one across CPUs, and the
// service process answers the raw ping-pong and the calls on different
// threads), so free runs vary; --pin=C,S pins the client process to CPU C and
// the service process to CPU S (C,C puts both on one CPU), which makes the
// two paths cross between CPUs alike.
//
// Allocations/<path>/<case> makes a fixed number of calls with the
// allocations classified (see alloc_count.h for the categories): per call,
// what the call requires (parcels, status objects, argument and result
// values) and all others, in the client process and, across processes, in the
// service process. --alloc-sites also prints where each one comes from.
#include "alloc_count.h"
#include "answering_service.h"
#include "raw_pingpong.h"
#include "spawn_self.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_process.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using namespace zelnfc_bench;

namespace {

// Room for the 1 MiB ioctl: its request and its reply each hold the payload
// plus a few dozen bytes.
constexpr size_t kTransactionLimit = size_t{4} << 20;
constexpr const char* kTransactionLimitText = "4194304";
// Calls per classified allocation count.
constexpr int kCountedCalls = 200;
// Calls and raw round trips alternate in blocks of this many.
constexpr int kBlock = 16;
constexpr int64_t kIoctlCommand = 7;

// Answers every call at once: the vendor parameter is 32 characters, ioctl
// echoes its payload. The results are built under a ValueScope: they are the
// call's result values.
class BenchService : public AnsweringService {
public:
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string* value) override {
        ValueScope scope;
        *value = value_;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        ValueScope scope;
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }

private:
    const std::string value_ = std::string(32, 'v');
};

enum class Method { IsJcopUpdateRequired, GetVendorParam, Ioctl };

struct Case {
    const char* name;
    Method method;
    size_t payload;  // bytes of the key or of the ioctl data
    double target;   // the cross-process ratio to stay within; 0 for none
};

const Case kCases[] = {
    {"isJcopUpdateRequired", Method::IsJcopUpdateRequired, 0, 1.2},
    {"getVendorParam/key32", Method::GetVendorParam, 32, 1.2},
    {"ioctl/64B", Method::Ioctl, 64, 1.2},
    {"ioctl/64KiB", Method::Ioctl, 64 << 10, 1.5},
    {"ioctl/1MiB", Method::Ioctl, 1 << 20, 0},
};

struct Inputs {
    explicit Inputs(const Case& c) : key(c.method == Method::GetVendorParam ? c.payload : 0, 'k') {
        if (c.method == Method::Ioctl) {
            data.resize(c.payload);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
        }
    }
    std::string key;
    std::vector<uint8_t> data;
};

// One call as a client writes it, with a fresh result holder; false unless
// the call succeeded with the expected result.
bool callOnce(IZelNfc& nfc, const Case& c, const Inputs& in) {
    switch (c.method) {
        case Method::IsJcopUpdateRequired: {
            bool required = false;
            return nfc.isJcopUpdateRequired(&required).isOk() && required;
        }
        case Method::GetVendorParam: {
            std::string value;
            return nfc.getVendorParam(in.key, &value).isOk() && value.size() == 32;
        }
        case Method::Ioctl: {
            std::vector<uint8_t> response;
            return nfc.ioctl(kIoctlCommand, in.data, &response).isOk() &&
                   response.size() == in.data.size();
        }
    }
    return false;
}

// Bytes of the request and the reply parcel of a call, as the platform
// encodes them: the request is made as the proxy makes it, the reply's
// status header and result are written after an interface token whose bytes
// are then subtracted.
struct WireSizes {
    size_t request = 0;
    size_t reply = 0;
};

WireSizes wireSizes(AIBinder* binder, const Case& c, const Inputs& in) {
    WireSizes sizes;
    ndk::ScopedAParcel request;
    if (AIBinder_prepareTransaction(binder, request.outParam()) != STATUS_OK) std::abort();
    binder_status_t status = STATUS_OK;
    if (c.method == Method::GetVendorParam) status = ndk::AParcel_writeData(request.get(), in.key);
    if (c.method == Method::Ioctl) {
        status = AParcel_writeInt64(request.get(), kIoctlCommand);
        if (status == STATUS_OK) status = ndk::AParcel_writeData(request.get(), in.data);
    }
    sizes.request = static_cast<size_t>(AParcel_getDataSize(request.get()));

    ndk::ScopedAParcel reply;
    if (AIBinder_prepareTransaction(binder, reply.outParam()) != STATUS_OK) std::abort();
    const int32_t token = AParcel_getDataSize(reply.get());
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    if (status == STATUS_OK) status = AParcel_writeStatusHeader(reply.get(), ok.get());
    if (status == STATUS_OK) {
        switch (c.method) {
            case Method::IsJcopUpdateRequired:
                status = AParcel_writeBool(reply.get(), true);
                break;
            case Method::GetVendorParam:
                status = ndk::AParcel_writeData(reply.get(), std::string(32, 'v'));
                break;
            case Method::Ioctl:
                status = ndk::AParcel_writeData(reply.get(), in.data);
                break;
        }
    }
    if (status != STATUS_OK) std::abort();
    sizes.reply = static_cast<size_t>(AParcel_getDataSize(reply.get()) - token);
    return sizes;
}

// Bytes a frame of the socket transport puts before the parcel data when it
// carries no binder objects: its 40-byte header and zeros up to the data's
// 64-byte boundary.
constexpr size_t kFrameOverhead = 64;
static_assert(kFrameOverhead >= kRawHeaderSize, "a raw message holds its header");

// The raw messages that match a call's frames: the frame's overhead plus the
// parcel's bytes.
WireSizes rawSizes(const WireSizes& wire) {
    return {kFrameOverhead + wire.request, kFrameOverhead + wire.reply};
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Page faults of this process so far: a fresh page of a large buffer costs
// one each time the allocator has given the memory back.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- The two paths ----------------------------------------------------------

// A service and a proxy for it over a fresh in-process connection.
struct InProcess {
    InProcess() {
        service = ndk::SharedRefBase::make<BenchService>();
        connection = AHostConnection_newInProcess();
        ndk::SpAIBinder local = service->asBinder();
        nfc = IZelNfc::fromBinder(ndk::SpAIBinder(AHostConnection_getRemote(connection, local.get())));
    }
    ~InProcess() {
        nfc.reset();
        AHostConnection_delete(connection);
    }
    std::shared_ptr<BenchService> service;
    AHostConnection* connection = nullptr;
    std::shared_ptr<IZelNfc> nfc;
};

// The service process and the client's ends of it.
struct ServiceProcess {
    pid_t pid = -1;
    std::unique_ptr<RawClient> raw;
    // The same ping-pong, answered by a thread that waits in epoll as the
    // transport's pool threads do.
    std::unique_ptr<RawClient> rawEpoll;
    std::shared_ptr<IZelNfc> nfc;  // empty when the service could not be reached
    std::string registryDir;
    std::string error;
};

ServiceProcess* gService = nullptr;
bool gPrintSites = false;
// With --pin, the client process runs on one CPU and the service process on
// another (or the same); -1 leaves both free.
int gClientCpu = -1;
int gServiceCpu = -1;

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string instanceName() { return std::string(IZelNfc::descriptor) + "/default"; }

ServiceProcess* startServiceProcess() {
    auto* sp = new ServiceProcess;
    char dirTemplate[] = "/tmp/zelnfc-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        sp->error = "mkdtemp failed";
        return sp;
    }
    sp->registryDir = dirTemplate;
    setenv("ZELNFC_REGISTRY_DIR", dirTemplate, 1);
    setenv("ZELNFC_TRANSACTION_LIMIT", kTransactionLimitText, 1);

    int fds[2];
    int epollFds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, epollFds) != 0) {
        sp->error = "socketpair failed";
        return sp;
    }
    zelnfc_bench::SpawnOptions options;
    options.args = {"--serve", std::to_string(fds[1]), std::to_string(epollFds[1])};
    options.keep = {fds[1], epollFds[1]};
    if (gServiceCpu >= 0) options.cpus = {gServiceCpu};
    sp->pid = zelnfc_bench::spawnSelf(options);
    close(fds[1]);
    close(epollFds[1]);
    sp->rawEpoll = std::make_unique<RawClient>(epollFds[0]);
    if (gClientCpu >= 0 && !pinTo(gClientCpu)) sp->error = "cannot pin the client process";
    if (sp->pid < 0) {
        close(fds[0]);
        sp->error = "fork failed";
        return sp;
    }
    // The child reports its registration with one byte before it serves.
    pollfd p{fds[0], POLLIN, 0};
    char ready = 0;
    if (poll(&p, 1, 10000) != 1 || read(fds[0], &ready, 1) != 1) {
        close(fds[0]);
        sp->error = "the service process did not start";
        return sp;
    }
    sp->raw = std::make_unique<RawClient>(fds[0]);
    if (ready != 'R') {
        sp->error = "the service process could not register (AServiceManager_addService failed)";
        return sp;
    }
    ndk::SpAIBinder binder(AServiceManager_checkService(instanceName().c_str()));
    sp->nfc = IZelNfc::fromBinder(binder);
    if (sp->nfc == nullptr) sp->error = "AServiceManager_checkService found no service";
    return sp;
}

void stopServiceProcess(ServiceProcess* sp) {
    if (sp == nullptr) return;
    sp->nfc.reset();
    // Closing the raw socket ends the child.
    sp->rawEpoll.reset();
    sp->raw.reset();
    if (sp->pid > 0) {
        int status = 0;
        waitpid(sp->pid, &status, 0);
    }
    if (!sp->registryDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(sp->registryDir, ignored);
    }
    delete sp;
}

// The service process: registers, says so on the socket, then answers the
// raw ping-pong on this thread (and its epoll variant on another) while the
// pool serves the calls.
int serveMain(int fd, int epollFd) {
    std::thread(serveRawEpoll, epollFd).detach();
    AHost_setTransactionLimit(kTransactionLimit);
    auto service = ndk::SharedRefBase::make<BenchService>();
    const binder_exception_t registered =
            AServiceManager_addService(service->asBinder().get(), instanceName().c_str());
    if (registered == EX_NONE) ABinderProcess_startThreadPool();
    const char ready = registered == EX_NONE ? 'R' : 'F';
    if (write(fd, &ready, 1) != 1) return 1;
    serveRaw(fd);
    // The pool's threads are still running; leave without destructors.
    _exit(0);
}

// ---- Benchmarks ---------------------------------------------------------------

void inProcessCall(benchmark::State& state, const Case& c) {
    InProcess path;
    Inputs in(c);
    if (!callOnce(*path.nfc, c, in)) {
        state.SkipWithError("the in-process call failed");
        return;
    }
    const AllocCounts before = allocCounts();
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        if (!callOnce(*path.nfc, c, in)) {
            state.SkipWithError("the in-process call failed");
            break;
        }
    }
    const AllocCounts used = allocCounts() - before;
    const double calls = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["allocs"] = static_cast<double>(used.total) / calls;
    state.counters["faults"] = static_cast<double>(minorFaults() - faultsBefore) / calls;
}

void rawPingPong(benchmark::State& state, const Case& c) {
    if (gService == nullptr || gService->raw == nullptr) {
        state.SkipWithError("no service process");
        return;
    }
    InProcess sizing;
    Inputs in(c);
    const WireSizes raw = rawSizes(wireSizes(sizing.service->asBinder().get(), c, in));
    for (auto _ : state) {
        if (!gService->raw->roundTrip(raw.request, raw.reply)) {
            state.SkipWithError("the raw round trip failed");
            break;
        }
    }
    state.counters["bytes_out"] = static_cast<double>(raw.request);
    state.counters["bytes_back"] = static_cast<double>(raw.reply);
}

void crossProcessCall(benchmark::State& state, const Case& c) {
    if (gService == nullptr || gService->nfc == nullptr) {
        state.SkipWithError(gService == nullptr ? "no service process" : gService->error.c_str());
        return;
    }
    InProcess sizing;
    Inputs in(c);
    const WireSizes raw = rawSizes(wireSizes(sizing.service->asBinder().get(), c, in));
    IZelNfc& nfc = *gService->nfc;
    if (!callOnce(nfc, c, in)) {
        state.SkipWithError("the cross-process call failed");
        return;
    }
    std::vector<double> rawTimes;
    std::vector<double> epollTimes;
    std::vector<double> callTimes;
    rawTimes.reserve(1 << 16);
    epollTimes.reserve(1 << 16);
    callTimes.reserve(1 << 16);
    double rawTotal = 0;
    double callTotal = 0;
    // The raw ping-pong's buffers are made once, so the faults are the call's.
    const long faultsBefore = minorFaults();
    // Calls and raw round trips alternate in short blocks rather than one by
    // one: each then runs with its own code and data warm, as in a caller's
    // loop, and both still see the same drift of a shared machine. The
    // epoll variant runs its own block too.
    int64_t sinceRaw = kBlock;
    bool ok = true;
    for (auto _ : state) {
        if (sinceRaw == kBlock) {
            sinceRaw = 0;
            for (int i = 0; i < kBlock && ok; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                ok = gService->raw->roundTrip(raw.request, raw.reply);
                rawTimes.push_back(seconds(std::chrono::steady_clock::now() - t0));
                rawTotal += rawTimes.back();
            }
            for (int i = 0; i < kBlock && ok; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                ok = gService->rawEpoll->roundTrip(raw.request, raw.reply);
                epollTimes.push_back(seconds(std::chrono::steady_clock::now() - t0));
            }
            if (!ok) {
                state.SkipWithError("a raw round trip failed");
                break;
            }
        }
        ++sinceRaw;
        const auto t1 = std::chrono::steady_clock::now();
        const bool callOk = callOnce(nfc, c, in);
        const auto t2 = std::chrono::steady_clock::now();
        if (!callOk) {
            state.SkipWithError("the cross-process call failed");
            break;
        }
        callTimes.push_back(seconds(t2 - t1));
        callTotal += callTimes.back();
        state.SetIterationTime(callTimes.back());
    }
    const double rawMedian = median(rawTimes);
    const double callMedian = median(callTimes);
    state.counters["raw_us"] = rawMedian * 1e6;
    state.counters["call_us"] = callMedian * 1e6;
    state.counters["ratio"] = rawMedian > 0 ? callMedian / rawMedian : 0;
    state.counters["ratio_mean"] = rawTotal > 0 ? callTotal / rawTotal : 0;
    const double epollMedian = median(epollTimes);
    state.counters["epoll_us"] = epollMedian * 1e6;
    state.counters["epoll_ratio"] = rawMedian > 0 ? epollMedian / rawMedian : 0;
    state.counters["client_faults"] = static_cast<double>(minorFaults() - faultsBefore) /
                                      static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void setAllocCounters(benchmark::State& state, const char* prefix, const AllocCounts& counts,
                      int calls) {
    auto perCall = [&](uint64_t n) { return static_cast<double>(n) / calls; };
    const std::string p = prefix;
    state.counters[p + "parcel"] = perCall(counts.byKind[int(AllocKind::Parcel)]);
    state.counters[p + "status"] = perCall(counts.byKind[int(AllocKind::Status)]);
    state.counters[p + "value"] = perCall(counts.byKind[int(AllocKind::Value)]);
    state.counters[p + "required"] = perCall(counts.required());
    state.counters[p + "other"] = perCall(counts.other());
}

// Classified counts of kCountedCalls calls after one warm-up call (which
// fills caches such as the proxy's and the transport's first socket).
// `onStart` runs between the two; false from it ends the count.
template <typename Call, typename OnStart>
bool countCalls(Call&& call, AllocCounts* counts, OnStart&& onStart) {
    if (!call() || !onStart()) return false;
    clearSites();
    setClassifying(true);
    setRecordingSites(gPrintSites);
    const AllocCounts before = allocCounts();
    bool ok = true;
    for (int i = 0; i < kCountedCalls && ok; ++i) ok = call();
    *counts = allocCounts() - before;
    setRecordingSites(false);
    setClassifying(false);
    return ok;
}

void inProcessAllocations(benchmark::State& state, const Case& c) {
    InProcess path;
    Inputs in(c);
    for (auto _ : state) {
        AllocCounts counts;
        if (!countCalls([&] { return callOnce(*path.nfc, c, in); }, &counts, [] { return true; })) {
            state.SkipWithError("the in-process call failed");
            return;
        }
        setAllocCounters(state, "", counts, kCountedCalls);
    }
    if (gPrintSites) printSites((std::string("in-process ") + c.name).c_str(), kCountedCalls);
}

void crossProcessAllocations(benchmark::State& state, const Case& c) {
    if (gService == nullptr || gService->nfc == nullptr) {
        state.SkipWithError(gService == nullptr ? "no service process" : gService->error.c_str());
        return;
    }
    Inputs in(c);
    IZelNfc& nfc = *gService->nfc;
    for (auto _ : state) {
        AllocCounts client;
        AllocCounts service;
        // The service process counts from after the warm-up call.
        if (!countCalls([&] { return callOnce(nfc, c, in); }, &client,
                        [] { return gService->raw->startCounting(); }) ||
            !gService->raw->stopCounting(&service)) {
            state.SkipWithError("the cross-process call failed");
            return;
        }
        setAllocCounters(state, "", client, kCountedCalls);
        setAllocCounters(state, "svc_", service, kCountedCalls);
    }
    if (gPrintSites) {
        printSites((std::string("client process ") + c.name).c_str(), kCountedCalls);
        if (!gService->raw->printSites(kCountedCalls)) std::fprintf(stderr, "no service sites\n");
    }
}

// ---- The summary ----------------------------------------------------------------

// Prints as the console reporter does, and keeps each benchmark's counters
// for the summary: those of its last run, and with repetitions those of each
// aggregate (median, min, max).
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            const std::string which = run.run_type == Run::RT_Aggregate ? run.aggregate_name : "";
            // The registered name, without suffixes such as /manual_time.
            auto& counters = kept_[run.run_name.function_name][which];
            counters.clear();
            for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
        }
    }

    // The counter of the median over repetitions, or of the last run; with
    // `which`, of that aggregate only. Negative when there is none.
    double counter(const std::string& benchmark, const std::string& name,
                   const char* which = nullptr) const {
        auto b = kept_.find(benchmark);
        if (b == kept_.end()) return -1;
        for (const char* w : {which, "median", ""}) {
            if (w == nullptr) continue;
            auto a = b->second.find(w);
            if (a != b->second.end()) {
                auto c = a->second.find(name);
                if (c != a->second.end()) return c->second;
            }
            if (which != nullptr) return -1;
        }
        return -1;
    }

    // Whether any benchmark ended with an error (a call or a round trip failed).
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
    // benchmark -> aggregate ("" for a single run) -> counter -> value
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> kept_;
};

std::string cpuNote() {
    if (gClientCpu >= 0) {
        char pinned[96];
        std::snprintf(pinned, sizeof pinned, "client process pinned to CPU %d, service process to CPU %d",
                      gClientCpu, gServiceCpu);
        return pinned;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "affinity unknown";
    const int allowed = CPU_COUNT(&set);
    char text[96];
    if (allowed >= online) {
        std::snprintf(text, sizeof text, "both processes free on all %ld CPUs", online);
    } else {
        std::snprintf(text, sizeof text, "both processes pinned to %d of %ld CPUs", allowed, online);
    }
    return text;
}

void printSummary(const SummaryReporter& r) {
    std::printf("\n== cross-process call / raw ping-pong of the same bytes, same two processes\n"
                "   (each run: median call / median round trip, in alternating blocks of 16; with repetitions: the "
                "median run [min-max]; %s)\n",
                cpuNote().c_str());
    for (const Case& c : kCases) {
        const std::string name = std::string("CrossProcess/") + c.name;
        const double ratio = r.counter(name, "ratio");
        if (ratio < 0) {
            std::printf("  %-22s  not run%s%s\n", c.name, gService && !gService->error.empty() ? ": " : "",
                        gService ? gService->error.c_str() : "");
            continue;
        }
        char target[48] = "";
        if (c.target > 0) {
            std::snprintf(target, sizeof target, "  target %.1f: %s", c.target,
                          ratio <= c.target ? "met" : "NOT met");
        }
        char range[48] = "";
        const double low = r.counter(name, "ratio", "min");
        const double high = r.counter(name, "ratio", "max");
        if (low >= 0 && high >= 0) std::snprintf(range, sizeof range, " [%.2f-%.2f]", low, high);
        std::printf("  %-22s  ratio %5.2f%s  (mean ratio %5.2f; call %.1f us, raw %.1f us; raw "
                    "with the pool's epoll wait %.2f; %.0f page faults per call in the client)%s\n",
                    c.name, ratio, range, r.counter(name, "ratio_mean"), r.counter(name, "call_us"),
                    r.counter(name, "raw_us"), r.counter(name, "epoll_ratio"),
                    r.counter(name, "client_faults"), target);
    }
    std::printf("\n== heap allocations per call: required (parcel + status + value) / other\n");
    for (const Case& c : kCases) {
        const std::string in = std::string("Allocations/InProcess/") + c.name;
        const std::string cross = std::string("Allocations/CrossProcess/") + c.name;
        auto line = [&](const char* label, const std::string& bench, const std::string& p) {
            if (r.counter(bench, p + "required") < 0) return;
            std::printf("  %-22s %-16s required %5.2f (parcel %.2f, status %.2f, value %.2f)  other %5.2f\n",
                        c.name, label, r.counter(bench, p + "required"), r.counter(bench, p + "parcel"),
                        r.counter(bench, p + "status"), r.counter(bench, p + "value"),
                        r.counter(bench, p + "other"));
        };
        line("in-process", in, "");
        line("client process", cross, "");
        line("service process", cross, "svc_");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        return serveMain(std::atoi(argv[2]), std::atoi(argv[3]));
    }

    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--alloc-sites") == 0) {
            gPrintSites = true;
            continue;
        }
        if (std::strncmp(argv[i], "--pin=", 6) == 0) {
            if (std::sscanf(argv[i] + 6, "%d,%d", &gClientCpu, &gServiceCpu) != 2 || gClientCpu < 0 ||
                gServiceCpu < 0) {
                std::fprintf(stderr, "bench_zelnfc: --pin=CLIENT_CPU,SERVICE_CPU\n");
                return 2;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    int benchArgc = static_cast<int>(args.size());
    benchmark::Initialize(&benchArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 2;

    AHost_setTransactionLimit(kTransactionLimit);
    // Before any thread of ours exists; the child is exec'd.
    gService = startServiceProcess();
    if (!gService->error.empty()) std::fprintf(stderr, "bench_zelnfc: %s\n", gService->error.c_str());

    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("InProcess/") + c.name).c_str(), inProcessCall, c);
    }
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("RawPingPong/") + c.name).c_str(), rawPingPong, c);
        benchmark::RegisterBenchmark((std::string("CrossProcess/") + c.name).c_str(), crossProcessCall, c)
                ->UseManualTime()
                ->ComputeStatistics("min", [](const std::vector<double>& v) {
                    return *std::min_element(v.begin(), v.end());
                })
                ->ComputeStatistics("max", [](const std::vector<double>& v) {
                    return *std::max_element(v.begin(), v.end());
                });
    }
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("Allocations/InProcess/") + c.name).c_str(),
                                     inProcessAllocations, c)
                ->Iterations(1);
        benchmark::RegisterBenchmark((std::string("Allocations/CrossProcess/") + c.name).c_str(),
                                     crossProcessAllocations, c)
                ->Iterations(1);
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter);
    std::fflush(stdout);

    stopServiceProcess(gService);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
