// Every size limit of the host platform, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host {

// A parcel never holds more bytes than an int32 can count, because sizes and
// positions travel through the C API as int32_t. Every length computation is
// checked against this before anything is allocated.
inline constexpr int64_t kMaxParcelSize = INT32_MAX;

// Bytes a parcel holds inside itself before it allocates: enough for the
// interface token of a typical descriptor plus a few arguments, so that most
// small transactions allocate nothing beyond the parcel object.
inline constexpr size_t kParcelInlineCapacity = 128;

// Buffers of at least this many bytes (parcel storage, socket receive
// buffers) are allocated on a kBufferAlignment boundary, so that copies
// between two of them never take the CPU's slow path for nearly-aliasing
// addresses.
inline constexpr size_t kAlignedBufferThreshold = 4096;
inline constexpr size_t kBufferAlignment = 64;

// A channel keeps storage for requests up to kChannelKeptCapacity between
// them while they keep coming, and gives back what a larger one needed. Once
// it has nothing left to serve it keeps kChannelIdleCapacity, so that an
// idle session costs a few KiB.
inline constexpr size_t kChannelKeptCapacity = 128 * 1024;
inline constexpr size_t kChannelIdleCapacity = 4 * 1024;
// An idle channel keeps no more than this of a frame's object records.
inline constexpr size_t kChannelIdleMetaCapacity = 512;

// The I/O thread returns the C library's free memory to the system once
// channels (and the large parcels of channels that went) have given back at
// least kTrimAfterBytes of storage, and once
// calls have stopped for kTrimIntervalMs after some; it looks at most every
// kTrimIntervalMs.
inline constexpr size_t kTrimAfterBytes = 4 * 1024 * 1024;
inline constexpr int kTrimIntervalMs = 500;

// Lines about peers' doings that standard error gets in a second at most.
inline constexpr int kMaxPeerLogLinesPerSecond = 20;

// Default for the size limit on each request and each reply, overridden by
// ZELNFC_TRANSACTION_LIMIT (read once) and AHost_setTransactionLimit.
inline constexpr size_t kDefaultTransactionLimit = size_t{1} << 20;

// ---- Shared memory between two processes (a channel's fast path) ----------

// A channel's region holds its control words and two slots (a request and a
// reply), each word group and each payload starting on a line of this many
// bytes: a cache line, so the words one side spins on share no line with the
// other's, and the copy alignment both ends of a payload copy share (the
// receiving parcel's storage is aligned the same where it is large).
inline constexpr size_t kShmLineSize = 64;
// Payload bytes of each slot unless a region is made for another size;
// larger requests and replies keep to the socket. A region is never made
// (nor adopted) for more than kMaxShmSlotPayload bytes a slot.
inline constexpr size_t kShmSlotPayload = 68 * 1024;
inline constexpr size_t kMaxShmSlotPayload = size_t{1} << 20;
// A waiter spins at most this long before it sleeps (shm/spin_policy.h):
// longer than a wake-up from a sleep across CPUs (20-50 µs here), so that an
// answer from a peer that had to be woken still comes within the spin.
inline constexpr int kMaxSpinUs = 50;
// A pool thread that has answered a request spins this long at most for the
// channel's next one: a caller that calls several channels in turn comes
// back only after the others, one of which may have had to wake its peer
// (a wake-up each), and a shorter spin would then run out on every channel
// in turn, each ringing the next.
inline constexpr int kMaxServeSpinUs = 200;
// A policy whose spins keep running out rests: more than kSpinMissesToRest
// of every 2^kSpinMissShift spins ran out, on an average that each spin moves
// by 1/2^kSpinMissShift of the way; resting, it spins on one wait in
// kSpinProbeEvery.
inline constexpr int kSpinMissShift = 3;
inline constexpr int kSpinMissesToRest = 6;
inline constexpr uint32_t kSpinProbeEvery = 16;
// A spin that finds this long between two of its looks at the clock was
// preempted: its CPU has other work, so it stops and sleeps.
inline constexpr int kSpinPreemptedUs = 20;
// A spinner that shares its CPU with another spinner of its process yields
// to it between its looks at the clock, at most this many times in one spin:
// enough for a few threads of a pool confined to one CPU to take turns for a
// caller that calls their channels in turn.
inline constexpr int kSpinYieldsPerWait = 8;
// A spin that has lasted this long yields its CPU at every reading of the
// clock, to whatever else may run there: a thread woken on the spinner's CPU
// (a pool thread rung awake for its channel's request) would otherwise wait
// for the spin to end.
inline constexpr int kSpinYieldAfterUs = 20;
// A spinning waiter reads the clock, its CPU and its peer's serving word
// once every this many looks at the sequence word.
inline constexpr int kSpinChecksPerClockRead = 16;
// A side asleep on a channel's socket looks at its slot again at least this
// often: a caller's sleep is a read bounded by it, and the pool looks at the
// slots of its parked channels as often. A ring that never comes (lost to a
// peer's tampering or a peer's bug) delays a call by at most this much.
inline constexpr int kShmSleepSliceMs = 100;

