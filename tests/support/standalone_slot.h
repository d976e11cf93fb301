// A channel's region used on its own, with no channel and no socket: how the
// tests and benchmarks of platform/src/shm run its two sides. A channel
// (socket/shm_carrier.h) rings a sleeping reader on its socket; with no
// socket here, a writer wakes its reader with a futex on the slot's sequence
// word (futex.h), where the reader sleeps. Each piece is the platform's own
// with only that added, so that what the tests check and the benchmarks time
// is the code the channels run:
//
//   StandaloneWriter  SlotWriter: copies a message in and publishes it, then
//                     wakes the futex when the publish finds a sleeper
//   StandaloneReader  SlotReader: peeks, copies the message out into an
//                     aligned buffer of its own and releases the slot; checks
//                     that a reply answers the request asked about
//   FutexWaiter       Waiter::spin, then futex sleeps on the sequence word in
//                     slices, counted in `sleepers`, until the word moves,
//                     the region ends or the timeout passes
//   endAndWake        RegionView::end, then a wake of every futex sleeper
//
// No wake is lost, by two rules. A sleeper counts itself in `sleepers`
// (seq_cst), then loads the sequence word (seq_cst) and sleeps only on the
// value it loaded; a writer publishes (seq_cst), then loads `sleepers`
// (seq_cst) (SlotWriter::publish). With all four sequentially consistent,
// one of the two is sure to see the other's write (why an acquire load is
// not enough: SlotReader::hasMovedSinceLast): the sleeper sees the new count
// and does not sleep, or the writer sees it counted and wakes it. And a wake
// that comes between the sleeper's load and its futex call is not lost
// either: FUTEX_WAIT returns at once when the word no longer holds the value
// loaded. A peer that publishes without waking (or tampers with `sleepers`)
// delays a sleeper by one slice at most.
//
// Each writer, reader and waiter is used by one thread at a time; endAndWake
// from any thread, in either process. The region must outlive them all.
#pragma once

#include "base/limits.h"
#include "shm/slot.h"
#include "shm/spin_policy.h"
#include "shm/waiter.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace shm_test {

using binder_host::shm::Message;
using binder_host::shm::MessageKind;
using binder_host::shm::ReadStatus;
using binder_host::shm::RegionView;
using binder_host::shm::Side;
using binder_host::shm::SlotFault;
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;
using binder_host::shm::SlotView;
using binder_host::shm::SlotWriter;
using binder_host::shm::SpinPolicy;
using binder_host::shm::Waiter;
using binder_host::shm::WaitResult;

// Publishes messages into one slot, waking a reader asleep on its futex.
class StandaloneWriter {
public:
    StandaloneWriter() = default;
    explicit StandaloneWriter(const SlotView& slot) : slot_(slot), writer_(slot) {}

    // Where the next message's payload goes, written in place before
    // publish(); capacity() bytes.
    uint8_t* payload() const { return writer_.payload(); }
    size_t capacity() const { return writer_.capacity(); }

    // SlotWriter::publish, then the wake of a reader it found counted.
    [[nodiscard]] bool publish(MessageKind kind, uint64_t transactionId, size_t length);
    // Copies `length` bytes from `data` into the payload, then publishes.
    // False, with nothing copied or published, past the slot.
    [[nodiscard]] bool write(MessageKind kind, uint64_t transactionId, const void* data,
                             size_t length);

    // Messages published, and the wake system calls made for them.
    uint32_t count() const { return writer_.count(); }
    uint64_t wakes() const { return wakes_; }

private:
    SlotView slot_;
    SlotWriter writer_;
    uint64_t wakes_ = 0;
};

// What a take found wrong: a rule of the platform's reader (SlotFault, in
// its order), or, checked last, a reply that answers another request than
// the one asked about.
enum class TakeFault { None, Sequence, Length, Kind, Flags, TransactionId };

// The platform reader's fault as a take's.
TakeFault takeFaultOf(SlotFault fault);
const char* takeFaultName(TakeFault fault);

struct [[nodiscard]] TakeResult {
    ReadStatus status = ReadStatus::Unchanged;
    TakeFault fault = TakeFault::None;
    Message message;
    const uint8_t* data = nullptr;  // the reader's copy of the payload, until its next take
};

// Takes messages out of one slot into a buffer of its own, aligned to
// kShmLineSize and as large as the slot's payload. A slot that broke a rule,
// its id included, is Corrupt from then on.
class StandaloneReader {
public:
    StandaloneReader() = default;
    // As SlotReader: `slot` carries messages of `kind`, and its sequence
    // word holds `startCount` before the first.
    StandaloneReader(const SlotView& slot, MessageKind kind, uint32_t startCount = 0);

    // False when its buffer could not be allocated.
    bool valid() const { return buffer_ != nullptr || capacity_ == 0; }

    // Looks at the sequence word once; takes the message published since the
    // last one, if there is one.
    TakeResult read();
    // The same, for a reply that must answer the request `transactionId`.
    TakeResult read(uint64_t transactionId);

    // SlotReader::lastCount: what a waiter waits for the word to move from.
    uint32_t lastCount() const { return reader_.lastCount(); }

private:
    struct FreeAligned {
        void operator()(uint8_t* p) const;
    };

    TakeResult take(bool checkId, uint64_t transactionId);

    SlotReader reader_;
    size_t capacity_ = 0;
    // The faults found here: the platform's reader keeps its own.
    TakeFault ownFault_ = TakeFault::None;
    std::unique_ptr<uint8_t, FreeAligned> buffer_;
};

// What a futex waiter has done, its spins (the platform waiter's) included.
struct FutexWaitStats {
    uint64_t waits = 0;
    uint64_t spins = 0;          // looks at the word while spinning
    uint64_t preempted = 0;      // spins cut short by a preemption
    uint64_t sleeps = 0;         // futex sleeps begun
    uint64_t wakeups = 0;        // sleeps ended by a wake
    uint64_t sliceTimeouts = 0;  // sleeps that ran out their slice
};

// Waits for one side on one slot: the platform's spin, as its policy
// allows, then futex sleeps of at most `sleepSliceMs` each. The serving word
// is the platform waiter's, published again at each wake.
class FutexWaiter {
public:
    // `sleepSliceMs` is kShmSleepSliceMs but in tests, which give a longer
    // one so that a lost wake shows as a slice that ran out.
    FutexWaiter(const RegionView& region, SlotId slot, Side self, SpinPolicy policy,
                int sleepSliceMs = binder_host::kShmSleepSliceMs);

    // Waits until the count in the sequence word is no longer `lastCount`
    // (StandaloneReader::lastCount()), the region ends, or `timeoutMs`
    // pass. The spin is bounded by its policy, not by the timeout: a wait
    // may end up to one spin past it.
    [[nodiscard]] WaitResult wait(uint32_t lastCount, int timeoutMs);

    FutexWaitStats stats() const;

private:
    // One futex sleep on `word`, the value last loaded, of at most `sliceNs`.
    WaitResult sleepOnce(uint32_t lastCount, uint32_t word, int64_t sliceNs);
    WaitResult classify(uint32_t word, uint32_t lastCount) const;

    RegionView region_;
    SlotView slot_;
    Side self_;
    Waiter spinner_;
    int64_t sliceNs_;
    FutexWaitStats own_;  // all but the spins
};

// Ends the region (RegionView::end) and wakes every futex sleeper on either
// slot.
void endAndWake(const RegionView& region, Side by);

}  // namespace shm_test
