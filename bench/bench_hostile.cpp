// What one misbehaving client costs everyone else: the latency of a
// legitimate client's calls while a hostile peer attacks the service, against
// the same calls without the attacker, in the same run.
//
//   bench_hostile [benchmark flags]
//
// For each attack the program starts a copy of itself (`--serve`) as the
// service, on four pool threads and under a descriptor limit of 1024 (a
// usual default), stopping on SIGTERM as the reference service does. Then
// Attack/<name> makes kCalls calls of isJcopUpdateRequired from a fresh
// client with no attacker, then kCalls more while the attacker goes on; its
// counters are the medians and 99th percentiles of both (µs) and what the
// attack added, the descriptors the service held then, the resident memory
// and the memory files' pages the attack added, registration_free_ms: how
// long after a SIGTERM sent while the attack still went on the service's
// name was free for a new service, and sigterm_ms: how long it took to exit
// (-1: not within five seconds, as when a peer's file system holds a close
// of its; it is reaped once the attack has ended).
// The attacker runs in this process, one peer process, or (the forked_
// attacks and those named for several processes) in processes forked from
// it, each a peer process, as an attacker that forks to get around each
// peer process's share; the legitimate client is a process of its own (a
// copy of this program with `--calls N`, which writes the time of each call
// to its standard output), as a real client is: a peer's shares bound the
// attacker, not the others. Beside the times: fresh_clients_served, how many
// of kFreshClients new client processes (kFreshClientCalls calls each, then
// an ioctl of nearly 1 MiB) started during the attack got their session and
// every answer; the
// service's descriptors beside the budget of its sessions
// (descriptor_budget) under its limit of 1024.
#include "answering_service.h"
#include "support/blocking_fuse.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <benchmark/benchmark.h>
#include <binder_host/binder_host.h>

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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        const size_t size = numArgs > 0 ? std::strtoul(args[0], nullptr, 10) : 0;
        const std::string text(size, 'x');
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return STATUS_UNKNOWN_ERROR;
            done += static_cast<size_t>(n);
        }
        return STATUS_OK;
    }
};

pid_t gService = -1;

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

std::string socketPath();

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

bool startService(const char* self) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    gService = fork();
    if (gService == 0) {
        dup2(ready[1], STDOUT_FILENO);
        // Its lines about the attacks are not this program's output.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
        char flag[] = "--serve";
        char* args[] = {const_cast<char*>(self), flag, nullptr};
        execv(self, args);
        _exit(127);
    }
    close(ready[1]);
    char line[16] = {};
    const bool started = gService > 0 && read(ready[0], line, sizeof line - 1) > 0;
    close(ready[0]);
    return started && std::strncmp(line, "ready", 5) == 0;
}

std::string socketPath() {
    char path[256] = {};
    (void)AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path);
    return path;
}

