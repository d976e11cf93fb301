// Malformed frames from a raw socket: each case of tests/data/frames/index.txt
// is replayed against a running service, which ends only that peer's session
// (or waits on a half frame without holding a thread) and goes on serving a
// good client.

#include "support/ipc_echo.h"
#include "support/ipc_process.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
using ipc_process::kHangGuardMs;
using raw_frames::closedByPeer;
using raw_frames::frameOf;
using raw_frames::hello;
using raw_frames::offerChannel;
using raw_frames::readAll;
using raw_frames::sendWithDescriptors;
using raw_frames::writeAll;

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

// The descriptors a process has open, and for each whether it is a socket
// and close-on-exec (from /proc, which root may read for any process).
struct OpenFile {
    int fd;
    bool socket;
    bool closeOnExec;
};
std::vector<OpenFile> openFiles(pid_t pid) {
    std::vector<OpenFile> files;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return files;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        OpenFile f{std::atoi(e->d_name), false, false};
        struct stat st;
        f.socket = stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        std::string key;
        std::string value;
        bool read = false;
        while (info >> key >> value) {
            if (key != "flags:") continue;
            f.closeOnExec = (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0;
            read = true;
        }
        // A descriptor closed while it was being looked at is no longer there.
        if (read) files.push_back(f);
    }
    closedir(d);
    return files;
}

class MalformedFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start(ZELNFC_IPC_SERVICE_PATH, kInstance));
        char path[256];
        ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        socketPath_ = path;
    }

    // A raw session past its hello: its control socket, or -1.
    int openSession() {
        const int control = AHost_connectRaw(socketPath_.c_str());
        if (control >= 0 && !hello(control)) {
            close(control);
            return -1;
        }
        return control;
    }

    // True once the service has `count` descriptors open (within seconds).
    bool serviceSettlesAt(size_t count) {
        for (int i = 0; i < 10000; ++i) {
            if (openFiles(service_.pid()).size() == count) return true;
            usleep(1000);
        }
        return false;
    }

    bool goodClientIsServed() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
        bool required = false;
        return service != nullptr && service->isJcopUpdateRequired(&required).isOk() && required;
    }

    ipc_process::ServiceInRegistry service_;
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

TEST_F(MalformedFrameTest, DescriptorsWhereNoneBelongAreClosed) {
    const size_t before = openFiles(service_.pid()).size();
    const int control = openSession();
    ASSERT_GE(control, 0);
    const int channel = offerChannel(control);
    ASSERT_GE(channel, 0);
    // A ping of the service's binder (handle 1) with three descriptors that
    // nothing asked for; it is answered, and they go.
    std::vector<uint8_t> ping = frameOf(raw_frames::kPing, {});
    const uint64_t one = 1;
    std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &one, 8);  // transaction id
    std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);         // target handle
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(sendWithDescriptors(channel, ping, {devNull, devNull, devNull}));
    close(devNull);
    std::vector<uint8_t> reply(64);
    ASSERT_TRUE(readAll(channel, reply.data(), reply.size()));
    EXPECT_EQ(reply[0], 6);  // a reply
    int32_t status = -1;
    std::memcpy(&status, reply.data() + raw_frames::kCodeAt, 4);
    EXPECT_EQ(status, STATUS_OK);
    // The session's own sockets (control and channel) stay; the strays not.
    EXPECT_TRUE(serviceSettlesAt(before + 2))
            << openFiles(service_.pid()).size() << " open, " << before << " before";
    close(channel);
    close(control);
}

