// The shared-memory carrier of a channel with a region: the slot this side
// writes its frames into, the slot it reads the peer's from, the doorbell,
// and the order between those and the frames that still go on the channel's
// socket, whose carrier (socket_carrier.h) it is given for every send and
// receive. Frames are encoded and checked by the same codec as on the socket
// (frame_codec.h).
//
// What goes where (wire.h has the protocol):
//   - a frame goes by the slot when it is not a one-way transaction, fits
//     the slot (kShmSlotPayload bytes, header, records and data together:
//     a 64 KiB ioctl does), and the slot is free; anything else goes on the
//     socket unchanged. A payload larger than the slot therefore takes the
//     socket path as before; no region ever grows. One-way transactions go
//     on the socket so that their sender never waits for room in a slot, and
//     the socket keeps their order among themselves;
//   - a slot message counts the socket frames sent before it, and the
//     receiver takes none of them out of turn: a slot message waits until
//     the socket frames it counts have been read, and a socket frame read
//     while an earlier slot message waits is a violation;
//   - the receiver sleeps on the socket: a writer that finds it asleep (the
//     slot's sleepers word) sends a Doorbell frame there, which wakes the
//     reader and is read in the same system call a socket frame would be. A
//     caller waiting for its reply spins first as shm/spin_policy.h allows
//     (shm/waiter.h), then sleeps in a read of the socket bounded by its
//     receive timeout, kShmSleepSliceMs, and looks again; a pool thread that
//     has served a request spins for the next one as the same policy allows,
//     then lingers on the socket as on the socket path, or goes back to the
//     pool's poll of it, counted as a sleeper of its slot until the pool
//     hands it the channel again. The pool looks at the slots of its parked
//     channels once a sleep slice (hasUnannouncedMessage()), so that a ring
//     lost either way delays a call by at most a slice.
//
// The region is outside input: its header is copied out, each word read
// once (shm/peer_memory.h), and checked (shm/slot.h); the frame in it, its
// header and padding read the same way, is checked by the same decoder as a
// frame from the socket (and its records by their own checks later); the
// records and the data are copied out of the region once, into the
// receiving buffers, before anything parses them (a large request or
// reply aside, read in place: see "In place" below), and a slot that breaks
// a rule ends the session.
//
// The end of the channel (Channel::shutdown, from any thread) ends the
// region too, which stops a spinning waiter; a sleeping one wakes with the
// socket's hang-up.
//
// Used by one thread at a time, like its channel; end() from any thread.
#pragma once

#include "base/limits.h"
#include "base/unique_fd.h"
#include <binder_host/socket_transport.h>
#include "shm/region.h"
#include "shm/slot.h"
#include "shm/waiter.h"
#include "socket/frame_codec.h"
#include "socket/frame_io.h"
#include "socket/socket_carrier.h"
#include "socket/wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace binder_host {

class Parcel;

class ShmCarrier {
public:
    // The layout both sides agree on.
    static constexpr shm::RegionLayout kLayout{kShmSlotPayload};

    // A new region for a channel this side calls on; null when none could be
    // made (the channel then goes without). `maxData`: the most parcel data
    // a frame the peer sends may carry.
    static std::unique_ptr<ShmCarrier> create(size_t maxData);
    // The region the peer passed with a channel it offered, for this side to
    // serve; null with *result saying why when it cannot be trusted or
    // mapped.
    static std::unique_ptr<ShmCarrier> adopt(UniqueFd fd, size_t maxData,
                                             shm::RegionResult* result);

    ShmCarrier(const ShmCarrier&) = delete;
    ShmCarrier& operator=(const ShmCarrier&) = delete;

    // The maker's descriptor, until it has been passed.
    int regionDescriptor() const { return region_->descriptor(); }
    void closeRegionDescriptor() { region_->closeDescriptor(); }

    // ---- Sending

    // Sends `frame` by the slot where it goes there (ringing the reader on
    // `socket` when it may be asleep), else on `socket`, waiting as its mode
    // says. False as SocketCarrier::send.
    [[nodiscard]] bool send(SocketCarrier& socket, const EncodedFrame& frame);
    // The same without waiting: what the socket cannot take now is appended
    // to *kept (SocketCarrier::sendOrKeep).
    [[nodiscard]] SendResult sendOrKeep(SocketCarrier& socket, const EncodedFrame& frame,
                                        std::vector<uint8_t>* kept);

    // ---- Receiving