// Microseconds of each of `count` calls, made by this process as a client.
std::vector<double> timeCalls(int count) {
    std::vector<double> times;
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    if (nfc == nullptr) return times;
    times.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        bool required = false;
        const auto start = Clock::now();
        const bool ok = nfc->isJcopUpdateRequired(&required).isOk() && required;
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        times.push_back(ok ? took : 1e9);  // a failed call counts as forever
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
    return nfc != nullptr && nfc->ioctl(5, data, &echoed).isOk() && echoed == data;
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

const char* gSelf = nullptr;

// The calls of a legitimate client process of its own (and, when `large`,
// one large call after them); empty when it was refused or any failed.
std::vector<double> legitimateCalls(int count, bool large = false) {
    int out[2];
    if (pipe(out) != 0) return {};
    const std::string countText = std::to_string(count);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        char flag[] = "--calls";
        char largeFlag[] = "--large";
        char* args[] = {const_cast<char*>(gSelf), flag, const_cast<char*>(countText.c_str()),
                        large ? largeFlag : nullptr, nullptr};
        execv(gSelf, args);
        _exit(127);
    }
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
    waitpid(pid, &status, 0);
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

// A raw session past its hello with one channel: {control, channel}.
std::pair<int, int> rawSession() {
    const int control = AHost_connectRaw(socketPath().c_str());
    if (control < 0 || !raw_frames::hello(control)) return {control, -1};
    return {control, raw_frames::offerChannel(control)};
}

std::vector<uint8_t> pingOfRoot(size_t dataBytes = 0) {
    std::vector<uint8_t> ping = raw_frames::frameOf(7, std::vector<uint8_t>(dataBytes, 0));
    const uint64_t root = 1;
    std::memcpy(ping.data() + 16, &root, 8);
    return ping;
}

// The processes a forked attack started, killed once the service is stopped;
// and whether they have all made what they hold (the measured calls wait for
// it).
std::vector<pid_t> gAttackers;
std::atomic<bool> gAttackersSetUp{true};

// kForkedAttackers peer processes forked from this one, each running
// `attack` (raw sockets only) and then holding what it made until killed.
// Returns once each has said it is set up, or after 30 s.
void forkAttackers(const std::function<void()>& attack) {
    gAttackersSetUp = false;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    for (int p = 0; p < kForkedAttackers; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            attack();
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        if (pid > 0) gAttackers.push_back(pid);
    }
    close(ready[1]);
    for (size_t done = 0; done < gAttackers.size();) {
        pollfd p{ready[0], POLLIN, 0};
        char byte[16];
        if (poll(&p, 1, 30000) <= 0) break;
        const ssize_t n = read(ready[0], byte, sizeof byte);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(ready[0]);
    gAttackersSetUp = true;
}

void killAttackers() {
    for (const pid_t pid : gAttackers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    gAttackers.clear();
}

// As many sessions as one peer process may have (and then some), each
// with every channel and pending dump descriptor a session may have; kept
// in `keep`.
void fillDescriptors(const std::atomic<bool>& running, std::vector<int>& keep) {
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int s = 0; s < 32 && running; ++s) {
        const int control = AHost_connectRaw(socketPath().c_str());
        if (control < 0) break;
        keep.push_back(control);
        if (!raw_frames::hello(control)) continue;
        for (int c = 0; c < 64; ++c) {
            const int channel = raw_frames::offerChannel(control);
            if (channel < 0) break;
            keep.push_back(channel);
        }
        for (uint32_t d = 0; d < 64; ++d) {
            std::vector<uint8_t> frame = raw_frames::frameOf(10, {});
            std::memcpy(frame.data() + 24, &d, sizeof d);
            if (!raw_frames::sendWithDescriptors(control, frame, {devNull})) break;
        }
    }
    close(devNull);
}

// Sessions past their hello, as many as are given; kept in `keep`.
void idleSessions(int count, std::vector<int>& keep) {
    for (int i = 0; i < count; ++i) {
        const int fd = AHost_connectRaw(socketPath().c_str());
        if (fd < 0) break;
        if (raw_frames::hello(fd)) {
            keep.push_back(fd);
        } else {
            close(fd);
        }
    }
}

// An attack: started before the measured calls, stopped after them.
struct Attack {
    const char* name;
    std::function<void(std::atomic<bool>& running, std::vector<int>& keep)> run;
    // How long the attack goes on before the calls are measured.
    int warmupMs = 200;
};

// Why the attack running could not be made (a machine without FUSE), or
// empty.
std::string gAttackImpossible;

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
            if (way == 3) std::memcpy(frame.data() + 24, &code, 4);
            if (fuse.sendWithFile(control, frame) && way == 2) {
                std::vector<uint8_t> offer = raw_frames::frameOf(3, {});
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

void writeUntilFull(int fd, std::vector<uint8_t> frame, std::atomic<bool>& running) {
    for (uint64_t id = 1; running; ++id) {
        std::memcpy(frame.data() + 8, &id, 8);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) < 0) return;
        if ((p.revents & POLLOUT) == 0) continue;
        if (!raw_frames::writeAll(fd, frame.data(), frame.size())) return;
    }
}

// Runs `body` in `processes` processes of their own (a peer process each)
// until `running` goes false; then they are killed.
void inProcesses(int processes, std::atomic<bool>& running, const std::function<void()>& body) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            body();
            for (;;) pause();
        }
        if (child > 0) children.push_back(child);
    }
    while (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
}

