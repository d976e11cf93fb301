// Fuzz target: the socket transport's receive path, from the frame parser to
// the session's table of handles. This process registers a service of its own
// and speaks to it as a raw peer: the input's bytes go, unchanged, to the
// service's side of a fresh connection, at the stage the input picks.
//
// Input:  [mode] [bytes ...]
//   mode  bits 0-1: where the bytes go: 0 in place of the hello, 1 on the
//                   control socket after a good hello, 2 or 3 on a channel
//                   offered after the hello
//         bit 2:    one end of a fresh socket pair travels with the bytes
//                   (SCM_RIGHTS), as a channel offer or a dump's descriptor
//   bytes frames as tests/data/frames spells them. The root handle is 1 (the
//         hello reply gives it); every other handle was never given out.
//
// The service's root answers code 1 by sending back the binder it was sent,
// code 2 by calling that binder (a call nested in the peer's own), and every
// other code with an empty reply.
//
// After the bytes the peer hangs up. Checks: the service closes the peer's
// sockets (no hang), the live counts and this process's open sockets
// come back to what they were before the input (nothing leaked, nothing
// released twice: AddressSanitizer sees that), and a steady client's session,
// opened before any input, is still served (a violation ends only the
// session it came on).

#include "fuzz_support.h"

#include "../support/raw_frames.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hang guards, far above what a sanitizer build needs.
constexpr int kCloseGuardMs = 10000;
constexpr std::chrono::seconds kSettleGuard{10};

constexpr char kInstance[] = "vendor.tavik.fuzz.IEcho/default";

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code != 1 && code != 2) return STATUS_OK;
    AIBinder* sent = nullptr;
    binder_status_t status = AParcel_readStrongBinder(in, &sent);
    if (status != STATUS_OK || sent == nullptr) return status;
    if (code == 1) {
        status = AParcel_writeStrongBinder(out, sent);
    } else {
        AParcel* request = nullptr;
        status = AIBinder_prepareTransaction(sent, &request);
        if (status == STATUS_OK) {
            AParcel* reply = nullptr;
            status = AIBinder_transact(sent, 1, &request, &reply, 0);
            AParcel_delete(reply);
        }
    }
    AIBinder_decStrong(sent);
    return status;
}

// The sockets this process has open: every descriptor the transport makes or
// takes is one. (Others come and go with the fuzzer's own tools, such as the
// symbolizer's pipes.)
int openSockets() {
    DIR* d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        n += readlink(link.c_str(), target, sizeof target - 1) > 0 &&
             std::strncmp(target, "socket:", 7) == 0;
    }
    closedir(d);
    return n;
}

