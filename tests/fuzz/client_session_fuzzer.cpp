// Fuzz target: the client's side of a session, against a hostile service.
// The input plays the service: this process registers a socket of its own in
// a private registry directory and answers, on a thread of its own, the real
// client of the platform that looks the service up there, calls it, has it
// call back into a binder the client sent, links to its death and unlinks.
//
// Input:  [hello] [op ...]            every value past the end reads as 0
//   hello  u8: bits 0-2 % 5 pick how the service answers the client's hello:
//            0 a good reply (bit 3: offering the shared-memory path, so that
//              the client's channels carry a region), 1 a refusal with u8 n
//              bytes of reason, 2 a hang-up, 3 u8 n raw bytes, 4 a reply
//              whose version (u8), object count (u8) and root record (kind
//              u8, handle u8, offset u8, flags u8) the input gives
//   op     u8: % 5 picks
//            0 call the root: flags u8 (bit 0 one-way, bit 1 a binder of the
//              client's goes with it, bit 2 the root goes back), code u8,
//              u8 n data bytes, then (two-way only) the service's answer
//            1 ping the root, then the answer
//            2 link a death recipient (bit 0 of u8: to the binder the last
//              reply gave, else the root)
//            3 unlink it again (the same selector)
//            4 call the binder the last reply gave, as 0
//   answer up to 4 actions, each u8 % 8 and its operands, run by the service
//          on the request; one that ends the answer stops it (else an OK
//          reply does):
//            0 reply (ends): status (u8: bit 0 a status i32 follows, else
//              OK), u8 n data bytes, objects u8 (0 none, 1 a binder of the
//              service's with handle u8 + 2, 2 the client's binder back, 3 a
//              null), by u8 (bit 0 the slot where there is one, bit 1 ring
//              the client, bit 2 leave the `beside` count unmoved)
//            1 call back a binder of the client's first, then read its
//              reply: flags u8 (bit 0 the handle u8 that follows, else the
//              last binder the client sent; bit 1 a wrong interface token;
//              bit 2 one-way; bit 3 by the slot), code u8
//            2 u8 n raw bytes on the channel (ends)
//            3 hang up (ends)
//            4 refuse the channel (ends)
//            5 a Release (bit 0 of u8) or Acquired control frame naming the
//              client's binder (bit 1) or handle u8, count u8
//            6 wait u8 * 20 µs before going on (the client spins, parks or
//              sleeps meanwhile)
//            7 nothing
//
// At the end the service hangs up. Checks: no crash and no hang (a service
// that has nothing left to do while the client still waits hangs up after
// kStallMs); each call returns what the answer allows (the reply's status;
// STATUS_NO_MEMORY for a refused channel; STATUS_DEAD_OBJECT only once an
// answer or the hello did something that may end the session); each link
// that was not unlinked is told of the death exactly once, and an unlinked
// one never; the live counts and this process's sockets and memory files
// come back to what they were before.

#include "fuzz_support.h"

#include "shm/region.h"
#include "shm/slot.h"
#include "socket/shm_carrier.h"
#include "support/raw_frames.h"

#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using binder_host::ShmCarrier;
using binder_host::UniqueFd;
namespace shm = binder_host::shm;

constexpr char kInstance[] = "vendor.tavik.fuzz.IHostile/default";
constexpr char kRootDescriptor[] = "vendor.tavik.fuzz.IHostile";
constexpr char kCallbackDescriptor[] = "vendor.tavik.fuzz.ICallback";

// A service with nothing left to do while the client still waits hangs up
// after this long: longer than the client's sleep slice, so that a reply
// published without a ring is still found.
constexpr int kStallMs = 250;
// Hang guards, far above what a sanitizer build needs.
constexpr int kGuardMs = 10000;
constexpr size_t kMaxOps = 16;
constexpr size_t kMaxActions = 4;

// How the service answers the hello.
enum class HelloKind { Good, Refused, HungUp, Raw, Forged };
HelloKind helloKind(uint8_t hello) {
    return static_cast<HelloKind>((hello & 7) % 5);
}
bool helloOffersSharedMemory(uint8_t hello) {
    return (hello & 8) != 0;
}

