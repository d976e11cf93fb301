// Speaking the frame protocol by hand, for tests that act as a raw peer.
#pragma once

#include <binder_host/binder_host.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace raw_frames {

// Only a guard against a hang.
inline constexpr int kWaitMs = 20000;

// poll() of one descriptor for up to `timeoutMs`, waiting on through
// signals: a handler installed without SA_RESTART (libFuzzer's timeout alarm
// is one) makes poll() return early with EINTR.
inline int pollOne(int fd, short events, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd pfd{fd, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
        const int ready = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

inline bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool readAll(int fd, void* data, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        if (pollOne(fd, POLLIN, kWaitMs) <= 0) return false;
        const ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The frames' types, as platform/README.md's table numbers them.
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
    kDescriptor = 10,
    kRefused = 11,
    kDoorbell = 12,
    kRegion = 13,
};

// Where each field of a frame's 40-byte header lies.
inline constexpr size_t kTypeAt = 0;
inline constexpr size_t kLengthAt = 4;
inline constexpr size_t kTransactionIdAt = 8;
inline constexpr size_t kTargetAt = 16;
inline constexpr size_t kCodeAt = 24;
inline constexpr size_t kFlagsAt = 28;
inline constexpr size_t kObjectCountAt = 32;
inline constexpr size_t kDataLengthAt = 36;
// Where the data of a frame without objects begins.
inline constexpr size_t kDataAt = 64;

// A frame without objects as the files spell it: the 40-byte header, zeros
// up to kDataAt, then the data.
inline std::vector<uint8_t> frameOf(uint16_t type, const std::vector<uint8_t>& data) {
    const size_t headerSize = AHost_getSocketLimits().frameHeaderSize;
    std::vector<uint8_t> f(kDataAt, 0);
    const uint32_t length = static_cast<uint32_t>(kDataAt - headerSize + data.size());
    const uint32_t dataLength = static_cast<uint32_t>(data.size());
    std::memcpy(f.data() + kTypeAt, &type, 2);
    std::memcpy(f.data() + kLengthAt, &length, 4);
    std::memcpy(f.data() + kDataLengthAt, &dataLength, 4);
    f.resize(kDataAt + data.size());
    if (!data.empty()) std::memcpy(f.data() + kDataAt, data.data(), data.size());
    return f;
}

// A good hello, with `flags` in its header.
inline std::vector<uint8_t> helloFrame(uint32_t flags = 0) {
    const uint32_t words[2] = {AHost_getSocketLimits().protocolVersion, 1u << 20};
    std::vector<uint8_t> frame = frameOf(
            1, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(words),
                                    reinterpret_cast<const uint8_t*>(words) + sizeof words));
    std::memcpy(frame.data() + kFlagsAt, &flags, 4);
    return frame;
}

// Reads the service's answer to a hello: false unless it is a HelloReply.
// The reply's flags go to *replyFlags.
inline bool helloReply(int fd, uint32_t* replyFlags = nullptr) {
    std::vector<uint8_t> reply(AHost_getSocketLimits().frameHeaderSize);
    if (!readAll(fd, reply.data(), reply.size())) return false;
    uint32_t length = 0;
    std::memcpy(&length, reply.data() + 4, 4);
    if (replyFlags != nullptr) std::memcpy(replyFlags, reply.data() + kFlagsAt, 4);
    std::vector<uint8_t> body(length);
    return reply[0] == 2 && readAll(fd, body.data(), body.size());
}

// A good hello on a raw connection, with `flags` in its header; false when
// the service does not answer. The reply's flags go to *replyFlags.
inline bool hello(int fd, uint32_t flags = 0, uint32_t* replyFlags = nullptr) {
    const std::vector<uint8_t> frame = helloFrame(flags);
    return writeAll(fd, frame.data(), frame.size()) && helloReply(fd, replyFlags);
}

// Sends `frame` with `fds` attached.
inline bool sendWithDescriptors(int fd, const std::vector<uint8_t>& frame, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Offers a new channel over the control socket; our end, or -1. With a
// `region` descriptor, a Region frame passes it first and the offer names it.
inline int offerChannel(int control, int region = -1) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::vector<uint8_t> channel = frameOf(kChannel, {});
    bool sent = true;
    if (region >= 0) {
        const uint32_t withRegion = 1;
        std::memcpy(channel.data() + kFlagsAt, &withRegion, 4);
        sent = sendWithDescriptors(control, frameOf(kRegion, {}), {region});
    }
    sent = sent && sendWithDescriptors(control, channel, {pair[1]});
    close(pair[1]);
    if (!sent) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

// True once the peer has closed `fd` (end of stream or reset).
inline bool closedByPeer(int fd) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kWaitMs) <= 0) return false;
        char byte;
        const ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

}  // namespace raw_frames

