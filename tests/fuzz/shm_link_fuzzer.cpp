// Fuzz target: one side of a channel with a shared region, fed the slot a
// peer may have written and the bytes it may have sent on the channel's
// socket beside it, either before the side looks or while it waits.
//
// Input:  [mode u8] [delay u8] [socket bytes: u16 n] [n bytes for the socket]
//         [the peer's slot's control line: 64 bytes] [its payload: the rest]
//   mode  bit 0:    the side: 0 the service (its region adopted; the peer
//                   writes the request slot), 1 the caller (its region made
//                   here; the peer writes the reply slot). The caller sends
//                   a ping by its slot first, ringing the service as asleep.
//         bits 1-2: the wait: 0 none (read what is there), 1 a pool thread's
//                   (a spin, the park, one sleep of the socket's receive
//                   timeout, back to the pool, where the pool's sweep looks
//                   at the slot; after each request served, the spin for
//                   the next one), 2 a caller's for its reply
//                   (spin, park and sleep until something comes or the peer
//                   hangs up), 3 no channel: the tests' futex waiter on the
//                   slot (spin, then futex sleeps) and their reader
//         bit 3:    late: a peer thread writes the slot and the socket bytes
//                   `delay` * 20 µs after the wait began, payload first and
//                   the sequence word last, as a writer publishes
//         bit 4:    the peer rings a reader counted asleep (a Doorbell frame
//                   on the socket; a futex wake with no channel)
//         bit 5:    the peer hangs up right after writing (published, then
//                   gone), not only at the end
//         bit 6:    the peer ends the region after writing
//         bit 7:    the peer says it serves on another CPU, so that an
//                   adaptive spin spins
//
// The region is a real one (a sealed memory file, mapped twice: the peer's
// mapping is written here); the socket is a socket pair whose receive
// timeout, the sleep slice, is 1 ms here. The peer always hangs up when it
// is done, which bounds a caller's wait. Checks: no crash, leak or hang; every
// frame returned is whole (its data in the parcel, its records in the meta,
// or none); a Malformed names a rule; after a slot frame is taken the peer's
// slot is free (unless the peer writes it meanwhile); a futex wait that says
// Moved or Ended saw the word say so.

#include "fuzz_support.h"

#include "parcel.h"
#include "shm/region.h"
#include "shm/slot.h"
#include "socket/frame_io.h"
#include "socket/shm_carrier.h"
#include "socket/socket_carrier.h"
#include "socket/wire.h"
#include "support/futex.h"
#include "support/standalone_slot.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using binder_host::FrameReader;
using binder_host::ShmCarrier;
using binder_host::SocketCarrier;
using binder_host::UniqueFd;
using binder_host::Wait;
namespace shm = binder_host::shm;

constexpr size_t kMaxData = 1 << 20;
constexpr int kSleepSliceUs = 1000;
constexpr int kDelayUnitUs = 20;

enum class WaitKind { None = 0, Pool = 1, Caller = 2, Futex = 3 };

struct Plan {
    shm::Side side;
    WaitKind wait;
    bool late, ring, hangUpEarly, endRegion, peerServes;
    std::chrono::microseconds delay;
    std::vector<uint8_t> socketBytes;
    std::vector<uint8_t> line;
    std::vector<uint8_t> payload;
};

Plan decode(const uint8_t* data, size_t size) {
    zelnfc_fuzz::Input input(data, size);
    Plan p;
    const uint8_t mode = input.byte();
    p.side = (mode & 1) != 0 ? shm::Side::Caller : shm::Side::Service;
    p.wait = static_cast<WaitKind>((mode >> 1) & 3);
    p.late = (mode & 8) != 0;
    p.ring = (mode & 16) != 0;
    p.hangUpEarly = (mode & 32) != 0;
    p.endRegion = (mode & 64) != 0;
    p.peerServes = (mode & 128) != 0;
    p.delay = std::chrono::microseconds(int{input.byte()} * kDelayUnitUs);
    p.socketBytes = input.bytes(input.u16());
    p.line = input.bytes(binder_host::kShmLineSize);
    p.payload = input.rest();
    return p;
}

// The peer: what it writes into its slot and on its socket, in the order a
// writer would (payload, header, then the sequence word), and its end.
class Peer {
public:
    Peer(const Plan& plan, const shm::RegionView& view, shm::SlotId slot, int socket)
        : plan_(plan), view_(view), slot_(slot), socket_(socket) {}

