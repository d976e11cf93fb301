// The building blocks of the shared-memory path on their own: the sealed
// region and its adoption by another process, and the slots' writer and
// reader (the reader against corrupt headers a peer may write).

#include "support/heap_region.h"

#include "base/limits.h"
#include "base/unique_fd.h"
#include "shm/region.h"
#include "shm/slot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using binder_host::UniqueFd;
using binder_host::shm::MessageKind;
using binder_host::shm::ReadResult;
using binder_host::shm::ReadStatus;
using binder_host::shm::Region;
using binder_host::shm::RegionLayout;
using binder_host::shm::RegionStatus;
using binder_host::shm::SlotFault;
using binder_host::shm::SlotId;
using binder_host::shm::SlotReader;
using binder_host::shm::SlotWriter;
using shm_test::HeapRegion;

// ---- Passing a descriptor, and a child process ------------------------------

bool sendDescriptor(int socket, int fd) {
    char byte = 'r';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

UniqueFd receiveDescriptor(int socket) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
        return UniqueFd();
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return UniqueFd(fd);
}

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
        SlotFault fault;
    };
    const Case cases[] = {
            {"an empty payload", 0, 1, 0, kOwnKind, 0, kAskedId, false, ReadStatus::Ok,
             SlotFault::None},
            {"a payload that fills the slot", 0, 1, kCapacity, kOwnKind, 0, kAskedId, false,
             ReadStatus::Ok, SlotFault::None},
            {"the count wrapping to zero", 0x7fffffff, 1, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Ok, SlotFault::None},
            {"nothing published", 7, 0, 16, kOwnKind, 0, kAskedId, false, ReadStatus::Unchanged,
             SlotFault::None},
            {"a payload one byte past the slot", 0, 1, kCapacity + 1, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Length},
            {"a length of 2^31 (negative as int32)", 0, 1, 0x80000000u, kOwnKind, 0, kAskedId,
             false, ReadStatus::Corrupt, SlotFault::Length},
            {"a length of 2^32 - 1 (-1 as int32)", 0, 1, 0xffffffffu, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Length},
            {"a count that skips a message", 0, 2, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Sequence},
            {"a count that goes back", 5, 0x7fffffff, 16, kOwnKind, 0, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Sequence},
            {"kind zero", 0, 1, 16, 0, 0, kAskedId, false, ReadStatus::Corrupt, SlotFault::Kind},
            {"the other slot's kind", 0, 1, 16, kOtherKind, 0, kAskedId, false, ReadStatus::Corrupt,
             SlotFault::Kind},
            {"kind 0xffff", 0, 1, 16, 0xffff, 0, kAskedId, false, ReadStatus::Corrupt,
             SlotFault::Kind},
            {"an unknown low flag", 0, 1, 16, kOwnKind, 0x0001, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Flags},
            {"an unknown high flag", 0, 1, 16, kOwnKind, 0x8000, kAskedId, false,
             ReadStatus::Corrupt, SlotFault::Flags},
            {"a reply to another request", 0, 1, 16, kOwnKind, 0, kAskedId + 1, true,
             ReadStatus::Corrupt, SlotFault::TransactionId},
            {"a huge length checked before the id", 0, 1, 0xffffffffu, kOwnKind, 0, 0, true,
             ReadStatus::Corrupt, SlotFault::Length},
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
            SlotReader reader(region.view().slot(slot), own, c.start);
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

            const ReadResult read = isReply ? reader.read(kAskedId) : reader.read();
            EXPECT_EQ(read.status, c.status);
            EXPECT_EQ(read.fault, c.fault) << binder_host::shm::slotFaultName(read.fault);
            if (read.status == ReadStatus::Ok) {
                ASSERT_EQ(read.message.length, c.length);
                EXPECT_EQ(read.message.transactionId, c.id);
                const auto address = reinterpret_cast<uintptr_t>(read.message.data);
                EXPECT_EQ(address % binder_host::kShmLineSize, 0u) << "the reader's own copy";
                if (c.length > 0) {
                    EXPECT_EQ(std::memcmp(read.message.data, region.payload(slot), c.length), 0);
                }
                EXPECT_EQ(reader.read(kAskedId).status, ReadStatus::Unchanged) << "read twice";
            }
            if (read.status == ReadStatus::Corrupt) {
                // A slot that broke a rule once is not read again, even once
                // its words look right.
                region.setHeader(slot, 0, static_cast<uint16_t>(own), 0, kAskedId);
                region.setSequence(slot, (c.start + 1) & binder_host::shm::kSequenceCountMask);
                const ReadResult again = isReply ? reader.read(kAskedId) : reader.read();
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
    SlotWriter writer(region.view().slot(SlotId::Request));
    SlotReader reader(region.view().slot(SlotId::Request), MessageKind::Request);
    std::vector<uint8_t> bytes(kCapacity + 1, 0x77);
    EXPECT_FALSE(writer.publish(MessageKind::Request, 1, kCapacity + 1));
    EXPECT_FALSE(writer.write(MessageKind::Request, 1, bytes.data(), kCapacity + 1));
    EXPECT_EQ(reader.read().status, ReadStatus::Unchanged);
    ASSERT_TRUE(writer.write(MessageKind::Request, 2, bytes.data(), kCapacity));
    const ReadResult read = reader.read();
    ASSERT_EQ(read.status, ReadStatus::Ok) << binder_host::shm::slotFaultName(read.fault);
    EXPECT_EQ(read.message.length, kCapacity);
    EXPECT_EQ(read.message.transactionId, 2u);
    EXPECT_EQ(std::memcmp(read.message.data, bytes.data(), kCapacity), 0);
}

}  // namespace
