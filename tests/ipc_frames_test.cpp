// Malformed frames from a raw socket: each case of tests/data/frames/index.txt
// is replayed against a running service, which ends only that peer's session
// (or waits on a half frame without holding a thread) and goes on serving a
// good client.

#include "support/ipc_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_process::Child;
using ipc_process::kHangGuardMs;
using ipc_process::TempDir;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";

struct FrameCase {
    std::string name;
    std::string stage;
    std::string outcome;
    std::vector<uint8_t> bytes;
};

std::vector<FrameCase> loadCases() {
    std::vector<FrameCase> cases;
    std::ifstream index(std::string(ZELNFC_FRAMES_DIR) + "/index.txt");
    std::string line;
    while (std::getline(index, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        FrameCase c;
        fields >> c.name >> c.stage >> c.outcome;
        std::ifstream bin(std::string(ZELNFC_FRAMES_DIR) + "/" + c.name + ".bin", std::ios::binary);
        c.bytes.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
        cases.push_back(std::move(c));
    }
    return cases;
}

bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kHangGuardMs) <= 0) return false;
        const ssize_t n = recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A frame without objects as the files spell it: the 40-byte header, zeros
// up to 64 bytes, then the data.
std::vector<uint8_t> frameOf(uint16_t type, const std::vector<uint8_t>& data) {
    const size_t headerSize = AHost_getSocketLimits().frameHeaderSize;
    std::vector<uint8_t> f(64, 0);
    const uint32_t length = static_cast<uint32_t>(64 - headerSize + data.size());
    const uint32_t dataLength = static_cast<uint32_t>(data.size());
    std::memcpy(f.data(), &type, 2);
    std::memcpy(f.data() + 4, &length, 4);
    std::memcpy(f.data() + 36, &dataLength, 4);
    f.resize(64 + data.size());
    if (!data.empty()) std::memcpy(f.data() + 64, data.data(), data.size());
    return f;
}

// A good hello on a raw connection; false when the service does not answer.
bool hello(int fd) {
    const uint32_t words[2] = {AHost_getSocketLimits().protocolVersion, 1u << 20};
    const std::vector<uint8_t> frame = frameOf(
            1, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(words),
                                    reinterpret_cast<const uint8_t*>(words) + sizeof words));
    if (!writeAll(fd, frame.data(), frame.size())) return false;
    std::vector<uint8_t> reply(AHost_getSocketLimits().frameHeaderSize);
    if (!readAll(fd, reply.data(), reply.size())) return false;
    uint32_t length = 0;
    std::memcpy(&length, reply.data() + 4, 4);
    std::vector<uint8_t> body(length);
    return reply[0] == 2 && readAll(fd, body.data(), body.size());
}

// Offers a new channel over the control socket; our end, or -1.
int offerChannel(int control) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::vector<uint8_t> frame = frameOf(3, {});
    iovec iov{frame.data(), frame.size()};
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
    std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    const bool sent = sendmsg(control, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    close(pair[1]);
    if (!sent) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

// True once the peer has closed `fd` (end of stream or reset).
bool closedByPeer(int fd) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kHangGuardMs) <= 0) return false;
        char byte;
        const ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

class MalformedFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
        ASSERT_TRUE(service_.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance},
                                   dir_.path() + "/service.err"));
        ASSERT_EQ(service_.readLine(), "ready");
        char path[256];
        ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        socketPath_ = path;
    }
    void TearDown() override {
        service_.kill();
        unsetenv("ZELNFC_REGISTRY_DIR");
    }

    bool goodClientIsServed() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
        bool required = false;
        return service != nullptr && service->isJcopUpdateRequired(&required).isOk() && required;
    }

    TempDir dir_;
    Child service_;
    std::string socketPath_;
};

TEST_F(MalformedFrameTest, EachFrameEndsOnlyItsOwnSession) {
    const std::vector<FrameCase> cases = loadCases();
    ASSERT_GE(cases.size(), 20u);
    // A client whose session must survive every bad peer.
    ndk::SpAIBinder steady(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> steadyService = IZelNfc::fromBinder(steady);
    ASSERT_NE(steadyService, nullptr);
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const int control = AHost_connectRaw(socketPath_.c_str());
        ASSERT_GE(control, 0);
        int target = control;
        int channel = -1;
        if (c.stage != "connect") {
            ASSERT_TRUE(hello(control));
        }
        if (c.stage == "channel") {
            channel = offerChannel(control);
            ASSERT_GE(channel, 0);
            target = channel;
        }
        ASSERT_TRUE(writeAll(target, c.bytes.data(), c.bytes.size()));
        if (c.outcome == "closed") {
            EXPECT_TRUE(closedByPeer(target));
        } else {
            // Stalled mid-frame: meanwhile everyone else is served.
            EXPECT_TRUE(goodClientIsServed());
        }
        if (channel >= 0) close(channel);
        close(control);
        EXPECT_TRUE(goodClientIsServed());
        bool flag = false;
        EXPECT_TRUE(steadyService->isJcopUpdateRequired(&flag).isOk());
        EXPECT_EQ(waitpid(service_.pid(), nullptr, WNOHANG), 0) << "the service died";
    }
    EXPECT_NE(service_.stderrText().find("ended the session"), std::string::npos);
}

TEST_F(MalformedFrameTest, AFloodOfIdleConnectionsDoesNotStopService) {
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        const int fd = AHost_connectRaw(socketPath_.c_str());
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_FALSE(flood.empty());
    EXPECT_TRUE(goodClientIsServed());
    for (int fd : flood) close(fd);
    EXPECT_TRUE(goodClientIsServed());
}

}  // namespace
