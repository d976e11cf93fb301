// The building blocks of the shared-memory path on their own: the sealed
// region and its adoption by another process, the slots' writer and reader
// (the reader against corrupt headers a peer may write, and its copies out of
// a message), and the waiter's spin. With no channel and no socket to sleep
// on, the two sides run through tests/support/standalone_slot.h, which adds
// a futex sleep and wake to the platform's pieces: its timeout, and the end
// of a region, are checked here too.

#include "support/descriptor_passing.h"
#include "support/heap_region.h"
#include "support/standalone_slot.h"

#include "base/clock.h"
#include "base/limits.h"
#include "base/unique_fd.h"
#include "shm/region.h"
#include "shm/slot.h"
#include "shm/spin_policy.h"
#include "shm/waiter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace {

using binder_host::kMaxSpinUs;
using binder_host::kShmSlotPayload;
using binder_host::monotonicNs;
using binder_host::UniqueFd;
using binder_host::shm::MessageKind;
using binder_host::shm::processSpinMode;
using binder_host::shm::ReadResult;
using binder_host::shm::ReadStatus;
using binder_host::shm::Region;
using binder_host::shm::RegionLayout;
using binder_host::shm::RegionStatus;
using binder_host::shm::RegionView;
using binder_host::shm::Side;
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;
using binder_host::shm::SlotWriter;
using binder_host::shm::SpinMode;
using binder_host::shm::spinModeFromText;
using binder_host::shm::SpinPolicy;
using binder_host::shm::Waiter;
using binder_host::shm::WaitResult;
using shm_test::endAndWake;
using shm_test::FutexWaiter;
using shm_test::HeapRegion;
using shm_test::StandaloneReader;
using shm_test::StandaloneWriter;
using shm_test::TakeFault;
using shm_test::TakeResult;

// ---- Passing a descriptor, and a child process ------------------------------

using descriptor_passing::receiveDescriptor;
using descriptor_passing::sendDescriptor;

template <typename T>
bool sendValue(int socket, T value) {
    return send(socket, &value, sizeof value, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof value);
}

template <typename T>
bool receiveValue(int socket, T* value) {
    return recv(socket, value, sizeof *value, MSG_WAITALL) == static_cast<ssize_t>(sizeof *value);
}

// Forks a child that runs `body` (given its end of a socket pair) and exits
// with what it returns; the parent keeps the other end.
struct Child {
    pid_t pid = -1;
    UniqueFd socket;
};

Child forkChild(const std::function<int(int socket)>& body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        std::_Exit(body(pair[1]));
    }
    close(pair[1]);
    Child child;
    child.pid = pid;
    child.socket.reset(pair[0]);
    return child;
}

// The child's exit code, or -1 when it did not exit normally.
int exitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool descriptorIsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// ---- Region -------------------------------------------------------------------

// Three pages and part of a fourth: the last page is mapped only in part.
constexpr size_t kRegionSize = 3 * 4096 + 320;