enum FrameType : uint16_t {
    kHello = 1,
    kHelloReply = 2,
    kChannel = 3,
    kRelease = 4,
    kTransaction = 5,
    kReply = 6,
    kPing = 7,
    kDump = 8,
    kAcquired = 9,
    kRefused = 11,
    kDoorbell = 12,
    kRegion = 13,
};
constexpr size_t kHeaderSize = 40;
constexpr uint32_t kOneway = 1;  // FLAG_ONEWAY
constexpr uint32_t kSenderBinder = 1, kReceiverBinder = 2;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(&b[at], &v, 8);
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// ---- Frames, as platform/README.md spells them --------------------------------

struct Record {
    uint32_t offset = 0;
    uint32_t kind = 0;
    uint64_t handle = 0;
    std::string descriptor;
    uint32_t flags = 0;
};

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& data,
                           const std::vector<Record>& records = {}, uint64_t txn = 0,
                           uint64_t target = 0, uint32_t code = 0, uint32_t flags = 0) {
    std::vector<uint8_t> f(kHeaderSize, 0);
    for (const Record& r : records) {
        const size_t at = f.size();
        f.resize(at + 24 + (r.descriptor.size() + 7) / 8 * 8, 0);
        put32(f, at, r.offset);
        put32(f, at + 4, r.kind);
        put64(f, at + 8, r.handle);
        put32(f, at + 16, static_cast<uint32_t>(r.descriptor.size()));
        put32(f, at + 20, r.flags);
        if (!r.descriptor.empty())
            std::memcpy(&f[at + 24], r.descriptor.data(), r.descriptor.size());
    }
    f.resize((f.size() + 63) / 64 * 64, 0);
    f.insert(f.end(), data.begin(), data.end());
    std::memcpy(&f[0], &type, 2);
    put32(f, 4, static_cast<uint32_t>(f.size() - kHeaderSize));
    put64(f, 8, txn);
    put64(f, 16, target);
    put32(f, 24, code);
    put32(f, 28, flags);
    put32(f, 32, static_cast<uint32_t>(records.size()));
    put32(f, 36, static_cast<uint32_t>(data.size()));
    return f;
}

// A parcel string: length, the bytes, a NUL, zeros to 4.
std::vector<uint8_t> parcelString(const std::string& s) {
    std::vector<uint8_t> out(4 + (s.size() + 4) / 4 * 4, 0);
    put32(out, 0, static_cast<uint32_t>(s.size()));
    std::memcpy(&out[4], s.data(), s.size());
    return out;
}

const std::vector<uint8_t> kBinderTag = {'b', 'n', 'd', 'r', 0, 0, 0, 0};
const std::vector<uint8_t> kNullTag = {'n', 'u', 'l', 'l', 0, 0, 0, 0};

struct Frame {
    std::vector<uint8_t> bytes;  // header and body
    uint16_t type() const { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
    uint64_t txn() const { return get64(&bytes[8]); }
    uint32_t flags() const { return get32(&bytes[28]); }
    uint32_t objects() const { return get32(&bytes[32]); }
    uint32_t dataLength() const { return get32(&bytes[36]); }
    // The handles of the sender's binders its records name.
    std::vector<uint64_t> senderHandles() const {
        std::vector<uint64_t> out;
        size_t at = kHeaderSize;
        for (uint32_t i = 0; i < objects() && at + 24 <= bytes.size(); ++i) {
            if (get32(&bytes[at + 4]) == kSenderBinder) out.push_back(get64(&bytes[at + 8]));
            at += 24 + (size_t{get32(&bytes[at + 16])} + 7) / 8 * 8;
        }
        return out;
    }
};

enum class Read { Frame, Nothing, Gone };

// Reads a whole frame from `fd`, the descriptors that came with it to *fds:
// Nothing when no byte of one comes within `firstByteMs`, Gone at the end of
// the stream (or when the rest does not come within kGuardMs).
Read readFrame(int fd, Frame* out, std::vector<UniqueFd>* fds, int firstByteMs = kGuardMs) {
    if (raw_frames::pollOne(fd, POLLIN, firstByteMs) == 0) return Read::Nothing;
    auto readExactly = [&](uint8_t* p, size_t n) {
        while (n > 0) {
            if (raw_frames::pollOne(fd, POLLIN, kGuardMs) <= 0) return false;
            iovec iov{p, n};
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 8)];
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = space;
            m.msg_controllen = sizeof space;
            const ssize_t got = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int d;
                    std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
                    fds->emplace_back(d);
                }
            }
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    };
    out->bytes.assign(kHeaderSize, 0);
    if (!readExactly(out->bytes.data(), kHeaderSize)) return Read::Gone;
    const uint32_t length = get32(&out->bytes[4]);
    FUZZ_CHECK(length <= (1u << 22));  // the client never sends more than its limit allows
    out->bytes.resize(kHeaderSize + length);
    return readExactly(out->bytes.data() + kHeaderSize, length) ? Read::Frame : Read::Gone;
}

