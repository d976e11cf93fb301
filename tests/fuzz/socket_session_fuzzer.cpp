// Fuzz target: the socket transport's service side, everything a hostile
// client process can drive through its sockets. This process registers a
// service of its own and plays a raw peer of it: the input is a program of
// what the peer does, on as many connections as it opens, each step's bytes
// going to the service unchanged.
//
// Input:  a program of steps, each [op] [n] [n argument bytes]; an argument
//         past a step's n reads as 0, and n past the input's end is cut, so
//         any bytes are a program. `sock` arguments pick a socket of the
//         peer's, modulo how many it has, numbered in the order it got them:
//         a connection's control socket, its end of each socket pair it
//         passes (the channels it offers among them), each channel the
//         service offers it.
//
//   0 connect   a0 bit 0 says a good hello, bit 1 with the shared-memory
//               flag, bit 2 then offers a channel, bit 3 offers it with a
//               region (a sealed memfd of the right size); without bit 0 the
//               connection stays in its hello (several such make the
//               service push out the oldest)
//   1 send      a0 sock, a1 descriptors (below), then raw bytes, in one
//               message with the descriptors on its first byte
//   2 frame     a0 sock, a1 descriptors, a2 type, a3 shape, a4 code,
//               a5 target (1 is the service's root), a6 transaction id,
//               then the data; a well-formed frame of that type. Shape:
//               bit 0 header flag 1 (one-way, a channel's region, shared
//               memory), bit 1 the data starts with the service's interface
//               token, bit 2 a SenderBinder of the peer's ("peer.IThing"),
//               bit 3 the root as a ReceiverBinder, bit 4 a Null binder,
//               bit 5 flag 0x10
//   3 answer    a0 sock, a1 bits 0-1 the status of each reply (OK, DEAD,
//               FAILED_TRANSACTION, 1), bit 2 a reply carries a binder of the
//               peer's, bit 3 the first request on the channel is refused
//               (a Refused frame), bit 4 read only; a2 % 16: the most ms
//               to wait for a frame. Reads what the service sent there (on
//               while a frame has begun to come) and answers each request
//               (transaction, ping, dump); a channel the service offers
//               becomes a socket of the peer's, a dump's descriptor gets a
//               line and is closed
//   4 hangup    a0 sock, a1 bit 0 close it (else shut down its writing side)
//   5 call      a0 what the service does, on a thread of its own, with the
//               binder a request of code 3 left with it: 0 a call, 1 a
//               one-way call, 2 a ping, 3 a dump, 4 a call carrying a binder
//               of the service's (each opens or reuses a channel to the
//               peer, whose answers decide how it ends)
//   6 pause     a0 ms, the peer reading nothing meanwhile
//   7 repeat    a0: the last send or frame (descriptors aside) 4*(a0+1)
//               times more (kMaxRepeats an input), a flood the service
//               must keep up with or shed
//   8 slot      a0 sock (a channel with a region of the peer's), a1 bit 0
//               rings the doorbell, then a frame's bytes: published in the
//               region's request slot
//   9 limit     a0: as the next descriptors the peer sends leave it, this
//               process's descriptor limit is set to leave the service
//               a0 % 16 to receive them with: it runs out of descriptors
//               while it receives, or has few to spare; a0 = 255, the next
//               connect step and the end of the input set it back
//
//   Descriptors a1: bits 0-2 how many, bits 3-5 of which kind: a fresh
//   socket pair's end (0, the peer keeps the other), a sealed memfd of a
//   region's size (1), of another size (2), an unsealed memfd of the right
//   size (3), a pipe's reading end (4) or writing end (5), the end of a
//   socket passed before (6, the same socket twice), one of each (7); bit 6
//   spreads them, one on each of the first bytes, a message each.
//
// The service's root checks the interface token "vendor.tavik.fuzz.IEcho"
// (the platform does); then code 1 sends back the binder it was sent, code 2
// calls that binder (a call nested in the peer's own, on its channel), code
// 3 keeps it for the call step, code 4 answers with as many bytes as the i32
// after the token says (at most 900 KiB: larger than a socket takes at
// once), code 5 dumps the binder it was sent (nested, its descriptor on the
// control socket), and any other code answers an empty reply. Dumps of the
// root write their arguments to the descriptor.
//
// Waits are bounded: the steps' waits for frames, for room to send (at most
// kSendGuardMs each) and their pauses take at most kWaitBudgetMs in all, and
// all the inputs of a libFuzzer run kFuzzerWaitBudgetMs (past it, a step
// reads and sends what it can without waiting); then the peer hangs up
// everything. Checks: the service closes every socket of the peer's (no
// hang), the calls it made return once it has (within kSettleGuard), the
// live counts and this process's open sockets and memory files come back to
// what they were before the input (nothing leaked, nothing released twice:
// AddressSanitizer sees that), and a steady client's session, opened before
// any input, is still served (a violation ends only the session it came on).

