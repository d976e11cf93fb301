// What hostile peers cost everyone else: the latency of a legitimate
// client's calls while an attack on the service goes on, against the same
// calls without it, in the same run.
//
//   bench_hostile [benchmark flags]
//
// For each attack the program starts a copy of itself (`--serve`) as the
// service, on four pool threads and under a descriptor limit of 1024 (a
// usual default), stopping on SIGTERM as the reference service does. The
// legitimate client is a process of its own, as a real client is (a copy of
// this program with `--calls N`, which writes the time of each call to its
// standard output, and on its standard error why one failed): a peer's
// shares bound the attacker, not the others. Attack/<name> makes kCalls
// calls of isJcopUpdateRequired from a fresh client with no attacker; then
// starts the attack in kForkedAttackers peer processes, as an attacker that
// forks to get around each peer process's share would, each a fresh copy of
// this program (`--attack NAME`, which runs the attack until it is killed
// and says on its standard output once it is going); and kWarmupMs after
// every one has said so, makes kCalls more from another fresh client.
// Its counters are the medians and 99th percentiles of both (µs) and what
// the attack added; attackers_ready, how many of the processes said their
// attack was going within kAttackersReadyMs; fresh_clients_served, how many
// of kFreshClients new client processes (kFreshClientCalls calls each, then
// an ioctl of nearly 1 MiB) started during the attack got their session and
// every answer; the service's descriptors beside the budget of its sessions
// (descriptor_budget) under its limit of 1024; the resident memory and the
// memory files' pages the attack added; registration_free_ms: how long
// after a SIGTERM sent while the attack still went on the service's name
// was free for a new service, and sigterm_ms: how long it took to exit (-1:
// not within five seconds, as when a peer's file system holds a close of
// its; it is reaped once the attackers, and with them their file systems,
// are killed). When a legitimate client is refused, the error that says so
// carries the counters (an error hides them).
#include "answering_service.h"
#include "spawn_self.h"
#include "support/blocking_fuse.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <binder_host/binder_host.h>
#include <binder_host/status_names.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using Clock = std::chrono::steady_clock;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";
constexpr int kCalls = 2000;
constexpr int kForkedAttackers = 8;
constexpr int kAttackersReadyMs = 30000;
constexpr int kWarmupMs = 200;
constexpr int kFreshClients = 10;
constexpr int kFreshClientCalls = 20;
constexpr rlim_t kServiceDescriptorLimit = 1024;

class Service final : public zelnfc_bench::AnsweringService {
public:
    ndk::ScopedAStatus getVendorParam(const std::string&, std::string* value) override {
        *value = "v";
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        *out = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
    // A naive dump: as much as it is asked for, with plain blocking writes.
    // It writes one block of text over and over rather than making all of
    // it first, so that what a dump stuck on its reader holds is the
    // platform's: 4 MB of the service's own for each of the dumps the
    // platform runs at once would be most of the memory measured.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        static const std::string kText(64 * 1024, 'x');
        const size_t size = numArgs > 0 ? std::strtoul(args[0], nullptr, 10) : 0;
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, kText.data(), std::min(kText.size(), size - done));
            if (n <= 0) return STATUS_UNKNOWN_ERROR;
            done += static_cast<size_t>(n);
        }
        return STATUS_OK;
    }
};

int serveMain() {
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kServiceDescriptorLimit);
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    // SIGTERM, blocked in every thread, is taken by one that stops the pool.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
    if (AServiceManager_addService(service->asBinder().get(), kInstance.c_str()) != EX_NONE) {
        return 1;
    }
    ABinderProcess_startThreadPool();
    std::thread([stop] {
        int taken = 0;
        while (sigwait(&stop, &taken) != 0) {
        }
        AHost_stopThreadPool();
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 0;
}

const char* gSelf = nullptr;
pid_t gService = -1;
// The processes running the attack, killed once the service is stopped.
std::vector<pid_t> gAttackers;

// Starts a copy of this program with `args`, its standard output on `out`
// and, when `quiet`, its standard error on /dev/null. It dies with this
// program's main thread however that ends.
pid_t spawnSelf(std::vector<std::string> args, int out, bool quiet) {
    zelnfc_bench::SpawnOptions options;
    options.args = std::move(args);
    options.standardOutput = out;
    options.quiet = quiet;
    return zelnfc_bench::spawnSelf(options);
}

std::string socketPath() {
    char path[256] = {};
    (void)AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path);
    return path;
}

