// The process-wide C functions of the socket transport: the thread pool's,
// and the limits the host header reports.

#include "base/limits.h"
#include "base/settings.h"
#include "hooks/hooks.h"
#include "socket/descriptor_budget.h"
#include "socket/hello.h"
#include "socket/io_loop.h"
#include "socket/thread_pool.h"
#include "socket/wire.h"

#include <android/binder_process.h>
#include <binder_host/socket_transport.h>

namespace {

// The I/O thread and the pool come up together at the first use of either,
// so that the process opens their descriptors once, early, and a service's
// signal handler finds the pool there to stop.
binder_host::ThreadPool& pool() {
    (void)binder_host::IoLoop::get();
    return binder_host::ThreadPool::get();
}

}  // namespace

extern "C" {

void ABinderProcess_startThreadPool(void) {
    binder_host::recordCall(__func__, nullptr);
    pool().start();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    binder_host::recordCall(__func__, nullptr);
    return pool().setMaxThreads(numThreads);
}

void ABinderProcess_joinThreadPool(void) {
    binder_host::recordCall(__func__, nullptr);
    pool().join();
    // Returning lets main return, and the process may then be held in its
    // exit by a thread that a peer's file system holds (a close on the
    // closer thread): by then its registrations must be free already.
    if (pool().stopRequested()) {
        (void)binder_host::IoLoop::get().waitStopped(binder_host::kStopServingWaitMs);
    }
}

void AHost_stopThreadPool(void) {
    pool().stop();
    binder_host::IoLoop::get().stopServing();
}

AHostSocketLimits AHost_getSocketLimits(void) {
    using namespace binder_host;
    AHostSocketLimits limits{};
    limits.protocolVersion = wire::kProtocolVersion;
    limits.frameHeaderSize = sizeof(wire::FrameHeader);
    limits.maxFrameMetaSize = kMaxFrameMetaSize;
    limits.maxObjectsPerTransaction = kMaxObjectsPerTransaction;
    limits.maxDescriptorLength = kMaxDescriptorLength;
    limits.maxChannelsPerSession = kMaxChannelsPerSession;
    limits.maxDumpArgs = kMaxDumpArgs;
    limits.maxDumpArgBytes = kMaxDumpArgBytes;
    limits.maxCallDepth = kMaxCallDepth;
    limits.sendDeadlineMs = kSendDeadlineMs;
    limits.helloDeadlineMs = kHelloDeadlineMs;
    limits.defaultMaxPoolThreads = kDefaultMaxPoolThreads;
    limits.maxPendingDumps = static_cast<uint32_t>(kMaxPendingDumps);
    limits.maxDumpThreads = static_cast<uint32_t>(kMaxDumpThreads);
    limits.maxControlBacklog = kMaxControlBacklog;
    limits.channelKeptCapacity = kChannelKeptCapacity;
    limits.serveLingerMs = kServeLingerMs;
    limits.maxSessions = kMaxSessions;
    limits.maxSessionsPerPeer = kMaxSessionsPerPeer;
    limits.sessionIdleMs = kSessionIdleMs;
    limits.maxPendingHellosPerPeer = kMaxPendingHellosPerPeer;
    limits.maxPinnedPerSession = kMaxPinnedPerSession;
    limits.maxImportedDescriptorBytes = kMaxImportedDescriptorBytes;
    limits.sharedMemorySlotBytes = offersSharedMemory() ? kShmSlotPayload : 0;
    // What is in force: none under ZELNFC_SPIN=off.
    const bool spins = spinSetting() != SpinSetting::Off;
    limits.maxSpinUs = spins ? kMaxSpinUs : 0;
    limits.maxServeSpinUs = spins ? kMaxServeSpinUs : 0;
    limits.channelIdleCapacity = kChannelIdleCapacity;
    limits.peerMemoryShare = kPeerMemoryShare;
    limits.processMemoryBudget = kProcessMemoryBudget;
    limits.frameDeadlineMs = kFrameDeadlineMs;
    limits.dumpStallMs = kDumpStallMs;
    const DescriptorBudgets budgets = descriptorBudgets();
    limits.descriptorLimit = budgets.limit;
    limits.descriptorBudget = budgets.process;
    limits.descriptorBudgetPerPeer = budgets.perPeer;
    limits.descriptorBudgetPerSession = budgets.perSession;
    return limits;
}

}  // extern "C"