void sendAll(int fd, const std::vector<uint8_t>& bytes) {
    (void)raw_frames::writeAll(fd, bytes.data(), bytes.size());
}

// ---- What the input asks of the service ----------------------------------------

struct Action {
    uint8_t kind = 7;
    uint8_t a = 0, b = 0, c = 0, d = 0;
    int32_t status = 0;
    std::vector<uint8_t> bytes;
};
using Answer = std::vector<Action>;

// Whether the action ends the answer: a reply, raw bytes, a hang-up, a refusal.
bool ends(const Action& x) {
    return x.kind == 0 || x.kind == 2 || x.kind == 3 || x.kind == 4;
}

Answer decodeAnswer(zelnfc_fuzz::Input& in) {
    Answer answer;
    for (size_t i = 0; i < kMaxActions; ++i) {
        Action x;
        x.kind = in.byte() % 8;
        switch (x.kind) {
            case 0:
                x.a = in.byte();
                if (x.a & 1) x.status = in.i32();
                x.bytes = in.bytes(in.byte());
                x.b = in.byte();
                x.c = in.byte();
                x.d = in.byte();
                break;
            case 1:
                x.a = in.byte();
                if (x.a & 1) x.b = in.byte();
                x.c = in.byte();
                break;
            case 2: x.bytes = in.bytes(in.byte()); break;
            case 5:
                x.a = in.byte();
                x.b = in.byte();
                x.c = in.byte();
                break;
            case 6: x.a = in.byte(); break;
            default: break;
        }
        const bool last = ends(x);
        answer.push_back(std::move(x));
        if (last) break;
    }
    return answer;
}

// Whether the answer may end the session: it calls back (into a handle the
// client may never have given, or one it gave up), sends raw bytes, hangs
// up, refuses a channel, sends control frames or names binders in its reply.
bool mayEndTheSession(const Answer& answer) {
    for (const Action& x : answer) {
        if (x.kind != 0 && x.kind != 6 && x.kind != 7) return true;
        if (x.kind == 0 && x.b % 4 != 0 && x.status == STATUS_OK) return true;
    }
    return false;
}

// The statuses a call answered by `answer` may return; STATUS_DEAD_OBJECT
// only when the session `mayBeDead`.
std::set<binder_status_t> allowedStatuses(const Answer& answer, bool mayBeDead) {
    std::set<binder_status_t> allowed;
    if (mayBeDead) allowed.insert(STATUS_DEAD_OBJECT);
    const Action* last = nullptr;
    for (const Action& x : answer) {
        if (ends(x)) last = &x;
    }
    if (last == nullptr) {
        allowed.insert(STATUS_OK);
        return allowed;
    }
    switch (last->kind) {
        case 0: allowed.insert(last->status); break;
        case 2: {
            // Whatever the raw bytes' replies say, or what the transport says.
            allowed.insert({STATUS_OK, STATUS_NO_MEMORY, STATUS_FAILED_TRANSACTION});
            for (size_t at = 0; at + kHeaderSize <= last->bytes.size();) {
                if (get32(&last->bytes[at]) % 65536 == kReply) {
                    allowed.insert(static_cast<int32_t>(get32(&last->bytes[at + 24])));
                }
                at += kHeaderSize + get32(&last->bytes[at + 4]);
            }
            break;
        }
        case 4: allowed.insert(STATUS_NO_MEMORY); break;
        default: break;
    }
    return allowed;
}

// ---- The hostile service -------------------------------------------------------

struct Channel {
    UniqueFd fd;
    shm::Region region;
    shm::RegionView view;
    bool hasRegion = false;
    uint32_t socketSent = 0;  // frames sent on the socket beside the slot
    uint32_t published = 0;   // messages published in the reply slot
    uint32_t taken = 0;       // messages taken from the request slot
    uint64_t nextTxn = 1;
};

class HostileService {
public:
    explicit HostileService(int listener) : listener_(listener) {}

