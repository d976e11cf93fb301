// Sending and receiving frames on a Unix stream socket.
//
// A frame goes out with one system call: a small one gathered into one
// buffer for send(), a large one or one with a descriptor as a sendmsg of
// header, object records and parcel data. It comes in through a per-socket
// buffer that one read fills with as much as is there (recv() on channels,
// recvmsg() where descriptors may come), so a small frame costs one system
// call each way. Parcel data that does not fit the buffer is read straight
// into the destination parcel's storage.
#pragma once

#include "socket/wire.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace binder_host {

class Parcel;

// Sends one frame, setting its length (records, padding and data). `blocking`
// says how the socket was opened: a blocking
// socket waits in sendmsg (its send timeout is kSendDeadlineMs); a
// non-blocking one waits in poll up to the same deadline. `passFd`, when not
// -1, travels with the frame's first byte. False when the peer is gone or too
// slow to take the frame: the caller's session is over. Never raises SIGPIPE.
[[nodiscard]] bool sendFrame(int fd, bool blocking, wire::FrameHeader header,
                             const uint8_t* meta, size_t metaLength, const uint8_t* data,
                             size_t dataLength, int passFd = -1);

// Reassembles frames from one socket. Used by one thread at a time: the
// socket's reader (a pool thread, the I/O thread, or a thread that waits on
// the socket for its reply).
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Closed, Malformed };

    // `maxData`: the most parcel data a frame may carry. With
    // `followTransactionLimit`, frames up to the process's transaction size
    // limit of the moment are taken too, should it have been raised since.
    // Without `takesDescriptors` the socket is read with recv(), which
    // costs less than recvmsg() and closes any descriptor sent on it.
    explicit FrameReader(size_t maxData, bool followTransactionLimit = false,
                         bool takesDescriptors = true);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // For `waitMs`: one blocking read bounded by the socket's own receive
    // timeout (NeedMore when it passes).
    static constexpr int kWaitSocketTimeout = -2;

    // Makes progress on the next frame. `waitMs` 0 reads what is there
    // (NeedMore when the frame is incomplete), -1 waits as long as it takes,
    // kWaitSocketTimeout as the socket's timeout allows, otherwise up to that
    // many milliseconds (Closed when they pass). On
    // Frame, *header, *meta (records and descriptors, padding removed; empty
    // without objects) and *data (the parcel bytes, objects not yet attached)
    // hold the frame. The same `meta` and
    // `data` must be passed again after NeedMore.
    [[nodiscard]] Result next(int fd, int waitMs, wire::FrameHeader* header,
                              std::vector<uint8_t>* meta, Parcel* data);

    // True when bytes of a next frame are already buffered.
    bool hasBuffered() const { return available() > 0; }
    // True when a whole next frame is buffered: read from the socket
    // already, so a poll of the socket no longer reports it.
    bool hasWholeFrame() const;

    // The oldest descriptor received and not yet taken, or -1. The caller
    // owns it.
    [[nodiscard]] int takeDescriptor();
    // Closes descriptors nobody claimed, when no frame is half read.
    void dropStrayDescriptors();

private:
    enum class Stage { Header, Meta, Data };

    size_t available() const { return end_ - begin_; }
    // Reads more into the buffer: > 0 bytes read, 0 end of stream, -1 error,
    // -2 nothing there (only when waitMs is 0, or the wait ran out).
    long fill(int fd, int waitMs, uint8_t* into, size_t room);
    void keepDescriptors(msghdr& message);

    const size_t maxData_;
    const bool followsLimit_;
    const bool takesDescriptors_;
    uint8_t* const buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    Stage stage_ = Stage::Header;
    wire::FrameHeader header_{};
    size_t dataDone_ = 0;
    std::deque<int> descriptors_;
};

}  // namespace binder_host
