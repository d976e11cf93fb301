// The service process that the cross-process benchmarks call: a copy of the
// benchmark program, started with `--serve ...` (fork and exec, so that it
// shares no state with the client), that registers an EchoService in a
// registry directory of its own and serves it on the thread pool, and beside
// it answers the raw ping-pongs of the same two processes (raw_pingpong.h on
// one socket, raw_spin.h on another) and, on a third, tells its own
// shared-memory counts (AHost_getSharedMemoryCounts), so that doorbells the
// service rings for a sleeping client are counted too.
//
// A benchmark's main() first hands its arguments to serveIfAsked(); the
// client side owns a ServiceProcess, opens its sessions at socketPath(), and
// drops them before it drops the ServiceProcess, which kills the process.
// The child dies with its parent's main thread whatever way that ends
// (PR_SET_PDEATHSIG), so no run leaves a service behind. Made, used and
// dropped by one thread.
#pragma once

#include "answering_service.h"
#include "raw_pingpong.h"
#include "raw_spin.h"

#include <binder_host/socket_transport.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelnfc_bench {

// ioctl commands the EchoService knows: any other answers with its data too.
inline constexpr int64_t kEchoCommand = 7;
inline constexpr int64_t kSlowCommand = 99;  // answered after kSlowMs
inline constexpr int kSlowMs = 10;

// Answers at once, with as little work as an answer can be: isJcopUpdateRequired
// true, ioctl its own data back, getVendorParam its key.
class EchoService : public AnsweringService {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        *value = key;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        if (command == kSlowCommand) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
};

// When argv asks for the service (`--serve ...`, as ServiceProcess starts
// it), serves until the client goes and does not return; otherwise returns
// at once.
void serveIfAsked(int argc, char** argv);

struct ServiceOptions {
    const char* instance = "vendor.tavik.hardware.zelnfc.IZelNfc/bench";
    std::vector<int> cpus;     // empty: unpinned
    uint32_t poolThreads = 0;  // ABinderProcess_setThreadPoolMaxThreadCount; 0: the default
};

class ServiceProcess {
public:
    // Starts the service and waits (a bounded time) until it is registered.
    // null with *error set when it cannot be started.
    static std::unique_ptr<ServiceProcess> start(const ServiceOptions& options, std::string* error);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The registered service's socket: for AHost_checkServiceAt and
    // AHost_checkServiceOverSocketAt.
    const std::string& socketPath() const { return socketPath_; }
    RawClient& raw() { return *raw_; }
    RawSpinClient& spin() { return *spin_; }
    // The service process's own counts since it started.
    [[nodiscard]] bool sharedMemoryCounts(AHostSharedMemoryCounts* counts);

private:
    ServiceProcess() = default;

    pid_t pid_ = -1;
    std::string registryDir_;
    std::string socketPath_;
    int spinSocket_ = -1;
    int controlSocket_ = -1;
    std::unique_ptr<RawClient> raw_;
    std::unique_ptr<RawSpinClient> spin_;
};

// The difference of two snapshots of the counts, field by field.
AHostSharedMemoryCounts operator-(const AHostSharedMemoryCounts& after,
                                  const AHostSharedMemoryCounts& before);

// Reads `size` bytes from `fd`, waiting for them until `deadline`: false
// when they do not come in time or the descriptor ends first.
bool readBefore(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace zelnfc_bench