    // The client thread: the answer to its next request; withdrawn when the
    // call returns without the service having taken it.
    void announce(const Answer& answer) {
        auto copy = std::make_shared<const Answer>(answer);
        std::lock_guard<std::mutex> lock(mutex_);
        announced_ = std::move(copy);
        ++pending_;
        progress();
    }
    void callReturned() {
        std::lock_guard<std::mutex> lock(mutex_);
        announced_ = nullptr;
        --pending_;
        progress();
    }
    void lookingUp(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += on ? 1 : -1;
        progress();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }

    void run(uint8_t hello, zelnfc_fuzz::Input helloInput) {
        FUZZ_CHECK(raw_frames::pollOne(listener_, POLLIN, kGuardMs) > 0);  // the client connects
        control_ = UniqueFd(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        FUZZ_CHECK(control_.valid());
        Frame f;
        std::vector<UniqueFd> fds;
        FUZZ_CHECK(readFrame(control_.get(), &f, &fds) == Read::Frame && f.type() == kHello);
        if (answerHello(hello, helloInput, (f.flags() & 1) != 0)) serve();
        // Whatever the client still waits for never comes.
        hangUp();
    }

private:
    void progress() { lastProgress_ = std::chrono::steady_clock::now(); }

    bool answerHello(uint8_t hello, zelnfc_fuzz::Input& in, bool clientOffersShm) {
        std::vector<uint8_t> data(8, 0);
        put32(data, 0, 1);
        put32(data, 4, 1u << 20);
        Record root{0, kSenderBinder, 1, kRootDescriptor, 0};
        const uint32_t flags = helloOffersSharedMemory(hello) && clientOffersShm ? 1 : 0;
        switch (helloKind(hello)) {
            case HelloKind::Good:
                sendAll(control_.get(), frame(kHelloReply, data, {root}, 0, 0, 0, flags));
                return true;
            case HelloKind::Refused:
                sendAll(control_.get(), frame(kRefused, in.bytes(in.byte())));
                return false;
            case HelloKind::HungUp: return false;
            case HelloKind::Raw: sendAll(control_.get(), in.bytes(in.byte())); return true;
            case HelloKind::Forged: {
                put32(data, 0, in.byte());
                const uint8_t count = in.byte() % 3;
                root.kind = in.byte() % 4;
                root.handle = in.byte();
                root.offset = in.byte();
                root.flags = in.byte();
                std::vector<Record> records(count, root);
                sendAll(control_.get(), frame(kHelloReply, data, records, 0, 0, 0, flags));
                return true;
            }
        }
        return false;
    }

    // Serves requests until the client is done or the service gave up.
    void serve() {
        progress();
        while (!hungUp_) {
            std::vector<pollfd> polled{{control_.get(), POLLIN, 0}};
            for (const auto& c : channels_) polled.push_back({c->fd.get(), POLLIN, 0});
            const int ready = poll(polled.data(), polled.size(), 1);
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (done_) return;
                if (pending_ > 0 && std::chrono::steady_clock::now() - lastProgress_ >
                                            std::chrono::milliseconds(kStallMs)) {
                    return;  // the client waits on something that never comes
                }
                continue;
            }
            if (polled[0].revents != 0 && !onControl()) return;
            for (size_t i = 1; i < polled.size() && !hungUp_; ++i) {
                if (polled[i].revents == 0) continue;
                Frame request;
                const Read r = nextFromClient(*channels_[i - 1], &request, 0);
                if (r == Read::Gone) {
                    channels_.erase(channels_.begin() + static_cast<long>(i - 1));
                    break;
                }
                if (r == Read::Nothing) continue;
                onRequest(*channels_[i - 1], request, 0);
                break;  // the channels may have changed
            }
        }
    }

    bool onControl() {
        Frame f;
        std::vector<UniqueFd> fds;
        if (readFrame(control_.get(), &f, &fds) != Read::Frame) return false;
        if (f.type() == kRegion && !fds.empty()) pendingRegion_ = std::move(fds.front());
        if (f.type() == kChannel && !fds.empty()) {
            auto c = std::make_unique<Channel>();
            c->fd = std::move(fds.front());
            if ((f.flags() & 1) != 0 && pendingRegion_.valid() &&
                shm::Region::adopt(std::move(pendingRegion_), ShmCarrier::kLayout.regionSize(),
                                   &c->region)
                        .ok()) {
                c->view = shm::RegionView(c->region.data(), c->region.size(), ShmCarrier::kLayout);
                c->hasRegion = true;
            }
            pendingRegion_.reset();
            channels_.push_back(std::move(c));
        }
        return true;
    }

