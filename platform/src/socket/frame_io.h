// Sending and receiving frames on a Unix stream socket, encoded and checked
// by the frame codec (frame_codec.h).
//
// A frame goes out with one system call: a small one gathered into one
// buffer for send(), a large one or one with a descriptor as a sendmsg of
// header, object records and parcel data. It comes in through a per-socket
// buffer that one read fills with as much as is there (recv() on channels,
// recvmsg() where descriptors may come), so a small frame costs one system
// call each way. Parcel data that does not fit the buffer is read straight
// into the destination parcel's storage.
#pragma once

#include "base/limits.h"
#include "base/unique_fd.h"
#include "socket/frame_codec.h"
#include "socket/memory_budget.h"
#include "socket/received_fd.h"
#include "socket/wire.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace binder_host {

class Parcel;

// How a socket was opened: a blocking socket waits in sendmsg (its send
// timeout is kSendDeadlineMs); a non-blocking one waits in poll up to the
// same deadline.
enum class SocketMode { Blocking, NonBlocking };

// Sends one frame. `passFd`, when not -1, travels with the frame's first
// byte (the caller keeps it). False when the peer is gone or too slow to
// take the frame (errno EAGAIN): the caller's session is over. Never raises
// SIGPIPE.
[[nodiscard]] bool sendFrame(int fd, SocketMode mode, const EncodedFrame& frame, int passFd = -1);
// The same, encoding the frame from its parts (its length set here).
[[nodiscard]] bool sendFrame(int fd, SocketMode mode, const wire::FrameHeader& header,
                             const uint8_t* meta, size_t metaLength, const uint8_t* data,
                             size_t dataLength, int passFd = -1);

enum class SendResult {
    Sent,                // all of it
    Kept,                // as much as the socket took; the rest is kept by the caller
    KeptWithDescriptor,  // nothing went: the caller keeps the frame and its descriptor
    Failed,              // the peer is gone or too slow: the caller's session is over
};

// For a thread that must not wait on its peer (a pool thread's reply): sends
// as much of one frame as the non-blocking socket takes now, and appends the
// rest to *kept for sendKept() to finish once the socket has room. `passFd`
// (the caller's) travels with the first byte.
[[nodiscard]] SendResult sendFrameOrKeep(int fd, const EncodedFrame& frame,
                                         std::vector<uint8_t>* kept, int passFd = -1);
[[nodiscard]] SendResult sendFrameOrKeep(int fd, const wire::FrameHeader& header,
                                         const uint8_t* meta, size_t metaLength,
                                         const uint8_t* data, size_t dataLength,
                                         std::vector<uint8_t>* kept, int passFd = -1);
// Sends what the socket takes now of *kept (with `passFd` on its first byte,
// when nothing of it went yet), and drops it from *kept.
[[nodiscard]] SendResult sendKept(int fd, std::vector<uint8_t>* kept, int passFd = -1);

// Sends a Refused frame with `reason` (cut to kMaxRefusalLength) and `code`,
// as far as the socket takes it at once: the peer may have gone.
void sendRefusal(int fd, const char* reason, uint32_t code = 0);

// Reads and drops what is left unread on a socket that is shut down, and
// with it the descriptors that came with it (the kernel drops them, no close
// of ours touches them): they would stay with the socket for as long as it
// is open.
void discardUnread(int fd);

// How long FrameReader::next may wait for bytes.
class Wait {
public:
    // Reads what is there.
    static constexpr Wait none() { return Wait(Kind::None, 0); }
    // One blocking read bounded by the socket's own receive timeout.
    static constexpr Wait socketTimeout() { return Wait(Kind::SocketTimeout, 0); }
    // As long as it takes.
    static constexpr Wait forever() { return Wait(Kind::Forever, -1); }
    // Up to `ms` milliseconds for each read.
    static constexpr Wait upTo(int ms) { return Wait(Kind::Bounded, ms); }

