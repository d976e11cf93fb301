// Descriptors a peer sent, through the platform's own headers: their kind is
// learnt without asking a file system anything, and one whose close could
// wait (a FUSE file whose server never answers) is closed on the closer
// thread, charged to its peer until it is closed, while the caller goes on.

#include "support/blocking_fuse.h"
#include "support/emulator.h"

#include "base/limits.h"
#include "socket/descriptor_budget.h"
#include "socket/received_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using binder_host::DescriptorAccount;
using binder_host::DescriptorKind;
using binder_host::DescriptorOwner;
using binder_host::ReceivedFd;
using binder_host::UniqueFd;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kPromptly{5000};
#else
constexpr milliseconds kPromptly{1000};
#endif

// The file system's descriptor, passed to this process over a socket pair:
// -1 (with a failure) when it does not come.
int fuseDescriptor(blocking_fuse::Server& fuse) {
    const int fd = fuse.receiveFile();
    EXPECT_GE(fd, 0);
    return fd;
}

// Whether `done` holds within the hang guard.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

class ReceivedDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!fuse_.start(&whyNot)) {
            GTEST_SKIP() << "no FUSE file system of the test's own on this machine: " << whyNot;
        }
    }

    blocking_fuse::Server fuse_{emulator::command({ZELNFC_FUSE_SERVER_PATH})};
};

TEST_F(ReceivedDescriptor, KindIsLearntWithoutAskingTheFileSystem) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd unixEnd(pair[0]);
    const UniqueFd otherEnd(pair[1]);
    const UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const UniqueFd memory(memfd_create("kind", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const UniqueFd pipeRead(pipeFds[0]);
    const UniqueFd pipeWrite(pipeFds[1]);
    const UniqueFd device(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct Case {
        const char* name;
        int fd;
        DescriptorKind kind;
        bool closesAtOnce;
    };
    const Case cases[] = {
            {"none", -1, DescriptorKind::None, true},
            {"a Unix socket", unixEnd.get(), DescriptorKind::UnixSocket, true},
            {"a TCP socket, whose close may linger", tcp.get(), DescriptorKind::Socket, false},
            {"a memfd", memory.get(), DescriptorKind::Memory, true},
            {"a pipe's end", pipeWrite.get(), DescriptorKind::Pipe, true},
            {"a device", device.get(), DescriptorKind::Other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(binder_host::descriptorKind(c.fd), c.kind);
        EXPECT_EQ(binder_host::closesAtOnce(c.kind), c.closesAtOnce);
    }
    // A FUSE file that answers nothing more: told apart at once all the same.
    const int fuse = fuseDescriptor(fuse_);
    ASSERT_GE(fuse, 0);
    auto kind = std::async(std::launch::async, [fuse] { return binder_host::descriptorKind(fuse); });
    ASSERT_EQ(kind.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(kind.get(), DescriptorKind::Other);
    // Its close would wait on the server: it goes to the closer.
    binder_host::closeReceived(UniqueFd(fuse), DescriptorKind::Other);
}

TEST_F(ReceivedDescriptor, OneThatMayWaitIsClosedOffTheCallersThreadAndChargedTillThen) {
    auto owner = std::make_shared<DescriptorOwner>(DescriptorOwner{
            std::make_shared<DescriptorAccount>(), std::make_shared<DescriptorAccount>()});
    const int fuse = fuseDescriptor(fuse_);
    ASSERT_GE(fuse, 0);
    auto closed = std::async(std::launch::async, [&] {
        // The FUSE file, then a device queued behind it, then a pipe, which
        // closes at once, waiting for nothing.
        ReceivedFd(UniqueFd(fuse), owner).reset();
        ReceivedFd(UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)), owner).reset();
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        close(pipeFds[1]);
        ReceivedFd(UniqueFd(pipeFds[0]), owner).reset();
        return fcntl(pipeFds[0], F_GETFD) < 0;
    });
    ASSERT_EQ(closed.wait_for(kPromptly), std::future_status::ready);
    EXPECT_TRUE(closed.get()) << "the pipe was not closed at once";
    // Both wait, and count against the session and its peer, while the
    // server keeps the first close.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(owner->peer->held.load(), 2u);
    EXPECT_EQ(owner->session->held.load(), 2u);
    EXPECT_GE(binder_host::descriptorsWaitingToClose(), 2u);
    // The server's end ends the wait: both are closed, and uncharged.
    fuse_.stop();
    EXPECT_TRUE(eventually([&] { return owner->peer->held.load() == 0; }));
    EXPECT_EQ(owner->session->held.load(), 0u);
    EXPECT_TRUE(eventually([] { return binder_host::descriptorsWaitingToClose() == 0; }));
}

// Two peer processes: the first one's close waits on its server, and what
// it sends after queues behind it; the second one's closes go on, on a
// thread of their own. Once the first has kMaxClosingPerPeer waiting, each
// more that it sends says its session is past its budget.
TEST_F(ReceivedDescriptor, OnePeersWaitingCloseHoldsOnlyItsOwnAndIsBounded) {
    auto ownerOf = [](pid_t pid) {
        return std::make_shared<DescriptorOwner>(
                DescriptorOwner{std::make_shared<DescriptorAccount>(pid),
                                std::make_shared<DescriptorAccount>(pid)});
    };
    const auto stuck = ownerOf(1001);
    const auto other = ownerOf(1002);
    const int fuse = fuseDescriptor(fuse_);
    ASSERT_GE(fuse, 0);
    auto device = [] { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); };
    ReceivedFd(UniqueFd(fuse), stuck).reset();
    std::vector<bool> within;
    for (size_t i = 1; i <= binder_host::kMaxClosingPerPeer; ++i) {
        ReceivedFd fd(device(), stuck);
        within.push_back(fd.chargeToOwner());
    }
    // The other peer's closes are done while the first one's wait.
    for (int i = 0; i < 3; ++i) {
        ReceivedFd fd(device(), other);
        EXPECT_TRUE(fd.chargeToOwner());
    }
    EXPECT_TRUE(eventually([&] { return other->peer->held.load() == 0; }))
            << "another peer's closes waited behind the first one's";
    EXPECT_EQ(binder_host::descriptorsClosingFor(1002), 0u);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(binder_host::descriptorsClosingFor(1001), binder_host::kMaxClosingPerPeer + 1);
    EXPECT_EQ(stuck->peer->held.load(), binder_host::kMaxClosingPerPeer + 1);
    // Every one sent while fewer than the bound waited was within it; the
    // last, sent with the bound reached, was not.
    ASSERT_EQ(within.size(), binder_host::kMaxClosingPerPeer);
    for (size_t i = 0; i + 1 < within.size(); ++i) EXPECT_TRUE(within[i]) << i;
    EXPECT_FALSE(within.back());
    fuse_.stop();
    EXPECT_TRUE(eventually([] { return binder_host::descriptorsClosingFor(1001) == 0; }));
    EXPECT_EQ(stuck->peer->held.load(), 0u);
}

}  // namespace