#include "fuzz_support.h"

#include "../support/raw_frames.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hang guards, far above what a sanitizer build needs.
constexpr int kCloseGuardMs = 10000;
constexpr std::chrono::seconds kSettleGuard{10};
// All the waits of one input together: for frames, for room to send, and
// its pauses; and, in a libFuzzer run, of all the inputs it runs, so that a
// run of a fixed count of inputs takes a bounded time too. (A replay of
// files waits as each input says: the seeds, about a second in all.)
constexpr int kWaitBudgetMs = 300;
constexpr int64_t kFuzzerWaitBudgetMs = 5000;
// A hello's answer comes at once unless the service has no descriptor to
// accept the connection with (the limit step): the peer waits kHelloQuickMs
// for it, and then, once an input and out of the budgets above, up to
// kHelloGuardMs.
constexpr int kHelloQuickMs = 2;
constexpr int kHelloGuardMs = 200;
// A send that finds no room for this long gives up the rest.
constexpr int kSendGuardMs = 20;
// What one input may make.
constexpr size_t kMaxConnections = 12;
constexpr size_t kMaxSockets = 48;
constexpr size_t kMaxCalls = 4;
constexpr int kMaxRepeats = 2048;
constexpr size_t kMaxReplyBytes = 900 * 1024;
constexpr size_t kMaxReadPerAnswer = 2 * 1024 * 1024;

constexpr char kDescriptor[] = "vendor.tavik.fuzz.IEcho";
constexpr char kInstance[] = "vendor.tavik.fuzz.IEcho/default";

// The peer's own binder, as its frames name it.
constexpr uint64_t kPeerHandle = 5;
constexpr uint64_t kRootHandle = 1;
constexpr char kPeerDescriptor[] = "peer.IThing";

// Frame types (platform/README.md).
enum : uint16_t {
    kHello = 1,
    kChannel = 3,
    kTransaction = 5,
    kReply = 6,
    kPing = 7,
    kDump = 8,
    kDescriptorFrame = 10,
    kRefused = 11,
    kDoorbell = 12,
    kRegion = 13,
};

// A region's layout for slots of kShmSlotPayload bytes (src/shm/slot.h).
constexpr size_t kSlotPayload = 68 * 1024;
constexpr size_t kRegionSize = 5 * 64 + 2 * kSlotPayload;
constexpr size_t kRequestSlot = 3 * 64;
constexpr size_t kRequestPayload = 5 * 64;
constexpr uint16_t kFrameMessage = 3;

AIBinder_Class* gClass = nullptr;
std::atomic<int64_t> gProcessWaitLeftMs{INT64_MAX};
// The class the service calls the peer's binders as: a remote binder is
// called only once it is associated with a class of its descriptor.
AIBinder_Class* gPeerClass = nullptr;

// A request for the peer's binder `binder`, or null when it is not one of
// kPeerDescriptor (the peer names its binders as it likes).
AParcel* peerRequest(AIBinder* binder) {
    AParcel* request = nullptr;
    if (!AIBinder_associateClass(binder, gPeerClass) ||
        AIBinder_prepareTransaction(binder, &request) != STATUS_OK) {
        return nullptr;
    }
    return request;
}

// The binder a request of code 3 left with the service, for the call step.
std::mutex gParkedMutex;
AIBinder* gParked = nullptr;

void park(AIBinder* binder) {
    AIBinder* old;
    {
        std::lock_guard<std::mutex> lock(gParkedMutex);
        old = gParked;
        gParked = binder;
    }
    if (old != nullptr) AIBinder_decStrong(old);
}

AIBinder* takeParkedCopy() {
    std::lock_guard<std::mutex> lock(gParkedMutex);
    if (gParked != nullptr) AIBinder_incStrong(gParked);
    return gParked;
}

// A dump nested in a request or made by the call step: into a pipe that is
// read by nobody and closed after it.
binder_status_t dumpIntoPipe(AIBinder* binder) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return STATUS_NO_MEMORY;
    const char* args[] = {"-a", "--fuzz"};
    const binder_status_t status = AIBinder_dump(binder, p[1], args, 2);
    ::close(p[0]);
    ::close(p[1]);
    return status;
}

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    if (code == 4) {
        int32_t n = 0;
        if (AParcel_readInt32(in, &n) != STATUS_OK || n <= 0) return STATUS_OK;
        const size_t bytes = std::min(static_cast<size_t>(n), kMaxReplyBytes);
        return zelnfc_fuzz::writeRawBytes(out, std::vector<uint8_t>(bytes, 0x5a));
    }
    if (code < 1 || code > 5) return STATUS_OK;
    AIBinder* sent = nullptr;
    binder_status_t status = AParcel_readStrongBinder(in, &sent);
    if (status != STATUS_OK || sent == nullptr) return status;
    switch (code) {
        case 1:
            status = AParcel_writeStrongBinder(out, sent);
            break;
        case 2: {
            AParcel* request = peerRequest(sent);
            if (request == nullptr) {
                status = STATUS_BAD_TYPE;
                break;
            }
            AParcel* reply = nullptr;
            status = AIBinder_transact(sent, 1, &request, &reply, 0);
            AParcel_delete(reply);
            break;
        }
        case 3:
            park(sent);
            return STATUS_OK;
        case 5:
            status = dumpIntoPipe(sent);
            break;
    }
    AIBinder_decStrong(sent);
    return status;
}

binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    std::string text = "dump:";
    for (uint32_t i = 0; i < numArgs && text.size() < 1024; ++i) {
        text += ' ';
        text += args[i];
    }
    text.resize(std::min<size_t>(text.size(), 1024));
    text += '\n';
    // A descriptor the peer chose: it may be full, closed at its other end,
    // or not writable at all. Whatever happens, the dump is over.
    (void)!::write(fd, text.data(), text.size());
    return STATUS_OK;
}

// The descriptors this process has open that the transport makes, takes or
// maps: sockets and memory files. (Others come and go with the fuzzer's own
// tools, such as the symbolizer's pipes.)
struct OpenFiles {
    int sockets = 0;
    int memfds = 0;
    bool operator==(const OpenFiles& o) const { return sockets == o.sockets && memfds == o.memfds; }
};

OpenFiles openFiles() {
    DIR* d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    OpenFiles n;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        n.sockets += std::strncmp(target, "socket:", 7) == 0;
        n.memfds += std::strncmp(target, "/memfd:", 7) == 0;
    }
    closedir(d);
    return n;
}

struct Service {
    std::string dir;
    std::string socketPath;
    AIBinder* steady = nullptr;  // the steady client's session with the service
    AHostLiveCounts counts{};
    OpenFiles files;
    rlimit limit{};
};

Service& service();

// Everything the registry left in the service's directory, and the
// directory: libFuzzer ends with exit(), which runs this.
void removeServiceDir() {
    const std::string& dir = service().dir;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            (void)unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    (void)rmdir(dir.c_str());
}

Service& service() {
    static Service* s = [] {
        auto* made = new Service;
        // The peer writes to sockets and pipes whose other end may be gone.
        std::signal(SIGPIPE, SIG_IGN);
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zelnfc-socket-fuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
        made->dir = dir;
        setenv("ZELNFC_REGISTRY_DIR", dir.c_str(), 1);
        gClass = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
        FUZZ_CHECK(gClass != nullptr);
        AIBinder_Class_setOnDump(gClass, onDump);
        gPeerClass = AIBinder_Class_define(
                kPeerDescriptor, onCreate, onDestroy,
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        FUZZ_CHECK(gPeerClass != nullptr);
        AIBinder* root = AIBinder_new(gClass, nullptr);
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
        made->files = openFiles();
        FUZZ_CHECK(getrlimit(RLIMIT_NOFILE, &made->limit) == 0);
        return made;
    }();
    static const bool registered = std::atexit(removeServiceDir) == 0;
    (void)registered;
    return *s;
}

// The service finishes a dead session on its own threads: wait for it.
void expectSettled(const Service& s) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
    for (;;) {
        // A request of code 3 still being served as the peer hung up parks
        // its binder late: whatever is parked now is this input's.
        park(nullptr);
        if (zelnfc_fuzz::sameCounts(s.counts, AHost_getLiveCounts()) && openFiles() == s.files) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            const AHostLiveCounts c = AHost_getLiveCounts();
            const OpenFiles f = openFiles();
            std::fprintf(stderr,
                         "left behind: binders %lld, parcels %lld, connections %lld, "
                         "sockets %d, memory files %d (before: %lld, %lld, %lld, %d, %d)\n",
                         static_cast<long long>(c.binders), static_cast<long long>(c.parcels),
                         static_cast<long long>(c.connections), f.sockets, f.memfds,
                         static_cast<long long>(s.counts.binders),
                         static_cast<long long>(s.counts.parcels),
                         static_cast<long long>(s.counts.connections), s.files.sockets,
                         s.files.memfds);
            FUZZ_CHECK(!"the session's objects and descriptors are released");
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
        if (error == EMFILE || error == ENFILE) return -1;  // the limit step's doing
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "cannot connect to the service: %s (%d open sockets)\n",
                         std::strerror(error), openFiles().sockets);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads and drops what the service sends until it closes `fd`, the peer's
// socket `what` names. Its wait goes on through signals: libFuzzer's timeout
// alarm interrupts poll().
void expectClosedByService(int fd, const std::string& what) {
    uint8_t sink[4096];
    for (;;) {
        const int ready = raw_frames::pollOne(fd, POLLIN, kCloseGuardMs);
        if (ready <= 0) std::fprintf(stderr, "the service keeps %s open\n", what.c_str());
        FUZZ_CHECK(ready > 0);  // else the service hangs on to a peer that hung up
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN))) return;
        FUZZ_CHECK(n > 0 || errno == EAGAIN || errno == EINTR);
    }
}