// A descriptor that comes with a control frame and that the frame does not
// take is closed with that frame: the channel offer right behind it gets its
// own socket, not the stray.
TEST_F(MalformedFrameTest, AStrayDescriptorGoesWithTheFrameThatBroughtIt) {
    const size_t before = openFiles(service_.pid()).size();
    const int control = openSession();
    ASSERT_GE(control, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(
            sendWithDescriptors(control, frameOf(raw_frames::kChannel, {}), {pair[1], devNull}));
    close(pair[1]);
    close(devNull);
    const int second = offerChannel(control);
    ASSERT_GE(second, 0);
    std::vector<uint8_t> ping = frameOf(raw_frames::kPing, {});
    const uint64_t one = 1;
    std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &one, 8);
    std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);
    for (const int channel : {pair[0], second}) {
        ASSERT_TRUE(writeAll(channel, ping.data(), ping.size()));
        std::vector<uint8_t> reply(64);
        ASSERT_TRUE(readAll(channel, reply.data(), reply.size())) << service_.stderrText();
        EXPECT_EQ(reply[0], 6);
    }
    // The control socket and the two channels stay; the stray not.
    EXPECT_TRUE(serviceSettlesAt(before + 3))
            << openFiles(service_.pid()).size() << " open, " << before << " before";
    close(second);
    close(pair[0]);
    close(control);
}

// A frame of `type` whose header names `code` (and, for a request, the
// service's binder as its target with transaction id 1).
std::vector<uint8_t> frameWithCode(uint16_t type, uint32_t code, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = frameOf(type, data);
    const uint64_t one = 1;
    std::memcpy(f.data() + raw_frames::kTransactionIdAt, &one, 8);  // transaction id
    std::memcpy(f.data() + raw_frames::kTargetAt, &one, 8);         // target handle
    std::memcpy(f.data() + raw_frames::kCodeAt, &code, 4);
    return f;
}

TEST_F(MalformedFrameTest, ADumpTakesTheDescriptorSentAheadOnTheControlSocketOnce) {
    const int control = openSession();
    ASSERT_GE(control, 0);
    const int channel = offerChannel(control);
    ASSERT_GE(channel, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_TRUE(sendWithDescriptors(control, frameWithCode(10, 7, {}), {pipeFds[1]}));
    close(pipeFds[1]);
    const std::vector<uint8_t> noArguments(4, 0);
    ASSERT_TRUE(writeAll(channel, frameWithCode(8, 7, noArguments).data(), 68));
    std::vector<uint8_t> reply(64);
    ASSERT_TRUE(readAll(channel, reply.data(), reply.size()));
    EXPECT_EQ(reply[0], 6);
    int32_t status = -1;
    std::memcpy(&status, reply.data() + raw_frames::kCodeAt, 4);
    EXPECT_EQ(status, STATUS_OK);
    // The dump's text, then end of file: the service closed its copy.
    std::string text;
    char chunk[64];
    for (;;) {
        pollfd pfd{pipeFds[0], POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, kHangGuardMs), 0);
        const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    EXPECT_EQ(text, "dump:\n");
    // The descriptor was the first dump's: a second dump naming it ends the
    // session.
    ASSERT_TRUE(writeAll(channel, frameWithCode(8, 7, noArguments).data(), 68));
    EXPECT_TRUE(closedByPeer(channel));
    EXPECT_TRUE(goodClientIsServed());
    close(channel);
    close(control);
}

// A dump's argument whose length is past the bytes that follow ends the
// session before the dump runs, whatever the length: the lengths near 2^32
// wrap to almost nothing once padded to 4 in 32-bit arithmetic, and must be
// refused there as on a 64-bit build.
TEST_F(MalformedFrameTest, DumpArgumentLengthsPastTheDataEndTheSession) {
    const uint32_t lengths[] = {5, 0xfffffffc, 0xfffffffd, 0xfffffffe, 0xffffffff};
    for (const uint32_t length : lengths) {
        SCOPED_TRACE(length);
        const int control = openSession();
        ASSERT_GE(control, 0);
        const int channel = offerChannel(control);
        ASSERT_GE(channel, 0);
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_TRUE(sendWithDescriptors(control, frameWithCode(10, 7, {}), {pipeFds[1]}));
        close(pipeFds[1]);
        // One argument: its length, then four bytes of it.
        std::vector<uint8_t> arguments(12, 'a');
        const uint32_t argc = 1;
        std::memcpy(arguments.data(), &argc, 4);
        std::memcpy(arguments.data() + 4, &length, 4);
        const std::vector<uint8_t> dump = frameWithCode(8, 7, arguments);
        ASSERT_TRUE(writeAll(channel, dump.data(), dump.size()));
        EXPECT_TRUE(closedByPeer(channel));
        // The dump never ran, and its descriptor went with the session.
        pollfd pfd{pipeFds[0], POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, kHangGuardMs), 0);
        char byte;
        EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
        close(pipeFds[0]);
        close(channel);
        close(control);
        EXPECT_EQ(waitpid(service_.pid(), nullptr, WNOHANG), 0) << "the service died";
        EXPECT_TRUE(goodClientIsServed());
    }
}

