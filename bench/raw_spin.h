// The floor of the shared-memory path: a ping-pong through a channel's region
// (platform/src/shm, its slots and nothing above them, taken out and copied
// in by the tests' standalone slots, tests/support/standalone_slot.h) between
// two processes, each side spinning on the slot it reads, never sleeping and
// never touching a socket during the round trips. A call on the
// shared-memory path can come near it but not under it.
//
// The client makes the region and passes its descriptor on a control socket;
// the service's side (serveRawSpin, on a thread of its own) then waits on
// that socket for a count, answers that many requests spinning and blocks on
// the socket again, so that it burns a CPU only during the client's blocks.
// One client thread uses a RawSpinClient at a time.
#pragma once

#include "support/standalone_slot.h"

#include "shm/region.h"
#include "shm/slot.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelnfc_bench {

// Payload bytes of each of the raw region's slots: room for the largest
// request the benchmarks send through it.
inline constexpr size_t kRawSpinSlot = 64 * 1024;

// One side's view of the raw region.
struct RawSpinRegion {
    binder_host::shm::Region region;
    binder_host::shm::RegionView view;
    shm_test::StandaloneWriter writer;
    shm_test::StandaloneReader reader;
};

// The service's side: adopts the region passed on `socket` and serves counts
// of round trips until the socket closes or a round trip fails.
void serveRawSpin(int socket);

class RawSpinClient {
public:
    // Makes the region and passes it to the service on `socket` (not
    // adopted: the caller closes it). null when either fails.
    static std::unique_ptr<RawSpinClient> offer(int socket);

    // Tells the service to answer the next `count` round trips spinning.
    [[nodiscard]] bool startBlock(uint32_t count);
    // One round trip of `bytes` each way (at most kRawSpinSlot); spins until
    // the answer is there, false when none comes within seconds.
    [[nodiscard]] bool roundTrip(const std::vector<uint8_t>& bytes);

private:
    RawSpinClient() = default;

    int socket_ = -1;
    uint64_t nextId_ = 0;
    std::unique_ptr<RawSpinRegion> side_;
};

}  // namespace zelnfc_bench
