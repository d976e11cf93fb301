// One misbehaving client beside a legitimate one: whatever the first does to
// the service, the second's calls keep succeeding within a bound, and the
// service still stops promptly on SIGTERM. The service runs one pool thread,
// so that anything holding it shows at once.

#include "support/blocking_fuse.h"
#include "support/emulator.h"
#include "support/ipc_process.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_process::Child;
using ipc_process::openDescriptors;
using ipc_process::TempDir;
using std::chrono::milliseconds;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";

// A bound for what should take microseconds: generous, since the machine is
// shared, and more so where sanitizers slow everything down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kPromptly{5000};
#else
constexpr milliseconds kPromptly{1000};
#endif

// A registry directory of the test's own, named in the environment for as
// long as the test runs, however it ends.
class PrivateRegistry {
public:
    PrivateRegistry() { setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1); }
    ~PrivateRegistry() { unsetenv("ZELNFC_REGISTRY_DIR"); }
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

class ConcurrencyHostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--threads", "1"},
                                   dir_.path() + "/service.err"));
        ASSERT_EQ(service_.readLine(), "ready");
    }
    void TearDown() override {
        service_.kill();
        pending_.clear();
    }

    // A fresh client's session and a few calls on it, on a thread of their
    // own: whether they all succeed within `bound`. Calls still waiting then
    // end when the service does (TearDown kills it first).
    bool legitimateCallsWithin(milliseconds bound) {
        pending_.push_back(std::async(std::launch::async, [] {
            ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
            std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
            if (service == nullptr) return false;
            for (int i = 0; i < 5; ++i) {
                bool required = false;
                if (!service->isJcopUpdateRequired(&required).isOk() || !required) return false;
            }
            return true;
        }));
        std::future<bool>& calls = pending_.back();
        return calls.wait_for(bound) == std::future_status::ready && calls.get();
    }

    // A raw session past its hello with one channel offered: its control
    // socket and the channel, or -1s (with a failure).
    std::pair<int, int> rawSessionWithChannel() {
        char path[256];
        EXPECT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        const int control = AHost_connectRaw(path);
        EXPECT_GE(control, 0);
        if (control < 0 || !raw_frames::hello(control)) return {-1, -1};
        const int channel = raw_frames::offerChannel(control);
        EXPECT_GE(channel, 0);
        return {control, channel};
    }

    // Writes `frame` to `channel` up to `count` times (its transaction id
    // counting from 1), until the socket takes no more for a while: the
    // service no longer reads it.
    static void flood(int channel, std::vector<uint8_t> frame, uint64_t count) {
        for (uint64_t id = 1; id <= count; ++id) {
            std::memcpy(frame.data() + raw_frames::kTransactionIdAt, &id, 8);
            pollfd p{channel, POLLOUT, 0};
            if (poll(&p, 1, 200) <= 0 ||
                !raw_frames::writeAll(channel, frame.data(), frame.size())) {
                return;
            }
        }
    }

    // SIGTERM, and whether the service has exited within `bound`.
    bool stopsOnSigterm(milliseconds bound) {
        ::kill(service_.pid(), SIGTERM);
        return service_.exitsWithin(static_cast<int>(bound.count()));
    }

    PrivateRegistry dir_;
    Child service_;
    std::vector<std::future<bool>> pending_;
};

TEST_F(ConcurrencyHostilePeer, ADumpIntoAPipeNobodyReadsHoldsNoPoolThread) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_NE(binder.get(), nullptr);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // Far more than a pipe holds, written by a dump that blocks until it is
    // read: nobody reads.
    std::thread dumper([&] {
        const char* args[] = {"big", "4000000"};
        (void)AIBinder_dump(binder.get(), pipeFds[1], args, 2);
    });
    // The dump has filled the pipe, and waits.
    EXPECT_TRUE(ipc_process::eventually([&] {
        int unread = 0;
        return ioctl(pipeFds[0], FIONREAD, &unread) == 0 &&
               unread >= fcntl(pipeFds[0], F_GETPIPE_SZ);
    }));

    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    EXPECT_TRUE(stopsOnSigterm(kPromptly)) << service_.stderrText();

    // The dump's call ends with the service.
    close(pipeFds[0]);
    dumper.join();
    close(pipeFds[1]);
}

// One peer's dumps into a pipe nobody reads, more of them than the process
// runs at once: another process's dump is served all the same, and every one
// of the stalled dumps is answered, those that ran failing once their reader
// has taken nothing for the stall deadline.
TEST_F(ConcurrencyHostilePeer, OnePeersStalledDumpsNeverMakeAnothersFail) {
    constexpr int kSessions = 2;
    constexpr int kDumpsEach = 40;
    int stalled[2];
    ASSERT_EQ(pipe2(stalled, O_CLOEXEC), 0);
    // A dump far larger than the pipe holds: argc, then each argument's
    // length and its bytes padded to 4.
    const std::vector<uint8_t> args = {2, 0, 0, 0, 3, 0, 0, 0, 'b', 'i', 'g', 0,
                                       7, 0, 0, 0, '4', '0', '0', '0', '0', '0', '0', 0};
    std::vector<int> controls;
    std::vector<int> channels;
    for (int s = 0; s < kSessions; ++s) {
        const auto [control, first] = rawSessionWithChannel();
        ASSERT_GE(first, 0);
        controls.push_back(control);
        for (uint32_t d = 0; d < kDumpsEach; ++d) {
            const int channel = d == 0 ? first : raw_frames::offerChannel(control);
            ASSERT_GE(channel, 0);
            channels.push_back(channel);
            std::vector<uint8_t> descriptor = raw_frames::frameOf(raw_frames::kDescriptor, {});
            std::memcpy(descriptor.data() + raw_frames::kCodeAt, &d, 4);
            ASSERT_TRUE(raw_frames::sendWithDescriptors(control, descriptor, {stalled[1]}));
            std::vector<uint8_t> dump = raw_frames::frameOf(raw_frames::kDump, args);
            const uint64_t one = 1;
            std::memcpy(dump.data() + raw_frames::kTransactionIdAt, &one, 8);
            std::memcpy(dump.data() + raw_frames::kTargetAt, &one, 8);
            std::memcpy(dump.data() + raw_frames::kCodeAt, &d, 4);
            ASSERT_TRUE(raw_frames::writeAll(channel, dump.data(), dump.size()));
        }
    }
    close(stalled[1]);
    // The dumps that run have filled the pipe, and stall.
    EXPECT_TRUE(ipc_process::eventually([&] {
        int unread = 0;
        return ioctl(stalled[0], FIONREAD, &unread) == 0 &&
               unread >= fcntl(stalled[0], F_GETPIPE_SZ);
    }));
    // Another process's dump, into its standard output, which is read.
    Child cli;
    ASSERT_TRUE(cli.start({ZELNFC_CLI_PATH, "dump", "hello"}, dir_.path() + "/cli.err"));
    EXPECT_EQ(cli.readLine(), "dump: hello") << cli.stderrText();
    ASSERT_TRUE(cli.exitsWithin(static_cast<int>(4 * kPromptly.count()))) << cli.stderrText();
    EXPECT_EQ(cli.exitCode(), 0) << cli.stderrText();
    // Each stalled dump is answered: refused (past the peer's part of the
    // dump threads) or ended by the stall deadline; none succeeds.
    int timedOut = 0;
    for (const int channel : channels) {
        std::vector<uint8_t> reply(64);
        ASSERT_TRUE(raw_frames::readAll(channel, reply.data(), reply.size()));
        EXPECT_EQ(reply[0], 6);
        int32_t status = 0;
        std::memcpy(&status, reply.data() + raw_frames::kCodeAt, 4);
        EXPECT_TRUE(status == STATUS_WOULD_BLOCK || status == STATUS_TIMED_OUT) << status;
        timedOut += status == STATUS_TIMED_OUT ? 1 : 0;
    }
    EXPECT_GT(timedOut, 0);
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    for (int fd : channels) close(fd);
    for (int fd : controls) close(fd);
    close(stalled[0]);
}

TEST_F(ConcurrencyHostilePeer, APeerThatNeverReadsItsRepliesHoldsNoPoolThread) {
    const auto [control, channel] = rawSessionWithChannel();
    ASSERT_GE(channel, 0);
    // Pings of the service's binder, and never a reply read, until the
    // service's replies no longer fit the socket.
    std::vector<uint8_t> ping = raw_frames::frameOf(raw_frames::kPing, {});
    const uint64_t root = 1;
    std::memcpy(ping.data() + raw_frames::kTargetAt, &root, 8);
    flood(channel, ping, 60000);
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    EXPECT_TRUE(stopsOnSigterm(kPromptly)) << service_.stderrText();
    close(channel);
    close(control);
}