    // When the bytes are not there in time the frame is not complete yet
    // (NeedMore): the caller comes back. Otherwise it is given up (Closed).
    constexpr bool comesBack() const { return kind_ == Kind::None || kind_ == Kind::SocketTimeout; }
    // Whether the reader may go on waiting as this says once bytes have come
    // and `elapsedMs` have passed since the frame began to arrive: a wait
    // bounded by the socket's timeout lasts no longer than that in all, so
    // that a peer that sends a byte now and then holds the reading thread
    // for no more than one such wait.
    constexpr bool lasts(int64_t elapsedMs) const {
        return kind_ != Kind::SocketTimeout || elapsedMs < kServeLingerMs;
    }
    constexpr bool boundedBySocket() const { return kind_ == Kind::SocketTimeout; }
    constexpr bool readsWithoutWaiting() const { return kind_ == Kind::None; }
    // Whether a read that finds nothing polls, and for how long (-1: no limit).
    constexpr bool polls() const { return kind_ == Kind::Forever || kind_ == Kind::Bounded; }
    constexpr int pollMs() const { return ms_; }

private:
    enum class Kind { None, SocketTimeout, Forever, Bounded };
    constexpr Wait(Kind kind, int ms) : kind_(kind), ms_(ms) {}
    Kind kind_;
    int ms_;
};

// Reassembles frames from one socket. Used by one thread at a time: the
// socket's reader (a pool thread, the I/O thread, or a thread that waits on
// the socket for its reply); stalled() from any thread.
//
// A frame that does not come whole in one read is in progress: it has
// kFrameDeadlineMs to be complete. A reader that waits for it in a poll
// gives it up then (Malformed, Fault::FrameStalled); one that comes back
// later (a pool thread's channel) is looked at by the I/O thread
// (stalled()). What a frame in progress holds (its parcel's storage, the
// larger buffer for its records) is charged to the peer's memory account
// and its session's, when the reader has them (memory_budget.h: a spent
// total may close a session of a peer holding more, from the reading
// thread): a frame past the peer's share, or one that finds the total spent
// with nobody to give way, is Malformed.
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Closed, Malformed };

    using DataLimit = binder_host::DataLimit;
    // Whether the socket carries descriptors. One that does not is read with
    // recv(), which costs less than recvmsg() and never takes in a
    // descriptor sent on it: the kernel drops it (its last reference goes
    // with a plain release, never the flush of a close).
    enum class Descriptors { Accepted, Refused };

    explicit FrameReader(size_t maxData, DataLimit limit = DataLimit::Fixed,
                         Descriptors descriptors = Descriptors::Accepted);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Makes progress on the next frame, waiting as `wait` allows. On Frame,
    // *header, *meta (records and descriptors, padding removed; empty
    // without objects) and *data (the parcel bytes, objects not yet
    // attached) hold the frame. The same `meta` and `data` must be passed
    // again after NeedMore. After Malformed, fault() names the broken rule.
    [[nodiscard]] Result next(int fd, Wait wait, wire::FrameHeader* header,
                              std::vector<uint8_t>* meta, Parcel* data);
    wire::Fault fault() const { return fault_; }

    // True when bytes of a next frame are already buffered.
    bool hasBuffered() const { return available() > 0; }
    // True when no frame is partly read.
    bool betweenFrames() const { return stage_ == Stage::Header && available() == 0; }
    // True when a whole next frame is buffered: read from the socket
    // already, so a poll of the socket no longer reports it.
    bool hasWholeFrame() const;

    // Charges what frames in progress hold to `peer` and `session` from now
    // on.
    void chargeTo(std::shared_ptr<MemoryAccount> peer, std::shared_ptr<SessionMemory> session) {
        account_ = std::move(peer);
        sessionMemory_ = std::move(session);
    }
    // Whether a frame has been in progress since before `now` less the
    // frame deadline. Any thread.
    bool stalled(int64_t now) const {
        const int64_t began = frameBegan_.load(std::memory_order_relaxed);
        return began != 0 && now - began >= kFrameDeadlineMs;
    }
    // Readers of the process with a frame in progress.
    static int framesInProgress() { return gFramesInProgress.load(std::memory_order_relaxed); }

    // A descriptor that came with the frame next() returned last, or none.
    // Each descriptor belongs to the frame whose bytes its message carried;
    // one that its frame did not take is closed when the next frame is read,
    // so a stray descriptor never passes for a later frame's. Every one is
    // closed through closeReceived (received_fd.h), charged to `owner` (see
    // setOwner) while it waits for the closer.
    [[nodiscard]] ReceivedFd takeDescriptor();
    // The accounts the descriptors this reader receives are charged to
    // while they wait for their close. Before the first read.
    void setOwner(std::shared_ptr<const DescriptorOwner> owner) { owner_ = std::move(owner); }
    // Closes every descriptor still waiting for its frame (through
    // closeReceived): the stream is over.
    void dropDescriptors() { received_.clear(); }