    // The next frame the client sends on `c`, from its socket or, after a
    // doorbell, from the request slot; Nothing when none begins within
    // `waitMs`.
    Read nextFromClient(Channel& c, Frame* out, int waitMs) {
        for (;;) {
            if (c.hasRegion && takeFromSlot(c, out)) return Read::Frame;
            std::vector<UniqueFd> fds;
            const Read r = readFrame(c.fd.get(), out, &fds, waitMs);
            if (r != Read::Frame || out->type() != kDoorbell) return r;
        }
    }

    bool takeFromSlot(Channel& c, Frame* out) {
        const shm::SlotView s = c.view.slot(shm::SlotId::Request);
        const uint32_t count =
                s.sequence->load(std::memory_order_acquire) & shm::kSequenceCountMask;
        if (count == c.taken) return false;
        const uint32_t length = get32(s.header + shm::kLengthField);
        if (length < kHeaderSize || length > s.capacity) return false;
        out->bytes.assign(s.payload, s.payload + length);
        c.taken = count;
        s.taken->store(count, std::memory_order_release);
        return true;
    }

    // Sends `f` on `c`: by the reply slot when asked and it is free, else on
    // the socket, counted beside the slot unless `quiet`.
    void sendToClient(Channel& c, const std::vector<uint8_t>& f, bool bySlot, bool ring,
                      bool quiet) {
        if (c.hasRegion && bySlot && f.size() <= ShmCarrier::kLayout.payloadCapacity()) {
            const shm::SlotView s = c.view.slot(shm::SlotId::Reply);
            if ((s.taken->load(std::memory_order_acquire) & shm::kSequenceCountMask) ==
                c.published) {
                std::memcpy(s.payload, f.data(), f.size());
                std::memset(s.header, 0, shm::kHeaderSize);
                const uint32_t length = static_cast<uint32_t>(f.size());
                const uint16_t kind = static_cast<uint16_t>(shm::MessageKind::Frame);
                std::memcpy(s.header + shm::kLengthField, &length, 4);
                std::memcpy(s.header + shm::kKindField, &kind, 2);
                std::memcpy(s.header + shm::kSocketFramesField, &c.socketSent, 4);
                ++c.published;
                s.sequence->store(c.published, std::memory_order_seq_cst);
                if (ring && s.sleepers->load(std::memory_order_seq_cst) != 0) {
                    sendAll(c.fd.get(), frame(kDoorbell, {}));
                }
                return;
            }
        }
        sendAll(c.fd.get(), f);
        ++c.socketSent;
        if (c.hasRegion && !quiet) {
            c.view.slot(shm::SlotId::Reply).beside->store(c.socketSent, std::memory_order_release);
        }
    }

    // Answers one request of the client's: its announced answer, or an
    // empty OK reply for one it did not announce (a call its callback made).
    void onRequest(Channel& c, const Frame& request, int depth) {
        progress();
        for (uint64_t h : request.senderHandles()) clientBinders_.push_back(h);
        if (request.type() == kTransaction && (request.flags() & kOneway) != 0) return;
        if (request.type() != kTransaction && request.type() != kPing && request.type() != kDump) {
            return;
        }
        // The service's own copy: the client's call may return before the
        // answer is through (a violation ends it).
        std::shared_ptr<const Answer> answer;
        if (depth == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            answer = std::move(announced_);
        }
        if (answer == nullptr) answer = std::make_shared<const Answer>();
        for (const Action& x : *answer) {
            if (hungUp_) return;
            switch (x.kind) {
                case 0: reply(c, request, x); return;
                case 1: callBack(c, x, depth); break;
                case 2: sendAll(c.fd.get(), x.bytes); return;
                case 3: hangUp(); return;
                case 4:
                    // Past a channel's first request, a violation.
                    sendAll(c.fd.get(), frame(kRefused, {}));
                    return;
                case 5: {
                    std::vector<uint8_t> entry(16, 0);
                    const uint64_t handle =
                            (x.a & 2) != 0 && !clientBinders_.empty() ? clientBinders_.back() : x.b;
                    put64(entry, 0, handle);
                    put32(entry, 8, x.c);
                    sendAll(control_.get(), frame((x.a & 1) != 0 ? kRelease : kAcquired, entry));
                    break;
                }
                case 6:
                    std::this_thread::sleep_for(std::chrono::microseconds(20 * int{x.a}));
                    break;
                default: break;
            }
        }
        // A call back may have hung up, and `c` with it.
        if (hungUp_) return;
        Action ok;
        ok.kind = 0;
        reply(c, request, ok);
    }