TEST(ConcurrencyTrickle, APeerThatSendsAByteNowAndThenHoldsNoPoolThread) {
    const PrivateRegistry dir;
    // Two serving threads: one may wait on a channel for its next request
    // while the other is free.
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--threads", "2"},
                              dir.path() + "/service.err"));
    ASSERT_EQ(service.readLine(), "ready");
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    const int control = AHost_connectRaw(path);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(raw_frames::hello(control));
    const int channel = raw_frames::offerChannel(control);
    ASSERT_GE(channel, 0);
    // Pings that carry data the service ignores: long enough, a byte every
    // few milliseconds, to last the whole test.
    std::vector<uint8_t> ping =
            raw_frames::frameOf(raw_frames::kPing, std::vector<uint8_t>(4096, 0));
    const uint64_t root = 1;
    std::memcpy(ping.data() + raw_frames::kTargetAt, &root, 8);
    // One ping answered, so that the thread that answered it waits on the
    // channel for the next; then a ping sent a byte at a time.
    std::atomic<bool> trickling{true};
    std::atomic<int> trickled{0};
    std::thread trickler([&] {
        uint64_t id = 1;
        std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &id, 8);
        std::vector<uint8_t> reply(64);
        if (!raw_frames::writeAll(channel, ping.data(), ping.size()) ||
            !raw_frames::readAll(channel, reply.data(), reply.size())) {
            trickling = false;
            return;
        }
        while (trickling) {
            std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &++id, 8);
            for (size_t i = 0; i < ping.size() && trickling; ++i) {
                if (!raw_frames::writeAll(channel, &ping[i], 1)) return;
                trickled.fetch_add(1);
                std::this_thread::sleep_for(milliseconds(2));
            }
            if (!trickling || !raw_frames::readAll(channel, reply.data(), reply.size())) return;
        }
    });
    // The first ping answered, and the trickle under way.
    EXPECT_TRUE(ipc_process::eventually([&] { return trickled.load() >= 4 || !trickling; }));
    // Two calls at once, each staying 20 ms in the service: both threads are
    // free for them, so they overlap.
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    std::atomic<int32_t> most{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::vector<uint8_t> answer;
                if (!nfc->ioctl(4, {}, &answer).isOk() || answer.size() != 4) return;
                int32_t seen = 0;
                std::memcpy(&seen, answer.data(), 4);
                if (seen > most) most = seen;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    trickling = false;
    trickler.join();
    EXPECT_EQ(most.load(), 2) << "the calls never overlapped: a thread was held";
    close(channel);
    close(control);
}

// A peer process whose eight threads keep the service's one pool thread
// busy with calls of 20 ms, seven of them always waiting: another process's
// call waits for the thread to come free once, not behind all the calls
// that were waiting before it came.
TEST_F(ConcurrencyHostilePeer, APeerKeepingEveryThreadBusyMakesAnotherWaitForOneOfItsCalls) {
    Child attacker;
    ASSERT_TRUE(attacker.start({ZELNFC_IPC_SERVICE_PATH, "busy", kInstance, "8"},
                               dir_.path() + "/busy.err"));
    ASSERT_EQ(attacker.readLine(), "busy");
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    // Each answer says how many of these calls began before it: the gap
    // between two of ours counts the attacker's that began in between.
    std::vector<int32_t> between;
    int32_t last = -1;
    for (int i = 0; i < 11; ++i) {
        std::vector<uint8_t> answer;
        ASSERT_TRUE(nfc->ioctl(6, {}, &answer).isOk());
        ASSERT_EQ(answer.size(), 4u);
        int32_t begun = 0;
        std::memcpy(&begun, answer.data(), 4);
        if (last >= 0) between.push_back(begun - last - 1);
        last = begun;
    }
    std::vector<int32_t> sorted = between;
    std::sort(sorted.begin(), sorted.end());
    std::string seen;
    for (const int32_t n : between) seen += std::to_string(n) + " ";
    // The one that had the thread as our answer went back, and now and then
    // one more; in turn with the waiting ones, seven.
    EXPECT_LE(sorted[sorted.size() / 2], 2) << "the attacker's calls between two of ours: " << seen;
    attacker.kill();
}

// A frame of `type` on the root binder with `dataLength` bytes of data, of
// which only the first `sent` bytes are given.
std::vector<uint8_t> frameCutShort(uint16_t type, size_t dataLength, size_t sent) {
    std::vector<uint8_t> frame = raw_frames::frameOf(type, std::vector<uint8_t>(dataLength, 0));
    const uint64_t one = 1;
    std::memcpy(frame.data() + raw_frames::kTransactionIdAt, &one, 8);
    std::memcpy(frame.data() + raw_frames::kTargetAt, &one, 8);
    frame.resize(std::min(sent, frame.size()));
    return frame;
}

// The resident memory of process `pid`, in KiB.
long residentKiB(pid_t pid);

// Frames begun and never finished, however little of them is missing, each
// kind on sessions of its own: every one of those sessions ends once the
// frame deadline has passed, saying why, and the memory the frames held goes
// back; meanwhile everyone else is served.
TEST_F(ConcurrencyHostilePeer, FramesThatStallEndTheirSessionsAndGiveTheirMemoryBack) {
    constexpr size_t kLarge = 1 << 20;
    // Large frames on one session, three quarters of the peer's share: held
    // until the deadline, never ended for the share.
    const int largeFrames =
            static_cast<int>(AHost_getSocketLimits().peerMemoryShare / kLarge * 3 / 4);
    struct Case {
        const char* name;
        bool onControl;
        uint16_t type;
        size_t dataLength;
        size_t sent;
        int channels;
    } cases[] = {
            {"a header cut short", false, 7, 0, 20, 1},
            {"padding cut short", false, 7, 8, 50, 1},
            {"all but the last byte of large frames", false, 7, kLarge, 64 + kLarge - 1,
             largeFrames},
            {"one byte of a large frame's data", false, 7, kLarge, 65, 1},
            {"a release cut short on the control socket", true, 4, 16, 64 + 8, 0},
    };
    [[maybe_unused]] const long before = residentKiB(service_.pid());
    std::vector<int> controls;
    std::vector<int> channels;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [control, channel] = rawSessionWithChannel();
        ASSERT_GE(channel, 0);
        controls.push_back(control);
        channels.push_back(channel);
        const std::vector<uint8_t> frame = frameCutShort(c.type, c.dataLength, c.sent);
        if (c.onControl) {
            ASSERT_TRUE(raw_frames::writeAll(control, frame.data(), frame.size()));
            continue;
        }
        ASSERT_TRUE(raw_frames::writeAll(channel, frame.data(), frame.size()));
        for (int more = 1; more < c.channels; ++more) {
            const int another = raw_frames::offerChannel(control);
            ASSERT_GE(another, 0);
            channels.push_back(another);
            ASSERT_TRUE(raw_frames::writeAll(another, frame.data(), frame.size()));
        }
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The large frames are held for now (a sanitizer's allocator keeps
    // freed memory on purpose: measured without one only).
    EXPECT_TRUE(ipc_process::eventually(
            [&] { return residentKiB(service_.pid()) > before + (largeFrames - 2) * 1024; }))
            << residentKiB(service_.pid()) << " KiB, " << before << " KiB before";
#endif
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(raw_frames::closedByPeer(controls[i]));
    }
    EXPECT_NE(service_.stderrText().find("a frame begun and not finished within its deadline"),
              std::string::npos)
            << service_.stderrText();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    long after = 0;
    EXPECT_TRUE(ipc_process::eventually([&] {
        after = residentKiB(service_.pid());
        return after < before + 8 * 1024;
    })) << "resident " << after << " KiB, " << before << " KiB before";
#endif
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    for (int fd : channels) close(fd);
    for (int fd : controls) close(fd);
}