// Whether the registration's lock is free: no live service holds the name.
bool registrationFree() {
    std::string lock = socketPath();
    const size_t suffix = lock.rfind(".sock");
    if (suffix == std::string::npos) return false;
    lock.replace(suffix, std::string::npos, ".lock");
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// After SIGTERM: the milliseconds until the service's name was free
// (*registrationFreeMs, -1 for never) and until it exited (returned; -1
// when it has not within five seconds: it is left for reapService, since
// SIGKILL cannot end a process whose thread a file system holds).
double stopService(double* registrationFreeMs) {
    const auto start = Clock::now();
    auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    kill(gService, SIGTERM);
    *registrationFreeMs = -1;
    for (;;) {
        if (*registrationFreeMs < 0 && registrationFree()) *registrationFreeMs = since();
        if (waitpid(gService, nullptr, WNOHANG) == gService) {
            gService = -1;
            if (*registrationFreeMs < 0) *registrationFreeMs = since();
            break;
        }
        if (Clock::now() - start > std::chrono::seconds(5)) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return since();
}

// Ends a service that did not exit on SIGTERM.
void reapService() {
    if (gService <= 0) return;
    kill(gService, SIGKILL);
    waitpid(gService, nullptr, 0);
    gService = -1;
}

bool startService() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    // Its lines about the attacks are not this program's output.
    gService = spawnSelf({"--serve"}, ready[1], true);
    close(ready[1]);
    char line[16] = {};
    const bool started = gService > 0 && read(ready[0], line, sizeof line - 1) > 0;
    close(ready[0]);
    return started && std::strncmp(line, "ready", 5) == 0;
}

// Microseconds of each of `count` calls, made by this process as a client.
std::vector<double> timeCalls(int count) {
    std::vector<double> times;
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    if (nfc == nullptr) {
        char reason[256] = {};
        const binder_status_t status = AHost_getLastLookupStatus(reason, sizeof reason);
        std::fprintf(stderr, "bench_hostile: a legitimate client found no service: %s %s\n",
                     AHost_statusName(status), reason);
        return times;
    }
    times.reserve(static_cast<size_t>(count));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        bool required = false;
        const auto start = Clock::now();
        const ndk::ScopedAStatus status = nfc->isJcopUpdateRequired(&required);
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        const bool ok = status.isOk() && required;
        times.push_back(ok ? took : 1e9);  // a failed call counts as forever
        if (!ok && failed++ == 0) {
            std::fprintf(stderr, "bench_hostile: a legitimate call failed: %s\n",
                         status.getDescription().c_str());
        }
    }
    return times;
}

// The largest call a client makes by default: an ioctl of nearly 1 MiB,
// which never arrives in one read (the service holds it as a frame in
// progress until it is whole).
bool largeCallAnswered() {
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    const std::vector<uint8_t> data((size_t{1} << 20) - 4096, 7);
    std::vector<uint8_t> echoed;
    if (nfc == nullptr) return false;
    const ndk::ScopedAStatus status = nfc->ioctl(5, data, &echoed);
    if (status.isOk() && echoed == data) return true;
    std::fprintf(stderr, "bench_hostile: a legitimate large call failed: %s\n",
                 status.getDescription().c_str());
    return false;
}