    void reply(Channel& c, const Frame& request, const Action& x) {
        std::vector<Record> records;
        std::vector<uint8_t> data;
        switch (x.b % 4) {
            case 1:
                records.push_back(Record{0, kSenderBinder, uint64_t{x.c} + 2u, kRootDescriptor, 0});
                data = kBinderTag;
                break;
            case 2:
                if (!clientBinders_.empty()) {
                    records.push_back(Record{0, kReceiverBinder, clientBinders_.back(), "", 0});
                    data = kBinderTag;
                }
                break;
            case 3:
                records.push_back(Record{0, 0, 0, "", 0});
                data = kNullTag;
                break;
            default: break;
        }
        data.insert(data.end(), x.bytes.begin(), x.bytes.end());
        if (x.status != STATUS_OK) {
            records.clear();
            data.clear();
        }
        sendToClient(
                c, frame(kReply, data, records, request.txn(), 0, static_cast<uint32_t>(x.status)),
                (x.d & 1) != 0, (x.d & 2) != 0, (x.d & 4) != 0);
    }

    // A call into the client's binder nested in its call, and its reply.
    void callBack(Channel& c, const Action& x, int depth) {
        const uint64_t handle =
                (x.a & 1) != 0 || clientBinders_.empty() ? x.b : clientBinders_.back();
        std::vector<uint8_t> data =
                parcelString((x.a & 2) != 0 ? "vendor.tavik.fuzz.IWrong" : kCallbackDescriptor);
        const uint32_t flags = (x.a & 4) != 0 ? kOneway : 0;
        const uint64_t txn = c.nextTxn++;
        sendToClient(c, frame(kTransaction, data, {}, txn, handle, x.c, flags), (x.a & 8) != 0,
                     true, false);
        if (flags != 0) return;
        // Its reply, serving what the client asks meanwhile (its callback may
        // call the service again).
        for (;;) {
            Frame f;
            if (nextFromClient(c, &f, kGuardMs) != Read::Frame) {
                hangUp();
                return;
            }
            progress();
            if (f.type() == kReply) return;
            if (depth >= 4) {
                hangUp();
                return;
            }
            onRequest(c, f, depth + 1);
            if (hungUp_) return;
        }
    }

public:
    void hangUp() {
        hungUp_ = true;
        channels_.clear();
        control_.reset();
        pendingRegion_.reset();
    }

private:
    const int listener_;
    UniqueFd control_;
    UniqueFd pendingRegion_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::vector<uint64_t> clientBinders_;  // handles of the client's binders it was sent
    bool hungUp_ = false;

    std::mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<const Answer> announced_;
    int pending_ = 0;
    bool done_ = false;
    std::chrono::steady_clock::time_point lastProgress_;
};

// ---- The client ----------------------------------------------------------------

struct Setup {
    std::string dir;
    std::string socketPath;
    int listener = -1;
    const AIBinder_Class* rootClass = nullptr;
    const AIBinder_Class* callbackClass = nullptr;
};

AIBinder* gRoot = nullptr;  // the root while an input runs, for callbacks

void* onCreate(void* args) {
    return args;
}
void onDestroy(void*) {}
binder_status_t onRootTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}
// The client's callback: code 2 calls the service back, nested in its call.
binder_status_t onCallback(AIBinder*, transaction_code_t code, const AParcel*, AParcel* out) {
    if (code == 2 && gRoot != nullptr) (void)AIBinder_ping(gRoot);
    return AParcel_writeInt32(out, static_cast<int32_t>(code));
}

std::atomic<int> gDeaths{0};
void onDied(void* cookie) {
    static_cast<std::atomic<int>*>(cookie)->fetch_add(1);
}

Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        char dir[] = "/tmp/zelnfc-client-fuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(dir) != nullptr);
        made->dir = dir;
        setenv("ZELNFC_REGISTRY_DIR", dir, 1);
        char path[256];
        FUZZ_CHECK(AHost_getServiceSocketPath(kInstance, path, sizeof path) > 0);
        made->socketPath = path;
        made->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(made->listener >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        FUZZ_CHECK(made->socketPath.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, path, made->socketPath.size() + 1);
        FUZZ_CHECK(bind(made->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
                   0);
        FUZZ_CHECK(listen(made->listener, 4) == 0);
        made->rootClass =
                AIBinder_Class_define(kRootDescriptor, onCreate, onDestroy, onRootTransact);
        made->callbackClass =
                AIBinder_Class_define(kCallbackDescriptor, onCreate, onDestroy, onCallback);
        FUZZ_CHECK(made->rootClass != nullptr && made->callbackClass != nullptr);
        std::atexit([] {
            ::close(setup().listener);
            unlink(setup().socketPath.c_str());
            rmdir(setup().dir.c_str());
        });
        return made;
    }();
    return *s;
}

