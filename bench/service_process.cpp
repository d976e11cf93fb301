/*
 * Runs the benchmark's service in a child process and gives the client its handles to it.
 * ServiceProcess::start makes a registry directory and three socket pairs and spawns the child
 * with the far ends; there serveIfAsked recognizes the arguments and enters serve, which does not
 * return. One socket carries the ready byte and then the raw ping-pong, one the spinning region's
 * descriptor and block counts, and one the shared-memory counts. The destructor closes the
 * client's ends, kills the child and removes the directory.
 */
#include "service_process.h"

#include "spawn_self.h"

#include "placement.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace zelnfc_bench {

namespace {

constexpr const char* kServeFlag = "--serve";
constexpr int kStartTimeoutMs = 10000;
constexpr int kCountsTimeoutMs = 5000;

// Answers each byte read on `fd` with this process's counts.
void serveCounts(int fd) {
    char asked = 0;
    // The byte's value does not matter. The loop ends when the client closes its end.
    while (read(fd, &asked, 1) == 1) {
        const AHostSharedMemoryCounts counts = AHost_getSharedMemoryCounts();
        // The struct travels as raw bytes, which works because client and service are the same
        // program with the same layout.
        if (write(fd, &counts, sizeof counts) != sizeof counts) return;
    }
}

// argv: --serve READY_FD SPIN_FD CONTROL_FD POOL_THREADS INSTANCE
[[noreturn]] void serve(char** argv) {
    const int readyFd = std::atoi(argv[2]);
    const int spinFd = std::atoi(argv[3]);
    const int controlFd = std::atoi(argv[4]);
    const long poolThreads = std::atol(argv[5]);
    // Zero or less leaves the platform's own pool size in place.
    if (poolThreads > 0) {
        (void)ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(poolThreads));
    }
    auto service = ndk::SharedRefBase::make<EchoService>();
    const binder_exception_t registered =
            AServiceManager_addService(service->asBinder().get(), argv[6]);
    if (registered == EX_NONE) ABinderProcess_startThreadPool();
    std::thread(serveRawSpin, spinFd).detach();
    std::thread(serveCounts, controlFd).detach();
    // A failed registration is reported too, so that the client can tell it from a process that
    // never started.
    const char ready = registered == EX_NONE ? 'R' : 'F';
    if (write(readyFd, &ready, 1) != 1) _exit(1);
    // Until the client closes the raw socket, which is how it ends the run.
    serveRaw(readyFd);
    // Ends the process with the detached threads still running, without destroying static objects
    // they may be using.
    _exit(0);
}

std::string socketPathIn(const std::string& dir) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        if (entry.path().extension() == ".sock") return entry.path().string();
    }
    return {};
}

}  // namespace

// The deadline covers the whole read, not each piece of it. When this returns false, `data` may
// already be partly filled.
bool readBefore(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so 0.9 ms counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void serveIfAsked(int argc, char** argv) {
    // Seven is the program's name, the flag and the five values after it. In the service process
    // this call does not return, so main has to make it before any work of the client's.
    if (argc == 7 && std::strcmp(argv[1], kServeFlag) == 0) serve(argv);
}

std::unique_ptr<ServiceProcess> ServiceProcess::start(const ServiceOptions& options,
                                                      std::string* error) {
    // The object takes each resource as soon as it exists, so that an early return cleans up
    // through the destructor. It does not own the far ends, index 1 of each pair, which are closed
    // by hand.
    std::unique_ptr<ServiceProcess> sp(new ServiceProcess);
    char dirTemplate[] = "/tmp/zelnfc-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        *error = "mkdtemp failed";
        return nullptr;
    }
    sp->registryDir_ = dirTemplate;
    int ready[2];
    int spin[2];
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
        *error = "socketpair failed";
        return nullptr;
    }
    sp->raw_ = std::make_unique<RawClient>(ready[0]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spin) != 0) {
        close(ready[1]);
        *error = "socketpair failed";
        return nullptr;
    }
    sp->spinSocket_ = spin[0];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        close(ready[1]);
        close(spin[1]);
        *error = "socketpair failed";
        return nullptr;
    }
    sp->controlSocket_ = control[0];

    SpawnOptions spawn;
    spawn.args = {kServeFlag,
                  std::to_string(ready[1]),
                  std::to_string(spin[1]),
                  std::to_string(control[1]),
                  std::to_string(options.poolThreads),
                  options.instance};
    // The sockets are close-on-exec; these are the three ends that the child needs.
    spawn.keep = {ready[1], spin[1], control[1]};
    spawn.cpus = options.cpus;
    spawn.environment = {"ZELNFC_REGISTRY_DIR=" + sp->registryDir_};
    sp->pid_ = spawnSelf(spawn);
    // With the parent's copies closed, a child that dies shows up at once as end of file in
    // readBefore, instead of using up the whole start timeout.
    close(ready[1]);
    close(spin[1]);
    close(control[1]);
    if (sp->pid_ < 0) {
        *error = "fork failed";
        return nullptr;
    }
    char said = 0;
    const auto startBy = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(kStartTimeoutMs);
    // The ready byte comes over the raw ping-pong's socket, so it has to be taken out before the
    // first round trip.
    if (!readBefore(sp->raw_->fd(), &said, 1, startBy)) {
        *error = "the service process did not start";
        return nullptr;
    }
    if (said != 'R') {
        *error = "the service process could not register";
        return nullptr;
    }
    sp->spin_ = RawSpinClient::offer(sp->spinSocket_);
    if (sp->spin_ == nullptr) {
        *error = "no raw spinning region";
        return nullptr;
    }
    // Looked for only after 'R', when addService has returned in the child.
    sp->socketPath_ = socketPathIn(sp->registryDir_);
    if (sp->socketPath_.empty()) {
        *error = "the service's socket is not in its registry directory";
        return nullptr;
    }
    return sp;
}

ServiceProcess::~ServiceProcess() {
    spin_.reset();
    raw_.reset();
    if (spinSocket_ >= 0) close(spinSocket_);
    if (controlSocket_ >= 0) close(controlSocket_);
    // The test matters: kill() with pid -1 would signal every process it may, and with 0 the
    // caller's whole process group.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reapWithin(pid_, 1000);
    }
    std::error_code ignored;
    // Removed last, when the child has been killed and can no longer create files in it.
    if (!registryDir_.empty()) std::filesystem::remove_all(registryDir_, ignored);
}

bool ServiceProcess::sharedMemoryCounts(AHostSharedMemoryCounts* counts) {
    const char ask = 'c';
    return write(controlSocket_, &ask, 1) == 1 &&
           readBefore(controlSocket_, counts, sizeof *counts,
                      std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(kCountsTimeoutMs));
}

AHostSharedMemoryCounts operator-(const AHostSharedMemoryCounts& after,
                                  const AHostSharedMemoryCounts& before) {
    // Subtracts field by field to give what happened between two snapshots: 120 slot frames sent
    // after and 20 before make 100.
    return {after.slotFramesSent - before.slotFramesSent,
            after.slotFramesReceived - before.slotFramesReceived,
            after.socketFramesBesideSlots - before.socketFramesBesideSlots,
            after.doorbellsRung - before.doorbellsRung};
}

}  // namespace zelnfc_bench
