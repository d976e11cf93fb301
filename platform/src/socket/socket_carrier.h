// The socket carrier of a channel: frames written with one system call and
// read through the channel's FrameReader (frame_io.h), every one checked by
// the frame codec. A channel with a shared region carries its frames with a
// ShmCarrier (shm_carrier.h), which keeps this one beneath it for what does
// not go by its slots.
//
// Used by one thread at a time, like its channel.
#pragma once

#include "socket/frame_codec.h"
#include "socket/frame_io.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binder_host {

class Parcel;

class SocketCarrier {
public:
    // Carries frames on `fd`, which its channel owns; sends wait as
    // `sendMode` says. Frames received carry at most `maxData` bytes of
    // data, or the transaction limit of the moment when higher.
    SocketCarrier(int fd, SocketMode sendMode, size_t maxData)
        : fd_(fd),
          sendMode_(sendMode),
          reader_(maxData, DataLimit::FollowsTransactionLimit, FrameReader::Descriptors::Refused) {}
    SocketCarrier(const SocketCarrier&) = delete;
    SocketCarrier& operator=(const SocketCarrier&) = delete;

    int fd() const { return fd_; }
    SocketMode sendMode() const { return sendMode_; }
    FrameReader& reader() { return reader_; }
    const FrameReader& reader() const { return reader_; }

    [[nodiscard]] bool send(const EncodedFrame& frame) { return sendFrame(fd_, sendMode_, frame); }
    [[nodiscard]] SendResult sendOrKeep(const EncodedFrame& frame, std::vector<uint8_t>* kept) {
        return sendFrameOrKeep(fd_, frame, kept);
    }
    [[nodiscard]] FrameReader::Result receive(Wait wait, wire::FrameHeader* header,
                                              std::vector<uint8_t>* meta, Parcel* data) {
        return reader_.next(fd_, wait, header, meta, data);
    }
    wire::Fault fault() const { return reader_.fault(); }

private:
    const int fd_;
    const SocketMode sendMode_;
    FrameReader reader_;
};

}  // namespace binder_host