// The sockets and memory files this process has open: every descriptor the
// transport makes or takes is one.
int openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        n += std::strncmp(target, "socket:", 7) == 0 || std::strncmp(target, "/memfd:", 7) == 0;
    }
    closedir(d);
    return n;
}

template <typename Done>
void waitUntil(Done done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "still waiting: %s\n", what);
            FUZZ_CHECK(!"the client settles in time");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

class Client {
public:
    Client(Setup& s, HostileService& service) : setup_(s), service_(service) {
        recipient_ = AIBinder_DeathRecipient_new(onDied);
        FUZZ_CHECK(recipient_ != nullptr);
        callback_ = AIBinder_new(s.callbackClass, nullptr);
        FUZZ_CHECK(callback_ != nullptr);
    }

    void lookUp(uint8_t hello) {
        // A raw or forged hello reply may leave a session that ends at once.
        mayBeDead_ = helloKind(hello) != HelloKind::Good;
        service_.lookingUp(true);
        root_ = AServiceManager_checkService(kInstance);
        service_.lookingUp(false);
        const binder_status_t status = AHost_getLastLookupStatus(nullptr, 0);
        switch (helloKind(hello)) {
            case HelloKind::Good: FUZZ_CHECK(root_ != nullptr && status == STATUS_OK); break;
            case HelloKind::Refused:
                FUZZ_CHECK(root_ == nullptr && status == STATUS_PERMISSION_DENIED);
                break;
            case HelloKind::HungUp:
                FUZZ_CHECK(root_ == nullptr && status == STATUS_NAME_NOT_FOUND);
                break;
            default: FUZZ_CHECK((root_ != nullptr) == (status == STATUS_OK)); break;
        }
        if (root_ != nullptr) (void)AIBinder_associateClass(root_, setup_.rootClass);
        gRoot = root_;
    }

    void run(zelnfc_fuzz::Input& in) {
        for (size_t i = 0; i < kMaxOps && !in.empty(); ++i) {
            const uint8_t op = in.byte() % 5;
            switch (op) {
                case 0:
                case 4: call(in, op == 4 && !gifts_.empty() ? gifts_.back() : root_); break;
                case 1: {
                    const Answer answer = decodeAnswer(in);
                    if (root_ == nullptr) break;
                    service_.announce(answer);
                    const binder_status_t status = AIBinder_ping(root_);
                    service_.callReturned();
                    expectStatus(status, answer);
                    break;
                }
                case 2: {
                    AIBinder* target = pick(in.byte());
                    if (target == nullptr) break;
                    const binder_status_t status =
                            AIBinder_linkToDeath(target, recipient_, &gDeaths);
                    if (!AIBinder_isRemote(target)) {
                        FUZZ_CHECK(status == STATUS_INVALID_OPERATION);
                        break;
                    }
                    FUZZ_CHECK(status == STATUS_OK || status == STATUS_DEAD_OBJECT);
                    if (status == STATUS_OK) ++links_[target];
                    break;
                }
                case 3: {
                    AIBinder* target = pick(in.byte());
                    if (target == nullptr) break;
                    const binder_status_t status =
                            AIBinder_unlinkToDeath(target, recipient_, &gDeaths);
                    if (!AIBinder_isRemote(target)) {
                        FUZZ_CHECK(status == STATUS_INVALID_OPERATION);
                        break;
                    }
                    FUZZ_CHECK(status == STATUS_OK || status == STATUS_NAME_NOT_FOUND);
                    // Not found with links made: the death took them.
                    if (status == STATUS_OK) {
                        FUZZ_CHECK(links_[target] > 0);
                        --links_[target];
                    }
                    break;
                }
            }
        }
    }

