#include "support/standalone_slot.h"

#include "support/futex.h"

#include "base/clock.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace shm_test {

using binder_host::kShmLineSize;
using binder_host::monotonicNs;
using binder_host::shm::kSequenceCountMask;
using binder_host::shm::kSequenceEndedBit;
using binder_host::shm::ReadResult;

// ---- Writer --------------------------------------------------------------------

bool StandaloneWriter::publish(MessageKind kind, uint64_t transactionId, size_t length) {
    if (!writer_.publish(kind, transactionId, length)) return false;
    if (writer_.doorbellDue()) {
        futexWakeAll(slot_.sequence);
        ++wakes_;
    }
    return true;
}

bool StandaloneWriter::write(MessageKind kind, uint64_t transactionId, const void* data,
                             size_t length) {
    if (length > capacity()) return false;
    if (length > 0) std::memcpy(payload(), data, length);
    return publish(kind, transactionId, length);
}

// ---- Reader --------------------------------------------------------------------

TakeFault takeFaultOf(SlotFault fault) {
    switch (fault) {
        case SlotFault::None: return TakeFault::None;
        case SlotFault::Sequence: return TakeFault::Sequence;
        case SlotFault::Length: return TakeFault::Length;
        case SlotFault::Kind: return TakeFault::Kind;
        case SlotFault::Flags: return TakeFault::Flags;
    }
    return TakeFault::None;
}

const char* takeFaultName(TakeFault fault) {
    switch (fault) {
        case TakeFault::None: return binder_host::shm::slotFaultName(SlotFault::None);
        case TakeFault::Sequence: return binder_host::shm::slotFaultName(SlotFault::Sequence);
        case TakeFault::Length: return binder_host::shm::slotFaultName(SlotFault::Length);
        case TakeFault::Kind: return binder_host::shm::slotFaultName(SlotFault::Kind);
        case TakeFault::Flags: return binder_host::shm::slotFaultName(SlotFault::Flags);
        case TakeFault::TransactionId: return "a reply to another request";
    }
    return "unknown";
}

void StandaloneReader::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

StandaloneReader::StandaloneReader(const SlotView& slot, MessageKind kind, uint32_t startCount)
    : reader_(slot, kind, startCount), capacity_(slot.capacity) {
    // The capacity is a multiple of the alignment, as aligned_alloc wants.
    if (capacity_ > 0) {
        buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(kShmLineSize, capacity_)));
    }
}

TakeResult StandaloneReader::read() { return take(false, 0); }

TakeResult StandaloneReader::read(uint64_t transactionId) { return take(true, transactionId); }

TakeResult StandaloneReader::take(bool checkId, uint64_t transactionId) {
    TakeResult result;
    if (ownFault_ != TakeFault::None) {
        result.status = ReadStatus::Corrupt;
        result.fault = ownFault_;
        return result;
    }
    if (!valid()) return result;
    const ReadResult peeked = reader_.peek();
    result.status = peeked.status;
    result.fault = takeFaultOf(peeked.fault);
    result.message = peeked.message;
    if (peeked.status != ReadStatus::Ok) return result;
    if (checkId && peeked.message.transactionId != transactionId) {
        // Never released: the writer cannot publish over it, and nothing is
        // taken from this slot again.
        ownFault_ = TakeFault::TransactionId;
        result.status = ReadStatus::Corrupt;
        result.fault = ownFault_;
        return result;
    }
    // The whole of what peek() checked, so within the copy's bounds; a
    // refusal would be the platform reader's own fault, shown as a length.
    if (!reader_.copyOut(0, buffer_.get(), peeked.message.length)) {
        ownFault_ = TakeFault::Length;
        result.status = ReadStatus::Corrupt;
        result.fault = ownFault_;
        return result;
    }
    result.data = buffer_.get();
    reader_.release();
    return result;
}

// ---- Waiter --------------------------------------------------------------------

FutexWaiter::FutexWaiter(const RegionView& region, SlotId slot, Side self, SpinPolicy policy,
                         int sleepSliceMs)
    : region_(region),
      slot_(region.slot(slot)),
      self_(self),
      spinner_(region, slot, self, policy),
      sliceNs_(int64_t{std::max(sleepSliceMs, 1)} * 1000000) {}

FutexWaitStats FutexWaiter::stats() const {
    FutexWaitStats stats = own_;
    stats.spins = spinner_.stats().spins;
    stats.preempted = spinner_.stats().preempted;
    return stats;
}

WaitResult FutexWaiter::classify(uint32_t word, uint32_t lastCount) const {
    if ((word & kSequenceEndedBit) != 0 || region_.isEnded()) return WaitResult::Ended;
    if ((word & kSequenceCountMask) != lastCount) return WaitResult::Moved;
    return WaitResult::TimedOut;
}

WaitResult FutexWaiter::sleepOnce(uint32_t lastCount, uint32_t word, int64_t sliceNs) {
    ++own_.sleeps;
    switch (futexWait(slot_.sequence, word, sliceNs)) {
        case FutexSleep::Woken: ++own_.wakeups; break;
        case FutexSleep::TimedOut: ++own_.sliceTimeouts; break;
        case FutexSleep::Changed: break;
    }
    return classify(slot_.sequence->load(std::memory_order_acquire), lastCount);
}

WaitResult FutexWaiter::wait(uint32_t lastCount, int timeoutMs) {
    ++own_.waits;
    lastCount &= kSequenceCountMask;
    const int64_t deadline = monotonicNs() + int64_t{std::max(timeoutMs, 0)} * 1000000;
    // Publishes this side's CPU, which stays set while it sleeps (shm/waiter.h).
    WaitResult seen = spinner_.spin(lastCount);
    while (seen == WaitResult::TimedOut) {
        const int64_t now = monotonicNs();
        if (now >= deadline) break;
        // Counted before the last look, both sequentially consistent, against
        // the writer's publish then load of `sleepers` (SlotWriter::publish):
        // an acquire load here could miss a publish that missed the count.
        slot_.sleepers->fetch_add(1, std::memory_order_seq_cst);
        const uint32_t word = slot_.sequence->load(std::memory_order_seq_cst);
        seen = classify(word, lastCount);
        if (seen == WaitResult::TimedOut) {
            seen = sleepOnce(lastCount, word, std::min(deadline - now, sliceNs_));
        }
        slot_.sleepers->fetch_sub(1, std::memory_order_seq_cst);
        region_.publishServing(self_, sched_getcpu());
    }
    return seen;
}

// ---- End -----------------------------------------------------------------------

void endAndWake(const RegionView& region, Side by) {
    // The ended bit first: a sleeper between its last look and its futex
    // call finds the word changed and does not sleep; one already asleep is
    // woken here.
    region.end(by);
    for (SlotId id : {SlotId::Request, SlotId::Reply}) futexWakeAll(region.slot(id).sequence);
}

}  // namespace shm_test