// The child exists before the region does, so the region reaches it only
// through the descriptor passed over the socket.
TEST(ShmRegion, AProcessThatAdoptsThePassedDescriptorSharesTheBytes) {
    const size_t size = kRegionSize;
    Child child = forkChild([size](int socket) {
        UniqueFd fd = receiveDescriptor(socket);
        if (!fd.valid()) return 10;
        const int number = fd.get();
        Region region;
        if (!Region::adopt(std::move(fd), size, &region).ok()) return 11;
        if (!descriptorIsClosed(number) || region.descriptor() != -1) return 12;
        for (size_t i = 0; i < size; ++i) {
            if (region.data()[i] != static_cast<uint8_t>(i * 7 + 1)) return 13;
        }
        for (size_t i = 0; i < size; ++i) region.data()[i] = static_cast<uint8_t>(~(i * 7 + 1));
        return sendValue(socket, uint8_t{1}) ? 0 : 14;
    });
    ASSERT_GT(child.pid, 0);

    Region region;
    const auto made = Region::create(size, &region);
    ASSERT_TRUE(made.ok()) << binder_host::shm::regionStatusName(made.status) << " " << made.error;
    for (size_t i = 0; i < size; ++i) region.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(sendDescriptor(child.socket.get(), region.descriptor()));
    region.closeDescriptor();

    uint8_t done = 0;
    EXPECT_TRUE(receiveValue(child.socket.get(), &done));
    EXPECT_EQ(exitCodeOf(child.pid), 0);
    size_t mismatches = 0;
    for (size_t i = 0; i < size; ++i) {
        if (region.data()[i] != static_cast<uint8_t>(~(i * 7 + 1))) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << "bytes the child wrote that this process does not see";
}

TEST(ShmRegion, AdoptRefusesADescriptorItCannotTrustAndClosesIt) {
    constexpr size_t kSize = 8192;
    auto memfd = [](unsigned flags, off_t size, int seals) {
        UniqueFd fd(memfd_create("shm-test", MFD_CLOEXEC | flags));
        if (fd.valid() && ftruncate(fd.get(), size) != 0) fd.reset();
        if (fd.valid() && seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) fd.reset();
        return fd;
    };
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd pipeWriter(pipeEnds[1]);
    struct Case {
        const char* name;
        UniqueFd fd;
        RegionStatus expected;
    };
    Case cases[] = {
            {"a sealed memfd of the expected size", memfd(MFD_ALLOW_SEALING, kSize, kSealed),
             RegionStatus::Ok},
            {"a memfd never sealed", memfd(MFD_ALLOW_SEALING, kSize, 0), RegionStatus::NotSealed},
            {"a memfd sealed against shrinking only",
             memfd(MFD_ALLOW_SEALING, kSize, F_SEAL_SHRINK), RegionStatus::NotSealed},
            {"a memfd sealed against growing only", memfd(MFD_ALLOW_SEALING, kSize, F_SEAL_GROW),
             RegionStatus::NotSealed},
            {"a memfd that takes no seals", memfd(0, kSize, 0), RegionStatus::NotSealed},
            {"a pipe", UniqueFd(pipeEnds[0]), RegionStatus::NotSealed},
            {"a sealed memfd one byte short", memfd(MFD_ALLOW_SEALING, kSize - 1, kSealed),
             RegionStatus::WrongSize},
            {"a sealed memfd one byte long", memfd(MFD_ALLOW_SEALING, kSize + 1, kSealed),
             RegionStatus::WrongSize},
            {"a sealed empty memfd", memfd(MFD_ALLOW_SEALING, 0, kSealed), RegionStatus::WrongSize},
            {"a sealed memfd that cannot be written",
             memfd(MFD_ALLOW_SEALING, kSize, kSealed | F_SEAL_WRITE), RegionStatus::MapFailed},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.fd.valid());
        const int number = c.fd.get();
        Region region;
        const auto adopted = Region::adopt(std::move(c.fd), kSize, &region);
        EXPECT_EQ(adopted.status, c.expected) << binder_host::shm::regionStatusName(adopted.status);
        EXPECT_EQ(region.valid(), c.expected == RegionStatus::Ok);
        EXPECT_TRUE(descriptorIsClosed(number));
    }

    // A hugetlbfs memory file answers the seal query as a memfd does, but a
    // touch with no huge page left raises SIGBUS.
    constexpr off_t kHugePage = 2 * 1024 * 1024;
    UniqueFd huge = memfd(MFD_ALLOW_SEALING | MFD_HUGETLB, kHugePage, kSealed);
    if (!huge.valid()) GTEST_SKIP() << "no sealed hugetlbfs memory files here";
    Region region;
    const auto adopted = Region::adopt(std::move(huge), static_cast<size_t>(kHugePage), &region);
    EXPECT_EQ(adopted.status, RegionStatus::NotTmpfs)
            << binder_host::shm::regionStatusName(adopted.status);
    EXPECT_FALSE(region.valid());
}

