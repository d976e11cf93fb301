// The copies of a large payload per IZelNfc call across two processes: an
// ioctl whose data and reply are kPayload bytes, called back to back on
// each of the transport's paths (through memory shared with the service,
// and on a session kept to the socket path), against the EchoService
// (service_process.h), whose ioctl copies its data into its reply as a
// service's own code would.
//
//   bench/count_copies.sh [BUILD_DIR]
//
// runs it with bench/copy_counter.c preloaded into both processes; the
// counter keeps each process's large copies (calls of memcpy and memmove of
// at least a kibibyte) in a file of its own, which this program reads
// before and after kCalls calls. A payload's copy is its bytes moved once:
// the figure is the bytes each process moved per call over the payload.
// Without the preloaded counter, the program says so and fails.

#include "service_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <binder_host/socket_transport.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using namespace zelnfc_bench;

namespace {

constexpr size_t kPayload = 64 << 10;
constexpr int kWarmup = 50;
constexpr int kCalls = 500;

struct Copies {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

// What the counter of process `pid` holds now; zeros before its first
// large copy.
Copies copiesOf(const char* dir, pid_t pid) {
    Copies copies;
    const std::string path = std::string(dir) + "/" + std::to_string(pid);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return copies;
    uint64_t words[2] = {0, 0};
    if (pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
        copies.calls = words[0];
        copies.bytes = words[1];
    }
    close(fd);
    return copies;
}

bool echo(IZelNfc& nfc, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> echoed;
    return nfc.ioctl(kEchoCommand, data, &echoed).isOk() && echoed.size() == data.size();
}

// One path's figures: false when a call fails.
bool measure(const char* name, IZelNfc& nfc, const char* dir, pid_t service) {
    const std::vector<uint8_t> data(kPayload, 0x5a);
    for (int i = 0; i < kWarmup; ++i) {
        if (!echo(nfc, data)) return false;
    }
    const Copies client0 = copiesOf(dir, getpid());
    const Copies service0 = copiesOf(dir, service);
    for (int i = 0; i < kCalls; ++i) {
        if (!echo(nfc, data)) return false;
    }
    const Copies client1 = copiesOf(dir, getpid());
    const Copies service1 = copiesOf(dir, service);
    const double perCall = double{kCalls} * kPayload;
    const double clientCopies = double(client1.bytes - client0.bytes) / perCall;
    const double serviceCopies = double(service1.bytes - service0.bytes) / perCall;
    std::printf("%-14s client %.2f  service %.2f  in all %.2f payload copies a call"
                " (large copy calls a call: client %.1f, service %.1f)\n",
                name, clientCopies, serviceCopies, clientCopies + serviceCopies,
                double(client1.calls - client0.calls) / kCalls,
                double(service1.calls - service0.calls) / kCalls);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    serveIfAsked(argc, argv);
    const char* dir = std::getenv("ZELNFC_COPY_COUNT_DIR");
    if (dir == nullptr || std::getenv("LD_PRELOAD") == nullptr) {
        std::fprintf(stderr, "count_copies: run it through bench/count_copies.sh\n");
        return 2;
    }
    std::string error;
    ServiceOptions options;
    options.instance = "vendor.tavik.hardware.zelnfc.IZelNfc/copies";
    std::unique_ptr<ServiceProcess> service = ServiceProcess::start(options, &error);
    if (service == nullptr) {
        std::fprintf(stderr, "count_copies: %s\n", error.c_str());
        return 1;
    }
    std::printf("ioctl of %zu bytes each way, %d calls a path\n", kPayload, kCalls);
    const std::string& path = service->socketPath();
    bool ok = true;
    {
        std::shared_ptr<IZelNfc> shm =
                IZelNfc::fromBinder(ndk::SpAIBinder(AHost_checkServiceAt(path.c_str())));
        std::shared_ptr<IZelNfc> socket =
                IZelNfc::fromBinder(ndk::SpAIBinder(AHost_checkServiceOverSocketAt(path.c_str())));
        if (shm == nullptr || socket == nullptr) {
            std::fprintf(stderr, "count_copies: no session with the service\n");
            return 1;
        }
        ok = measure("shared memory", *shm, dir, service->pid()) &&
             measure("socket", *socket, dir, service->pid());
    }
    if (!ok) std::fprintf(stderr, "count_copies: a call failed\n");
    return ok ? 0 : 1;
}
