/*
 * Runs both ends of a strict ping-pong over a stream socket: the client writes one request, then
 * blocks until the whole answer is in, and the server loops on wait, receive, act, answer. Client
 * calls all go through exchange(), which puts the operation and the wanted answer size in the
 * header. Both servers share one loop and differ only in whether an epoll wait precedes recv().
 * Since a message may never run into the next, neither side may send a second one before the first
 * is answered.
 */
#include "raw_pingpong.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelnfc_bench {

namespace {

// Copied to and from the wire as raw bytes, so both ends must agree on this layout. The named
// fields take 4+4+8+8+8 = 32 bytes and the padding fills the remaining 8 of 40.
struct RawHeader {
    uint32_t op;
    uint32_t reserved;
    uint64_t length;       // of the whole message, header included
    uint64_t replyLength;  // the answer's, header included
    uint64_t arg;
    uint8_t padding[kRawHeaderSize - 32];
};
static_assert(sizeof(RawHeader) == kRawHeaderSize, "the header has no padding of its own");

uint8_t* allocateBuffer() {
    // Page-aligned on both ends, so no copy in or out of the socket takes the
    // slow path for nearly-aliasing addresses.
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, kRawMaxMessage));
    // aligned_alloc needs a size that is a multiple of the alignment; kRawMaxMessage is 513 pages
    // of 4096.
    if (buffer == nullptr) std::abort();
    std::memset(buffer, 0, kRawMaxMessage);
    return buffer;
}

// A stream socket may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns
// a closed peer into a false return instead of a SIGPIPE.
bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one whole message into `buffer`: as much as the socket holds at a
// time, until the header's length is there. False on end of stream or error.
bool receiveMessage(int fd, uint8_t* buffer, RawHeader* header) {
    size_t have = 0;
    size_t want = kRawHeaderSize;
    // A 100-byte message arriving as 30 and then 70 bytes: at 30 the header is still incomplete
    // and want stays 40; at 100 the header is read, want becomes 100 and the loop ends.
    while (have < want) {
        ssize_t n = recv(fd, buffer + have, kRawMaxMessage - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        if (want == kRawHeaderSize && have >= kRawHeaderSize) {
            std::memcpy(header, buffer, sizeof *header);
            if (header->length < kRawHeaderSize || header->length > kRawMaxMessage) return false;
            want = header->length;
        }
    }
    // Bytes beyond the announced length make this false, as there is no place to keep them for the
    // next call.
    return have == want;
}

}  // namespace

RawClient::RawClient(int fd) : fd_(fd), out_(allocateBuffer()), in_(allocateBuffer()) {}

RawClient::~RawClient() {
    close(fd_);
    std::free(out_);
    std::free(in_);
}

bool RawClient::exchange(RawOp op, uint64_t arg, size_t requestBytes, size_t replyBytes) {
    RawHeader header{};
    header.op = static_cast<uint32_t>(op);
    header.length = requestBytes;
    header.replyLength = replyBytes;
    header.arg = arg;
    std::memcpy(out_, &header, sizeof header);
    if (!sendAll(fd_, out_, requestBytes)) return false;
    RawHeader answer{};
    return receiveMessage(fd_, in_, &answer) && answer.length == replyBytes;
}

bool RawClient::roundTrip(size_t requestBytes, size_t replyBytes) {
    return exchange(RawOp::Ping, 0, requestBytes, replyBytes);
}

bool RawClient::startCounting() {
    return exchange(RawOp::StartCounting, 0, kRawHeaderSize, kRawHeaderSize);
}

bool RawClient::stopCounting(AllocCounts* counts) {
    if (!exchange(RawOp::StopCounting, 0, kRawHeaderSize, kRawHeaderSize + sizeof *counts)) {
        return false;
    }
    // The counts lie right after the header in in_, and stay there only until the next exchange
    // overwrites it.
    std::memcpy(counts, in_ + kRawHeaderSize, sizeof *counts);
    return true;
}

bool RawClient::printSites(uint64_t calls) {
    return exchange(RawOp::PrintSites, calls, kRawHeaderSize, kRawHeaderSize);
}

namespace {

// Waits until `fd` is readable as a one-shot event of `epollFd` (-1: does
// not wait, the recv that follows blocks instead).
bool waitReadable(int epollFd) {
    if (epollFd < 0) return true;
    epoll_event ev{};
    for (;;) {
        const int n = epoll_wait(epollFd, &ev, 1, -1);
        if (n == 1) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A one-shot event is disabled once delivered, so without this the next wait would never return.
// Modifying it also reports data that arrived before the re-arming.
bool rearm(int epollFd, int fd) {
    if (epollFd < 0) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    return epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void serve(int fd, int epollFd) {
    uint8_t* in = allocateBuffer();
    uint8_t* out = allocateBuffer();
    AllocCounts start;
    RawHeader header{};
    while (waitReadable(epollFd) && receiveMessage(fd, in, &header)) {
        size_t replyBytes = header.replyLength;
        if (replyBytes < kRawHeaderSize || replyBytes > kRawMaxMessage) break;
        switch (static_cast<RawOp>(header.op)) {
            case RawOp::Ping:
                break;
            case RawOp::StartCounting:
                clearSites();
                setClassifying(true);
                setRecordingSites(true);
                // The baseline is taken after the switches, so that the later subtraction covers
                // only what follows.
                start = allocCounts();
                break;
            case RawOp::StopCounting: {
                AllocCounts counts = allocCounts() - start;
                setRecordingSites(false);
                setClassifying(false);
                if (replyBytes < kRawHeaderSize + sizeof counts) return;
                std::memcpy(out + kRawHeaderSize, &counts, sizeof counts);
                break;
            }
            case RawOp::PrintSites:
                zelnfc_bench::printSites("service process", header.arg);
                break;
        }
        RawHeader answer{};
        answer.op = header.op;
        answer.length = replyBytes;
        std::memcpy(out, &answer, sizeof answer);
        if (!sendAll(fd, out, replyBytes) || !rearm(epollFd, fd)) break;
    }
    std::free(in);
    std::free(out);
}

}  // namespace

void serveRaw(int fd) { serve(fd, -1); }

// The socket stays open on return; only the epoll descriptor made here is closed after serving.
void serveRawEpoll(int fd) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    serve(fd, epollFd);
    close(epollFd);
}

}  // namespace zelnfc_bench