// One peer whose frames in progress would hold more than its share of the
// service's memory: the session whose frame would pass it ends, as that
// peer's violation, while the peer's other session and another process's
// calls go on.
TEST_F(ConcurrencyHostilePeer, APeerPastItsShareOfFrameMemoryIsEndedAlone) {
    constexpr size_t kLarge = 1 << 20;
    // Two sessions of frames of 1 MiB each, all but a byte, five eighths of
    // the share each: together past the share, each one within it.
    constexpr int kSessions = 2;
    const int kFramesEach =
            static_cast<int>(AHost_getSocketLimits().peerMemoryShare / kLarge * 5 / 8);
    const std::vector<uint8_t> frame = frameCutShort(7, kLarge, 64 + kLarge - 1);
    std::vector<int> controls;
    std::vector<int> channels;
    for (int s = 0; s < kSessions; ++s) {
        const auto [control, channel] = rawSessionWithChannel();
        ASSERT_GE(channel, 0);
        controls.push_back(control);
        channels.push_back(channel);
        for (int f = 1; f < kFramesEach; ++f) channels.push_back(raw_frames::offerChannel(control));
    }
    // The first session's frames, then the second's: a frame's data is
    // charged once its header is read, so the first session's are all
    // charged by the time its writes are done, and the second's pass the
    // share.
    auto writeFrames = [&](int session) {
        std::vector<std::thread> writers;
        for (int f = 0; f < kFramesEach; ++f) {
            const int channel = channels[static_cast<size_t>(session * kFramesEach + f)];
            writers.emplace_back([&frame, channel] {
                (void)raw_frames::writeAll(channel, frame.data(), frame.size());
            });
        }
        return writers;
    };
    std::vector<std::thread> writers = writeFrames(0);
    for (std::thread& t : writers) t.join();
    writers = writeFrames(1);
    // Another process, whose every call must succeed meanwhile.
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "20"},
                             dir_.path() + "/client.err"));
    const bool exited = client.exitsWithin(static_cast<int>(4 * kPromptly.count()));
    for (std::thread& t : writers) t.join();
    EXPECT_TRUE(exited) << "the client was not served in time";
    if (exited) {
        EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    } else {
        client.kill();
    }
    // The second session ends for the share, the first only later, at the
    // frame deadline.
    int ended = 0;
    const bool said = ipc_process::eventually([&] {
        const std::string err = service_.stderrText();
        ended = 0;
        for (size_t at = err.find("past its process's share of memory"); at != std::string::npos;
             at = err.find("past its process's share of memory", at + 1)) {
            ++ended;
        }
        return ended > 0;
    });
    EXPECT_TRUE(said) << service_.stderrText();
    EXPECT_TRUE(raw_frames::closedByPeer(controls[1]));
    EXPECT_EQ(ended, 1) << service_.stderrText();
    // The first at its frames' deadline.
    EXPECT_TRUE(raw_frames::closedByPeer(controls[0]));
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    for (int fd : channels) close(fd);
    for (int fd : controls) close(fd);
}

TEST_F(ConcurrencyHostilePeer, APeerThatNeverReadsItsControlSocketHoldsNoPoolThread) {
    const auto [control, channel] = rawSessionWithChannel();
    ASSERT_GE(channel, 0);
    // One-way transactions naming the service's own binder: for each, the
    // service tells the peer on the control socket that it has taken it.
    // The peer never reads them.
    std::vector<uint8_t> frame(40 + 24 + 8, 0);
    const uint16_t type = 5;
    const uint32_t length = 24 + 8;
    const uint64_t root = 1;
    const uint32_t code = 1;
    const uint32_t oneway = FLAG_ONEWAY;
    const uint32_t objects = 1;
    const uint32_t dataLength = 8;
    const uint32_t receiverBinder = 2;
    std::memcpy(frame.data(), &type, 2);
    std::memcpy(frame.data() + 4, &length, 4);
    std::memcpy(frame.data() + raw_frames::kTargetAt, &root, 8);
    std::memcpy(frame.data() + raw_frames::kCodeAt, &code, 4);
    std::memcpy(frame.data() + raw_frames::kFlagsAt, &oneway, 4);
    std::memcpy(frame.data() + raw_frames::kObjectCountAt, &objects, 4);
    std::memcpy(frame.data() + raw_frames::kDataLengthAt, &dataLength, 4);
    std::memcpy(frame.data() + 44, &receiverBinder, 4);  // the record: offset 0, kind
    std::memcpy(frame.data() + 48, &root, 8);            // handle
    std::memcpy(frame.data() + 64, "bndr", 4);
    flood(channel, frame, 20000);
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    EXPECT_TRUE(stopsOnSigterm(kPromptly)) << service_.stderrText();
    close(channel);
    close(control);
}

TEST_F(ConcurrencyHostilePeer, AFloodOfConnectionsThatNeverSayHelloLocksNobodyOut) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    std::atomic<bool> flooding{true};
    std::atomic<int> connected{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 4; ++t) {
        flooders.emplace_back([&] {
            std::vector<int> open;
            while (flooding) {
                const int fd = AHost_connectRaw(path);
                if (fd >= 0) {
                    open.push_back(fd);
                    connected.fetch_add(1);
                }
                if (open.size() >= 200) {
                    for (int f : open) close(f);
                    open.clear();
                }
            }
            for (int f : open) close(f);
        });
    }
    // The flood is in full swing: each thread has made a batch of its own.
    EXPECT_TRUE(ipc_process::eventually([&] { return connected.load() >= 4 * 200; }));
    // Another process, whose every session and call must succeed.
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "20"},
                             dir_.path() + "/client.err"));
    const bool exited = client.exitsWithin(static_cast<int>(4 * kPromptly.count()));
    flooding = false;
    for (std::thread& t : flooders) t.join();
    EXPECT_TRUE(exited) << "the client was not served in time";
    if (exited) {
        EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    } else {
        client.kill();
    }
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
}

TEST_F(ConcurrencyHostilePeer, IdleSessionsOfOnePeerLockNobodyElseOut) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    // More sessions than the process serves at once, each past its hello and
    // then silent.
    std::vector<int> idle;
    size_t refused = 0;
    for (size_t i = 0; i <= AHost_getSocketLimits().maxSessions; ++i) {
        const int fd = AHost_connectRaw(path);
        ASSERT_GE(fd, 0);
        if (raw_frames::hello(fd)) {
            idle.push_back(fd);
        } else {
            ++refused;
            close(fd);
        }
    }
    EXPECT_GT(refused, 0u) << "one peer got every session the service has";
    // The peer hears why, through the platform too.
    EXPECT_EQ(AServiceManager_checkService(kInstance.c_str()), nullptr);
    char reason[256] = "";
    EXPECT_EQ(AHost_getLastLookupStatus(reason, sizeof reason), STATUS_PERMISSION_DENIED);
    EXPECT_NE(std::string(reason).find("sessions"), std::string::npos) << reason;
    // Another process gets in and is served.
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "20"},
                             dir_.path() + "/client.err"));
    ASSERT_TRUE(client.exitsWithin(static_cast<int>(4 * kPromptly.count())));
    EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    // The peer's own new session gets in too, once one of its others is idle.
    std::this_thread::sleep_for(milliseconds(AHost_getSocketLimits().sessionIdleMs + 100));
    const int late = AHost_connectRaw(path);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(raw_frames::hello(late));
    close(late);
    for (int fd : idle) close(fd);
}

// A peer process of its own, forked from the test, holding what `setUp`
// made (with raw sockets only) until it is killed: a few of them stand in for
// an attacker that forks. `setUp` returns the control sockets of its
// sessions, and the process says on request how many of them the service
// has closed since; or, given `then`, it goes on with that (no thread of its
// own: a multithreaded process that forks may start none in its child).
class AttackerProcess {
public:
    using SetUp = std::function<std::vector<int>()>;
    AttackerProcess() = default;
    AttackerProcess(const AttackerProcess&) = delete;
    AttackerProcess& operator=(const AttackerProcess&) = delete;
    ~AttackerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
        if (ask_ >= 0) close(ask_);
    }

    // Forks it and waits for its set-up: the sessions it holds, or -1.
    int start(const SetUp& setUp, const std::function<void()>& then = nullptr) {
        int report[2];
        int ask[2];
        if (pipe2(report, O_CLOEXEC) != 0) return -1;
        if (pipe2(ask, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return -1;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const std::vector<int> controls = setUp();
            int32_t count = static_cast<int32_t>(controls.size());
            (void)!write(report[1], &count, sizeof count);
            if (then) then();
            char question = 0;
            while (read(ask[0], &question, 1) == 1) {
                int32_t closed = 0;
                for (const int fd : controls) closed += hungUp(fd) ? 1 : 0;
                (void)!write(report[1], &closed, sizeof closed);
            }
            _exit(0);
        }
        close(report[1]);
        close(ask[0]);
        report_ = report[0];
        ask_ = ask[1];
        return pid_ > 0 ? readCount() : -1;
    }

    // How many of its sessions the service has closed; -1 without an answer.
    int closedByService() { return write(ask_, "?", 1) == 1 ? readCount() : -1; }

private:
    // Whether the service has closed `fd` (what it sent is read and dropped).
    static bool hungUp(int fd) {
        char drain[256];
        for (;;) {
            const ssize_t n = recv(fd, drain, sizeof drain, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EINTR);
        }
    }
    int readCount() {
        int32_t count = -1;
        if (raw_frames::pollOne(report_, POLLIN, ipc_process::kHangGuardMs) <= 0 ||
            read(report_, &count, sizeof count) != sizeof count) {
            return -1;
        }
        return count;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int ask_ = -1;
};

// Raw sessions past their hello at `path`, at most `count`: their control
// sockets.
std::vector<int> idleSessions(const std::string& path, size_t count) {
    std::vector<int> controls;
    for (size_t i = 0; i < count; ++i) {
        const int fd = AHost_connectRaw(path.c_str());
        if (fd < 0) break;
        if (raw_frames::hello(fd)) {
            controls.push_back(fd);
        } else {
            close(fd);
        }
    }
    return controls;
}

// Starts on `channel` of the raw session `control` a dump of the test
// service's that never ends: it writes into a pipe nobody reads. Whether it
// is under way (the pipe has its first bytes).
bool startEndlessDump(int control, int channel, uint32_t id) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    std::vector<uint8_t> descriptor = raw_frames::frameOf(raw_frames::kDescriptor, {});
    std::memcpy(descriptor.data() + raw_frames::kCodeAt, &id, sizeof id);
    const bool passed = raw_frames::sendWithDescriptors(control, descriptor, {pipeFds[1]});
    close(pipeFds[1]);
    // Its arguments "big" and "1000000" (many times what the pipe holds),
    // each its length and its bytes padded to 4.
    std::vector<uint8_t> args;
    const auto word = [&args](uint32_t value) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
        args.insert(args.end(), bytes, bytes + sizeof value);
    };
    word(2);
    for (const std::string arg : {"big", "1000000"}) {
        word(static_cast<uint32_t>(arg.size()));
        args.insert(args.end(), arg.begin(), arg.end());
        args.resize((args.size() + 3) / 4 * 4, 0);
    }
    std::vector<uint8_t> dump = raw_frames::frameOf(raw_frames::kDump, args);
    const uint64_t transaction = 1;
    const uint64_t root = 1;
    std::memcpy(dump.data() + raw_frames::kTransactionIdAt, &transaction, 8);
    std::memcpy(dump.data() + raw_frames::kTargetAt, &root, 8);
    std::memcpy(dump.data() + raw_frames::kCodeAt, &id, sizeof id);
    const bool started = passed && raw_frames::writeAll(channel, dump.data(), dump.size()) &&
                         raw_frames::pollOne(pipeFds[0], POLLIN, raw_frames::kWaitMs) > 0;
    // The read end stays open, unread, for as long as the process lives.
    return started;
}