    // The service has hung up: every link left is told once, then
    // everything is let go of.
    void finish() {
        int expected = 0;
        for (const auto& l : links_) expected += l.second;
        waitUntil([&] { return gDeaths.load() >= expected; }, "death notices");
        for (AIBinder* b : gifts_) AIBinder_decStrong(b);
        gifts_.clear();
        if (root_ != nullptr) AIBinder_decStrong(root_);
        gRoot = root_ = nullptr;
        AIBinder_decStrong(callback_);
        AIBinder_DeathRecipient_delete(recipient_);
        FUZZ_CHECK(gDeaths.load() == expected);
    }

private:
    AIBinder* pick(uint8_t selector) const {
        return (selector & 1) != 0 && !gifts_.empty() ? gifts_.back() : root_;
    }

    void call(zelnfc_fuzz::Input& in, AIBinder* target) {
        const uint8_t flags = in.byte();
        const uint8_t code = in.byte();
        const std::vector<uint8_t> data = in.bytes(in.byte());
        const bool oneway = (flags & 1) != 0;
        Answer answer;
        if (!oneway) answer = decodeAnswer(in);
        if (target == nullptr) return;
        AParcel* request = nullptr;
        if (AIBinder_prepareTransaction(target, &request) != STATUS_OK) return;
        binder_status_t written = STATUS_OK;
        if ((flags & 2) != 0) written = AParcel_writeStrongBinder(request, callback_);
        if (written == STATUS_OK && (flags & 4) != 0)
            written = AParcel_writeStrongBinder(request, root_);
        if (written == STATUS_OK) written = zelnfc_fuzz::writeRawBytes(request, data);
        FUZZ_CHECK(written == STATUS_OK);
        AParcel* reply = nullptr;
        // A binder of the client's own, given back by the service, is called
        // here, with no session in between.
        const bool remote = AIBinder_isRemote(target);
        if (remote && !oneway) service_.announce(answer);
        const binder_status_t status =
                AIBinder_transact(target, code, &request, &reply, oneway ? FLAG_ONEWAY : 0);
        if (remote && !oneway) service_.callReturned();
        if (!remote) {
            FUZZ_CHECK(status == STATUS_OK);
        } else if (oneway) {
            FUZZ_CHECK(status == STATUS_OK || (mayBeDead_ && status == STATUS_DEAD_OBJECT));
        } else {
            expectStatus(status, answer);
        }
        if (status == STATUS_OK && reply != nullptr) {
            AIBinder* gift = nullptr;
            if (AParcel_readStrongBinder(reply, &gift) == STATUS_OK && gift != nullptr) {
                gifts_.push_back(gift);
            }
        }
        AParcel_delete(reply);
    }

    void expectStatus(binder_status_t status, const Answer& answer) {
        mayBeDead_ = mayBeDead_ || mayEndTheSession(answer);
        const std::set<binder_status_t> allowed = allowedStatuses(answer, mayBeDead_);
        if (allowed.count(status) == 0) {
            std::fprintf(stderr, "the call returned %d, which its answer does not allow\n",
                         static_cast<int>(status));
            FUZZ_CHECK(!"a call returns what the service's answer allows");
        }
    }

    Setup& setup_;
    HostileService& service_;
    AIBinder* root_ = nullptr;
    AIBinder* callback_ = nullptr;
    AIBinder_DeathRecipient* recipient_ = nullptr;
    std::vector<AIBinder*> gifts_;    // binders the service's replies gave, one reference each
    std::map<AIBinder*, int> links_;  // links made and not unlinked, by binder
    bool mayBeDead_ = false;          // whether the session may have ended
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    const AHostLiveCounts counts = AHost_getLiveCounts();
    const int descriptors = openDescriptors();
    gDeaths.store(0);

    zelnfc_fuzz::Input input(data, size);
    const uint8_t hello = input.byte();
    // The hello's own operands come first, the client's program after them.
    const zelnfc_fuzz::Input helloInput = input;
    switch (helloKind(hello)) {
        case HelloKind::Refused:
        case HelloKind::Raw: (void)input.bytes(input.byte()); break;
        case HelloKind::Forged: (void)input.bytes(6); break;
        default: break;
    }

    HostileService service(s.listener);
    std::thread served([&] { service.run(hello, helloInput); });
    {
        Client client(s, service);
        client.lookUp(hello);
        client.run(input);
        service.finish();
        served.join();
        client.finish();
    }

    waitUntil(
            [&] {
                return zelnfc_fuzz::sameCounts(counts, AHost_getLiveCounts()) &&
                       openDescriptors() == descriptors;
            },
            "the session's objects and descriptors to be released");
    return 0;
}
