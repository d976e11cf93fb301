#include "shm/waiter.h"

#include "base/clock.h"
#include "base/limits.h"

#include <sched.h>

#include <atomic>

#include <algorithm>
#include <cstdint>

namespace binder_host::shm {

namespace {

// Tells the CPU this is a spin: on x86 it stops the loop from flooding the
// memory pipeline and yields to the core's other hardware thread.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

// What the sequence word `word` says for a waiter waiting on `lastCount`
// (TimedOut: nothing yet).
WaitResult classify(uint32_t word, bool ended, uint32_t lastCount) {
    // The end wins over a new count, so a message published just before the region ended is
    // reported as Ended.
    if (ended || (word & kSequenceEndedBit) != 0) return WaitResult::Ended;
    // Any difference counts as a move, not only one step on; lastCount must already be masked to
    // 31 bits.
    if ((word & kSequenceCountMask) != lastCount) return WaitResult::Moved;
    return WaitResult::TimedOut;
}

// This process's spinners on each CPU. A spinner that shares its CPU with
// another of them yields to it as often as it reads the clock: threads of
// one process that all wait on one CPU (a pool confined to it, serving
// several channels in turn) then take turns at looking at their slots,
// instead of each holding the CPU for its whole spin while the one whose
// message came waits to run.
constexpr int kTrackedCpus = 1024;
std::atomic<uint32_t> gSpinnersOn[kTrackedCpus];

// Counts this thread among the spinners of its CPU while it spins, moving
// with it when it is moved.
class CpuShare {
public:
    explicit CpuShare(int cpu) { join(cpu); }
    ~CpuShare() { leave(); }
    CpuShare(const CpuShare&) = delete;
    CpuShare& operator=(const CpuShare&) = delete;

    void moveTo(int cpu) {
        leave();
        join(cpu);
    }
    bool isShared() const {
        return cpu_ >= 0 && gSpinnersOn[cpu_].load(std::memory_order_relaxed) > 1;
    }

private:
    void join(int cpu) {
        cpu_ = cpu >= 0 && cpu < kTrackedCpus ? cpu : -1;
        if (cpu_ >= 0) gSpinnersOn[cpu_].fetch_add(1, std::memory_order_relaxed);
    }
    void leave() {
        if (cpu_ >= 0) gSpinnersOn[cpu_].fetch_sub(1, std::memory_order_relaxed);
        cpu_ = -1;
    }

    int cpu_ = -1;
};

}  // namespace

const char* waitResultName(WaitResult result) {
    switch (result) {
        case WaitResult::Moved: return "moved";
        case WaitResult::TimedOut: return "timed out";
        case WaitResult::Ended: return "ended";
    }
    return "unknown";
}

Waiter::Waiter(const RegionView& region, SlotId slot, Side self, SpinPolicy policy)
    : region_(region),
      slot_(region.slot(slot)),
      self_(self),
      peer_(self == Side::Caller ? Side::Service : Side::Caller),
      policy_(policy) {}

WaitResult Waiter::look(uint32_t lastCount) const {
    const uint32_t word = slot_.sequence->load(std::memory_order_acquire);
    return classify(word, region_.isEnded(), lastCount);
}

WaitResult Waiter::spin(uint32_t lastCount, uint32_t besideTaken, int64_t atLeastNs) {
    lastCount &= kSequenceCountMask;
    const int64_t start = monotonicNs();
    int cpu = sched_getcpu();
    region_.publishServing(self_, cpu);

    WaitResult seen = look(lastCount);
    const std::atomic<uint32_t>& peerServing = region_.serving(peer_);
    if (seen != WaitResult::TimedOut ||
        !policy_.spinsFor(cpu, peerServing.load(std::memory_order_relaxed))) {
        return seen;
    }
    int64_t budget = policy_.budgetNs();
    if (budget <= 0) return seen;
    budget = std::max(budget, atLeastNs);
    const int64_t spinEnd = start + budget;
    int64_t lastClock = start;
    CpuShare share(cpu);
    int yields = 0;
    bool gaveWay = false;
    for (;;) {
        // The sequence word alone: RegionView::end sets its ended bit too.
        // The ended word is looked at with the clock, for a peer that wrote
        // only that.
        uint32_t word = lastCount;
        for (int i = 0; i < kSpinChecksPerClockRead && word == lastCount; ++i) {
            cpuRelax();
            ++stats_.spins;
            word = slot_.sequence->load(std::memory_order_acquire);
        }
        seen = classify(word, word == lastCount && region_.isEnded(), lastCount);
        // A frame by the socket, looked for as often as the clock: ahead by
        // less than half the range (a count the writer never moved, 0, is
        // never ahead of one read).
        if (seen == WaitResult::TimedOut &&
            slot_.beside->load(std::memory_order_relaxed) - besideTaken - 1 < 0x7fffffffu) {
            seen = WaitResult::Moved;
        }
        if (seen != WaitResult::TimedOut) break;
        const int64_t now = monotonicNs();
        if (now >= spinEnd) break;
        // A few looks take well under a microsecond: this long between two
        // readings of the clock, the thread was preempted, and someone else
        // wants its CPU more than it does.
        if (policy_.mode() == SpinMode::Adaptive &&
            now - lastClock > int64_t{kSpinPreemptedUs} * 1000) {
            ++stats_.preempted;
            break;
        }
        lastClock = now;
        // The scheduler may have moved either side meanwhile, or the peer
        // left the channel.
        const int cpuNow = sched_getcpu();
        if (cpuNow != cpu) {
            cpu = cpuNow;
            region_.publishServing(self_, cpu);
            share.moveTo(cpu);
        }
        if (!policy_.spinsFor(cpu, peerServing.load(std::memory_order_relaxed))) break;
        // The time the others take counts towards the next reading of the
        // clock: a turn that lasts, the CPU is wanted for more than looking.
        // And a message that does not come within a few turns is far off, or
        // the CPU is wanted by others than this process's spinners: the spin
        // ends and the thread sleeps, which is not a spin that ran out. A
        // long spin yields as well, alone on its CPU or not: a thread rung
        // awake there (a pool thread for its channel's request, in a pool
        // confined to this CPU) runs at once instead of after the spin.
        const bool crowded = share.isShared();
        if (crowded || now - start > int64_t{kSpinYieldAfterUs} * 1000) {
            if (crowded && ++yields > kSpinYieldsPerWait) {
                gaveWay = true;
                break;
            }
            ++stats_.yields;
            sched_yield();
        }
    }
    // A spin that gave way to the others on its CPU did not run out: it
    // tells nothing of how soon answers come.
    if (seen != WaitResult::Ended && !gaveWay) policy_.recordSpin(seen == WaitResult::Moved);
    return seen;
}

}  // namespace binder_host::shm
