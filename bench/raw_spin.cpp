/*
 * Plays ping-pong through two slots of a shared-memory region, one for requests and one for
 * replies, each side busy-waiting on the slot it reads. RawSpinClient::offer makes the region and
 * sends its descriptor over the socket; serveRawSpin adopts it and echoes each message. After that
 * the socket carries only counts: startBlock must announce as many round trips as roundTrip then
 * makes, because the service looks at its slot only within a block.
 */
#include "raw_spin.h"

#include "support/descriptor_passing.h"

#include "base/unique_fd.h"

#include <unistd.h>

#include <chrono>

#include <utility>

namespace zelnfc_bench {

namespace {

using binder_host::shm::MessageKind;
using binder_host::shm::ReadStatus;
using binder_host::shm::RegionLayout;
using binder_host::shm::SlotId;
using shm_test::StandaloneReader;
using shm_test::StandaloneWriter;
using shm_test::TakeResult;

// A round trip not answered in this long fails: the service is gone.
constexpr std::chrono::seconds kAnswerTimeout(5);
// The clock is read once every this many spins plus one.
constexpr uint32_t kClockReadMask = (1u << 16) - 1;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    // Tells an x86 CPU that this is a spin-wait loop; on other processors relax() does nothing.
    __builtin_ia32_pause();
#endif
}

std::unique_ptr<RawSpinRegion> sideOf(binder_host::shm::Region region, bool service) {
    auto side = std::make_unique<RawSpinRegion>();
    // The region moves to its final place first, because the view is built on its data and the
    // writer and reader on the view's slots. The roles mirror each other: the slot one side writes
    // is the one the other reads.
    side->region = std::move(region);
    side->view = binder_host::shm::RegionView(side->region.data(), side->region.size(),
                                              RegionLayout(kRawSpinSlot));
    if (!side->view.valid()) return nullptr;
    side->writer = StandaloneWriter(side->view.slot(service ? SlotId::Reply : SlotId::Request));
    side->reader = StandaloneReader(side->view.slot(service ? SlotId::Request : SlotId::Reply),
                                    service ? MessageKind::Request : MessageKind::Reply);
    if (!side->reader.valid()) return nullptr;
    return side;
}

}  // namespace

void serveRawSpin(int socket) {
    binder_host::UniqueFd fd = descriptor_passing::receiveDescriptor(socket);
    binder_host::shm::Region region;
    if (!binder_host::shm::Region::adopt(std::move(fd), RegionLayout(kRawSpinSlot).regionSize(),
                                         &region)
                 .ok()) {
        return;
    }
    std::unique_ptr<RawSpinRegion> side = sideOf(std::move(region), true);
    if (side == nullptr) return;
    uint32_t count = 0;
    while (read(socket, &count, sizeof count) == sizeof count) {
        for (uint32_t i = 0; i < count; ++i) {
            // This wait has no time limit, so a client that announces more round trips than it
            // makes leaves the thread spinning here.
            TakeResult r;
            while ((r = side->reader.read()).status == ReadStatus::Unchanged) relax();
            if (r.status != ReadStatus::Ok) return;
            // The reply carries the request's id, which is the one the client passes to its own
            // read.
            if (!side->writer.write(MessageKind::Reply, r.message.transactionId, r.data,
                                    r.message.length)) {
                return;
            }
        }
    }
}

std::unique_ptr<RawSpinClient> RawSpinClient::offer(int socket) {
    binder_host::shm::Region region;
    if (!binder_host::shm::Region::create(RegionLayout(kRawSpinSlot).regionSize(), &region).ok() ||
        !descriptor_passing::sendDescriptor(socket, region.descriptor())) {
        return nullptr;
    }
    // Closed only now, since the descriptor has to be open while it is sent.
    region.closeDescriptor();
    std::unique_ptr<RawSpinRegion> side = sideOf(std::move(region), false);
    if (side == nullptr) return nullptr;
    // The service reads its slot only after a count has arrived, and the client can send one only
    // once offer() has returned, so that first read comes after this.
    side->view.initialize();
    std::unique_ptr<RawSpinClient> client(new RawSpinClient);
    client->socket_ = socket;
    client->side_ = std::move(side);
    return client;
}

bool RawSpinClient::startBlock(uint32_t count) {
    return write(socket_, &count, sizeof count) == sizeof count;
}

bool RawSpinClient::roundTrip(const std::vector<uint8_t>& bytes) {
    const uint64_t id = ++nextId_;
    if (!side_->writer.write(MessageKind::Request, id, bytes.data(), bytes.size())) return false;
    TakeResult r;
    // The clock only now and then, so that the floor measured stays the
    // slots' own; a service gone gives up the wait instead of hanging it.
    uint32_t spins = 0;
    std::chrono::steady_clock::time_point giveUp{};
    while ((r = side_->reader.read(id)).status == ReadStatus::Unchanged) {
        relax();
        // True on all spins but 65536, 131072 and so on. The first of these sets the deadline, so
        // the five seconds run from there and a quick answer never reads the clock.
        if ((++spins & kClockReadMask) != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (giveUp == std::chrono::steady_clock::time_point{}) {
            giveUp = now + kAnswerTimeout;
        } else if (now > giveUp) {
            return false;
        }
    }
    // Only the length of the echo is compared, not its bytes.
    return r.status == ReadStatus::Ok && r.message.length == bytes.size();
}

}  // namespace zelnfc_bench
