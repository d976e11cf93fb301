// The baseline for the transport: a plain ping-pong over a connected Unix
// stream socket between the same two processes, carrying the same bytes as
// the transport's frames of a call (the frame's header and padding plus the
// request parcel's data one way, the same plus the reply parcel's data back).
//
// A message is a 40-byte header (its first fields: the operation, the bytes
// of the message and the bytes the answer must have) and a body. The server
// answers each ping with a message of the asked size; other operations let
// the client drive the server process's allocation counting. Each side reads
// as much as the socket holds in one recv() and writes a message with one
// send() where the kernel takes it, into and out of page-aligned buffers:
// the least a socket transport has to do.
#pragma once

#include "alloc_count.h"

#include <cstddef>
#include <cstdint>

namespace zelnfc_bench {

inline constexpr size_t kRawHeaderSize = 40;
// The largest message either way.
inline constexpr size_t kRawMaxMessage = (size_t{2} << 20) + 4096;

enum class RawOp : uint32_t {
    Ping = 1,
    // The server starts classifying its allocations (and recording sites).
    StartCounting = 2,
    // The server stops and answers with its AllocCounts since StartCounting.
    StopCounting = 3,
    // The server writes its recorded sites to standard error.
    PrintSites = 4,
};

class RawClient {
public:
    // Takes over the connected socket.
    explicit RawClient(int fd);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // One round trip: `requestBytes` out, `replyBytes` back (both at least
    // kRawHeaderSize). False when the peer is gone.
    [[nodiscard]] bool roundTrip(size_t requestBytes, size_t replyBytes);

    [[nodiscard]] bool startCounting();
    [[nodiscard]] bool stopCounting(AllocCounts* counts);
    [[nodiscard]] bool printSites(uint64_t calls);

    int fd() const { return fd_; }

private:
    [[nodiscard]] bool exchange(RawOp op, uint64_t arg, size_t requestBytes, size_t replyBytes);

    int fd_;
    uint8_t* out_;
    uint8_t* in_;
};

// Serves the ping-pong on `fd` until the peer closes it, waiting for each
// message in recv().
void serveRaw(int fd);

// The same, but waiting as the transport's thread pool waits: in epoll_wait
// on a one-shot event, re-armed with epoll_ctl after each answer. Compared
// with serveRaw, it prices that way of waiting on its own.
void serveRawEpoll(int fd);

}  // namespace zelnfc_bench