// Processes that each hold as many sessions as one peer may, together every
// session the service serves: a new client process is served all the same,
// a session of one of theirs going for it, never one with a call in flight
// (the first holds a dump that never ends on each of its sessions).
TEST_F(ConcurrencyHostilePeer, SessionsOfManyProcessesMakeWayForANewClient) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    const std::string socketPath = path;
    const AHostSocketLimits limits = AHost_getSocketLimits();
    const size_t perPeer = limits.maxSessionsPerPeer;
    std::vector<std::unique_ptr<AttackerProcess>> attackers;
    for (size_t p = 0; p * perPeer < limits.maxSessions; ++p) {
        attackers.push_back(std::make_unique<AttackerProcess>());
        const bool busy = p == 0;
        const int held = attackers.back()->start([&, busy] {
            std::vector<int> controls = idleSessions(socketPath, perPeer);
            for (size_t i = 0; busy && i < controls.size(); ++i) {
                const int channel = raw_frames::offerChannel(controls[i]);
                if (channel < 0 ||
                    !startEndlessDump(controls[i], channel, static_cast<uint32_t>(i))) {
                    return std::vector<int>{};
                }
            }
            return controls;
        });
        ASSERT_EQ(held, static_cast<int>(perPeer)) << "process " << p;
    }
    // Every session is taken, and a new client process is served.
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "20"},
                             dir_.path() + "/client.err"));
    ASSERT_TRUE(client.exitsWithin(static_cast<int>(4 * kPromptly.count())));
    EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    EXPECT_EQ(attackers.front()->closedByService(), 0) << "a session with a call in flight went";
    int closed = 0;
    for (size_t p = 1; p < attackers.size(); ++p) {
        const int of = attackers[p]->closedByService();
        ASSERT_GE(of, 0);
        closed += of;
    }
    // At most one for each of the two new clients' sessions: nothing more
    // goes than the newcomers need.
    EXPECT_GE(closed, 1);
    EXPECT_LE(closed, 2);
}

// Processes that flood the service with connections that never say hello,
// each as many as one peer may have waiting, together more than there are
// places: a new client that takes its time to say hello is not the one
// pushed out.
TEST_F(ConcurrencyHostilePeer, ConnectionsInTheirHelloOfManyProcessesPushOutTheirOwn) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    const std::string socketPath = path;
    const AHostSocketLimits limits = AHost_getSocketLimits();
    // The process's connections in their hello (kMaxPendingHellos).
    constexpr size_t kPendingHellos = 64;
    const size_t processes = kPendingHellos / limits.maxPendingHellosPerPeer + 1;
    std::vector<std::unique_ptr<AttackerProcess>> attackers;
    for (size_t p = 0; p < processes; ++p) {
        attackers.push_back(std::make_unique<AttackerProcess>());
        const auto flood = [&] {
            std::vector<int> open;
            for (;;) {
                const int fd = AHost_connectRaw(socketPath.c_str());
                if (fd >= 0) open.push_back(fd);
                if (open.size() >= 2 * limits.maxPendingHellosPerPeer) {
                    close(open.front());
                    open.erase(open.begin());
                }
            }
        };
        ASSERT_EQ(attackers.back()->start([] { return std::vector<int>{}; }, flood), 0);
    }
    std::this_thread::sleep_for(milliseconds(100));
    // Well within the hello's deadline, but long after the flood has
    // replaced every connection of its own many times over.
    const int slow = AHost_connectRaw(path);
    ASSERT_GE(slow, 0);
    std::this_thread::sleep_for(milliseconds(limits.helloDeadlineMs / 10));
    EXPECT_TRUE(raw_frames::hello(slow)) << "the new client's connection was pushed out";
    close(slow);
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "20"},
                             dir_.path() + "/client.err"));
    const bool exited = client.exitsWithin(static_cast<int>(4 * kPromptly.count()));
    EXPECT_TRUE(exited) << "the client was not served in time";
    if (exited) {
        EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    }
}

TEST_F(ConcurrencyHostilePeer, OneSocketIsNeverTakenAsTwoChannels) {
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Offered once by one session: taken.
    const int first = AHost_connectRaw(path);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(raw_frames::hello(first));
    ASSERT_TRUE(raw_frames::sendWithDescriptors(
            first, raw_frames::frameOf(raw_frames::kChannel, {}), {pair[1]}));
    // Offered again, by the same session and by another: each time the
    // offering session ends, and the first keeps its channel.
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again == 0 ? "another session" : "the same session");
        const int control = again == 0 ? AHost_connectRaw(path) : first;
        ASSERT_GE(control, 0);
        if (again == 0) {
            ASSERT_TRUE(raw_frames::hello(control));
        }
        ASSERT_TRUE(raw_frames::sendWithDescriptors(
                control, raw_frames::frameOf(raw_frames::kChannel, {}), {pair[1]}));
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        if (again == 0) close(control);
    }
    // A socket that is no stream socket is refused too.
    const int control = AHost_connectRaw(path);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(raw_frames::hello(control));
    int datagrams[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
    ASSERT_TRUE(raw_frames::sendWithDescriptors(
            control, raw_frames::frameOf(raw_frames::kChannel, {}), {datagrams[1]}));
    EXPECT_TRUE(raw_frames::closedByPeer(control));
    close(control);
    close(datagrams[0]);
    close(datagrams[1]);
    close(first);
    close(pair[0]);
    close(pair[1]);
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
}