int callsMain(int count, bool large) {
    const std::vector<double> times = timeCalls(count);
    if (times.empty()) return 3;
    if (large && !largeCallAnswered()) return 4;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(times.data());
    const size_t size = times.size() * sizeof(double);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes + done, size - done);
        if (n <= 0) return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The calls of a legitimate client process of its own (and, when `large`,
// one large call after them); empty when it was refused or any failed.
std::vector<double> legitimateCalls(int count, bool large = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args{"--calls", std::to_string(count)};
    if (large) args.emplace_back("--large");
    const pid_t pid = spawnSelf(args, out[1], false);
    close(out[1]);
    std::vector<double> times(static_cast<size_t>(count));
    size_t got = 0;
    uint8_t* into = reinterpret_cast<uint8_t*>(times.data());
    const size_t want = times.size() * sizeof(double);
    while (got < want) {
        const ssize_t n = read(out[0], into + got, want - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(out[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (got != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return times;
}

// The descriptor budget of the service's sessions under its limit.
size_t gServiceBudget = 0;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// How an attacker process tells the benchmark that its attack is going, or
// that it cannot be made (a machine without FUSE): a line on its standard
// output, the first told only.
class Ready {
public:
    void go() { tell("ready\n"); }
    void cannot(const std::string& why) { tell("cannot: " + why + "\n"); }

private:
    void tell(const std::string& line) {
        if (told_) return;
        told_ = true;
        (void)!write(STDOUT_FILENO, line.data(), line.size());
    }
    bool told_ = false;
};

// An attack, as each of its processes makes it: told ready once it is
// going, it either goes on for ever or returns, and its process then holds
// what it made until it is killed.
struct Attack {
    const char* name;
    void (*run)(Ready& ready);
};

// A raw session past its hello with one channel: {control, channel}.
std::pair<int, int> rawSession() {
    const int control = AHost_connectRaw(socketPath().c_str());
    if (control < 0 || !raw_frames::hello(control)) return {control, -1};
    return {control, raw_frames::offerChannel(control)};
}

std::vector<uint8_t> pingOfRoot(size_t dataBytes = 0) {
    std::vector<uint8_t> ping =
            raw_frames::frameOf(raw_frames::kPing, std::vector<uint8_t>(dataBytes, 0));
    const uint64_t root = 1;
    std::memcpy(ping.data() + raw_frames::kTargetAt, &root, 8);
    return ping;
}

// The end of a raw session, and a pause before the next, so that a refused
// attacker does not spin.
void endSession(std::pair<int, int> session) {
    if (session.first >= 0) close(session.first);
    if (session.second >= 0) close(session.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// As many sessions as one peer process may have, each with every channel
// and pending dump descriptor a session may have; all held.
void fillDescriptors() {
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int s = 0; s < 32; ++s) {
        const int control = AHost_connectRaw(socketPath().c_str());
        if (control < 0) break;
        if (!raw_frames::hello(control)) continue;
        for (int c = 0; c < 64; ++c) {
            if (raw_frames::offerChannel(control) < 0) break;
        }
        for (uint32_t d = 0; d < 64; ++d) {
            std::vector<uint8_t> frame = raw_frames::frameOf(raw_frames::kDescriptor, {});
            std::memcpy(frame.data() + raw_frames::kCodeAt, &d, sizeof d);
            if (!raw_frames::sendWithDescriptors(control, frame, {devNull})) break;
        }
    }
    close(devNull);
}

// A descriptor of a FUSE file system that never answers, sent each way a
// peer can send one: with the hello, as a channel, as a region, as a dump's
// descriptor; each session then closed.
void sendBlockingDescriptors(blocking_fuse::Server& fuse) {
    for (int way = 0; way < 4; ++way) {
        const int control = AHost_connectRaw(socketPath().c_str());
        if (control < 0) return;
        if (way == 0) {
            (void)(fuse.sendWithFile(control, raw_frames::helloFrame()) &&
                   raw_frames::helloReply(control));
        } else if (raw_frames::hello(control, way == 2 ? 1 : 0)) {
            std::vector<uint8_t> frame = raw_frames::frameOf(way == 1 ? 3 : way == 2 ? 13 : 10, {});
            const uint32_t code = 1;
            if (way == 3) std::memcpy(frame.data() + raw_frames::kCodeAt, &code, 4);
            if (fuse.sendWithFile(control, frame) && way == 2) {
                std::vector<uint8_t> offer = raw_frames::frameOf(raw_frames::kChannel, {});
                const uint32_t withRegion = 1;
                std::memcpy(offer.data() + raw_frames::kFlagsAt, &withRegion, 4);
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                    (void)raw_frames::sendWithDescriptors(control, offer, {pair[1]});
                    close(pair[0]);
                    close(pair[1]);
                }
            }
        }
        close(control);
    }
}

// Writes `frame` again and again (each with a new id) for as long as `fd`
// takes it, waiting while it is full; returns once the session has ended.
void writeUntilEnded(int fd, std::vector<uint8_t> frame) {
    for (uint64_t id = 1;; ++id) {
        std::memcpy(frame.data() + raw_frames::kTransactionIdAt, &id, 8);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) < 0) return;
        if ((p.revents & POLLOUT) == 0) continue;
        if (!raw_frames::writeAll(fd, frame.data(), frame.size())) return;
    }
}

// A peer's sessions, each with every channel it may have, each channel
// carrying all but the last byte of a frame of the largest size; sessions
// the service ends are opened again, over and over.
void partialFrames(Ready& ready) {
    std::vector<uint8_t> frame = pingOfRoot(size_t{1} << 20);
    frame.pop_back();
    for (;;) {
        std::vector<int> open;
        for (int s = 0; s < 32; ++s) {
            const auto [control, first] = rawSession();
            open.push_back(control);
            for (int c = 0; c < 64 && first >= 0; ++c) {
                const int channel = c == 0 ? first : raw_frames::offerChannel(control);
                if (channel < 0) break;
                open.push_back(channel);
                (void)raw_frames::writeAll(channel, frame.data(), frame.size());
            }
        }
        ready.go();
        // Past the frame deadline the sessions are gone: again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int fd : open) close(fd);
    }
}

// A peer's sessions, each with every channel it may have, each channel with
// a region whose request slot it fills with 60 KB once; then it unmaps its
// own copy, so that only the service's mapping keeps the pages.
void filledRegions() {
    const size_t slot = AHost_getSocketLimits().sharedMemorySlotBytes;
    const size_t size = 5 * 64 + 2 * slot;
    for (int s = 0; s < 32; ++s) {
        const int control = AHost_connectRaw(socketPath().c_str());
        uint32_t flags = 0;
        if (control < 0 || !raw_frames::hello(control, 1, &flags) || (flags & 1) == 0) return;
        for (int c = 0; c < 64; ++c) {
            const int region = memfd_create("bench-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (region < 0 || ftruncate(region, static_cast<off_t>(size)) != 0 ||
                fcntl(region, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
                return;
            }
            void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
            if (mapped != MAP_FAILED) {
                // The request slot's payload, after the five lines of words.
                std::memset(static_cast<uint8_t*>(mapped) + 5 * 64, 7, 60 * 1000);
                munmap(mapped, size);
            }
            const int channel = raw_frames::offerChannel(control, region);
            close(region);
            if (channel < 0) break;
        }
    }
}

// Shmem of the whole machine, in MiB: the pages of memory files, which a
// region's pages stay among for as long as anyone maps it.
double shmemMiB() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    while (meminfo >> key) {
        if (key == "Shmem:") {
            double kib = 0;
            meminfo >> kib;
            return kib / 1024;
        }
        meminfo.ignore(4096, '\n');
    }
    return 0;
}

double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// An attacker's FUSE file system, which its SIGTERM handler ends.
pid_t gFileSystem = -1;
std::string gMountPoint;

// Each runs in every one of the kForkedAttackers processes: the fair shares
// of descriptors, sessions and memory must let a newcomer in however many
// there are.
const Attack kAttacks[] = {
        {"partial_frames", partialFrames},
        {"filled_regions", [](Ready&) { filledRegions(); }},
        // Its share of sessions, each with every channel and pending dump
        // descriptor a session may have.
        {"descriptor_table", [](Ready&) { fillDescriptors(); }},
        // Its share of sessions, together every session the service serves.
        {"idle_sessions",
         [](Ready&) {
             for (int i = 0; i < 32; ++i) {
                 const int fd = AHost_connectRaw(socketPath().c_str());
                 if (fd < 0) break;
                 if (!raw_frames::hello(fd)) close(fd);
             }
         }},
        {"hello_flood",
         [](Ready& ready) {
             for (;;) {
                 std::vector<int> open;
                 for (int i = 0; i < 200; ++i) {
                     const int fd = AHost_connectRaw(socketPath().c_str());
                     if (fd >= 0) open.push_back(fd);
                 }
                 for (int f : open) close(f);
                 ready.go();
             }
         }},
        // Sessions that take none of their replies, one after another.
        {"unread_replies",
         [](Ready& ready) {
             for (;;) {
                 const std::pair<int, int> session = rawSession();
                 ready.go();
                 if (session.second >= 0) writeUntilEnded(session.second, pingOfRoot());
                 endSession(session);
             }
         }},
        // Sessions that send a frame a byte at a time, one after another.
        {"trickle",
         [](Ready& ready) {
             const std::vector<uint8_t> ping = pingOfRoot(4096);
             for (;;) {
                 const std::pair<int, int> session = rawSession();
                 ready.go();
                 for (size_t i = 0;
                      session.second >= 0 && raw_frames::writeAll(session.second, &ping[i], 1);
                      i = (i + 1) % ping.size()) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 }
                 endSession(session);
             }
         }},
        {"unread_dump",
         [](Ready& ready) {
             ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
             int pipeFds[2];
             if (binder.get() == nullptr || pipe2(pipeFds, O_CLOEXEC) != 0) return;
             // Dumps that block on a pipe nobody reads, again and again.
             std::vector<std::thread> dumps;
             for (int i = 0; i < 8; ++i) {
                 dumps.emplace_back([&binder, fd = pipeFds[1]] {
                     const char* args[] = {"4000000"};
                     for (;;) {
                         (void)AIBinder_dump(binder.get(), fd, args, 1);
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     }
                 });
             }
             ready.go();
             for (std::thread& t : dumps) t.join();
         }},
        {"one_socket_offered_again",
         [](Ready& ready) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
             for (;;) {
                 const int control = AHost_connectRaw(socketPath().c_str());
                 if (control < 0) return;
                 if (raw_frames::hello(control)) {
                     for (int i = 0; i < 64; ++i) {
                         if (!raw_frames::sendWithDescriptors(
                                     control, raw_frames::frameOf(raw_frames::kChannel, {}),
                                     {pair[1]})) {
                             break;
                         }
                     }
                 }
                 close(control);
                 ready.go();
             }
         }},
        {"blocking_descriptor",
         [](Ready& ready) {
             // Every way round, again and again: the closes that the
             // service leaves waiting count against this process's share,
             // which in the end refuses its new sessions.
             blocking_fuse::Server fuse({ZELNFC_FUSE_SERVER_PATH});
             std::string whyNot;
             if (!fuse.start(&whyNot)) {
                 ready.cannot("no FUSE file system of our own: " + whyNot);
                 return;
             }
             // The file system goes with this process on SIGTERM: were it
             // left to die with it, its mounter's own close of the file
             // would wait on its server for ever.
             gFileSystem = fuse.processGroup();
             gMountPoint = fuse.mountPoint();
             signal(SIGTERM, [](int) {
                 kill(-gFileSystem, SIGKILL);
                 waitpid(gFileSystem, nullptr, 0);
                 rmdir(gMountPoint.c_str());
                 _exit(0);
             });
             for (;;) {
                 sendBlockingDescriptors(fuse);
                 ready.go();
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
         }},
        {"large_requests",
         [](Ready& ready) {
             ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
             std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
             if (nfc == nullptr) return;
             const std::vector<uint8_t> data(900 * 1024, 7);
             std::vector<std::thread> callers;
             for (int t = 0; t < 8; ++t) {
                 callers.emplace_back([&] {
                     for (;;) {
                         std::vector<uint8_t> echoed;
                         (void)nfc->ioctl(5, data, &echoed);
                     }
                 });
             }
             ready.go();
             for (std::thread& t : callers) t.join();
         }},
};

// `--attack NAME`: an attacker process; never returns.
[[noreturn]] void attackMain(const char* name) {
    signal(SIGPIPE, SIG_IGN);
    const auto found =
            std::find_if(std::begin(kAttacks), std::end(kAttacks),
                         [name](const Attack& a) { return std::strcmp(a.name, name) == 0; });
    if (found == std::end(kAttacks)) _exit(2);
    Ready ready;
    found->run(ready);
    ready.go();
    for (;;) pause();
}

// Starts `a` in kForkedAttackers processes: how many said within
// kAttackersReadyMs that it was going, *whyNot what one said instead.
int startAttackers(const Attack& a, std::string* whyNot) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 0;
    for (int p = 0; p < kForkedAttackers; ++p) {
        // Their lines about the service's answers are not this program's output.
        const pid_t pid = spawnSelf({"--attack", a.name}, ready[1], true);
        if (pid > 0) gAttackers.push_back(pid);
    }
    close(ready[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAttackersReadyMs);
    std::string told;
    int going = 0;
    for (size_t lines = 0; lines < gAttackers.size();) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{ready[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char bytes[256];
        const ssize_t n = read(ready[0], bytes, sizeof bytes);
        if (n <= 0) break;
        told.append(bytes, static_cast<size_t>(n));
        for (size_t end = told.find('\n'); end != std::string::npos; end = told.find('\n')) {
            ++lines;
            if (told.compare(0, end, "ready") == 0) {
                ++going;
            } else {
                *whyNot = told.substr(0, end);
            }
            told.erase(0, end + 1);
        }
    }
    close(ready[0]);
    return going;
}

// SIGTERM, which ends an attacker with what it started, then SIGKILL for
// any still there after a second.
void killAttackers() {
    for (const pid_t pid : gAttackers) kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (const pid_t pid : gAttackers) {
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
    }
    gAttackers.clear();
}

void attack(benchmark::State& state, const Attack& a) {
    for (auto _ : state) {
        if (!startService()) {
            state.SkipWithError("the service did not start");
            return;
        }
        const std::vector<double> quiet = legitimateCalls(kCalls);
        const double quietResident = residentMiB(gService);
        const double quietShmem = shmemMiB();
        std::string whyNot;
        state.counters["attackers_ready"] = startAttackers(a, &whyNot);
        std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
        const std::vector<double> loud = legitimateCalls(kCalls);
        int served = 0;
        for (int c = 0; c < kFreshClients; ++c) {
            served += legitimateCalls(kFreshClientCalls, true).size() ==
                                      static_cast<size_t>(kFreshClientCalls)
                              ? 1
                              : 0;
        }
        state.counters["fresh_clients_served"] = served;
        state.counters["service_descriptors"] = static_cast<double>(std::distance(
                std::filesystem::directory_iterator("/proc/" + std::to_string(gService) + "/fd"),
                std::filesystem::directory_iterator()));
        state.counters["descriptor_budget"] = static_cast<double>(gServiceBudget);
        // What the attack made the service hold: its resident memory, and
        // the memory files' pages (regions) added on the machine.
        state.counters["added_service_rss_mib"] = residentMiB(gService) - quietResident;
        state.counters["added_shmem_mib"] = shmemMiB() - quietShmem;
        double registrationFreeMs = -1;
        state.counters["sigterm_ms"] = stopService(&registrationFreeMs);
        state.counters["registration_free_ms"] = registrationFreeMs;
        killAttackers();
        reapService();
        if (!whyNot.empty()) {
            state.SkipWithError(whyNot.c_str());
            return;
        }
        if (quiet.size() != static_cast<size_t>(kCalls) ||
            loud.size() != static_cast<size_t>(kCalls)) {
            // An error hides the counters: what there is goes with it.
            std::string error = "a legitimate client was refused;";
            for (const auto& [name, counter] : state.counters) {
                error += " " + name + "=" + std::to_string(counter.value);
            }
            state.SkipWithError(error.c_str());
            return;
        }
        const double quietMedian = percentile(quiet, 0.5);
        const double quietP99 = percentile(quiet, 0.99);
        const double loudMedian = percentile(loud, 0.5);
        const double loudP99 = percentile(loud, 0.99);
        state.counters["base_median_us"] = quietMedian;
        state.counters["base_p99_us"] = quietP99;
        state.counters["median_us"] = loudMedian;
        state.counters["p99_us"] = loudP99;
        state.counters["added_median_us"] = loudMedian - quietMedian;
        state.counters["added_p99_us"] = loudP99 - quietP99;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serveMain();
    if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "--large") == 0)) &&
        std::strcmp(argv[1], "--calls") == 0) {
        return callsMain(std::atoi(argv[2]), argc == 4);
    }
    if (argc == 3 && std::strcmp(argv[1], "--attack") == 0) attackMain(argv[2]);
    gSelf = argv[0];
    signal(SIGPIPE, SIG_IGN);
    char dirTemplate[] = "/tmp/zelnfc-bench-hostile-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("bench_hostile: mkdtemp");
        return 1;
    }
    setenv("ZELNFC_REGISTRY_DIR", dirTemplate, 1);
    // The budget the service works with, as the platform derives it under
    // the service's limit (read here under it for a moment).
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlimit lowered = files;
        lowered.rlim_cur = std::min<rlim_t>(files.rlim_max, kServiceDescriptorLimit);
        if (setrlimit(RLIMIT_NOFILE, &lowered) == 0) {
            gServiceBudget = AHost_getSocketLimits().descriptorBudget;
            (void)setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // The attackers, which inherit it, hold many descriptors of their own.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    for (const Attack& a : kAttacks) {
        benchmark::RegisterBenchmark((std::string("Attack/") + a.name).c_str(), attack, a)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dirTemplate, ignored);
    return 0;
}
