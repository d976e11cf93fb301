// Fuzz target: a service's side of a channel with a shared region, fed the
// request slot a peer may have written and the bytes it may have sent on the
// channel's socket beside it.
//
// Input:  [socket bytes: u16 n] [n bytes for the socket]
//         [the request slot's control line: 64 bytes] [its payload: the rest]
//
// The region is a real one (a sealed memory file, mapped twice: the peer's
// mapping is written here); the socket bytes go into the peer's end of a
// socket pair. The channel's receive then runs without waiting until it has
// nothing more. Checks: no crash or leak; every frame it returns is whole
// (its data in the parcel, its records in the meta, or none); a Malformed
// names a rule; and after a slot frame is taken the peer's slot is free.

#include "fuzz_support.h"

#include "parcel.h"
#include "shm/region.h"
#include "shm/slot.h"
#include "socket/frame_io.h"
#include "socket/shm_carrier.h"
#include "socket/socket_carrier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using binder_host::FrameReader;
using binder_host::ShmCarrier;
using binder_host::SocketCarrier;
using binder_host::UniqueFd;
using binder_host::Wait;
namespace shm = binder_host::shm;

constexpr size_t kMaxData = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelnfc_fuzz::Input input(data, size);
    const std::vector<uint8_t> socketBytes = input.bytes(input.u16());
    const std::vector<uint8_t> line = input.bytes(binder_host::kShmLineSize);
    const std::vector<uint8_t> payload = input.rest();

    shm::Region peer;
    if (!shm::Region::create(ShmCarrier::kLayout.regionSize(), &peer).ok()) return 0;
    const shm::RegionView view(peer.data(), peer.size(), ShmCarrier::kLayout);
    view.initialize();
    view.slot(shm::SlotId::Request).sleepers->store(1);
    shm::RegionResult adopted;
    std::unique_ptr<ShmCarrier> link = ShmCarrier::adopt(UniqueFd(dup(peer.descriptor())), kMaxData,
                                                   &adopted);
    if (link == nullptr) std::abort();

    uint8_t* slotLine = peer.data() + ShmCarrier::kLayout.slotOffset(shm::SlotId::Request);
    if (!line.empty()) std::memcpy(slotLine, line.data(), line.size());
    const size_t room = ShmCarrier::kLayout.payloadCapacity();
    if (!payload.empty()) {
        std::memcpy(peer.data() + ShmCarrier::kLayout.payloadOffset(shm::SlotId::Request),
                    payload.data(), std::min(payload.size(), room));
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    if (!socketBytes.empty() &&
        send(theirs.get(), socketBytes.data(), socketBytes.size(), MSG_DONTWAIT) < 0) {
        return 0;
    }
    SocketCarrier socket(ours.get(), binder_host::SocketMode::NonBlocking, kMaxData);
    binder_host::Parcel parcel{binder_host::Parcel::Internal{}};
    std::vector<uint8_t> meta;
    for (int frames = 0; frames < 8; ++frames) {
        binder_host::wire::FrameHeader header{};
        const uint32_t takenBefore = view.slot(shm::SlotId::Request).taken->load();
        const FrameReader::Result r =
                link->receive(socket, Wait::none(), &header, &meta, &parcel);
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
        const uint32_t takenAfter = view.slot(shm::SlotId::Request).taken->load();
        // A frame from the slot frees it; one from the socket leaves it.
        const uint32_t published =
                view.slot(shm::SlotId::Request).sequence->load() & shm::kSequenceCountMask;
        FUZZ_CHECK(takenAfter == takenBefore || takenAfter == published);
        parcel.clear();
    }
    link->end();
    return 0;
}