TEST_F(MalformedFrameTest, DescriptorsNoDumpClaimsEndTheSessionPastTheLimit) {
    const int control = openSession();
    ASSERT_GE(control, 0);
    const size_t before = openFiles(service_.pid()).size();
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const uint32_t limit = AHost_getSocketLimits().maxPendingDumps;
    for (uint32_t code = 0; code <= limit; ++code) {
        ASSERT_TRUE(sendWithDescriptors(control, frameWithCode(10, code, {}), {devNull}));
    }
    close(devNull);
    EXPECT_TRUE(closedByPeer(control));
    // Every descriptor it kept went with the session, and its socket too.
    EXPECT_TRUE(serviceSettlesAt(before - 1))
            << openFiles(service_.pid()).size() << " open, " << before << " before";
    EXPECT_TRUE(goodClientIsServed());
    close(control);
}

// A session outlives its end in the remote binders of its peer's that the
// service still holds; the descriptors the peer sent ahead of a frame that
// never came go at the end all the same.
TEST_F(MalformedFrameTest, AnEndedSessionLetsGoOfTheDescriptorsItWasSent) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath((kInstance + "/echo").c_str(), path, sizeof path), 0);
    const int control = AHost_connectRaw(path);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(hello(control));
    const int channel = offerChannel(control);
    ASSERT_GE(channel, 0);
    // The echo service keeps a binder of this peer's.
    raw_frames::Fields hold;
    hold.type = 5;
    hold.transactionId = 1;
    hold.target = 1;
    hold.code = ipc_echo::kHold;
    std::vector<uint8_t> data = raw_frames::interfaceToken(ipc_echo::kDescriptor);
    raw_frames::Record binder;
    binder.offset = static_cast<uint32_t>(data.size());
    binder.kind = 1;
    binder.handle = 5;
    binder.descriptor = {'p'};
    const std::vector<uint8_t> tag = raw_frames::binderTag();
    data.insert(data.end(), tag.begin(), tag.end());
    const std::vector<uint8_t> request = raw_frames::frameWith(hold, {binder}, data);
    ASSERT_TRUE(writeAll(channel, request.data(), request.size()));
    std::vector<uint8_t> reply(AHost_getSocketLimits().frameHeaderSize);
    ASSERT_TRUE(readAll(channel, reply.data(), reply.size()));
    int32_t status = -1;
    std::memcpy(&status, reply.data() + raw_frames::kCodeAt, 4);
    ASSERT_EQ(reply[0], 6);
    ASSERT_EQ(status, STATUS_OK);
    // Half a frame's header, a socket riding on it, and the peer hangs up.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<uint8_t> half = frameOf(raw_frames::kChannel, {});
    half.resize(20);
    ASSERT_TRUE(sendWithDescriptors(control, half, {pair[1]}));
    close(pair[1]);
    close(channel);
    close(control);
    EXPECT_TRUE(closedByPeer(pair[0])) << "the service still holds the socket it was sent";
    close(pair[0]);
    EXPECT_TRUE(goodClientIsServed());
}