TEST(ConcurrencyPeerLog, AStandardErrorNobodyReadsBlocksNothing) {
    const PrivateRegistry dir;
    // The service's standard error is a pipe that nobody reads.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance},
                              "/proc/" + std::to_string(getpid()) + "/fd/" +
                                      std::to_string(pipeFds[1])));
    ASSERT_EQ(service.readLine(), "ready");
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    // Far more than a pipe holds of lines about bad hellos. (A service that
    // blocked on its standard error would stop accepting: connecting would
    // wait, until it is killed below.)
    auto flood = std::async(std::launch::async, [&] {
        const std::vector<uint8_t> garbage = raw_frames::frameOf(99, {});  // no frame type
        for (int i = 0; i < 2000; ++i) {
            const int fd = AHost_connectRaw(path);
            if (fd < 0) continue;
            (void)raw_frames::writeAll(fd, garbage.data(), garbage.size());
            close(fd);
        }
    });
    EXPECT_EQ(flood.wait_for(kPromptly * 4), std::future_status::ready)
            << "the service stopped accepting";
    // Everyone else is still served.
    auto calls = std::async(std::launch::async, [] {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
        bool required = false;
        return nfc != nullptr && nfc->isJcopUpdateRequired(&required).isOk() && required;
    });
    const bool served =
            calls.wait_for(kPromptly * 4) == std::future_status::ready && calls.get();
    EXPECT_TRUE(served);
    service.kill();
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(ConcurrencyDescriptors, AnOfferTheKernelDropsIsNotBlamedOnThePeer) {
    const PrivateRegistry dir;
    Child service;
    constexpr int kLimit = 40;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--fd-limit",
                               std::to_string(kLimit)},
                              dir.path() + "/service.err"));
    ASSERT_EQ(service.readLine(), "ready");
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    ASSERT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
    // Connections still in their hello, from a few processes (each has a
    // share of them), until the service has no descriptor left: the
    // sessions' budgets leave the kernel's table to them.
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    std::vector<pid_t> holders;
    for (int p = 0; p < 6; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 8; ++i) {
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                (void)connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
            pause();
            _exit(0);
        }
        holders.push_back(child);
    }
    // Within the hello's deadline, before any of them is dropped.
    EXPECT_TRUE(ipc_process::eventually([&] { return openDescriptors(service.pid()) >= kLimit; }));
    // Calls at once need new channels, whose sockets the service cannot take.
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            std::vector<uint8_t> answer;
            (void)nfc->ioctl(4, {}, &answer);
        });
    }
    for (std::thread& t : callers) t.join();
    for (const pid_t child : holders) {
        ::kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
    const bool said = ipc_process::eventually([&] {
        return service.stderrText().find("out of descriptors") != std::string::npos;
    });
    EXPECT_TRUE(said) << service.stderrText();
    EXPECT_EQ(service.stderrText().find("protocol violation"), std::string::npos)
            << service.stderrText();
}

// One client's calls at once, each on a channel of its own, to a service
// whose descriptor limit is low (256) enough that they do not all fit in the
// client's share of it: those that do not are refused with
// STATUS_NO_MEMORY, none ends the session (STATUS_DEAD_OBJECT), and the
// session's later calls succeed. Bursts go on until one is refused, since
// channels that are free when a call comes are reused; each keeps its
// channels, so the share fills within a few.
TEST(ConcurrencyDescriptors, CallsPastTheSharesRoomAreRefusedAndTheSessionGoesOn) {
    const PrivateRegistry dir;
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--fd-limit", "256",
                               "--threads", "16"},
                              dir.path() + "/service.err"));
    ASSERT_EQ(service.readLine(), "ready");
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    constexpr int kCalls = 60;
    constexpr int kBursts = 20;
    int refused = 0;
    int dead = 0;
    int other = 0;
    for (int burst = 0; burst < kBursts && refused == 0 && dead == 0; ++burst) {
        std::atomic<int> waiting{kCalls};
        std::vector<binder_status_t> statuses(kCalls, STATUS_OK);
        std::vector<std::thread> callers;
        for (int t = 0; t < kCalls; ++t) {
            callers.emplace_back([&, t] {
                waiting--;
                while (waiting.load() > 0) std::this_thread::yield();
                std::vector<uint8_t> answer;
                // Ioctl 4 takes 20 ms in the service, so the calls overlap.
                const ndk::ScopedAStatus status = nfc->ioctl(4, {}, &answer);
                statuses[t] = status.getStatus();
            });
        }
        for (std::thread& t : callers) t.join();
        for (const binder_status_t status : statuses) {
            if (status == STATUS_NO_MEMORY) {
                ++refused;
            } else if (status == STATUS_DEAD_OBJECT) {
                ++dead;
            } else if (status != STATUS_OK) {
                ++other;
            }
        }
    }
    EXPECT_EQ(dead, 0) << service.stderrText();
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0) << "no burst went past the share";
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> answer;
        const ndk::ScopedAStatus status = nfc->ioctl(5, {1, 2, 3}, &answer);
        EXPECT_TRUE(status.isOk()) << status.getDescription();
        EXPECT_EQ(answer, (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(service.stderrText().find("ended the session"), std::string::npos)
            << service.stderrText();
    service.kill();
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Another process's files coming and going in the registry directory as
// fast as it can make them (a thread here, for the same changes): a wait for
// a service that never comes looks at the directory at a bounded rate, so it
// spends a small part of its wait on the CPU; and a wait during the storm
// still finds a service that registers meanwhile.
TEST(ConcurrencyRegistryStorm, AStormOfChangesNeitherSpinsAWaitNorHidesAService) {
    const PrivateRegistry dir;
    std::atomic<bool> storming{true};
    std::atomic<uint64_t> changes{0};
    std::thread storm([&] {
        const std::string path = dir.path() + "/storm";
        while (storming) {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
            changes++;
        }
    });
    const std::string never = std::string(IZelNfc::descriptor) + "/never";
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpuBefore = threadCpuTime();
    EXPECT_EQ(AHost_waitForServiceFor(never.c_str(), 1000), nullptr);
    const std::chrono::nanoseconds cpu = threadCpuTime() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    const int64_t cpuUs = std::chrono::duration_cast<std::chrono::microseconds>(cpu).count();
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    EXPECT_GE(wallUs, 1000 * 1000);
    EXPECT_LT(cpuUs, wallUs * 3 / 10) << "on the CPU " << cpuUs << " us of " << wallUs
                                      << " us, with " << changes.load() << " changes made";

    std::future<AIBinder*> waited = std::async(std::launch::async, [] {
        return AHost_waitForServiceFor(kInstance.c_str(), 60000);
    });
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance},
                              dir.path() + "/service.err"));
    ASSERT_EQ(service.readLine(), "ready");
    ASSERT_EQ(waited.wait_for(kPromptly * 4), std::future_status::ready)
            << "the wait missed the registration";
    ndk::SpAIBinder found(waited.get());
    EXPECT_NE(found.get(), nullptr);
    storming = false;
    storm.join();
    found = ndk::SpAIBinder();
    service.kill();
}

// The descriptor budgets of a process whose limit is `limit`, as the
// platform derives them (read here under that limit for a moment).
AHostSocketLimits budgetsUnder(rlim_t limit) {
    rlimit saved{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const AHostSocketLimits limits = AHost_getSocketLimits();
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    return limits;
}

// Whether a ping of the service's binder on `channel` is answered.
bool pingAnswered(int channel) {
    std::vector<uint8_t> ping = raw_frames::frameOf(raw_frames::kPing, {});
    const uint64_t one = 1;
    std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &one, 8);
    std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);
    std::vector<uint8_t> reply(64);
    return raw_frames::writeAll(channel, ping.data(), ping.size()) &&
           raw_frames::readAll(channel, reply.data(), reply.size()) && reply[0] == 6;
}

// A service with few descriptors, and the budgets it works with.
class ConcurrencyDescriptorBudget : public ::testing::Test {
protected:
    static constexpr int kLimit = 64;
    void SetUp() override {
        budgets_ = budgetsUnder(kLimit);
        ASSERT_GE(budgets_.descriptorBudgetPerSession, 4u);
        ASSERT_TRUE(service_.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--fd-limit",
                                    std::to_string(kLimit)},
                                   dir_.path() + "/service.err"));
        ASSERT_EQ(service_.readLine(), "ready");
        char path[256];
        ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        path_ = path;
        baseline_ = openDescriptors(service_.pid());
    }
    void TearDown() override { service_.kill(); }

    // A raw session past its hello with `channels` channels, each answering
    // a ping; closed with close().
    struct Raw {
        int control = -1;
        std::vector<int> channels;
    };
    Raw rawSession(size_t channels) {
        Raw raw;
        raw.control = AHost_connectRaw(path_.c_str());
        EXPECT_TRUE(raw.control >= 0 && raw_frames::hello(raw.control));
        for (size_t i = 0; i < channels; ++i) {
            const int channel = raw_frames::offerChannel(raw.control);
            EXPECT_TRUE(channel >= 0 && pingAnswered(channel)) << "channel " << i;
            raw.channels.push_back(channel);
        }
        return raw;
    }
    static void close(Raw& raw) {
        for (int c : raw.channels) ::close(c);
        ::close(raw.control);
        raw = Raw();
    }

    PrivateRegistry dir_;
    Child service_;
    AHostSocketLimits budgets_{};
    std::string path_;
    int baseline_ = 0;
};