// Sends `bytes` in one go where the socket takes them, with `passFd`
// attached to the first byte. Stops quietly when the service has hung up:
// ending the session early is a right answer to most inputs.
void sendBytes(int fd, const std::vector<uint8_t>& bytes, int passFd) {
    size_t done = 0;
    while (done < bytes.size() || passFd >= 0) {
        iovec iov{const_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done};
        uint8_t zero = 0;
        if (bytes.empty()) iov = iovec{&zero, 1};  // a descriptor needs a byte to ride on
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        if (passFd >= 0) {
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        passFd = -1;
        if (bytes.empty()) return;
        done += static_cast<size_t>(n);
    }
}

// Reads and drops what the service sends until it closes `fd`. Its wait goes
// on through signals: libFuzzer's timeout alarm interrupts poll().
void expectClosedByService(int fd) {
    uint8_t sink[4096];
    for (;;) {
        const int ready = raw_frames::pollOne(fd, POLLIN, kCloseGuardMs);
        FUZZ_CHECK(ready > 0);  // else the service hangs on to a peer that hung up
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return;
        FUZZ_CHECK(n > 0 || errno == EAGAIN || errno == EINTR);
    }
}

// Offers a channel on `control`: our end of it.
int offerChannel(int control) {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    sendBytes(control, raw_frames::frameOf(3, {}), pair[1]);
    ::close(pair[1]);
    return pair[0];
}

struct Service {
    std::string dir;
    std::string socketPath;
    AIBinder* steady = nullptr;  // the steady client's session with the service
    AHostLiveCounts counts{};
    int sockets = 0;
};

Service& service() {
    static Service* s = [] {
        auto* made = new Service;
        char dir[] = "/tmp/zelnfc-socket-fuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(dir) != nullptr);
        made->dir = dir;
        setenv("ZELNFC_REGISTRY_DIR", dir, 1);
        AIBinder_Class* clazz =
                AIBinder_Class_define("vendor.tavik.fuzz.IEcho", onCreate, onDestroy, onTransact);
        FUZZ_CHECK(clazz != nullptr);
        AIBinder* root = AIBinder_new(clazz, nullptr);
        FUZZ_CHECK(AServiceManager_addService(root, kInstance) == EX_NONE);
        AIBinder_decStrong(root);
        ABinderProcess_startThreadPool();
        char path[256];
        FUZZ_CHECK(AHost_getServiceSocketPath(kInstance, path, sizeof path) > 0);
        made->socketPath = path;
        made->steady = AHost_checkServiceAt(path);
        FUZZ_CHECK(made->steady != nullptr);
        FUZZ_CHECK(AIBinder_ping(made->steady) == STATUS_OK);
        made->counts = AHost_getLiveCounts();
        made->sockets = openSockets();
        std::atexit([] {
            unlink(service().socketPath.c_str());
            rmdir(service().dir.c_str());
        });
        return made;
    }();
    return *s;
}

// The service finishes a dead session on its own threads: wait for it.
void expectSettled(const Service& s) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
    while (!zelnfc_fuzz::sameCounts(s.counts, AHost_getLiveCounts()) ||
           openSockets() != s.sockets) {
        if (std::chrono::steady_clock::now() > deadline) {
            const AHostLiveCounts c = AHost_getLiveCounts();
            std::fprintf(stderr,
                         "left behind: binders %lld, parcels %lld, connections %lld, "
                         "sockets %d (before: %lld, %lld, %lld, %d)\n",
                         static_cast<long long>(c.binders), static_cast<long long>(c.parcels),
                         static_cast<long long>(c.connections), openSockets(),
                         static_cast<long long>(s.counts.binders),
                         static_cast<long long>(s.counts.parcels),
                         static_cast<long long>(s.counts.connections), s.sockets);
            FUZZ_CHECK(!"the session's objects and sockets are released");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// A connection to the service. The service may still be finishing the
// previous input's session on its own threads (its accept waits behind that),
// so a refused connection is tried again until the settle guard runs out; the
// last error is reported if it never succeeds.
int connectToService(const Service& s) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
    for (;;) {
        const int fd = AHost_connectRaw(s.socketPath.c_str());
        if (fd >= 0) return fd;
        const int error = errno;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "cannot connect to the service: %s (%d open sockets)\n",
                         std::strerror(error), openSockets());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& s = service();
    zelnfc_fuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const int stage = mode & 3;
    const std::vector<uint8_t> bytes = input.rest();

    const int control = connectToService(s);
    FUZZ_CHECK(control >= 0);
    if (stage >= 1) FUZZ_CHECK(raw_frames::hello(control));
    const int channel = stage >= 2 ? offerChannel(control) : -1;
    const int target = channel >= 0 ? channel : control;

    int pair[2] = {-1, -1};
    if ((mode & 4) != 0) {
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    }
    sendBytes(target, bytes, pair[1]);
    for (int fd : pair) {
        if (fd >= 0) ::close(fd);
    }

    // Hang up: the service must read to the end and let go of this peer.
    ::shutdown(target, SHUT_WR);
    expectClosedByService(target);
    if (channel >= 0) {
        ::shutdown(control, SHUT_WR);
        expectClosedByService(control);
        ::close(channel);
    }
    ::close(control);

    expectSettled(s);
    FUZZ_CHECK(AIBinder_ping(s.steady) == STATUS_OK);
    return 0;
}