// ---- Frames with objects, for peers that call and answer ------------------

namespace raw_frames {

// A record of a frame's object table: kind 0 Null, 1 SenderBinder (with its
// descriptor), 2 ReceiverBinder.
struct Record {
    uint32_t offset = 0;
    uint32_t kind = 0;
    uint64_t handle = 0;
    std::vector<uint8_t> descriptor;
};

// The header fields a frame's sender chooses; its lengths and object count
// follow from the records and data.
struct Fields {
    uint16_t type = 0;
    uint64_t transactionId = 0;
    uint64_t target = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
};

// A frame as platform/README.md lays it out: header, records with their
// descriptors zero-padded to 8, zeros up to 64 bytes from the frame's start,
// then the data.
inline std::vector<uint8_t> frameWith(const Fields& fields, const std::vector<Record>& records,
                                      const std::vector<uint8_t>& data) {
    const size_t headerSize = AHost_getSocketLimits().frameHeaderSize;
    std::vector<uint8_t> f(headerSize, 0);
    auto put = [&f](size_t at, const void* v, size_t n) { std::memcpy(f.data() + at, v, n); };
    for (const Record& r : records) {
        const size_t at = f.size();
        const uint32_t length = static_cast<uint32_t>(r.descriptor.size());
        f.resize(at + 24 + ((r.descriptor.size() + 7) & ~size_t{7}), 0);
        put(at, &r.offset, 4);
        put(at + 4, &r.kind, 4);
        put(at + 8, &r.handle, 8);
        put(at + 16, &length, 4);
        if (length != 0) put(at + 24, r.descriptor.data(), length);
    }
    f.resize((f.size() + 63) & ~size_t{63}, 0);
    const size_t dataAt = f.size();
    f.insert(f.end(), data.begin(), data.end());
    const uint32_t length = static_cast<uint32_t>(f.size() - headerSize);
    const uint32_t count = static_cast<uint32_t>(records.size());
    const uint32_t dataLength = static_cast<uint32_t>(f.size() - dataAt);
    put(0, &fields.type, 2);
    put(4, &length, 4);
    put(8, &fields.transactionId, 8);
    put(16, &fields.target, 8);
    put(24, &fields.code, 4);
    put(28, &fields.flags, 4);
    put(32, &count, 4);
    put(36, &dataLength, 4);
    return f;
}

// An interface token as a parcel carries it: a string (length i32, the
// bytes, a NUL, zeros to 4).
inline std::vector<uint8_t> interfaceToken(const char* descriptor) {
    const int32_t length = static_cast<int32_t>(std::strlen(descriptor));
    std::vector<uint8_t> token(4);
    std::memcpy(token.data(), &length, 4);
    token.insert(token.end(), descriptor, descriptor + length);
    token.resize((token.size() + 1 + 3) & ~size_t{3}, 0);
    return token;
}

// The bytes a parcel holds where a binder object sits.
inline std::vector<uint8_t> binderTag() { return {'b', 'n', 'd', 'r', 0, 0, 0, 0}; }
inline std::vector<uint8_t> nullTag() { return {'n', 'u', 'l', 'l', 0, 0, 0, 0}; }

}  // namespace raw_frames