    void write() const {
        const shm::SlotView s = view_.slot(slot_);
        if (!plan_.payload.empty()) {
            std::memcpy(s.payload, plan_.payload.data(),
                        std::min(plan_.payload.size(), s.capacity));
        }
        auto* line = reinterpret_cast<uint8_t*>(s.sequence);
        if (plan_.line.size() > shm::kSequenceOffset + 4) {
            std::memcpy(line + 4, plan_.line.data() + 4, plan_.line.size() - 4);
        }
        if (socket_ >= 0 && !plan_.socketBytes.empty()) {
            (void)!send(socket_, plan_.socketBytes.data(), plan_.socketBytes.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (plan_.line.size() >= 4) {
            uint32_t sequence;
            std::memcpy(&sequence, plan_.line.data(), 4);
            s.sequence->store(sequence, std::memory_order_seq_cst);
        }
        if (plan_.ring && s.sleepers->load(std::memory_order_seq_cst) != 0) {
            if (socket_ >= 0) {
                const binder_host::wire::FrameHeader bell =
                        binder_host::wire::makeHeader(binder_host::wire::FrameType::Doorbell);
                (void)!send(socket_, &bell, sizeof bell, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else {
                shm_test::futexWakeAll(s.sequence);
            }
        }
        if (plan_.endRegion) shm_test::endAndWake(view_, peerSide());
        if (plan_.hangUpEarly) hangUp();
    }

    void hangUp() const {
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }

    // Late: from a thread of its own, while the other side waits.
    void start() {
        thread_ = std::thread([this] {
            std::this_thread::sleep_for(plan_.delay);
            write();
            hangUp();
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~Peer() { join(); }

private:
    shm::Side peerSide() const {
        return plan_.side == shm::Side::Service ? shm::Side::Caller : shm::Side::Service;
    }

    const Plan& plan_;
    const shm::RegionView view_;
    const shm::SlotId slot_;
    const int socket_;
    std::thread thread_;
};

// Says that `side` serves on a CPU other than this thread's.
void servesElsewhere(const shm::RegionView& view, shm::Side side) {
    const int own = sched_getcpu();
    view.publishServing(side, own == 0 ? 1 : 0);
}

void runFutexWait(const Plan& p, const shm::RegionView& view) {
    const shm::SlotId slot =
            p.side == shm::Side::Service ? shm::SlotId::Request : shm::SlotId::Reply;
    const shm::Side peerSide =
            p.side == shm::Side::Service ? shm::Side::Caller : shm::Side::Service;
    if (p.peerServes) servesElsewhere(view, peerSide);
    Peer peer(p, view, slot, -1);
    if (p.late) {
        peer.start();
    } else {
        peer.write();
    }
    shm_test::StandaloneReader reader(view.slot(slot), slot == shm::SlotId::Request
                                                               ? shm::MessageKind::Request
                                                               : shm::MessageKind::Reply);
    if (!reader.valid()) return;
    shm_test::FutexWaiter waiter(view, slot, p.side, shm::SpinPolicy(), 1);
    const int timeoutMs = 1 + static_cast<int>(p.delay.count() / 1000);
    const shm::WaitResult r = waiter.wait(reader.lastCount(), timeoutMs);
    const uint32_t word = view.slot(slot).sequence->load();
    // Moved: a message came, or the `beside` count says a frame is on its
    // way by a socket.
    const uint32_t beside = view.slot(slot).beside->load();
    if (r == shm::WaitResult::Moved) {
        FUZZ_CHECK((word & shm::kSequenceCountMask) != 0 || beside - 1 < 0x7fffffffu);
    }
    if (r == shm::WaitResult::Ended) {
        FUZZ_CHECK((word & shm::kSequenceEndedBit) != 0 || view.isEnded());
    }
    peer.join();
    const shm_test::TakeResult taken = reader.read();
    FUZZ_CHECK(taken.status != shm::ReadStatus::Ok || taken.data != nullptr ||
               taken.message.length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Plan p = decode(data, size);

    // This side's carrier and region, and the peer's mapping of the region.
    std::unique_ptr<ShmCarrier> link;
    shm::Region made;
    shm::Region peer;
    if (p.side == shm::Side::Service) {
        if (!shm::Region::create(ShmCarrier::kLayout.regionSize(), &made).ok()) return 0;
        const shm::RegionView maker(made.data(), made.size(), ShmCarrier::kLayout);
        maker.initialize();
        maker.slot(shm::SlotId::Request).sleepers->store(1);
        shm::RegionResult adopted;
        link = ShmCarrier::adopt(UniqueFd(dup(made.descriptor())), kMaxData, &adopted);
        FUZZ_CHECK(link != nullptr);
        peer = std::move(made);
    } else {
        link = ShmCarrier::create(kMaxData);
        if (link == nullptr) return 0;
        if (!shm::Region::adopt(UniqueFd(dup(link->regionDescriptor())),
                                ShmCarrier::kLayout.regionSize(), &peer)
                     .ok()) {
            return 0;
        }
        link->closeRegionDescriptor();
    }
    const shm::RegionView view(peer.data(), peer.size(), ShmCarrier::kLayout);
    const shm::SlotId peerSlot =
            p.side == shm::Side::Service ? shm::SlotId::Request : shm::SlotId::Reply;

    if (p.wait == WaitKind::Futex) {
        runFutexWait(p, view);
        link->end();
        return 0;
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    // The sleep slice: the socket's receive timeout, as a channel's.
    const timeval slice{0, kSleepSliceUs};
    (void)setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    const bool blocking = p.wait != WaitKind::None;
    SocketCarrier socket(
            ours.get(),
            blocking ? binder_host::SocketMode::Blocking : binder_host::SocketMode::NonBlocking,
            kMaxData);
    if (p.side == shm::Side::Caller) {
        // A call by the slot, ringing the service counted asleep: the
        // caller's wait then lasts at least a wake-up.
        const binder_host::wire::FrameHeader ping =
                binder_host::wire::makeHeader(binder_host::wire::FrameType::Ping, 1);
        FUZZ_CHECK(link->send(socket, binder_host::EncodedFrame(ping, nullptr, 0, nullptr, 0)));
    }
    if (p.peerServes) {
        servesElsewhere(view,
                        p.side == shm::Side::Service ? shm::Side::Caller : shm::Side::Service);
    }
    Peer writer(p, view, peerSlot, theirs.get());
    if (p.late) {
        writer.start();
    } else {
        writer.write();
        // A caller waits until something comes: the peer is gone after this.
        if (p.wait == WaitKind::Caller) writer.hangUp();
    }

    const Wait wait = p.wait == WaitKind::None   ? Wait::none()
                      : p.wait == WaitKind::Pool ? Wait::socketTimeout()
                                                 : Wait::forever();
    binder_host::Parcel parcel{binder_host::Parcel::Internal{}};
    std::vector<uint8_t> meta;
    const shm::SlotView slot = view.slot(peerSlot);
    for (int frames = 0; frames < 8; ++frames) {
        binder_host::wire::FrameHeader header{};
        const uint32_t takenBefore = slot.taken->load();
        FrameReader::Result r = link->receive(socket, wait, &header, &meta, &parcel);
        if (r == FrameReader::Result::NeedMore && p.wait == WaitKind::Pool) {
            // Back in the pool's poll: its sweep looks for a message whose
            // ring was lost, and serves the channel again when there is one.
            writer.join();
            if (!link->hasUnannouncedMessage()) break;
            r = link->receive(socket, Wait::none(), &header, &meta, &parcel);
        }
        if (r == FrameReader::Result::Malformed) {
            const binder_host::wire::Fault fault = link->fault() != binder_host::wire::Fault::None
                                                           ? link->fault()
                                                           : socket.fault();
            FUZZ_CHECK(fault != binder_host::wire::Fault::None);
            break;
        }
        if (r != FrameReader::Result::Frame) break;
        FUZZ_CHECK(static_cast<size_t>(parcel.dataSize()) == header.dataLength);
        FUZZ_CHECK(header.objectCount == 0 ? meta.empty()
                                           : meta.size() == header.length - header.dataLength);
        // A frame from the slot frees it; one from the socket leaves it. (A
        // late peer may rewrite the words meanwhile.)
        const uint32_t takenAfter = slot.taken->load();
        const uint32_t published = slot.sequence->load() & shm::kSequenceCountMask;
        FUZZ_CHECK(p.late || takenAfter == takenBefore || takenAfter == published);
        parcel.clear();
        // A pool thread that has served a request spins for the next one
        // before it lingers on the socket.
        if (p.wait == WaitKind::Pool) (void)link->spinForNext();
    }
    writer.join();
    link->end();
    return 0;
}