// ---- Across processes (the socket transport) ------------------------------

// Bytes before the parcel data in a frame: the object records and their
// descriptors. A transaction whose objects need more is refused by its sender.
inline constexpr size_t kMaxFrameMetaSize = 16 * 1024;
// Binder objects one transaction may carry.
inline constexpr uint32_t kMaxObjectsPerTransaction = 256;
// Bytes of an interface descriptor sent with a binder object.
inline constexpr uint32_t kMaxDescriptorLength = 1024;
// Bytes each socket buffers for reading: kReceiveBufferInline within its
// reader, up to kReceiveBufferSize for a frame whose header and object
// records need more (given back once they are read); a frame whose header
// and records do not fit that is malformed. Larger parcel data is read
// straight into the parcel.
inline constexpr size_t kReceiveBufferInline = 1024;
inline constexpr size_t kReceiveBufferSize = 32 * 1024;
// Sockets a session may use in each direction; a peer that offers more ends
// its session, and a calling thread past it waits for a free one.
inline constexpr uint32_t kMaxChannelsPerSession = 64;
// Binder handles a peer may hold of ours, and we of theirs, in one session.
inline constexpr uint32_t kMaxHandlesPerSession = 65536;
// Bytes of the descriptors of the peer's binders that one session keeps.
inline constexpr size_t kMaxImportedDescriptorBytes = 1024 * 1024;
// References to the peer's binders one session keeps for frames the peer has
// not acknowledged yet (Acquired); past it the session ends.
inline constexpr uint32_t kMaxPinnedPerSession = 65536;
// Descriptors received and not yet claimed by a frame, per socket; more are
// closed at once.
inline constexpr size_t kMaxQueuedDescriptors = 4;
// Dumps' descriptors a session keeps until their dumps are served: one per
// channel the peer may have, each of which carries one call at a time. A
// peer that sends more ends its session.
inline constexpr size_t kMaxPendingDumps = kMaxChannelsPerSession;
// Descriptors: of its descriptor limit (RLIMIT_NOFILE, at most
// kMaxDescriptorLimitConsidered), the process keeps
// max(kMinReservedDescriptors, limit / kReservedDescriptorsDivisor) out of
// every peer's reach. The rest is the budget of its sessions' control
// sockets, channels and dumps' descriptors together; the sessions of one
// peer process may hold 1 / kPeerDescriptorShareDivisor of it. A descriptor
// past the peer's share or the process's budget is refused (a channel offer
// with a Refused frame on that channel, a dump's descriptor with its dump
// failing STATUS_NO_MEMORY), and the session goes on. One session, under any
// limit, holds no more than kMaxSessionDescriptors, all the protocol lets a
// peer make it hold: its control socket, every channel either way, a
// descriptor for each pending dump and the one region on its way to its
// channel. A peer gets past it only by breaking the protocol, and that ends
// its session.
inline constexpr size_t kMinReservedDescriptors = 16;
inline constexpr size_t kReservedDescriptorsDivisor = 8;
inline constexpr size_t kPeerDescriptorShareDivisor = 4;
inline constexpr size_t kMaxSessionDescriptors =
        1 + 2 * size_t{kMaxChannelsPerSession} + kMaxPendingDumps + 1;