private:
    enum class Stage { Header, Meta, Data };

    // What one read into the buffer got.
    struct Fill {
        // DescriptorsLost: what came with them is lost too (fault_ says why).
        enum class Kind { Bytes, EndOfStream, Failed, NothingYet, DescriptorsLost } kind;
        size_t bytes;  // for Bytes
    };

    size_t available() const { return end_ - begin_; }
    // Moves what is buffered into a buffer of kReceiveBufferSize, for a
    // frame's header and records larger than the inline one.
    // Fault::None, or why it could not.
    [[nodiscard]] wire::Fault grow();
    // Back to the inline buffer, when what is buffered fits it.
    void shrink();
    // NothingYet only when `wait` reads without polling, or its poll ran out.
    Fill fill(int fd, Wait wait, uint8_t* into, size_t room);
    // Queues the descriptors of a message that ended at stream offset
    // `cameBy`; returns how many came.
    size_t keepDescriptors(msghdr& message, uint64_t cameBy);
    Result malformed(wire::Fault fault) {
        fault_ = fault;
        return Result::Malformed;
    }
    // The result of a read that got no bytes.
    Result afterEmptyFill(const Fill& fill, Wait wait);

    const FrameDecoder decoder_;
    const Descriptors descriptors_;
    alignas(kBufferAlignment) uint8_t inline_[kReceiveBufferInline];
    uint8_t* buffer_ = inline_;
    size_t capacity_ = kReceiveBufferInline;
    size_t begin_ = 0;
    size_t end_ = 0;
    Stage stage_ = Stage::Header;
    wire::FrameHeader header_{};
    size_t dataDone_ = 0;
    wire::Fault fault_ = wire::Fault::None;
    // Bytes read from the socket so far (where descriptors are accepted), and
    // the stream offset where the frame returned last ends (brought up to
    // date while descriptors wait).
    uint64_t streamRead_ = 0;
    uint64_t lastFrameEnd_ = 0;
    // A descriptor, and the stream offset just past the message that brought
    // it: the kernel ends a read with the message whose descriptors it
    // passes, so that offset falls inside the frame they came with.
    struct Received {
        ReceivedFd fd;
        uint64_t cameBy;
    };
    std::deque<Received> received_;
    std::shared_ptr<const DescriptorOwner> owner_;
    // Closes the descriptors that came with frames already returned.
    void dropReturnedFramesDescriptors();

    // next(), but for keeping the frame's time and memory.
    Result read(int fd, Wait wait, wire::FrameHeader* header, std::vector<uint8_t>* meta,
                Parcel* data);
    // Before a read for more of a frame begun: notes when it began.
    void noteBegun();
    // A frame has been returned: what it held is given back, and the time
    // of the next one starts, when bytes of it are here already.
    void frameDone();
    // The wait for a read of a frame in progress: no longer than its
    // deadline leaves. False when the deadline has passed.
    bool boundByDeadline(Wait* wait) const;
    void setBegan(int64_t at);
    [[nodiscard]] wire::Fault chargeFault(MemoryCharge::Outcome outcome) const {
        return outcome == MemoryCharge::Outcome::OverShare ? wire::Fault::OverPeerMemoryShare
                                                           : wire::Fault::ProcessMemorySpent;
    }

    std::shared_ptr<MemoryAccount> account_;
    std::shared_ptr<SessionMemory> sessionMemory_;
    // The larger buffer, and the data of the frame in progress.
    MemoryCharge bufferCharge_;
    MemoryCharge dataCharge_;
    // When the frame in progress began, or 0; when a read last left it for
    // more to come (the reader came back later), or 0.
    std::atomic<int64_t> frameBegan_{0};
    int64_t leftAt_ = 0;
    // Coming back to a frame in progress: the time away does not count
    // when a large part of it has waited unread meanwhile (this process was
    // slow to read, the peer was waiting).
    void creditTimeAway(int fd);
    static std::atomic<int> gFramesInProgress;

    // Closes a descriptor no frame took, noting when its charge went past a
    // budget.
    void drop(ReceivedFd& fd);
    // A dropped descriptor that waits for the closer went past its
    // session's, its peer's or the process's budget: the next read ends the
    // reading (OverSessionDescriptorBudget), so that a peer cannot pile up
    // stray descriptors where its channels would be refused.
    bool strayPastBudget_ = false;
};

}  // namespace binder_host