// One session that offers channel after channel: the one past its peer's
// share is refused on the channel itself (a Refused frame) and the session
// goes on, however low the limit, since only the protocol's bound on a
// session ends it; once it closes, another client is served.
TEST_F(ConcurrencyDescriptorBudget, ASessionPastItsShareIsRefusedAndGoesOn) {
    ASSERT_LT(budgets_.descriptorBudgetPerPeer, budgets_.descriptorBudgetPerSession);
    const size_t accepted = budgets_.descriptorBudgetPerPeer - 1;  // and its control socket
    Raw raw = rawSession(accepted);
    ASSERT_FALSE(HasFailure());
    const int extra = raw_frames::offerChannel(raw.control);
    ASSERT_GE(extra, 0);
    std::vector<uint8_t> header(64);
    ASSERT_TRUE(raw_frames::readAll(extra, header.data(), header.size()));
    EXPECT_EQ(header[0], 11);  // Refused
    ::close(extra);
    EXPECT_TRUE(pingAnswered(raw.channels.front())) << "the session went on";
    EXPECT_EQ(service_.stderrText().find("ended the session"), std::string::npos)
            << service_.stderrText();
    EXPECT_TRUE(pingAnswered(raw.channels.back()));
    close(raw);
    // The session's descriptors go back once the service has finished it.
    EXPECT_TRUE(ipc_process::eventually([&] { return openDescriptors(service_.pid()) == baseline_; }))
            << openDescriptors(service_.pid()) << " open, " << baseline_ << " before";
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    EXPECT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
}

// One peer process that holds all the descriptors its share allows, in as
// many sessions as it may have, each with every channel and pending dump it
// may have: another client process (the CLI) is served within the bound, and
// once the peer is gone the service is back at its descriptors.
TEST_F(ConcurrencyDescriptorBudget, OnePeerHoldingItsShareLocksNobodyElseOut) {
    // The most the service holds while the peer tries.
    std::atomic<bool> attacking{true};
    std::atomic<int> most{0};
    std::thread watch([&] {
        while (attacking) {
            most = std::max(most.load(), openDescriptors(service_.pid()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> held;
    for (size_t s = 0; s < budgets_.maxSessionsPerPeer; ++s) {
        const int control = AHost_connectRaw(path_.c_str());
        if (control < 0) break;
        held.push_back(control);
        if (!raw_frames::hello(control)) continue;  // refused: the share is spent
        for (uint32_t c = 0; c < budgets_.maxChannelsPerSession; ++c) {
            const int channel = raw_frames::offerChannel(control);
            if (channel >= 0) held.push_back(channel);
        }
        for (uint32_t d = 0; d < budgets_.maxPendingDumps; ++d) {
            std::vector<uint8_t> frame = raw_frames::frameOf(raw_frames::kDescriptor, {});
            std::memcpy(frame.data() + raw_frames::kCodeAt, &d, sizeof d);
            (void)raw_frames::sendWithDescriptors(control, frame, {devNull});
        }
    }
    ::close(devNull);
    std::this_thread::sleep_for(milliseconds(50));
    attacking = false;
    watch.join();
    // Whatever it sent, the service held no more of its than its share, and
    // for a moment what was on its way in: connections in their hello and
    // descriptors not yet refused. Never the whole table.
    const int slack = static_cast<int>(budgets_.maxPendingHellosPerPeer) + 4;
    EXPECT_LE(most.load(),
              baseline_ + static_cast<int>(budgets_.descriptorBudgetPerPeer) + slack);
    Child cli;
    ASSERT_TRUE(cli.start({ZELNFC_CLI_PATH, "jcop-update-required"}, dir_.path() + "/cli.err"));
    ASSERT_TRUE(cli.exitsWithin(static_cast<int>(kPromptly.count()))) << cli.stderrText();
    EXPECT_EQ(cli.exitCode(), 0) << cli.stderrText();
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(ipc_process::eventually([&] { return openDescriptors(service_.pid()) == baseline_; }))
            << openDescriptors(service_.pid()) << " open, " << baseline_ << " at rest";
}

// A peer process whose sessions hold its whole share: a channel more is
// refused, and the call that offered it fails with STATUS_NO_MEMORY while
// its session goes on; so is a new session, with the reason. Once the share
// is free again, the same session's next call succeeds.
TEST_F(ConcurrencyDescriptorBudget, APeerPastItsShareIsRefusedAndKeepsItsSessions) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_NE(binder.get(), nullptr);  // its control socket counts: one
    // The rest of the share, in sessions within their own budgets.
    std::vector<Raw> raws;
    size_t held = 1;
    while (held < budgets_.descriptorBudgetPerPeer) {
        const size_t channels = std::min(budgets_.descriptorBudgetPerSession - 1,
                                         budgets_.descriptorBudgetPerPeer - held - 1);
        raws.push_back(rawSession(channels));
        held += 1 + channels;
    }
    ASSERT_FALSE(HasFailure());
    // The first call of the first session needs a channel.
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    const ndk::ScopedAStatus refused = nfc->isJcopUpdateRequired(&required);
    EXPECT_EQ(refused.getStatus(), STATUS_NO_MEMORY) << refused.getDescription();
    EXPECT_TRUE(AIBinder_isAlive(binder.get()));
    // A raw session's offer is refused on the channel itself.
    const int extra = raw_frames::offerChannel(raws.front().control);
    ASSERT_GE(extra, 0);
    std::vector<uint8_t> header(64);
    ASSERT_TRUE(raw_frames::readAll(extra, header.data(), header.size()));
    EXPECT_EQ(header[0], 11);  // Refused
    ::close(extra);
    EXPECT_TRUE(pingAnswered(raws.front().channels.front())) << "the session went on";
    // A new session of the same peer is refused, saying why.
    EXPECT_EQ(AServiceManager_checkService(kInstance.c_str()), nullptr);
    EXPECT_EQ(AHost_getLastLookupStatus(nullptr, 0), STATUS_PERMISSION_DENIED);
    for (Raw& raw : raws) close(raw);
    EXPECT_TRUE(ipc_process::eventually([&] {
        return nfc->isJcopUpdateRequired(&required).isOk() && required;
    })) << service_.stderrText();
}

// Processes that each hold their whole share of the service's descriptors,
// together all of its budget (the first with a dump that never ends in its
// session): a new client process gets its session, and its calls at once,
// each on a new channel, succeed; a session of one of the others went for it,
// never the one with a call in flight.
TEST(ConcurrencyDescriptors, DescriptorsOfManyProcessesMakeWayForANewClient) {
    constexpr int kLimit = 256;
    const AHostSocketLimits budgets = budgetsUnder(kLimit);
    ASSERT_GE(budgets.descriptorBudgetPerPeer, 8u);
    ASSERT_LT(budgets.descriptorBudgetPerPeer, budgets.descriptorBudgetPerSession);
    const PrivateRegistry dir;
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--fd-limit",
                               std::to_string(kLimit), "--threads", "8"},
                              dir.path() + "/service.err"));
    ASSERT_EQ(service.readLine(), "ready");
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    const std::string socketPath = path;
    // One session each with as many channels as the share holds beside its
    // control socket (and the first's dump's descriptor).
    std::vector<std::unique_ptr<AttackerProcess>> attackers;
    for (size_t p = 0; (p + 1) * budgets.descriptorBudgetPerPeer <= budgets.descriptorBudget;
         ++p) {
        attackers.push_back(std::make_unique<AttackerProcess>());
        const bool busy = p == 0;
        const size_t channels = budgets.descriptorBudgetPerPeer - 1 - (busy ? 1 : 0);
        const int held = attackers.back()->start([&, busy, channels] {
            std::vector<int> controls = idleSessions(socketPath, 1);
            if (controls.empty()) return controls;
            std::vector<int> offered;
            for (size_t c = 0; c < channels; ++c) {
                const int channel = raw_frames::offerChannel(controls[0]);
                if (channel < 0 || !pingAnswered(channel)) return std::vector<int>{};
                offered.push_back(channel);
            }
            if (busy && !startEndlessDump(controls[0], offered[0], 0)) return std::vector<int>{};
            return controls;
        });
        ASSERT_EQ(held, 1) << "process " << p;
    }
    ASSERT_GE(attackers.size(), 2u);
    // The new client: its session, then calls at once that each need a
    // channel of their own (ioctl 4 stays 20 ms in the call).
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr) << service.stderrText();
    constexpr int kCalls = 4;
    std::vector<binder_status_t> statuses(kCalls, STATUS_UNKNOWN_ERROR);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCalls; ++t) {
        callers.emplace_back([&, t] {
            std::vector<uint8_t> answer;
            statuses[t] = nfc->ioctl(4, {}, &answer).getStatus();
        });
    }
    for (std::thread& t : callers) t.join();
    for (int t = 0; t < kCalls; ++t) EXPECT_EQ(statuses[t], STATUS_OK) << "call " << t;
    // And another client process.
    Child client;
    ASSERT_TRUE(client.start({ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, "5"},
                             dir.path() + "/client.err"));
    ASSERT_TRUE(client.exitsWithin(static_cast<int>(4 * kPromptly.count())));
    EXPECT_EQ(client.exitCode(), 0) << client.stderrText();
    EXPECT_EQ(attackers.front()->closedByService(), 0) << "a session with a call in flight went";
    int closed = 0;
    for (size_t p = 1; p < attackers.size(); ++p) {
        const int of = attackers[p]->closedByService();
        ASSERT_GE(of, 0);
        closed += of;
    }
    EXPECT_GE(closed, 1);
    EXPECT_LE(closed, 2) << "one session frees room for both clients";
    service.kill();
}