TEST_F(MalformedFrameTest, RequestsThatArriveInOneReadAreEachAnswered) {
    const int control = openSession();
    ASSERT_GE(control, 0);
    const int channel = offerChannel(control);
    ASSERT_GE(channel, 0);
    // More pings than a pool thread serves in one turn, in one write: the
    // service reads them in one go, so once read none is in the socket for
    // the poll to report.
    constexpr uint64_t kPings = 40;
    std::vector<uint8_t> pings;
    for (uint64_t id = 1; id <= kPings; ++id) {
        std::vector<uint8_t> ping = frameOf(raw_frames::kPing, {});
        const uint64_t root = 1;
        std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &id, 8);
        std::memcpy(ping.data() + raw_frames::kTargetAt, &root, 8);
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    ASSERT_TRUE(writeAll(channel, pings.data(), pings.size()));
    for (uint64_t id = 1; id <= kPings; ++id) {
        SCOPED_TRACE("ping " + std::to_string(id));
        std::vector<uint8_t> reply(64);
        ASSERT_TRUE(readAll(channel, reply.data(), reply.size()));
        EXPECT_EQ(reply[0], 6);  // a reply
        uint64_t answered = 0;
        int32_t status = -1;
        std::memcpy(&answered, reply.data() + raw_frames::kTransactionIdAt, 8);
        std::memcpy(&status, reply.data() + raw_frames::kCodeAt, 4);
        EXPECT_EQ(answered, id);
        EXPECT_EQ(status, STATUS_OK);
    }
    close(channel);
    close(control);
}

TEST_F(MalformedFrameTest, EverySocketOfTheServiceIsCloseOnExec) {
    EXPECT_TRUE(goodClientIsServed());
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    int sockets = 0;
    for (const OpenFile& f : openFiles(service_.pid())) {
        if (!f.socket) continue;
        ++sockets;
        EXPECT_TRUE(f.closeOnExec) << "descriptor " << f.fd;
    }
    // Two listeners, a control socket and a channel at least.
    EXPECT_GE(sockets, 4);
    for (const OpenFile& f : openFiles(getpid())) {
        if (f.socket) {
            EXPECT_TRUE(f.closeOnExec) << "our descriptor " << f.fd;
        }
    }
}

TEST_F(MalformedFrameTest, APeerThatStopsReadingRepliesLosesItsSessionAlone) {
    const int control = openSession();
    ASSERT_GE(control, 0);
    const int channel = offerChannel(control);
    ASSERT_GE(channel, 0);
    // Pings of the service's binder, and never a reply read: once the
    // socket's buffers are full the service's send waits, up to its deadline.
    std::vector<uint8_t> ping = frameOf(raw_frames::kPing, {});
    const uint64_t one = 1;
    std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);
    const int bigBuffer = 1 << 20;
    (void)setsockopt(channel, SOL_SOCKET, SO_SNDBUF, &bigBuffer, sizeof bigBuffer);
    for (uint64_t id = 1; id <= 60000; ++id) {
        std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &id, 8);
        pollfd p{channel, POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0 || !writeAll(channel, ping.data(), ping.size())) break;
    }
    // Meanwhile everyone else is served.
    EXPECT_TRUE(goodClientIsServed());
    EXPECT_TRUE(closedByPeer(control));
    EXPECT_NE(service_.stderrText().find("does not take its replies"), std::string::npos)
            << service_.stderrText();
    close(channel);
    close(control);
    EXPECT_TRUE(goodClientIsServed());
}

TEST_F(MalformedFrameTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
    service_.stop();
    ASSERT_TRUE(service_.start(ZELNFC_IPC_SERVICE_PATH, kInstance, {"--fd-limit", "48"},
                               "limited.err"));
    ndk::SpAIBinder steady(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> steadyService = IZelNfc::fromBinder(steady);
    ASSERT_NE(steadyService, nullptr);
    // Its channel exists before the descriptors run out.
    bool flag = false;
    ASSERT_TRUE(steadyService->isJcopUpdateRequired(&flag).isOk());
    std::vector<int> flood;
    for (int i = 0; i < 80; ++i) {
        const int fd = AHost_connectRaw(socketPath_.c_str());
        if (fd >= 0) flood.push_back(fd);
    }
    // The service has no descriptor left for them all; it goes on serving.
    EXPECT_TRUE(steadyService->isJcopUpdateRequired(&flag).isOk());
    for (int fd : flood) close(fd);
    // Once descriptors are free again, new clients get in.
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        served = goodClientIsServed();
        if (!served) usleep(10000);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(waitpid(service_.pid(), nullptr, WNOHANG), 0) << "the service died";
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