inline constexpr size_t kMaxDescriptorLimitConsidered = size_t{1} << 20;
// Received descriptors whose close may wait on their file system are closed
// on closer threads of the platform's own, one per peer process with
// descriptors to close, at most kMaxCloserThreads at once (a peer that
// finds none waits for one to come free). One peer process may have
// kMaxClosingPerPeer of them waiting for their close: past it the session
// that received one ends, and the peer's new sessions are refused until
// they are closed, since a close that never returns can give nothing back.
inline constexpr size_t kMaxCloserThreads = 16;
inline constexpr size_t kMaxClosingPerPeer = 8;
// A dump runs on a thread of its own, outside the pool, which sends its
// reply: a dump that never ends (its reader never reads) holds no pool
// thread, and stopping the pool does not wait for it. Dumps running at once
// in the process, shared by peer process: each has its fair part (this
// divided among the peers running dumps), and past it a peer that runs none
// still gets one; a dump past its peer's part is refused with
// STATUS_WOULD_BLOCK. (One session has at most one dump on each channel it
// offered.)
inline constexpr int kMaxDumpThreads = 64;
// A dump's reader that takes nothing of the dump for this long ends it.
inline constexpr int kDumpStallMs = 5000;
// Dumps' writers of regular files given up on (their file system did not
// answer within kDumpStallMs) whose writes have not returned, at most: past
// it such a file is written on the dump's own thread.
inline constexpr int kMaxStuckDumpWriters = 16;
// Sessions a process serves at once. Sessions, connections in their hello
// and descriptors are shared fairly among the peer processes
// (socket/fair_share.h): once all are taken, a peer that holds fewer than
// another gets one more by a thing of the largest holder's going (a session
// with no call in flight, its oldest connection in its hello); a peer that
// holds as many as any other is refused (a connection past kMaxSessions is
// closed with its reason).
inline constexpr size_t kMaxSessions = 256;
// Sessions one peer process has at once, however many the others have. For
// one more, its oldest idle session (no call in flight either way, and none
// for kSessionIdleMs) is closed; with none idle the new one is refused.
inline constexpr size_t kMaxSessionsPerPeer = 32;
inline constexpr int kSessionIdleMs = 1000;
// Memory held on a peer's behalf whose size the peer decides
// (socket/memory_budget.h): the buffers of frames that have begun to arrive
// and are not complete yet, and the shared regions it made this process map
// (each at its full size while mapped), in bytes. The total of all peers
// together keeps the service within a few tens of MiB of its idle size
// whatever its peers do; it is shared fairly among them (socket/fair_share.h):
// once it is spent, a frame of a peer that holds less than another is
// served by closing a session of the largest holder's (the one with the most
// frame memory, with no call being served), while a region finds its channel
// refused. One peer process holds at most its ceiling, 32 frames of a
// default transaction limit's size in progress at once (a client whose 32
// threads each make a large call), or as many regions' worth; a frame past
// it ends its session, a region past it has its channel refused. (Beside
// the total the service holds what the calls being served hold, and up
// to 8 MiB of large storage kept for the next calls, parcel.cpp.)
inline constexpr size_t kPeerMemoryShare = size_t{32} << 20;
inline constexpr size_t kProcessMemoryBudget = size_t{40} << 20;
// A frame that has begun to arrive and is not complete this long after ends
// its session, however little of it is missing. While bytes of it wait
// unread in its socket the wait is this process's: a reader that comes back
// to at least kFrameDeadlineCreditBytes of it waiting does not count the
// time it was away, and the I/O thread ends no frame whose bytes wait.
inline constexpr int kFrameDeadlineMs = 5000;
inline constexpr size_t kFrameDeadlineCreditBytes = 64 * 1024;
// Connections still in their hello at once. One peer process has at most
// kMaxPendingHellosPerPeer of them; past that its own oldest goes. With all
// taken, the oldest of the largest holder's goes (the newcomer's own oldest
// when it holds as many as anyone).
inline constexpr size_t kMaxPendingHellos = 64;
inline constexpr size_t kMaxPendingHellosPerPeer = 8;
// Things of other peers (sessions, connections in their hello) that go to
// make room for one take of a peer that holds less; past it the take is
// refused as if nobody had more.
inline constexpr int kMaxReclaimsPerTake = 4;
// After a session went to make room for a new one, how long the new one
// waits at most for the gone session's descriptors to be given back (by the
// threads that still held its channels) before another session goes.
inline constexpr int kReclaimSettleMs = 20;
// Connections the I/O thread accepts before it reads the hellos that came.
inline constexpr int kAcceptBatch = 16;
// Arguments of a dump, and their bytes in all.
inline constexpr uint32_t kMaxDumpArgs = 256;
inline constexpr size_t kMaxDumpArgBytes = 64 * 1024;
// Entries of one release frame.
inline constexpr uint32_t kMaxReleasesPerFrame = 1024;
// Outgoing calls one thread may have open at once, nested calls included;
// the next fails with STATUS_FAILED_TRANSACTION.
inline constexpr int kMaxCallDepth = 32;
// A peer that takes longer than this to accept a frame we send loses its
// session.
inline constexpr int kSendDeadlineMs = 5000;
// A reply or a control frame that its socket has no room for waits (with its
// channel, or in its session's control backlog), not on a thread; while any
// does, the I/O thread looks this often, sends control frames on, and ends
// the sessions whose frames have waited past kSendDeadlineMs.
inline constexpr int kStalledReplyCheckMs = 100;
// Bytes of control frames a session keeps for a peer that does not read its
// control socket; past it the session ends.
inline constexpr size_t kMaxControlBacklog = 1024 * 1024;
// A pool thread that has answered a request waits this long on the same
// channel for the next one (one read, no poll), as long as another pool
// thread is free to serve everyone else; then it goes back to the pool.
inline constexpr int kServeLingerMs = 20;
// AServiceManager_getService waits this long for an instance to register.
inline constexpr int kGetServiceWaitMs = 5000;
// A new connection must complete its hello within this.
inline constexpr int kHelloDeadlineMs = 5000;
// ABinderProcess_joinThreadPool, returning after a stop, waits at most this
// long for the I/O thread to have closed the listening sockets and released
// the registrations (which takes it microseconds: it never waits on a peer).
inline constexpr int kStopServingWaitMs = 500;
// After accept() finds no descriptor left, the listener rests this long.
inline constexpr int kAcceptBackoffMs = 100;
// Connections a listening socket queues.
inline constexpr int kListenBacklog = 64;
// Default of ABinderProcess_setThreadPoolMaxThreadCount.
inline constexpr uint32_t kDefaultMaxPoolThreads = 15;
// A pool thread takes up to kPoolPickAmong ready channels from the poll at
// once and serves the one the fair pick chooses among everything queued
// (socket/thread_pool.h). It remembers the threads' time of
// kPoolRememberedPeers peer processes with nothing served or waiting, before
// it forgets them (a forgotten peer counts as never served).
inline constexpr int kPoolPickAmong = 16;
inline constexpr size_t kPoolRememberedPeers = 256;
// Requests a pool thread serves from one channel's buffer in a burst before
// it gives the channel back to the poll, so that one busy peer does not keep
// the thread (the rest is still in the socket, where the poll sees it); and
// doorbells of a shared-memory channel it takes in one serve.
inline constexpr int kRequestsPerServe = 16;
inline constexpr int kDoorbellsPerServe = 16;
// waitForService looks at the registry directory again at least every
// kWaitRecheckMs, in case a change was missed, and at most every
// kWaitLookIntervalMs however fast it changes: the changes that come in
// between are drained and looked at together, so that other processes'
// files coming and going cost a waiter a look every few milliseconds, and a
// registration among them is seen no later than this.
inline constexpr int kWaitRecheckMs = 1000;
inline constexpr int kWaitLookIntervalMs = 5;
// The reason a Refused frame carries, in bytes of UTF-8 at most.
inline constexpr size_t kMaxRefusalLength = 256;
// A dump's relay writes this much at a time: what a pipe takes at once when
// poll says it has room (PIPE_BUF).
inline constexpr size_t kDumpRelayChunk = 4096;
// A request or reply of kReadInPlaceMin bytes of data or more, with no
// binder objects, is read in place from its shared slot rather than copied
// out (socket/shm_carrier.h).
inline constexpr size_t kReadInPlaceMin = 4096;
// Parcel storage of kMappedBufferMin bytes or more is mapped on its own and
// unmapped when it goes; up to kCachedLargeBuffers such buffers, of
// kCachedLargeBufferBytes in all, wait in one cache of the process for the
// next large parcels (parcel.cpp).
inline constexpr size_t kMappedBufferMin = 128 * 1024;
inline constexpr size_t kCachedLargeBuffers = 8;
inline constexpr size_t kCachedLargeBufferBytes = 8 * 1024 * 1024;

}  // namespace binder_host