// A memfd of `size` bytes, sealed as a region is (or not at all); -1 when
// this process has no descriptor left.
int memoryFile(size_t size, bool sealed) {
    const int fd = memfd_create("fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer has and does; one per input.
class Peer {
public:
    // The sockets never move: steps hold on to them while they add more.
    explicit Peer(const Service& s) : service_(s) { sockets_.reserve(kMaxSockets); }
    ~Peer() { hangUpAll(); }

    void run(zelnfc_fuzz::Input& input) {
        while (!input.empty()) {
            const uint8_t op = input.byte();
            const uint8_t n = input.byte();
            const std::vector<uint8_t> args = input.bytes(n);
            step(op, Args(args));
        }
    }

private:
    // A step's arguments: past the end every byte reads as 0.
    class Args {
    public:
        explicit Args(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
        uint8_t operator[](size_t i) const { return i < bytes_.size() ? bytes_[i] : 0; }
        std::vector<uint8_t> from(size_t i) const {
            return i < bytes_.size() ? std::vector<uint8_t>(bytes_.begin() + i, bytes_.end())
                                     : std::vector<uint8_t>();
        }

    private:
        const std::vector<uint8_t>& bytes_;
    };

    struct Socket {
        int fd = -1;
        bool control = false;
        int far = -1;        // the end passed to the service, kept for kind 6
        uint8_t* region = nullptr;  // the peer's mapping of the channel's region
        uint32_t published = 0;     // messages put in its request slot
        uint32_t socketFrames = 0;  // frames sent on the socket beside the slot
        std::vector<uint8_t> unread;  // bytes of a frame not all read yet
        // Descriptors that came on it, in order, for the frames they ride on
        // (never another socket's: each control socket's frames and their
        // descriptors come in order on it alone).
        std::vector<int> received;
        // Set once the kernel dropped descriptors that came on it (this
        // process out of them: the limit step's doing). Those that follow
        // can no longer be paired with their frames, and none is taken.
        bool descriptorsLost = false;
        bool refuse = false;  // the next request is answered Refused
    };

    void step(uint8_t op, const Args& a) {
        switch (op % 10) {
            case 0: connect(a[0]); break;
            case 1: send(a[0], a[1], a.from(2)); break;
            case 2: frame(a); break;
            case 3: answer(a[0], a[1], a[2]); break;
            case 4: hangUp(a[0], a[1]); break;
            case 5: call(a[0]); break;
            case 6: pause(a[0]); break;
            case 7: repeat(a[0]); break;
            case 8: slot(a[0], a[1], a.from(2)); break;
            case 9: limit(a[0]); break;
        }
    }

    // ---- Time

    // What the input may still wait, in all.
    int waitLeft(int ms) const {
        const int64_t process = gProcessWaitLeftMs.load(std::memory_order_relaxed);
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>({ms, waitLeftMs_, process})));
    }

    // Takes the time since `start` off the input's waiting budget.
    void spend(std::chrono::steady_clock::time_point start) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        waitLeftMs_ -= std::min<int>(waitLeftMs_, static_cast<int>(spent.count()));
        gProcessWaitLeftMs.fetch_sub(spent.count(), std::memory_order_relaxed);
    }

    void pause(uint8_t ms) {
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(waitLeft(ms)));
        spend(start);
    }

    // ---- Sockets and descriptors

    Socket* pick(uint8_t index) {
        if (sockets_.empty()) return nullptr;
        return &sockets_[index % sockets_.size()];
    }

    Socket* add(int fd, bool control) {
        if (fd < 0) return nullptr;
        if (sockets_.size() >= kMaxSockets) {
            ::close(fd);
            return nullptr;
        }
        Socket s;
        s.fd = fd;
        s.control = control;
        sockets_.push_back(std::move(s));
        return &sockets_.back();
    }

    void keep(int fd) {
        if (fd >= 0) kept_.push_back(fd);
    }

    // The descriptors `spec` asks for, sent on `on`: the peer keeps what it
    // needs of each (a socket's other end, a pipe's other end) to close at
    // the end. `regionFor` receives a mapping of a right-sized region.
    std::vector<int> descriptors(uint8_t spec, const Socket* on, uint8_t** regionOut) {
        std::vector<int> fds;
        const int count = spec & 7;
        const int kind = (spec >> 3) & 7;
        for (int i = 0; i < count; ++i) {
            const int k = kind == 7 ? i % 7 : kind;
            const int fd = descriptor(k, on, regionOut);
            if (fd >= 0) fds.push_back(fd);
        }
        return fds;
    }

    int descriptor(int kind, const Socket* on, uint8_t** regionOut) {
        switch (kind) {
            case 0: {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
                const int far = pair[1];
                Socket* ours = add(pair[0], false);
                if (ours == nullptr) return far;
                ours->far = fcntl(far, F_DUPFD_CLOEXEC, 0);
                return far;
            }
            case 1:
            case 2:
            case 3: {
                const size_t size = kind == 2 ? kRegionSize - 64 : kRegionSize;
                const int fd = memoryFile(size, kind != 3);
                if (fd >= 0 && kind == 1 && regionOut != nullptr) {
                    void* at = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (at != MAP_FAILED) {
                        maps_.push_back(static_cast<uint8_t*>(at));
                        *regionOut = static_cast<uint8_t*>(at);
                    }
                }
                return fd;
            }
            case 4:
            case 5: {
                int p[2];
                if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
                keep(p[kind == 4 ? 1 : 0]);
                return p[kind == 4 ? 0 : 1];
            }
            case 6:
                // The end of a socket passed before, never the one this goes
                // on: a socket in flight inside itself would wait on the
                // kernel's collector to close.
                for (const Socket& s : sockets_) {
                    if (s.far >= 0 && &s != on) return fcntl(s.far, F_DUPFD_CLOEXEC, 0);
                }
                return -1;
        }
        return -1;
    }

    // Sends `bytes` with `fds` on their first byte (or, `spread`, one on
    // each of the first bytes, a message each), closing the peer's copies
    // once sent, while the socket takes them within kSendGuardMs. Stops
    // quietly when the service has hung up: ending the session early is a
    // right answer to most inputs.
    void sendBytes(Socket& s, const std::vector<uint8_t>& bytes, std::vector<int> fds,
                   bool spread = false) {
        size_t done = 0;
        size_t fdsSent = 0;
        uint8_t zero = 0;
        while (s.fd >= 0 && (done < bytes.size() || fdsSent < fds.size())) {
            const size_t fdCount = spread ? std::min<size_t>(1, fds.size() - fdsSent)
                                          : fds.size() - fdsSent;
            size_t length = bytes.size() - done;
            if (spread && fdsSent < fds.size()) length = std::min<size_t>(length, 1);
            iovec iov{const_cast<uint8_t*>(bytes.data()) + done, length};
            if (length == 0) iov = iovec{&zero, 1};  // a descriptor needs a byte to ride on
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 8)] = {};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            if (fdCount != 0) {
                message.msg_control = space;
                message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
                std::memcpy(CMSG_DATA(c), fds.data() + fdsSent, sizeof(int) * fdCount);
            }
            const ssize_t n = sendmsg(s.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // No room: the service does not read this socket now.
                const auto start = std::chrono::steady_clock::now();
                const int ready = raw_frames::pollOne(s.fd, POLLOUT, waitLeft(kSendGuardMs));
                spend(start);
                if (ready > 0) continue;
                break;
            }
            if (n <= 0) break;
            fdsSent += fdCount;
            if (length != 0) done += static_cast<size_t>(n);
        }
        for (int fd : fds) ::close(fd);
    }

    // A good hello and its answer, within kHelloGuardMs; false when the
    // service refuses or sheds the connection, or does not answer in time.
    bool hello(Socket& control, uint32_t flags) {
        const uint32_t words[2] = {AHost_getSocketLimits().protocolVersion, 1u << 20};
        std::vector<uint8_t> frame = raw_frames::frameOf(
                kHello, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(words),
                                             reinterpret_cast<const uint8_t*>(words) + sizeof words));
        std::memcpy(frame.data() + raw_frames::kFlagsAt, &flags, 4);
        if (!raw_frames::writeAll(control.fd, frame.data(), frame.size())) return false;
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::milliseconds(
                                           kHelloQuickMs +
                                           (helloAnswered_ ? waitLeft(kHelloGuardMs) : 0));
        for (;;) {
            size_t read = 0;
            if (!readSome(index(&control), &read)) return false;
            std::vector<uint8_t>& unread = control.unread;
            uint32_t length = 0;
            if (unread.size() >= 40) std::memcpy(&length, unread.data() + 4, 4);
            if (unread.size() >= 40 && unread.size() - 40 >= length) {
                const bool served = unread[0] == 2;
                unread.erase(unread.begin(), unread.begin() + 40 + length);
                return served;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                raw_frames::pollOne(control.fd, POLLIN, static_cast<int>(left.count())) <= 0) {
                helloAnswered_ = false;
                if (std::chrono::steady_clock::now() - start >
                    std::chrono::milliseconds(kHelloQuickMs)) {
                    spend(start);
                }
                return false;
            }
        }
    }

    void connect(uint8_t how) {
        if (connections_ >= kMaxConnections) return;
        ++connections_;
        // The service accepts with the limit as it was: a listener that ran
        // out of descriptors would rest before it accepts again.
        limit(255);
        const int fd = connectToService(service_);
        Socket* control = add(fd, true);
        if (control == nullptr || (how & 1) == 0) return;
        const uint32_t flags = (how & 2) != 0 ? 1 : 0;
        if (!hello(*control, flags)) return;  // refused, or shed
        if ((how & 4) == 0) return;
        uint8_t* region = nullptr;
        std::vector<uint8_t> offer = raw_frames::frameOf(kChannel, {});
        if ((how & 8) != 0) {
            sendBytes(*control, raw_frames::frameOf(kRegion, {}), descriptors(1 | 1 << 3, nullptr, &region));
            const uint32_t withRegion = 1;
            std::memcpy(offer.data() + raw_frames::kFlagsAt, &withRegion, 4);
        }
        const size_t channel = sockets_.size();
        std::vector<int> fds = descriptors(1, nullptr, nullptr);
        if (sockets_.size() > channel) sockets_[channel].region = region;
        sendBytes(sockets_[index(control)], offer, std::move(fds));
    }

    size_t index(const Socket* s) const { return static_cast<size_t>(s - sockets_.data()); }

    void send(uint8_t sock, uint8_t spec, const std::vector<uint8_t>& bytes) {
        if (pick(sock) == nullptr) return;
        const size_t at = index(pick(sock));
        last_ = Last{at, bytes};
        transmit(at, spec, bytes);
    }

    // Sends on the socket at `at` with the descriptors `spec` asks for; a
    // right-sized region among them becomes the region of the next channel
    // the peer offers.
    void transmit(size_t at, uint8_t spec, const std::vector<uint8_t>& bytes) {
        uint8_t* region = nullptr;
        const size_t before = sockets_.size();
        std::vector<int> fds = descriptors(spec, &sockets_[at], &region);
        if (region != nullptr) nextRegion_ = region;
        if (sockets_.size() > before && nextRegion_ != nullptr && bytes.size() >= 2 &&
            bytes[0] == kChannel && bytes[1] == 0) {
            sockets_[before].region = nextRegion_;
            nextRegion_ = nullptr;
        }
        ++sockets_[at].socketFrames;
        if (limitMargin_ >= 0 && !fds.empty()) {
            // The limit step's turn. A new descriptor takes the lowest free
            // number, which must be below the limit: every number below the
            // lowest of these is taken, and they are free again once the
            // peer has closed its copies.
            setLimit(*std::min_element(fds.begin(), fds.end()) + limitMargin_);
            limitMargin_ = -1;
        }
        sendBytes(sockets_[at], bytes, std::move(fds), (spec & 0x40) != 0);
    }

    void frame(const Args& a) {
        if (pick(a[0]) == nullptr) return;
        const uint8_t shape = a[3];
        raw_frames::Fields fields;
        fields.type = a[2];
        fields.code = a[4];
        fields.target = a[5];
        fields.transactionId = a[6];
        fields.flags = ((shape & 1) != 0 ? 1u : 0u) | ((shape & 0x20) != 0 ? 0x10u : 0u);
        std::vector<uint8_t> data;
        if ((shape & 2) != 0) data = raw_frames::interfaceToken(kDescriptor);
        std::vector<raw_frames::Record> records;
        auto object = [&](uint32_t kind, uint64_t handle, bool named) {
            raw_frames::Record r;
            r.offset = static_cast<uint32_t>(data.size());
            r.kind = kind;
            r.handle = handle;
            if (named) r.descriptor.assign(kPeerDescriptor, kPeerDescriptor + sizeof kPeerDescriptor - 1);
            records.push_back(std::move(r));
            const std::vector<uint8_t> tag = kind == 0 ? raw_frames::nullTag() : raw_frames::binderTag();
            data.insert(data.end(), tag.begin(), tag.end());
        };
        if ((shape & 4) != 0) object(1, kPeerHandle, true);
        if ((shape & 8) != 0) object(2, kRootHandle, false);
        if ((shape & 0x10) != 0) object(0, 0, false);
        const std::vector<uint8_t> rest = a.from(7);
        data.insert(data.end(), rest.begin(), rest.end());
        const std::vector<uint8_t> bytes = raw_frames::frameWith(fields, records, data);
        const size_t at = index(pick(a[0]));
        last_ = Last{at, bytes};
        transmit(at, a[1], bytes);
    }

    void repeat(uint8_t times) {
        if (last_.socket >= sockets_.size()) return;
        for (int i = 0; i < 4 * (times + 1) && repeatsLeft_ > 0; ++i, --repeatsLeft_) {
            Socket& s = sockets_[last_.socket];
            if (s.fd < 0) return;
            ++s.socketFrames;
            sendBytes(s, last_.bytes, {});
        }
    }

    // ---- Reading and answering

    void answer(uint8_t sock, uint8_t how, uint8_t waitMs) {
        Socket* s = pick(sock);
        if (s == nullptr || s->fd < 0) return;
        if ((how & 8) != 0) s->refuse = true;
        const size_t at = index(s);
        // Waits for a whole frame, and on while one has begun to come, but
        // not for more once what came is all taken.
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::milliseconds(waitLeft(waitMs % 16));
        size_t read = 0;
        bool took = false;
        for (;;) {
            const bool open = readSome(at, &read);
            while (takeFrame(at, how)) took = true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
            if (!open || read >= kMaxReadPerAnswer || left.count() <= 0 ||
                (took && sockets_[at].unread.empty())) {
                break;
            }
            if (raw_frames::pollOne(sockets_[at].fd, POLLIN, static_cast<int>(left.count())) <= 0) {
                break;
            }
        }
        spend(start);
    }

    // Reads what is there now into the socket's unread bytes, keeping the
    // descriptors that came with it; false once the socket has ended.
    bool readSome(size_t at, size_t* read) {
        for (;;) {
            uint8_t buffer[64 * 1024];
            iovec iov{buffer, sizeof buffer};
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 8)];
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            const ssize_t n = recvmsg(sockets_[at].fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            if ((message.msg_flags & MSG_CTRUNC) != 0) sockets_[at].descriptorsLost = true;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    sockets_[at].received.push_back(fd);
                }
            }
            std::vector<uint8_t>& unread = sockets_[at].unread;
            unread.insert(unread.end(), buffer, buffer + n);
            *read += static_cast<size_t>(n);
            if (*read >= kMaxReadPerAnswer) return true;
        }
    }

    // Takes one whole frame of the socket's unread bytes and answers it;
    // false when there is none yet.
    bool takeFrame(size_t at, uint8_t how) {
        std::vector<uint8_t>& unread = sockets_[at].unread;
        if (unread.size() < 40) return false;
        uint16_t type;
        uint32_t length, code, flags;
        uint64_t id;
        std::memcpy(&type, unread.data(), 2);
        std::memcpy(&length, unread.data() + 4, 4);
        std::memcpy(&id, unread.data() + 8, 8);
        std::memcpy(&code, unread.data() + 24, 4);
        std::memcpy(&flags, unread.data() + 28, 4);
        if (unread.size() - 40 < length) return false;
        unread.erase(unread.begin(), unread.begin() + 40 + length);
        const bool control = sockets_[at].control;
        // The descriptor of a control frame came with it; the service sends
        // one with each Channel, Region and Descriptor frame.
        int fd = -1;
        std::vector<int>& received = sockets_[at].received;
        if (control && !sockets_[at].descriptorsLost &&
            (type == kChannel || type == kRegion || type == kDescriptorFrame) &&
            !received.empty()) {
            fd = received.front();
            received.erase(received.begin());
        }
        if (type == kChannel && fd >= 0) {
            add(fd, false);
            fd = -1;
        } else if (type == kDescriptorFrame && fd >= 0) {
            (void)!::write(fd, "peer\n", 5);
        }
        if (fd >= 0) ::close(fd);
        if ((how & 0x10) != 0 || control) return true;
        const bool request = (type == kTransaction && (flags & 1) == 0) || type == kPing ||
                             type == kDump;
        if (!request) return true;
        Socket& s = sockets_[at];
        if (s.refuse) {
            s.refuse = false;
            sendBytes(s, raw_frames::frameOf(kRefused, {'n', 'o'}), {});
            return true;
        }
        static const int32_t kStatuses[] = {STATUS_OK, STATUS_DEAD_OBJECT, STATUS_FAILED_TRANSACTION, 1};
        raw_frames::Fields reply;
        reply.type = kReply;
        reply.transactionId = id;
        reply.code = static_cast<uint32_t>(kStatuses[how & 3]);
        std::vector<raw_frames::Record> records;
        std::vector<uint8_t> data;
        if ((how & 4) != 0 && reply.code == STATUS_OK && type == kTransaction) {
            raw_frames::Record r;
            r.kind = 1;
            r.handle = kPeerHandle + 1;
            r.descriptor.assign(kPeerDescriptor, kPeerDescriptor + sizeof kPeerDescriptor - 1);
            records.push_back(std::move(r));
            data = raw_frames::binderTag();
        }
        sendBytes(s, raw_frames::frameWith(reply, records, data), {});
        return true;
    }

    // ---- The service's calls into the peer

    void call(uint8_t what) {
        if (calls_.size() >= kMaxCalls) return;
        AIBinder* binder = takeParkedCopy();
        if (binder == nullptr) return;
        calls_.emplace_back([this, binder, what] {
            switch (what % 5) {
                case 0:
                case 1:
                case 4: {
                    AParcel* request = peerRequest(binder);
                    if (request == nullptr) break;
                    AIBinder* own = nullptr;
                    if (what % 5 == 4) {
                        own = AIBinder_new(gClass, nullptr);
                        (void)AParcel_writeStrongBinder(request, own);
                    }
                    AParcel* reply = nullptr;
                    (void)AIBinder_transact(binder, 1, &request, &reply,
                                            what % 5 == 1 ? FLAG_ONEWAY : 0);
                    AParcel_delete(reply);
                    if (own != nullptr) AIBinder_decStrong(own);
                    break;
                }
                case 2:
                    (void)AIBinder_ping(binder);
                    break;
                case 3:
                    (void)dumpIntoPipe(binder);
                    break;
            }
            AIBinder_decStrong(binder);
            callsReturned_.fetch_add(1, std::memory_order_release);
        });
    }

    // ---- Shared memory

    void slot(uint8_t sock, uint8_t how, const std::vector<uint8_t>& bytes) {
        Socket* s = pick(sock);
        if (s == nullptr || s->region == nullptr || s->fd < 0) return;
        // A step's argument is far shorter than the slot's payload.
        if (bytes.size() > kSlotPayload) return;
        const size_t length = bytes.size();
        uint8_t* line = s->region + kRequestSlot;
        std::copy(bytes.begin(), bytes.end(), s->region + kRequestPayload);
        uint64_t id = 0;
        if (length >= 16) std::memcpy(&id, bytes.data() + 8, 8);
        const uint32_t length32 = static_cast<uint32_t>(length);
        std::memcpy(line + 16, &length32, 4);
        std::memcpy(line + 20, &kFrameMessage, 2);
        std::memset(line + 22, 0, 2);
        std::memcpy(line + 24, &id, 8);
        std::memcpy(line + 32, &s->socketFrames, 4);
        ++s->published;
        reinterpret_cast<std::atomic<uint32_t>*>(line)->store(s->published, std::memory_order_release);
        if ((how & 1) != 0) sendBytes(*s, raw_frames::frameOf(kDoorbell, {}), {});
    }

    // ---- Descriptors running out

    void limit(uint8_t margin) {
        if (margin == 255) setLimit(0, true);
        limitMargin_ = margin == 255 ? -1 : margin % 16;
    }

    // The limit at `numbers` descriptor numbers, or as it was.
    void setLimit(int numbers, bool restore = false) {
        rlimit l = service_.limit;
        if (!restore) l.rlim_cur = static_cast<rlim_t>(numbers);
        (void)setrlimit(RLIMIT_NOFILE, &l);
    }

    // ---- Hanging up

    void hangUp(uint8_t sock, uint8_t how) {
        Socket* s = pick(sock);
        if (s == nullptr || s->fd < 0) return;
        if ((how & 1) == 0) {
            ::shutdown(s->fd, SHUT_WR);
            return;
        }
        // Closed without waiting: the service must let go of it all the same.
        ::close(s->fd);
        s->fd = -1;
    }

    // The end of every input: the peer lets go of all it has, and the
    // service must close every socket of the peer's in turn.
    void hangUpAll() {
        setLimit(0, true);
        for (int fd : kept_) ::close(fd);
        for (Socket& s : sockets_) {
            for (int fd : s.received) ::close(fd);
            if (s.far >= 0) ::close(s.far);
            if (s.fd >= 0) ::shutdown(s.fd, SHUT_WR);
        }
        for (Socket& s : sockets_) {
            if (s.fd < 0) continue;
            expectClosedByService(s.fd, "socket " + std::to_string(index(&s)) +
                                                (s.control ? " (a control socket)" : ""));
            ::close(s.fd);
        }
        // Every session has ended: each call has its answer, soon. (A call
        // left waiting on a session that ended is the service's hang: it
        // fails here, not at libFuzzer's timeout.)
        const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
        while (callsReturned_.load(std::memory_order_acquire) < calls_.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (callsReturned_.load(std::memory_order_acquire) < calls_.size()) {
            std::fprintf(stderr, "a call the service made still waits after its session ended\n");
        }
        FUZZ_CHECK(callsReturned_.load(std::memory_order_acquire) == calls_.size());
        for (std::thread& t : calls_) t.join();
        for (uint8_t* at : maps_) munmap(at, kRegionSize);
    }

    struct Last {
        size_t socket = SIZE_MAX;
        std::vector<uint8_t> bytes;
    };

    const Service& service_;
    std::vector<Socket> sockets_;
    std::vector<int> kept_;
    std::vector<uint8_t*> maps_;
    std::vector<std::thread> calls_;
    std::atomic<size_t> callsReturned_{0};
    uint8_t* nextRegion_ = nullptr;
    Last last_;
    size_t connections_ = 0;
    int repeatsLeft_ = kMaxRepeats;
    int limitMargin_ = -1;  // the limit step's margin, for the next descriptors sent
    int waitLeftMs_ = kWaitBudgetMs;
    bool helloAnswered_ = true;  // until a hello goes unanswered
};

}  // namespace

// Called by libFuzzer only, before its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gProcessWaitLeftMs = kFuzzerWaitBudgetMs;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Service& s = service();
    {
        zelnfc_fuzz::Input input(data, size);
        Peer peer(s);
        peer.run(input);
    }
    expectSettled(s);
    FUZZ_CHECK(AIBinder_ping(s.steady) == STATUS_OK);
    return 0;
}