    // SocketCarrier::receive over both the slot and `socket`, in the order
    // the peer sent them; Doorbell frames are taken and not returned. After
    // Malformed, fault() says why (or the socket's fault() when it is None).
    [[nodiscard]] FrameReader::Result receive(SocketCarrier& socket, Wait wait,
                                              wire::FrameHeader* header,
                                              std::vector<uint8_t>* meta, Parcel* data);
    wire::Fault fault() const { return fault_; }
    // Whether a message waits in the slot already.
    bool hasMessage();
    // A pool thread that has served a request: spins for the next one as
    // the policy allows; true when one came.
    bool spinForNext();
    // Whether the channel has gone back to the pool's poll (receive()
    // returned NeedMore there, counted as a sleeper of its slot) and a
    // message has been published since: one whose ring was lost, which no
    // poll of the socket would report. The pool looks once a sleep slice
    // (ThreadPool), so that a lost ring costs at most that. Any thread.
    bool hasUnannouncedMessage() const;

    // ---- In place
    //
    // A request or a reply of kReadInPlaceMin bytes of data or more, without
    // objects, is read where the peer wrote it: receive() makes *data a view
    // of the slot (Parcel::viewPeerBytes), and the slot stays the reader's,
    // and the region mapped, until the view ends (the parcel is cleared,
    // written to or destroyed, from any thread). Meanwhile the peer's frames
    // come by the socket: a callback nested in a call, for one, or the reply
    // to the next call while a reply is still kept. The serving side ends
    // the view of a request once it is served, before it answers.
    //
    // A reply is written in place the other way: lendStorage() offers the
    // parcel this side's own slot, where the frame's data will lie, and
    // until takeStorageBack() nothing else is sent by the slot.
    void lendStorage(Parcel* reply);
    void takeStorageBack() { lent_ = false; }

    // Ends the region: any thread, more than once.
    void end() const { view_.end(side_); }

    ~ShmCarrier();

private:
    ShmCarrier(std::shared_ptr<shm::Region> region, shm::Side side, size_t maxData);
    // The region, shared; null when the memory is not there.
    static std::shared_ptr<shm::Region> share(shm::Region region);

    FrameReader::Result malformed(wire::Fault fault) {
        fault_ = fault;
        return FrameReader::Result::Malformed;
    }
    // Writes the frame into this side's slot and publishes it, when it goes
    // by the slot; false otherwise. *ringDoorbell says whether the reader
    // may be asleep and must be rung (counted as rung).
    [[nodiscard]] bool trySlot(const EncodedFrame& frame, bool* ringDoorbell);
    // Counts a frame that went on the socket beside the slot.
    void sentOnSocket();
    // Copies the peeked slot message out as a frame.
    FrameReader::Result deliver(const shm::Message& message, wire::FrameHeader* header,
                                std::vector<uint8_t>* meta, Parcel* data);
    // A socket frame that came: Doorbells are dropped (false), others are
    // counted, after checking that no earlier slot message is waiting.
    FrameReader::Result fromSocket(const wire::FrameHeader& header, bool* deliver);
    // Whether a checked frame from the slot is read in place: the size
    // first, which a small call fails at once.
    static bool readsInPlace(const wire::FrameHeader& h) {
        return h.dataLength >= kReadInPlaceMin && h.objectCount == 0 &&
               (wire::isType(h, wire::FrameType::Transaction) ||
                wire::isType(h, wire::FrameType::Reply));
    }
    // Makes *data a view of the frame's data at `at` of the peeked message,
    // leased; false (nothing taken) when the memory for that is not there.
    bool view(const wire::FrameHeader& h, size_t at, Parcel* data);
    // Whether the peer says (the slot's `beside` count) that it has sent a
    // frame on the socket that has not been read yet.
    bool frameComesBySocket() const;
    // After the region ended: NeedMore when a message was published before,
    // else Closed.
    FrameReader::Result endedUnlessPublished();
    // Back in the pool's poll: counted as a sleeper of the slot, and whether
    // a message came meanwhile (the count is then taken back).
    bool park();
    void unpark();
    // NeedMore for a pool thread giving the channel back to the pool's poll,
    // marked for hasUnannouncedMessage() when it is parked.
    FrameReader::Result backToPool();

    // Shared with the parcels that view a message in place, which keep it
    // mapped for as long as they read it.
    std::shared_ptr<shm::Region> region_;
    shm::RegionView view_;
    const shm::Side side_;
    const FrameDecoder decoder_;
    shm::SlotWriter writer_;
    shm::SlotReader reader_;
    std::unique_ptr<shm::Waiter> waiter_;  // for its spin; made on the first wait
    // The order against the socket: frames sent on it beside the slot, and
    // frames read from it (Doorbells not counted either way).
    uint32_t socketSent_ = 0;
    uint32_t socketRead_ = 0;
    bool parked_ = false;
    // This side's slot is lent to a reply being written (lendStorage).
    bool lent_ = false;
    // Whether the last frame sent by the slot rang the peer awake.
    bool rang_ = false;
    // The count of the last message taken when receive() last handed the
    // channel back to the pool's poll, or kNotInPool while a thread has it.
    static constexpr uint32_t kNotInPool = UINT32_MAX;
    std::atomic<uint32_t> inPoolAt_{kNotInPool};
    wire::Fault fault_ = wire::Fault::None;
};

}  // namespace binder_host