// Neither the maker nor a peer holding the descriptor can change its size
// (which would raise SIGBUS in every mapping past the new end) or seal it
// against writing.
TEST(ShmRegion, NobodyCanResizeOrResealIt) {
    const size_t size = kRegionSize;
    Region region;
    ASSERT_TRUE(Region::create(size, &region).ok());
    UniqueFd peerCopy(fcntl(region.descriptor(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(peerCopy.valid());
    for (int fd : {region.descriptor(), peerCopy.get()}) {
        errno = 0;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size / 2)), -1);
        EXPECT_EQ(errno, EPERM);
        errno = 0;
        EXPECT_EQ(ftruncate(fd, 0), -1);
        EXPECT_EQ(errno, EPERM);
        errno = 0;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size * 2)), -1);
        EXPECT_EQ(errno, EPERM);
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
        EXPECT_EQ(errno, EPERM);
    }
    struct stat st {};
    ASSERT_EQ(fstat(peerCopy.get(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    region.data()[size - 1] = 0x5a;
    EXPECT_EQ(region.data()[size - 1], 0x5a);
}

// ---- Slot: corrupt headers ------------------------------------------------------

// A peer's header is read from a region in a heap buffer of exactly its size,
// with (under AddressSanitizer) everything outside the slot being read made
// unreadable: a read past the slot, however long the header says the payload
// is, is a reported error, not a quiet one. Each case runs on both slots.
TEST(ShmSlot, CorruptHeadersAreReportedAndNothingPastTheSlotIsRead) {
    constexpr size_t kCapacity = 256;
    constexpr uint64_t kAskedId = 42;
    constexpr int kOwnKind = -1;
    constexpr int kOtherKind = -2;
    struct Case {
        const char* name;
        uint32_t start;  // the count the reader last took
        uint32_t step;   // the sequence count moves on by this
        uint32_t length;
        int kind;  // kOwnKind, kOtherKind or the value written
        uint16_t flags;
        uint64_t id;
        bool replyOnly;  // only a reply is read for a transaction id
        ReadStatus status;
        TakeFault fault;
    };
    const Case cases[] = {
            {"an empty payload", 0, 1, 0, kOwnKind, 0, kAskedId, false, ReadStatus::Ok,
             TakeFault::None},
            {"a payload that fills the slot", 0, 1, kCapacity, kOwnKind, 0, kAskedId, false,
             ReadStatus::Ok, TakeFault::None},
            {"the count wrapping to zero", 0x7fffffff, 1, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Ok, TakeFault::None},
            {"nothing published", 7, 0, 16, kOwnKind, 0, kAskedId, false, ReadStatus::Unchanged,
             TakeFault::None},
            {"a payload one byte past the slot", 0, 1, kCapacity + 1, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Length},
            {"a length of 2^31 (negative as int32)", 0, 1, 0x80000000u, kOwnKind, 0, kAskedId,
             false, ReadStatus::Corrupt, TakeFault::Length},
            {"a length of 2^32 - 1 (-1 as int32)", 0, 1, 0xffffffffu, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Length},
            {"a count that skips a message", 0, 2, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Sequence},
            {"a count that goes back", 5, 0x7fffffff, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Sequence},
            {"kind zero", 0, 1, 16, 0, 0, kAskedId, false, ReadStatus::Corrupt, TakeFault::Kind},
            {"the other slot's kind", 0, 1, 16, kOtherKind, 0, kAskedId, false, ReadStatus::Corrupt,
             TakeFault::Kind},
            {"kind 0xffff", 0, 1, 16, 0xffff, 0, kAskedId, false, ReadStatus::Corrupt,
             TakeFault::Kind},
            {"an unknown low flag", 0, 1, 16, kOwnKind, 0x0001, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Flags},
            {"an unknown high flag", 0, 1, 16, kOwnKind, 0x8000, kAskedId, false,
             ReadStatus::Corrupt, TakeFault::Flags},
            {"a reply to another request", 0, 1, 16, kOwnKind, 0, kAskedId + 1, true,
             ReadStatus::Corrupt, TakeFault::TransactionId},
            {"a huge length checked before the id", 0, 1, 0xffffffffu, kOwnKind, 0, 0, true,
             ReadStatus::Corrupt, TakeFault::Length},
    };
    for (SlotId slot : {SlotId::Request, SlotId::Reply}) {
        const bool isReply = slot == SlotId::Reply;
        const MessageKind own = isReply ? MessageKind::Reply : MessageKind::Request;
        const MessageKind other = isReply ? MessageKind::Request : MessageKind::Reply;
        for (const Case& c : cases) {
            if (c.replyOnly && !isReply) continue;
            SCOPED_TRACE(std::string(isReply ? "reply slot: " : "request slot: ") + c.name);
            HeapRegion region(kCapacity);
            ASSERT_TRUE(region.view().valid());
            ASSERT_EQ(region.layout().payloadCapacity(), kCapacity);
            StandaloneReader reader(region.view().slot(slot), own, c.start);
            ASSERT_TRUE(reader.valid());

            const uint16_t kind = c.kind == kOwnKind     ? static_cast<uint16_t>(own)
                                  : c.kind == kOtherKind ? static_cast<uint16_t>(other)
                                                         : static_cast<uint16_t>(c.kind);
            for (size_t i = 0; i < kCapacity; ++i) {
                region.payload(slot)[i] = static_cast<uint8_t>(i ^ 0x5c);
            }
            region.setHeader(slot, c.length, kind, c.flags, c.id);
            region.setSequence(slot, (c.start + c.step) & binder_host::shm::kSequenceCountMask);
            region.exposeOnly(slot);

            // A channel's reader, which only peeks, finds the same rule
            // broken; the id is the standalone reader's own check.
            SlotReader peeker(region.view().slot(slot), own, c.start);
            const ReadResult peeked = peeker.peek();
            const bool idFault = c.fault == TakeFault::TransactionId;
            EXPECT_EQ(peeked.status, idFault ? ReadStatus::Ok : c.status);
            EXPECT_EQ(shm_test::takeFaultOf(peeked.fault), idFault ? TakeFault::None : c.fault)
                    << binder_host::shm::slotFaultName(peeked.fault);

            const TakeResult read = isReply ? reader.read(kAskedId) : reader.read();
            EXPECT_EQ(read.status, c.status);
            EXPECT_EQ(read.fault, c.fault) << shm_test::takeFaultName(read.fault);
            if (read.status == ReadStatus::Ok) {
                ASSERT_EQ(read.message.length, c.length);
                EXPECT_EQ(read.message.transactionId, c.id);
                const auto address = reinterpret_cast<uintptr_t>(read.data);
                EXPECT_EQ(address % binder_host::kShmLineSize, 0u) << "the reader's own copy";
                if (c.length > 0) {
                    EXPECT_EQ(std::memcmp(read.data, region.payload(slot), c.length), 0);
                }
                EXPECT_EQ(reader.read(kAskedId).status, ReadStatus::Unchanged) << "read twice";
            }
            if (read.status == ReadStatus::Corrupt) {
                // A slot that broke a rule once is not read again, even once
                // its words look right.
                region.setHeader(slot, 0, static_cast<uint16_t>(own), 0, kAskedId);
                region.setSequence(slot, (c.start + 1) & binder_host::shm::kSequenceCountMask);
                const TakeResult again = isReply ? reader.read(kAskedId) : reader.read();
                EXPECT_EQ(again.status, ReadStatus::Corrupt);
                EXPECT_EQ(again.fault, c.fault);
            }
            region.exposeAll();
        }
    }
}

// A slot's size, at the limit and one past it: a layout is made for slots of
// up to kMaxShmSlotPayload bytes, and a writer publishes nothing longer than
// its slot (a caller's mistake must not reach the peer as a corrupt header).
TEST(ShmSlot, NothingLargerThanTheSlotIsLaidOutOrPublished) {
    const RegionLayout largest(binder_host::kMaxShmSlotPayload);
    EXPECT_TRUE(largest.valid());
    EXPECT_EQ(largest.payloadCapacity(), binder_host::kMaxShmSlotPayload);
    EXPECT_FALSE(RegionLayout(binder_host::kMaxShmSlotPayload + 1).valid());

    constexpr size_t kCapacity = 256;
    HeapRegion region(kCapacity);
    StandaloneWriter writer(region.view().slot(SlotId::Request));
    StandaloneReader reader(region.view().slot(SlotId::Request), MessageKind::Request);
    std::vector<uint8_t> bytes(kCapacity + 1, 0x77);
    EXPECT_FALSE(writer.publish(MessageKind::Request, 1, kCapacity + 1));
    EXPECT_FALSE(writer.write(MessageKind::Request, 1, bytes.data(), kCapacity + 1));
    EXPECT_EQ(reader.read().status, ReadStatus::Unchanged);
    ASSERT_TRUE(writer.write(MessageKind::Request, 2, bytes.data(), kCapacity));
    const TakeResult read = reader.read();
    ASSERT_EQ(read.status, ReadStatus::Ok) << shm_test::takeFaultName(read.fault);
    EXPECT_EQ(read.message.length, kCapacity);
    EXPECT_EQ(read.message.transactionId, 2u);
    EXPECT_EQ(std::memcmp(read.data, bytes.data(), kCapacity), 0);
}

// A channel copies a message's parts out where they belong: every copy stays
// within the message peeked, however long the slot, and nothing is copied
// before a peek or after the release.
TEST(ShmSlot, CopiesOutStayWithinThePeekedMessage) {
    constexpr size_t kCapacity = 256;
    constexpr size_t kLength = 100;
    constexpr size_t kHuge = std::numeric_limits<size_t>::max();
    struct Case {
        const char* name;
        size_t offset;
        size_t length;
        bool copies;
    };
    const Case cases[] = {
            {"the whole message", 0, kLength, true},
            {"nothing, at its end", kLength, 0, true},
            {"its last byte", kLength - 1, 1, true},
            {"one byte past its end", kLength, 1, false},
            {"from one past its end", kLength + 1, 0, false},
            {"one byte longer than it", 0, kLength + 1, false},
            {"the rest of the slot", 0, kCapacity, false},
            {"a length that wraps the offset", 1, kHuge, false},
            {"an offset that wraps", kHuge, 2, false},
    };
    HeapRegion region(kCapacity);
    SlotWriter writer(region.view().slot(SlotId::Request));
    SlotReader reader(region.view().slot(SlotId::Request), MessageKind::Request);
    for (size_t i = 0; i < kCapacity; ++i) writer.payload()[i] = static_cast<uint8_t>(i * 3 + 1);
    uint8_t out[kCapacity + 1];
    EXPECT_FALSE(reader.copyOut(0, out, 0)) << "before a peek";
    ASSERT_TRUE(writer.publish(MessageKind::Request, 9, kLength));
    ASSERT_EQ(reader.peek().status, ReadStatus::Ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(reader.copyOut(c.offset, out, c.length), c.copies);
        EXPECT_EQ(reader.copyFieldsOut(c.offset, out, c.length), c.copies);
        if (c.copies && c.length > 0) {
            EXPECT_EQ(std::memcmp(out, writer.payload() + c.offset, c.length), 0);
        }
    }
    // Peeking again is the same message, and the slot stays the reader's
    // until it is released.
    EXPECT_EQ(reader.peek().message.transactionId, 9u);
    EXPECT_EQ(reader.lastCount(), 0u);
    EXPECT_FALSE(writer.isFree());
    reader.release();
    EXPECT_EQ(reader.lastCount(), 1u);
    EXPECT_TRUE(writer.isFree());
    EXPECT_EQ(reader.peek().status, ReadStatus::Unchanged);
    EXPECT_FALSE(reader.copyOut(0, out, 1)) << "after the release";
}

// A writer says when the reader may be asleep, so that the layer above rings
// it; the standalone writer wakes its futex then, and only then.
TEST(ShmSlot, APublishThatFindsASleeperSaysSo) {
    HeapRegion region(64);
    const binder_host::shm::SlotView slot = region.view().slot(SlotId::Request);
    SlotWriter writer(slot);
    StandaloneWriter standalone(region.view().slot(SlotId::Reply));
    ASSERT_TRUE(writer.publish(MessageKind::Request, 1, 0));
    EXPECT_FALSE(writer.doorbellDue()) << "nobody asleep";
    slot.sleepers->store(1);
    ASSERT_TRUE(writer.publish(MessageKind::Request, 2, 0));
    EXPECT_TRUE(writer.doorbellDue());
    EXPECT_FALSE(writer.publish(MessageKind::Request, 3, 65));
    EXPECT_FALSE(writer.doorbellDue()) << "nothing published";
    EXPECT_EQ(writer.count(), 2u);

    ASSERT_TRUE(standalone.publish(MessageKind::Reply, 1, 0));
    EXPECT_EQ(standalone.wakes(), 0u);
    region.view().slot(SlotId::Reply).sleepers->store(1);
    ASSERT_TRUE(standalone.publish(MessageKind::Reply, 2, 0));
    EXPECT_EQ(standalone.wakes(), 1u);
}

// ---- Slot: round trips ------------------------------------------------------------

constexpr size_t kRoundTripSizes[] = {0, 16, 64 * 1024};
constexpr int kWaitMs = 10000;

int iterationsFor(size_t size) { return size > 1024 ? 300 : 2000; }

uint8_t requestByte(int iteration, size_t at) {
    return static_cast<uint8_t>(iteration * 31 + at * 7);
}

// The service's answer to each request: its bytes with every bit flipped,
// under the request's transaction id, so that a reply shows which request it
// answers and that it was read whole.
struct EchoOutcome {
    int served = 0;
    int failure = 0;  // 0: served until the region ended
};

EchoOutcome serveEcho(const RegionView& view, SpinMode mode, int sleepSliceMs) {
    EchoOutcome outcome;
    FutexWaiter waiter(view, SlotId::Request, Side::Service, SpinPolicy(mode), sleepSliceMs);
    StandaloneReader reader(view.slot(SlotId::Request), MessageKind::Request);
    StandaloneWriter writer(view.slot(SlotId::Reply));
    if (!reader.valid()) {
        outcome.failure = 1;
        return outcome;
    }
    for (;;) {
        const WaitResult waited = waiter.wait(reader.lastCount(), kWaitMs);
        if (waited == WaitResult::Ended) break;
        if (waited != WaitResult::Moved || waiter.stats().sliceTimeouts != 0) {
            outcome.failure = 2;  // a wake that never came
            break;
        }
        const TakeResult read = reader.read();
        if (read.status != ReadStatus::Ok) {
            outcome.failure = 3;
            break;
        }
        for (size_t i = 0; i < read.message.length; ++i) {
            writer.payload()[i] = static_cast<uint8_t>(~read.data[i]);
        }
        if (!writer.publish(MessageKind::Reply, read.message.transactionId, read.message.length)) {
            outcome.failure = 4;
            break;
        }
        ++outcome.served;
    }
    return outcome;
}

// The caller's side of `iterations` round trips of `size` bytes; an empty
// string when every reply was the right one.
std::string callEcho(const RegionView& view, SpinMode mode, int sleepSliceMs, size_t size,
                     int iterations) {
    FutexWaiter waiter(view, SlotId::Reply, Side::Caller, SpinPolicy(mode), sleepSliceMs);
    StandaloneReader reader(view.slot(SlotId::Reply), MessageKind::Reply);
    StandaloneWriter writer(view.slot(SlotId::Request));
    if (!reader.valid()) return "no reader buffer";
    std::vector<uint8_t> expected(size);
    for (int i = 0; i < iterations; ++i) {
        for (size_t at = 0; at < size; ++at) {
            writer.payload()[at] = requestByte(i, at);
            expected[at] = static_cast<uint8_t>(~requestByte(i, at));
        }
        const uint64_t id = 1000 + static_cast<uint64_t>(i);
        if (!writer.publish(MessageKind::Request, id, size)) return "publish refused";
        const WaitResult waited = waiter.wait(reader.lastCount(), kWaitMs);
        if (waited != WaitResult::Moved) {
            return std::string("call ") + std::to_string(i) + ": " +
                   binder_host::shm::waitResultName(waited);
        }
        if (waiter.stats().sliceTimeouts != 0) return "a wake that never came";
        const TakeResult read = reader.read(id);
        if (read.status != ReadStatus::Ok) {
            return std::string("call ") + std::to_string(i) + ": " +
                   shm_test::takeFaultName(read.fault);
        }
        if (read.message.length != size ||
            (size > 0 && std::memcmp(read.data, expected.data(), size) != 0)) {
            return "call " + std::to_string(i) +
                   ": the reply's bytes are not the request's, flipped";
        }
    }
    return "";
}

struct RoundTripRegion {
    RoundTripRegion() {
        const auto made = Region::create(layout.regionSize(), &region);
        if (made.ok()) view = RegionView(region.data(), region.size(), layout);
        if (view.valid()) view.initialize();
    }
    RegionLayout layout{kShmSlotPayload};
    Region region;
    RegionView view;
};

// A long sleep slice: a wake that a publish failed to make shows as a slice
// that ran out, which the round trips count as a failure.
constexpr int kLongSliceMs = 5000;

TEST(ConcurrencySlot, RequestsAndRepliesRoundTripBetweenThreads) {
    for (SpinMode mode : {SpinMode::Adaptive, SpinMode::Off}) {
        for (size_t size : kRoundTripSizes) {
            SCOPED_TRACE((mode == SpinMode::Off ? "futex only, " : "adaptive, ") +
                         std::to_string(size) + " bytes");
            RoundTripRegion r;
            ASSERT_TRUE(r.view.valid());
            EchoOutcome outcome;
            std::thread service([&] { outcome = serveEcho(r.view, mode, kLongSliceMs); });
            const int iterations = iterationsFor(size);
            EXPECT_EQ(callEcho(r.view, mode, kLongSliceMs, size, iterations), "");
            endAndWake(r.view, Side::Caller);
            service.join();
            EXPECT_EQ(outcome.failure, 0);
            EXPECT_EQ(outcome.served, iterations);
        }
    }
}

// The same between two processes: the service process is forked before the
// region exists and adopts the descriptor passed to it. Futex-only shows
// that a wake reaches another process (a private futex would not).
TEST(SlotAcrossProcesses, RequestsAndRepliesRoundTrip) {
    const RegionLayout layout(kShmSlotPayload);
    for (SpinMode mode : {SpinMode::Adaptive, SpinMode::Off}) {
        for (size_t size : kRoundTripSizes) {
            SCOPED_TRACE((mode == SpinMode::Off ? "futex only, " : "adaptive, ") +
                         std::to_string(size) + " bytes");
            Child child = forkChild([&](int socket) {
                Region region;
                if (!Region::adopt(receiveDescriptor(socket), layout.regionSize(), &region).ok()) {
                    return 10;
                }
                const RegionView view(region.data(), region.size(), layout);
                const EchoOutcome outcome = serveEcho(view, mode, kLongSliceMs);
                if (!sendValue(socket, outcome.served)) return 11;
                return outcome.failure;
            });
            ASSERT_GT(child.pid, 0);
            Region region;
            ASSERT_TRUE(Region::create(layout.regionSize(), &region).ok());
            const RegionView view(region.data(), region.size(), layout);
            view.initialize();
            ASSERT_TRUE(sendDescriptor(child.socket.get(), region.descriptor()));
            region.closeDescriptor();

            const int iterations = iterationsFor(size);
            EXPECT_EQ(callEcho(view, mode, kLongSliceMs, size, iterations), "");
            endAndWake(view, Side::Caller);
            int served = -1;
            EXPECT_TRUE(receiveValue(child.socket.get(), &served));
            EXPECT_EQ(served, iterations);
            EXPECT_EQ(exitCodeOf(child.pid), 0);
        }
    }
}

// ---- Waiter ---------------------------------------------------------------------------

// Pins the calling thread to the CPU it runs on, so that "our CPU" stays
// ours for the test; restores its affinity when it goes.
class PinnedToThisCpu {
public:
    PinnedToThisCpu() {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_ = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        pinned_ = cpu_ >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToThisCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool pinned() const { return pinned_; }
    int cpu() const { return cpu_; }

private:
    cpu_set_t saved_;
    int cpu_ = -1;
    bool pinned_ = false;
};

TEST(ShmWaiter, AWordNobodyMovesTimesOutWithinItsBound) {
    constexpr int kTimeoutMs = 200;
    // Generous: this checks that the wait ends, not how fast.
    constexpr int64_t kLateMs = 3000;
    PinnedToThisCpu pin;
    ASSERT_TRUE(pin.pinned());
    struct Case {
        const char* name;
        SpinMode mode;
        int timeoutMs;
    };
    const Case cases[] = {
            {"futex only", SpinMode::Off, kTimeoutMs},
            {"adaptive, peer on another CPU", SpinMode::Adaptive, kTimeoutMs},
            {"always", SpinMode::Always, kTimeoutMs},
            {"always, no time at all", SpinMode::Always, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapRegion region(64);
        region.view().publishServing(Side::Service, pin.cpu() + 1);
        FutexWaiter waiter(region.view(), SlotId::Reply, Side::Caller, SpinPolicy(c.mode));
        const int64_t start = monotonicNs();
        EXPECT_EQ(waiter.wait(0, c.timeoutMs), WaitResult::TimedOut);
        const int64_t elapsedMs = (monotonicNs() - start) / 1000000;
        EXPECT_GE(elapsedMs, c.timeoutMs);
        EXPECT_LT(elapsedMs, c.timeoutMs + kLateMs);
        // What was left after the spin was slept, not spun.
        if (c.timeoutMs > 0) {
            EXPECT_GE(waiter.stats().sleeps, 1u);
        }
    }
}

// Whether a wait spins at all before it sleeps, by the policy: "another CPU"
// is a CPU number other than the one this thread is pinned to.
TEST(ShmWaiter, SpinsOnlyWhileThePolicyAllows) {
    PinnedToThisCpu pin;
    ASSERT_TRUE(pin.pinned());
    const int other = pin.cpu() + 1;
    struct Case {
        const char* name;
        SpinMode mode;
        int peerCpu;  // -1: the peer is not serving
        bool spins;
    };
    const Case cases[] = {
            {"off, peer serving on another CPU", SpinMode::Off, other, false},
            {"adaptive, peer serving on another CPU", SpinMode::Adaptive, other, true},
            {"adaptive, peer serving on our CPU", SpinMode::Adaptive, pin.cpu(), false},
            {"adaptive, peer not serving", SpinMode::Adaptive, -1, false},
            {"always, peer serving on our CPU", SpinMode::Always, pin.cpu(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapRegion region(64);
        region.view().publishServing(Side::Service, c.peerCpu);
        FutexWaiter waiter(region.view(), SlotId::Reply, Side::Caller, SpinPolicy(c.mode));
        EXPECT_EQ(waiter.wait(0, 20), WaitResult::TimedOut);
        EXPECT_EQ(waiter.stats().spins > 0, c.spins) << waiter.stats().spins << " spins";
        EXPECT_GE(waiter.stats().sleeps, 1u);
    }
}

// A writer that sends a frame on the socket beside the slot moves the slot's
// `beside` count: a spinning reader stops for it as for a message, unless the
// count is not ahead of the frames it took from the socket (a writer that
// never moves it leaves 0).
TEST(ShmWaiter, ASpinStopsForAFrameTheWriterSaysComesBySocket) {
    struct Case {
        const char* name;
        uint32_t beside;  // the writer's count
        uint32_t taken;   // frames the reader took from the socket
        WaitResult expected;
    };
    const Case cases[] = {
            {"one more sent than taken", 6, 5, WaitResult::Moved},
            {"all taken", 5, 5, WaitResult::TimedOut},
            {"a writer that never counts", 0, 5, WaitResult::TimedOut},
            {"counts that wrapped", 2, 0xfffffffeu, WaitResult::Moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapRegion region(64);
        region.view().slot(SlotId::Reply).beside->store(c.beside);
        Waiter waiter(region.view(), SlotId::Reply, Side::Caller, SpinPolicy(SpinMode::Always));
        EXPECT_EQ(waiter.spin(0, c.taken), c.expected);
    }
}

// The process's mode comes from ZELNFC_SPIN, read once: each check runs in a
// fresh copy of this program whose environment is set before the first read.
TEST(ShmSpinModeDeathTest, ZelnfcSpinIsReadFromTheEnvironment) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        SpinMode mode;
        bool spins;
    };
    const Case cases[] = {
            {"off", SpinMode::Off, false},
            {"always", SpinMode::Always, true},
            {"adaptive", SpinMode::Adaptive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
                {
                    setenv("ZELNFC_SPIN", c.value, 1);
                    PinnedToThisCpu pin;
                    HeapRegion region(64);
                    region.view().publishServing(Side::Service, pin.cpu() + 1);
                    FutexWaiter waiter(region.view(), SlotId::Reply, Side::Caller, SpinPolicy());
                    (void)waiter.wait(0, 5);
                    setenv("ZELNFC_SPIN", "always", 1);  // read once: too late now
                    const bool ok = pin.pinned() && processSpinMode() == c.mode &&
                                    (waiter.stats().spins > 0) == c.spins &&
                                    waiter.stats().sleeps >= 1;
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
    }
    GTEST_FLAG_SET(death_test_style, style);

    struct Text {
        const char* text;
        SpinMode mode;
    };
    const Text texts[] = {
            {nullptr, SpinMode::Adaptive}, {"", SpinMode::Adaptive},
            {"off", SpinMode::Off},        {"always", SpinMode::Always},
            {"OFF", SpinMode::Adaptive},   {"off ", SpinMode::Adaptive},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(spinModeFromText(t.text), t.mode) << (t.text ? t.text : "(unset)");
    }
}

// A publish or the end reaches a waiter at once, spinning or asleep. The
// spinner's budget and the sleeper's slice are far longer than the test,
// and the spinner's budget longer than its wait: a spinner that missed the
// event would time out, a sleeper report its slice run out. A publish to a
// spinner makes no system call.
TEST(ConcurrencyWaiter, APublishOrTheEndReachesASpinningOrSleepingWaiterAtOnce) {
    constexpr int kLongMs = 20000;
    constexpr int64_t kLongerSpinNs = int64_t{2} * kLongMs * 1000 * 1000;
    struct Case {
        const char* name;
        SpinMode mode;  // Always (with the long budget) spins, Off sleeps
        bool end;       // else publish
        WaitResult expected;
    };
    const Case cases[] = {
            {"publish to a spinner", SpinMode::Always, false, WaitResult::Moved},
            {"end to a spinner", SpinMode::Always, true, WaitResult::Ended},
            {"publish to a sleeper", SpinMode::Off, false, WaitResult::Moved},
            {"end to a sleeper", SpinMode::Off, true, WaitResult::Ended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeapRegion region(64);
        const RegionView& view = region.view();
        const binder_host::shm::SlotView reply = view.slot(SlotId::Reply);
        StandaloneWriter writer(reply);
        const SpinPolicy policy(c.mode, kLongerSpinNs);
        FutexWaiter waiter(view, SlotId::Reply, Side::Caller, policy, kLongMs);
        WaitResult result = WaitResult::TimedOut;
        std::thread caller([&] { result = waiter.wait(0, kLongMs); });

        // Spinning: it has published its CPU on entry. Sleeping: it has
        // counted itself among the sleepers.
        const int64_t giveUp = monotonicNs() + int64_t{kLongMs} * 1000000;
        auto inPlace = [&] {
            return c.mode == SpinMode::Off ? reply.sleepers->load() != 0
                                           : view.serving(Side::Caller).load() != 0;
        };
        while (!inPlace() && monotonicNs() < giveUp) std::this_thread::yield();
        if (c.mode == SpinMode::Always) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.end) {
            endAndWake(view, Side::Service);
        } else {
            ASSERT_TRUE(writer.publish(MessageKind::Reply, 1, 0));
        }
        caller.join();

        EXPECT_EQ(result, c.expected) << binder_host::shm::waitResultName(result);
        EXPECT_EQ(waiter.stats().sliceTimeouts, 0u);
        if (c.mode == SpinMode::Always) {
            EXPECT_EQ(waiter.stats().sleeps, 0u) << "heard while spinning";
            EXPECT_GT(waiter.stats().spins, 0u);
            EXPECT_EQ(writer.wakes(), 0u) << "a system call for a waiter that was not asleep";
        }
    }
}

// The peer decides whether to spin by the CPU in the waiter's serving word:
// the waiter publishes where its wait begins, and again where it wakes.
TEST(ConcurrencyWaiter, TheServingWordFollowsTheWaiterToItsNewCpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    auto only = [](int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return set;
    };
    constexpr int kLongMs = 20000;
    HeapRegion region(64);
    const RegionView& view = region.view();
    StandaloneWriter writer(view.slot(SlotId::Reply));
    FutexWaiter waiter(view, SlotId::Reply, Side::Caller, SpinPolicy(SpinMode::Off), kLongMs);
    WaitResult result = WaitResult::TimedOut;
    bool pinned = false;
    std::thread caller([&] {
        const cpu_set_t first = only(cpus[0]);
        pinned = pthread_setaffinity_np(pthread_self(), sizeof first, &first) == 0;
        if (pinned) result = waiter.wait(0, kLongMs);
    });
    const int64_t giveUp = monotonicNs() + int64_t{kLongMs} * 1000000;
    while (view.slot(SlotId::Reply).sleepers->load() == 0 && monotonicNs() < giveUp) {
        std::this_thread::yield();
    }
    EXPECT_EQ(view.serving(Side::Caller).load(), static_cast<uint32_t>(cpus[0] + 1));
    const cpu_set_t second = only(cpus[1]);
    EXPECT_EQ(pthread_setaffinity_np(caller.native_handle(), sizeof second, &second), 0);
    ASSERT_TRUE(writer.publish(MessageKind::Reply, 1, 0));
    caller.join();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(result, WaitResult::Moved);
    EXPECT_EQ(view.serving(Side::Caller).load(), static_cast<uint32_t>(cpus[1] + 1));
}

// ---- Spin policy arithmetic ------------------------------------------------------

constexpr int64_t kCapNs = int64_t{kMaxSpinUs} * 1000;

// Spins that pay keep the whole cap however short the waits, so that a side
// whose peer had to be woken still spins long enough for the answer; spins
// that keep running out rest, probing now and then, and the first probe
// that pays spins again.
TEST(ShmSpinPolicy, SpinsTheCapUntilSpinsKeepRunningOutThenProbes) {
    SpinPolicy policy(SpinMode::Adaptive);
    EXPECT_EQ(policy.budgetNs(), kCapNs) << "a fresh policy";
    for (int i = 0; i < 1000; ++i) policy.recordSpin(true);
    EXPECT_EQ(policy.budgetNs(), kCapNs) << "after short waits";

    // A few misses among hits do not make it rest.
    for (int i = 0; i < 100; ++i) policy.recordSpin(i % 3 != 0);
    EXPECT_FALSE(policy.resting());
    EXPECT_EQ(policy.budgetNs(), kCapNs);

    for (int i = 0; i < 40; ++i) policy.recordSpin(false);
    ASSERT_TRUE(policy.resting());
    int spinning = 0;
    for (uint32_t i = 0; i < 4 * binder_host::kSpinProbeEvery; ++i) {
        const int64_t budget = policy.budgetNs();
        EXPECT_TRUE(budget == 0 || budget == kCapNs) << budget;
        if (budget > 0) {
            ++spinning;
            policy.recordSpin(false);
        }
    }
    EXPECT_EQ(spinning, 4) << "one probe in every " << binder_host::kSpinProbeEvery << " waits";

    // The next probe pays: the policy spins on every wait again.
    int64_t budget = 0;
    for (uint32_t i = 0; i < binder_host::kSpinProbeEvery && budget == 0; ++i) {
        budget = policy.budgetNs();
    }
    ASSERT_EQ(budget, kCapNs);
    policy.recordSpin(true);
    EXPECT_FALSE(policy.resting());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(policy.budgetNs(), kCapNs);

    SpinPolicy off(SpinMode::Off);
    SpinPolicy always(SpinMode::Always);
    for (int i = 0; i < 200; ++i) {
        off.recordSpin(true);
        always.recordSpin(false);
    }
    EXPECT_EQ(off.budgetNs(), 0);
    EXPECT_EQ(always.budgetNs(), kCapNs);
}

TEST(ShmSpinPolicy, SpinsOnlyForAPeerServingOnAnotherCpu) {
    struct Case {
        SpinMode mode;
        int ownCpu;
        uint32_t peerServing;  // 0: not serving, else 1 + its CPU
        bool spins;
    };
    const Case cases[] = {
            {SpinMode::Adaptive, 0, 2, true},  {SpinMode::Adaptive, 1, 2, false},
            {SpinMode::Adaptive, 1, 0, false}, {SpinMode::Adaptive, -1, 2, false},
            {SpinMode::Off, 0, 2, false},      {SpinMode::Always, 1, 2, true},
            {SpinMode::Always, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", own CPU "
                                          << c.ownCpu << ", peer serving word " << c.peerServing);
        EXPECT_EQ(SpinPolicy(c.mode).spinsFor(c.ownCpu, c.peerServing), c.spins);
    }
}

}  // namespace