// A peer's sessions, each with every channel it may have, each channel
// carrying all but the last byte of a frame of the largest size; sessions
// the service ends are opened again, over and over.
void partialFrames() {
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

const Attack kAttacks[] = {
        // Eight peer processes: the fair shares of descriptors and of
        // memory let a newcomer in however many there are.
        {"partial_frames_8_processes",
         [](std::atomic<bool>& running, std::vector<int>&) {
             inProcesses(kForkedAttackers, running, partialFrames);
         },
         // Within the frame deadline, once the frames have come.
         3000},
        {"filled_regions_8_processes",
         [](std::atomic<bool>& running, std::vector<int>&) {
             inProcesses(kForkedAttackers, running, filledRegions);
         },
         3000},
        {"descriptor_table",
         [](std::atomic<bool>& running, std::vector<int>& keep) {
             // Its share of sessions, each with every channel and pending
             // dump descriptor a session may have.
             fillDescriptors(running, keep);
             while (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }},
        {"forked_descriptor_table",
         [](std::atomic<bool>& running, std::vector<int>&) {
             // The same from each of the processes.
             forkAttackers([] {
                 const std::atomic<bool> always{true};
                 std::vector<int> held;
                 fillDescriptors(always, held);
             });
             while (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }},
        {"forked_idle_sessions",
         [](std::atomic<bool>& running, std::vector<int>&) {
             // Each process its share of sessions, together every session
             // the service serves.
             forkAttackers([] {
                 std::vector<int> held;
                 idleSessions(32, held);
             });
             while (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }},
        {"idle_sessions",
         [](std::atomic<bool>&, std::vector<int>& keep) { idleSessions(300, keep); }},
        {"hello_flood",
         [](std::atomic<bool>& running, std::vector<int>&) {
             std::vector<int> open;
             while (running) {
                 const int fd = AHost_connectRaw(socketPath().c_str());
                 if (fd >= 0) open.push_back(fd);
                 if (open.size() >= 200) {
                     for (int f : open) close(f);
                     open.clear();
                 }
             }
             for (int f : open) close(f);
         }},
        {"unread_replies",
         [](std::atomic<bool>& running, std::vector<int>& keep) {
             const auto [control, channel] = rawSession();
             keep.push_back(control);
             keep.push_back(channel);
             if (channel >= 0) writeUntilFull(channel, pingOfRoot(), running);
         }},
        {"trickle",
         [](std::atomic<bool>& running, std::vector<int>& keep) {
             const auto [control, channel] = rawSession();
             keep.push_back(control);
             keep.push_back(channel);
             const std::vector<uint8_t> ping = pingOfRoot(4096);
             for (size_t i = 0; running && channel >= 0; i = (i + 1) % ping.size()) {
                 if (!raw_frames::writeAll(channel, &ping[i], 1)) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
         }},
        {"unread_dump",
         [](std::atomic<bool>& running, std::vector<int>&) {
             ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
             int pipeFds[2];
             if (binder.get() == nullptr || pipe2(pipeFds, O_CLOEXEC) != 0) return;
             // Dumps that block on a pipe nobody reads.
             std::vector<std::thread> dumps;
             for (int i = 0; i < 8 && running; ++i) {
                 dumps.emplace_back([&binder, fd = pipeFds[1]] {
                     const char* args[] = {"4000000"};
                     (void)AIBinder_dump(binder.get(), fd, args, 1);
                 });
             }
             while (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
             close(pipeFds[0]);  // the dumps fail now and end
             for (std::thread& t : dumps) t.join();
             close(pipeFds[1]);
         }},
        {"one_socket_offered_again",
         [](std::atomic<bool>& running, std::vector<int>&) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
             while (running) {
                 const int control = AHost_connectRaw(socketPath().c_str());
                 if (control < 0) break;
                 if (raw_frames::hello(control)) {
                     for (int i = 0; i < 64; ++i) {
                         if (!raw_frames::sendWithDescriptors(control, raw_frames::frameOf(3, {}),
                                                              {pair[1]})) {
                             break;
                         }
                     }
                 }
                 close(control);
             }
             close(pair[0]);
             close(pair[1]);
         }},
        {"blocking_descriptor",
         [](std::atomic<bool>& running, std::vector<int>&) {
             // Every way round, again and again: the closes that the
             // service leaves waiting count against this process's share,
             // which in the end refuses its new sessions.
             blocking_fuse::Server fuse({ZELNFC_FUSE_SERVER_PATH});
             if (!fuse.start(&gAttackImpossible)) {
                 gAttackImpossible = "no FUSE file system of our own: " + gAttackImpossible;
                 return;
             }
             while (running) {
                 sendBlockingDescriptors(fuse);
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             // The server goes with `fuse`, which ends the closes it held.
         }},
        {"large_requests",
         [](std::atomic<bool>& running, std::vector<int>&) {
             ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
             std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
             if (nfc == nullptr) return;
             const std::vector<uint8_t> data(900 * 1024, 7);
             std::vector<std::thread> callers;
             for (int t = 0; t < 8; ++t) {
                 callers.emplace_back([&] {
                     while (running) {
                         std::vector<uint8_t> echoed;
                         (void)nfc->ioctl(5, data, &echoed);
                     }
                 });
             }
             for (std::thread& t : callers) t.join();
         }},
};

void attack(benchmark::State& state, const Attack& a) {
    for (auto _ : state) {
        if (!startService(gSelf)) {
            state.SkipWithError("the service did not start");
            return;
        }
        const std::vector<double> quiet = legitimateCalls(kCalls);
        const double quietResident = residentMiB(gService);
        const double quietShmem = shmemMiB();
        std::atomic<bool> running{true};
        std::vector<int> keep;
        std::thread attacker([&] { a.run(running, keep); });
        std::this_thread::sleep_for(std::chrono::milliseconds(a.warmupMs));
        for (int i = 0; i < 3000 && !gAttackersSetUp; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
        running = false;
        attacker.join();
        killAttackers();
        reapService();
        for (int fd : keep) {
            if (fd >= 0) close(fd);
        }
        if (!gAttackImpossible.empty()) {
            state.SkipWithError(gAttackImpossible.c_str());
            gAttackImpossible.clear();
            return;
        }
        if (quiet.size() != static_cast<size_t>(kCalls) ||
            loud.size() != static_cast<size_t>(kCalls)) {
            state.SkipWithError("a legitimate client was refused");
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
    // The attacker holds many descriptors of its own.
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