// The resident memory of process `pid`, in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Processes that each send all but the last byte of large frames on their
// sessions, together asking the service to hold more than its total of
// memory for frames in progress: the service holds no more than the total,
// and a legitimate client's new session and its call of nearly 1 MiB (which
// never arrives in one read, so it is a frame in progress too) succeed, a
// session of one of theirs going for it.
TEST_F(ConcurrencyHostilePeer, FrameMemoryOfManyProcessesMakesWayForALargeCall) {
    const AHostSocketLimits limits = AHost_getSocketLimits();
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    const std::string socketPath = path;
    constexpr size_t kLarge = 1 << 20;
    constexpr int kProcesses = 8;
    constexpr int kSessionsEach = 2;
    // A third more than the total, each process within its own ceiling.
    const size_t framesEach = limits.processMemoryBudget * 4 / 3 / kLarge / kProcesses;
    ASSERT_LE(framesEach * kLarge, limits.peerMemoryShare);
    const size_t framesPerSession = (framesEach + kSessionsEach - 1) / kSessionsEach;
    const std::vector<uint8_t> frame = frameCutShort(7, kLarge, 64 + kLarge - 1);
    [[maybe_unused]] const long before = residentKiB(service_.pid());
    std::vector<std::unique_ptr<AttackerProcess>> attackers;
    for (int p = 0; p < kProcesses; ++p) {
        attackers.push_back(std::make_unique<AttackerProcess>());
        const int held = attackers.back()->start([&] {
            std::vector<int> controls = idleSessions(socketPath, kSessionsEach);
            for (const int control : controls) {
                for (size_t f = 0; f < framesPerSession; ++f) {
                    const int channel = raw_frames::offerChannel(control);
                    // A session the service ended for the total fails here.
                    if (channel < 0 ||
                        !raw_frames::writeAll(channel, frame.data(), frame.size())) {
                        break;
                    }
                }
            }
            return controls;
        });
        ASSERT_EQ(held, kSessionsEach) << "process " << p;
    }
    // The frames are held for now, within the total.
    [[maybe_unused]] const long during = residentKiB(service_.pid());
    // The legitimate client: a new session and its large call, then small
    // ones.
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    const std::vector<uint8_t> data(kLarge - 4096, 7);
    std::vector<uint8_t> echoed;
    const ndk::ScopedAStatus status = nfc->ioctl(5, data, &echoed);
    EXPECT_TRUE(status.isOk()) << status.getDescription() << "\n" << service_.stderrText();
    EXPECT_TRUE(echoed == data);
    bool required = false;
    EXPECT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
    EXPECT_NE(service_.stderrText().find("closed to make room for a process holding less memory"),
              std::string::npos)
            << service_.stderrText();
    int closed = 0;
    for (const auto& attacker : attackers) {
        const int of = attacker->closedByService();
        ASSERT_GE(of, 0);
        closed += of;
    }
    EXPECT_GE(closed, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The attack took hold (half the total at least), and never past the
    // total, with room for what sessions and channels cost besides.
    const long totalKiB = static_cast<long>(limits.processMemoryBudget / 1024);
    EXPECT_GT(during, before + totalKiB / 2) << during << " KiB, " << before << " KiB before";
    EXPECT_LT(during, before + totalKiB + 16 * 1024)
            << during << " KiB, " << before << " KiB before";
    EXPECT_LT(residentKiB(service_.pid()), before + totalKiB + 16 * 1024);
#endif
}

TEST_F(ConcurrencyHostilePeer, ChannelsGiveBackTheStorageOfLargeRequests) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    ASSERT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
    const long before = residentKiB(service_.pid());
    ASSERT_GT(before, 0);
    // Large requests on many channels at once (one per calling thread),
    // then nothing: the session idles with all its channels.
    constexpr int kChannels = 32;
    const std::vector<uint8_t> data(900 * 1024, 7);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int t = 0; t < kChannels; ++t) {
        callers.emplace_back([&] {
            std::vector<uint8_t> echoed;
            if (!nfc->ioctl(5, data, &echoed).isOk() || echoed != data) failed++;
        });
    }
    for (std::thread& t : callers) t.join();
    ASSERT_EQ(failed.load(), 0);
    // Within a few MiB of where it was, soon.
    long after = 0;
    const bool settled = ipc_process::eventually([&] {
        after = residentKiB(service_.pid());
        return after < before + 8 * 1024;
    });
    EXPECT_TRUE(settled) << "resident " << after << " KiB, " << before << " KiB before";
}

// Sessions that each made one call of an ordinary large size and then idle:
// their channels keep only a few KiB each (with shared memory, one page more:
// the first of the channel's region, which holds its words and is shared
// with the client).
TEST_F(ConcurrencyHostilePeer, IdleSessionsCostAFewKiBEach) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    if (kEmulatorArgs[0] != nullptr) {
        GTEST_SKIP() << "under an emulator the service's resident memory holds the emulator's "
                        "translations of the code the sessions run, megabytes more than they keep";
    }
    ASSERT_TRUE(legitimateCallsWithin(kPromptly));
    const long before = residentKiB(service_.pid());
    ASSERT_GT(before, 0);
    constexpr int kSessions = 32;
    const std::vector<uint8_t> data(120 * 1024, 7);
    std::vector<std::shared_ptr<IZelNfc>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
        ASSERT_NE(nfc, nullptr);
        std::vector<uint8_t> echoed;
        ASSERT_TRUE(nfc->ioctl(5, data, &echoed).isOk());
        sessions.push_back(std::move(nfc));
    }
    long after = 0;
    const bool settled = ipc_process::eventually([&] {
        after = residentKiB(service_.pid());
        return after < before + kSessions * (AHost_getSocketLimits().sharedMemorySlotBytes > 0 ? 24 : 16);
    });
    EXPECT_TRUE(settled) << "resident " << after << " KiB, " << before << " KiB before, "
                         << (after - before) / kSessions << " KiB per idle session";
}

// A descriptor of a file system that never answers (the test's own FUSE
// server), sent every way a peer can send one. Whatever the service does
// with it must never wait on it where it serves anyone: a legitimate
// client's new session and calls still succeed, SIGTERM frees the
// registration at once for a new service, and the old process ends once the
// file system's server is gone.
class ConcurrencyBlockingDescriptor : public ::testing::Test {
protected:
    // Few descriptors, so that a peer's share is soon spent.
    static constexpr int kLimit = 64;
    void SetUp() override {
        // Before the service starts, so that the server's processes hold
        // none of its descriptors.
        std::string whyNot;
        if (!fuse_.start(&whyNot)) {
            GTEST_SKIP() << "no FUSE file system of the test's own on this machine: " << whyNot;
        }
        ASSERT_TRUE(service_.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--threads", "1",
                                    "--fd-limit", std::to_string(kLimit)},
                                   dir_.path() + "/service.err"));
        ASSERT_EQ(service_.readLine(), "ready");
    }
    void TearDown() override {
        // The server first: a service held by it can only end after it.
        fuse_.stop();
        service_.kill();
        for (auto& next : next_) next->kill();
    }

    // A raw connection to the service, or -1 (with a failure).
    static int connectRaw() {
        char path[256];
        EXPECT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        const int control = AHost_connectRaw(path);
        EXPECT_GE(control, 0);
        return control;
    }

    // Whether a new service registers under the same name, in a process
    // started no later than `bound` from now.
    bool newServiceRegistersWithin(milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            auto next = std::make_unique<Child>();
            if (!next->start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance, "--threads", "1"},
                             dir_.path() + "/next.err")) {
                return false;
            }
            const bool ready = next->readLine() == "ready";
            next_.push_back(std::move(next));
            if (ready) return true;
            std::this_thread::sleep_for(milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // A fresh client's session and a few calls on it, within `bound`.
    bool legitimateCallsWithin(milliseconds bound) {
        pending_.push_back(std::async(std::launch::async, [] {
            ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
            std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
            if (service == nullptr) return false;
            for (int i = 0; i < 5; ++i) {
                bool required = false;
                if (!service->isJcopUpdateRequired(&required).isOk() || !required) return false;
            }
            return true;
        }));
        std::future<bool>& calls = pending_.back();
        return calls.wait_for(bound) == std::future_status::ready && calls.get();
    }

    PrivateRegistry dir_;
    Child service_;
    blocking_fuse::Server fuse_{emulator::command({ZELNFC_FUSE_SERVER_PATH})};
    std::vector<std::unique_ptr<Child>> next_;
    std::vector<std::future<bool>> pending_;
};

// A frame header's code, where a Descriptor frame names its dump.
constexpr size_t kCodeAt = 24;

// The descriptor in a Region frame, and the channel offer that names it:
// whether the region went.
bool sendAsRegion(int control, blocking_fuse::Server& fuse) {
    const uint32_t sharedMemory = 1;
    if (!raw_frames::hello(control, sharedMemory) ||
        !fuse.sendWithFile(control, raw_frames::frameOf(raw_frames::kRegion, {}))) {
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    std::vector<uint8_t> offer = raw_frames::frameOf(raw_frames::kChannel, {});
    const uint32_t withRegion = 1;
    std::memcpy(offer.data() + raw_frames::kFlagsAt, &withRegion, 4);
    // The service may have ended the session at the region already.
    (void)raw_frames::sendWithDescriptors(control, offer, {pair[1]});
    close(pair[0]);
    close(pair[1]);
    return true;
}

TEST_F(ConcurrencyBlockingDescriptor, NoWayOfSendingItHoldsTheService) {
    struct Case {
        const char* name;
        // Sends the file system's descriptor on the raw connection
        // `control`, as the case says.
        bool (*send)(int control, blocking_fuse::Server& fuse);
    };
    const Case cases[] = {
            {"with the hello",
             [](int control, blocking_fuse::Server& fuse) {
                 return fuse.sendWithFile(control, raw_frames::helloFrame()) &&
                        raw_frames::helloReply(control);
             }},
            {"as a channel",
             [](int control, blocking_fuse::Server& fuse) {
                 return raw_frames::hello(control) &&
                        fuse.sendWithFile(control, raw_frames::frameOf(raw_frames::kChannel, {}));
             }},
            {"as a region", &sendAsRegion},
            {"as a dump's descriptor that no dump takes",
             [](int control, blocking_fuse::Server& fuse) {
                 std::vector<uint8_t> frame = raw_frames::frameOf(raw_frames::kDescriptor, {});
                 const uint32_t code = 7;
                 std::memcpy(frame.data() + kCodeAt, &code, 4);
                 return raw_frames::hello(control) && fuse.sendWithFile(control, frame);
             }},
            {"on a frame that takes none",
             [](int control, blocking_fuse::Server& fuse) {
                 // The release of the reference the hello's reply gave.
                 const uint32_t entry[4] = {1, 0, 1, 0};
                 const std::vector<uint8_t> release(reinterpret_cast<const uint8_t*>(entry),
                                                    reinterpret_cast<const uint8_t*>(entry + 4));
                 return raw_frames::hello(control) &&
                        fuse.sendWithFile(control,
                                          raw_frames::frameOf(raw_frames::kRelease, release));
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int control = connectRaw();
        ASSERT_GE(control, 0);
        EXPECT_TRUE(c.send(control, fuse_));
        // The session ends, by the service's rules or once this side is
        // done, and with it whatever it held of the descriptor goes.
        ::shutdown(control, SHUT_WR);
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        close(control);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_TRUE(legitimateCallsWithin(kPromptly)) << service_.stderrText();
    }
    ::kill(service_.pid(), SIGTERM);
    EXPECT_TRUE(newServiceRegistersWithin(kPromptly)) << service_.stderrText();
    // The old process ends once nothing holds its threads.
    fuse_.stop();
    EXPECT_TRUE(service_.exitsWithin(ipc_process::kHangGuardMs)) << service_.stderrText();
    EXPECT_EQ(service_.exitCode(), 0) << service_.stderrText();
}

// A peer that sends the file again and again as dumps' descriptors, from
// two sessions, the first holding half its share: every one waits for the
// closer, charged to the peer, so the service holds no more of them than the
// peer's share (the session that goes past it ends, and new ones are
// refused), and another client process is served all the while. Once the
// file system's server is gone, every one of them is closed.
TEST_F(ConcurrencyBlockingDescriptor, ClosesThatWaitAreHeldToThePeersShare) {
    const AHostSocketLimits budgets = budgetsUnder(kLimit);
    const int baseline = openDescriptors(service_.pid());
    std::vector<int> sessions;
    uint32_t code = 0;
    for (const size_t dumps : {budgets.descriptorBudgetPerPeer / 2,
                               static_cast<size_t>(budgets.maxPendingDumps)}) {
        const int control = connectRaw();
        ASSERT_GE(control, 0);
        sessions.push_back(control);
        ASSERT_TRUE(raw_frames::hello(control));
        for (size_t d = 0; d < dumps; ++d, ++code) {
            std::vector<uint8_t> frame = raw_frames::frameOf(raw_frames::kDescriptor, {});
            std::memcpy(frame.data() + kCodeAt, &code, 4);
            if (!fuse_.sendWithFile(control, frame)) break;  // the session ended
        }
    }
    // Another session of the peer's is refused now.
    const int refused = connectRaw();
    ASSERT_GE(refused, 0);
    EXPECT_FALSE(raw_frames::hello(refused));
    close(refused);
    // Its share, and the one that took the second session past it, once the
    // refused connection's is closed.
    const int most = baseline + static_cast<int>(budgets.descriptorBudgetPerPeer) + 1;
    EXPECT_TRUE(ipc_process::eventually([&] { return openDescriptors(service_.pid()) <= most; }))
            << openDescriptors(service_.pid()) << " open, at most " << most;
    Child cli;
    ASSERT_TRUE(cli.start({ZELNFC_CLI_PATH, "jcop-update-required"}, dir_.path() + "/cli.err"));
    ASSERT_TRUE(cli.exitsWithin(static_cast<int>(kPromptly.count()))) << cli.stderrText();
    EXPECT_EQ(cli.exitCode(), 0) << cli.stderrText();
    for (int control : sessions) close(control);
    fuse_.stop();
    EXPECT_TRUE(ipc_process::eventually([&] { return openDescriptors(service_.pid()) == baseline; }))
            << openDescriptors(service_.pid()) << " open, " << baseline << " at rest";
}

// A descriptor that is no socket offered as a channel, and one that is no
// memory file passed as a region, are refused as before: the session ends
// with the rule the peer broke named.
TEST_F(ConcurrencyBlockingDescriptor, OffersOfItAreRefusedByTheRules) {
    struct Case {
        const char* name;
        bool (*send)(int control, blocking_fuse::Server& fuse);
        const char* rule;
    };
    const Case cases[] = {
            {"as a channel",
             [](int control, blocking_fuse::Server& fuse) {
                 return raw_frames::hello(control) &&
                        fuse.sendWithFile(control, raw_frames::frameOf(raw_frames::kChannel, {}));
             },
             "no new connected stream socket"},
            {"as a region", &sendAsRegion, "not a sealed memory file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int control = connectRaw();
        ASSERT_GE(control, 0);
        ASSERT_TRUE(c.send(control, fuse_));
        // Ended by the service, without this side hanging up.
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        close(control);
        EXPECT_TRUE(ipc_process::eventually(
                [&] { return service_.stderrText().find(c.rule) != std::string::npos; }))
                << service_.stderrText();
    }
    EXPECT_TRUE(legitimateCallsWithin(kPromptly));
}

// The reference service, whose dump waits for its reader only so long, and
// meanwhile stops on SIGTERM at once.
TEST(ReferenceServiceDump, AReaderThatNeverReadsDoesNotDelayStopping) {
    const PrivateRegistry dir;
    // Parameters enough for a dump far larger than a pipe holds.
    const std::string params = dir.path() + "/params";
    {
        std::ofstream out(params);
        for (int i = 0; i < 4000; ++i) out << "key." << i << "=" << std::string(100, 'v') << "\n";
    }
    Child service;
    ASSERT_TRUE(service.start({ZELNFC_SERVICE_PATH, "--params", params, "--threads", "1"},
                              dir.path() + "/service.err"));
    ASSERT_NE(service.readLine().find("serving"), std::string::npos) << service.stderrText();
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_NE(binder.get(), nullptr);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    std::thread dumper([&] { (void)AIBinder_dump(binder.get(), pipeFds[1], nullptr, 0); });
    // The dump has filled the pipe, and waits.
    EXPECT_TRUE(ipc_process::eventually([&] {
        int unread = 0;
        return ioctl(pipeFds[0], FIONREAD, &unread) == 0 &&
               unread >= fcntl(pipeFds[0], F_GETPIPE_SZ);
    }));
    ::kill(service.pid(), SIGTERM);
    EXPECT_TRUE(service.exitsWithin(static_cast<int>(kPromptly.count()))) << service.stderrText();
    close(pipeFds[0]);
    dumper.join();
    close(pipeFds[1]);
}

}  // namespace
