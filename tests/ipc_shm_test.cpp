// The shared-memory path between a client and a service process: which
// frames go by the slots and which by the socket, in what order; a peer that
// breaks the region's rules, or dies or never rings between publishing and
// waking, ends only its own session; nothing is left behind.

#include "support/ipc_process.h"
#include "support/raw_frames.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_manager.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_process::Child;
using ipc_process::eventually;
using ipc_process::openDescriptors;
using ipc_process::TempDir;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";

constexpr uint32_t kHelloSharedMemory = 1;
constexpr uint16_t kDoorbellFrame = 12;
// The region's layout: three lines of words, the two slots' lines, then the
// two payloads.
constexpr size_t kLine = 64;
constexpr size_t kRequestSlotAt = 3 * kLine;

size_t regionSize() { return 5 * kLine + 2 * AHost_getSocketLimits().sharedMemorySlotBytes; }

class SharedMemoryPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (AHost_getSocketLimits().sharedMemorySlotBytes == 0) {
            GTEST_SKIP() << "this process keeps to the socket path";
        }
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        service_.kill();
        unsetenv("ZELNFC_REGISTRY_DIR");
    }

    // The service, with `fault` (FAULT:N) armed when not empty.
    void startService(const std::string& fault = "") {
        std::vector<std::string> args = {ZELNFC_IPC_SERVICE_PATH, "serve", kInstance};
        if (!fault.empty()) args.insert(args.end(), {"--fail", fault});
        ASSERT_TRUE(service_.start(args, dir_.path() + "/service.err"));
        ASSERT_EQ(service_.readLine(), "ready") << service_.stderrText();
        idleDescriptors_ = openDescriptors(service_.pid());
    }

    static std::shared_ptr<IZelNfc> connect() {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        return IZelNfc::fromBinder(binder);
    }

    // A new session of a client process answers.
    static bool newSessionAnswers() {
        std::shared_ptr<IZelNfc> nfc = connect();
        bool required = false;
        return nfc != nullptr && nfc->isJcopUpdateRequired(&required).isOk() && required;
    }

    bool serviceBackToIdle() const {
        return eventually([&] { return openDescriptors(service_.pid()) == idleDescriptors_; });
    }

    // A raw session whose hello offered shared memory: its control socket,
    // or -1 when the service did not offer it back.
    static int rawSharedMemorySession() {
        char path[256];
        EXPECT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
        const int control = AHost_connectRaw(path);
        if (control < 0) return -1;
        uint32_t flags = 0;
        if (!raw_frames::hello(control, kHelloSharedMemory, &flags) ||
            (flags & kHelloSharedMemory) == 0) {
            close(control);
            return -1;
        }
        return control;
    }

    TempDir dir_;
    Child service_;
    int idleDescriptors_ = 0;
};

// A memory file of the region's size, sealed as `seals` says.
int memoryFile(unsigned seals) {
    const int fd = memfd_create("zelnfc-test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(regionSize())) != 0 ||
        (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SharedMemoryPath, FramesThatFitGoBySlotsTheRestByTheSocketInTheOrderSent) {
    ASSERT_NO_FATAL_FAILURE(startService());
    std::shared_ptr<IZelNfc> nfc = connect();
    ASSERT_NE(nfc, nullptr);
    const size_t slot = AHost_getSocketLimits().sharedMemorySlotBytes;

    struct Row {
        const char* what;
        size_t bytes;
        bool bySlot;
    };
    const Row rows[] = {
            {"16 B", 16, true},
            {"64 KiB", 64 * 1024, true},
            {"past the slot", slot + 1, false},
            {"512 KiB", 512 * 1024, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> data(row.bytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
        std::vector<uint8_t> echoed;
        ASSERT_TRUE(nfc->ioctl(5, data, &echoed).isOk());
        EXPECT_EQ(echoed, data);
        const AHostSharedMemoryCounts after = AHost_getSharedMemoryCounts();
        EXPECT_EQ(after.slotFramesSent - before.slotFramesSent, row.bySlot ? 1u : 0u);
        EXPECT_EQ(after.slotFramesReceived - before.slotFramesReceived, row.bySlot ? 1u : 0u);
        EXPECT_EQ(after.socketFramesBesideSlots - before.socketFramesBesideSlots,
                  row.bySlot ? 0u : 1u);
    }

    // A call by the socket between two by the slot, on the same channel,
    // keeps its place: each sees what the one before it did.
    for (int round = 0; round < 20; ++round) {
        const std::string key = "order." + std::to_string(round);
        bool stored = false;
        ASSERT_TRUE(nfc->setVendorParam(key, "v" + std::to_string(round), &stored).isOk());
        // A large two-way call (by the socket) between two small ones (by
        // the slot) on the same channel.
        std::vector<uint8_t> echoed;
        ASSERT_TRUE(nfc->ioctl(5, std::vector<uint8_t>(slot + 64, 1), &echoed).isOk());
        std::string value;
        ASSERT_TRUE(nfc->getVendorParam(key, &value).isOk());
        EXPECT_EQ(value, "v" + std::to_string(round));
    }
}

TEST_F(SharedMemoryPath, ARegionWithoutItsSealsEndsOnlyItsSession) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const struct {
        const char* what;
        unsigned seals;
    } cases[] = {
            {"no seals", 0},
            {"growing allowed", F_SEAL_SHRINK | F_SEAL_SEAL},
            {"shrinking allowed", F_SEAL_GROW | F_SEAL_SEAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int control = rawSharedMemorySession();
        ASSERT_GE(control, 0);
        const int region = memoryFile(c.seals);
        ASSERT_GE(region, 0);
        const int channel = raw_frames::offerChannel(control, region);
        close(region);
        ASSERT_GE(channel, 0);
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        close(channel);
        close(control);
        EXPECT_TRUE(newSessionAnswers());
        EXPECT_TRUE(serviceBackToIdle()) << service_.stderrText();
    }
    EXPECT_NE(service_.stderrText().find("a region that is not a sealed memory file"),
              std::string::npos)
            << service_.stderrText();
}

// A Region frame that breaks its own form ends only its session, and the
// service names the fault as the region frame's.
TEST_F(SharedMemoryPath, ARegionFrameOutOfItsFormEndsOnlyItsSessionAndIsNamed) {
    ASSERT_NO_FATAL_FAILURE(startService());
    constexpr uint16_t kRegionFrame = 13;
    const struct {
        const char* what;
        raw_frames::Fields fields;
        std::vector<uint8_t> data;
        bool withDescriptor;
    } cases[] = {
            {"without its descriptor", {kRegionFrame}, {}, false},
            {"with data", {kRegionFrame}, {1, 2, 3, 4}, true},
            {"with a code", {kRegionFrame, 0, 0, 7}, {}, true},
            {"with flags", {kRegionFrame, 0, 0, 0, 1}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int control = rawSharedMemorySession();
        ASSERT_GE(control, 0);
        const int region = memoryFile(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        ASSERT_GE(region, 0);
        const std::vector<uint8_t> frame = raw_frames::frameWith(c.fields, {}, c.data);
        ASSERT_TRUE(c.withDescriptor ? raw_frames::sendWithDescriptors(control, frame, {region})
                                     : raw_frames::writeAll(control, frame.data(), frame.size()));
        close(region);
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        close(control);
        EXPECT_TRUE(newSessionAnswers());
        EXPECT_TRUE(serviceBackToIdle()) << service_.stderrText();
    }
    const std::string err = service_.stderrText();
    size_t named = 0;
    for (size_t at = err.find("a region frame without its one descriptor"); at != std::string::npos;
         at = err.find("a region frame without its one descriptor", at + 1)) {
        ++named;
    }
    EXPECT_EQ(named, std::size(cases)) << err;
}

TEST_F(SharedMemoryPath, ACorruptSlotEndsOnlyItsSessionAndFreesWhatItHeld) {
    ASSERT_NO_FATAL_FAILURE(startService());
    // Each a request slot that breaks one rule, announced by a doorbell.
    const struct {
        const char* what;
        uint32_t sequence;
        uint32_t length;
        uint16_t kind;
    } cases[] = {
            {"the count jumps", 2, 64, 3},
            {"longer than the slot", 1, 0xffffffffu, 3},
            {"a kind no channel carries", 1, 64, 9},
            {"no whole frame inside", 1, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int control = rawSharedMemorySession();
        ASSERT_GE(control, 0);
        const int region = memoryFile(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        ASSERT_GE(region, 0);
        void* mapped = mmap(nullptr, regionSize(), PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* base = static_cast<uint8_t*>(mapped);
        const int channel = raw_frames::offerChannel(control, region);
        close(region);
        ASSERT_GE(channel, 0);
        uint8_t* line = base + kRequestSlotAt;
        std::memcpy(line + 16, &c.length, 4);
        std::memcpy(line + 20, &c.kind, 2);
        reinterpret_cast<std::atomic<uint32_t>*>(line)->store(c.sequence);
        const std::vector<uint8_t> doorbell = raw_frames::frameOf(kDoorbellFrame, {});
        ASSERT_TRUE(raw_frames::writeAll(channel, doorbell.data(), doorbell.size()));
        EXPECT_TRUE(raw_frames::closedByPeer(control));
        munmap(mapped, regionSize());
        close(channel);
        close(control);
        EXPECT_TRUE(newSessionAnswers());
        EXPECT_TRUE(serviceBackToIdle()) << service_.stderrText();
    }
}

// The service publishes its first reply (the call's reply) and then breaks
// a rule of the path at that point; the client's call ends as the fault
// says, nothing waits past its bound, and the next session is served.
TEST_F(SharedMemoryPath, AServiceThatBreaksOffBetweenPublishingAndWakingEndsCleanly) {
    const struct {
        const char* fault;
        bool answered;       // the call still gets its reply
        bool sessionEnds;    // and then the session is over
        bool serviceExits;
    } cases[] = {
            // A header the client's reader refuses: the session ends.
            {AHOST_FAULT_SHM_CORRUPT_HEADER, false, true, false},
            // The reply was published before the process died: taken, and the
            // death told after it.
            {AHOST_FAULT_SHM_EXIT_BEFORE_DOORBELL, true, true, true},
            // A ring that never comes: the sleeping caller looks again after
            // its slice and finds the reply.
            {AHOST_FAULT_SHM_NO_DOORBELL, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_NO_FATAL_FAILURE(startService(std::string(c.fault) + ":1"));
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
        ASSERT_NE(nfc, nullptr);
        // Command 4 stays 20 ms in the call: the caller has gone to sleep by
        // the time its reply is published.
        std::vector<uint8_t> reply;
        const ndk::ScopedAStatus status = nfc->ioctl(4, {}, &reply);
        EXPECT_EQ(status.isOk(), c.answered) << status.getDescription();
        if (!c.answered) {
            EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT);
        }
        if (c.sessionEnds) {
            EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(binder.get()); }));
            bool required = false;
            EXPECT_EQ(nfc->isJcopUpdateRequired(&required).getStatus(), STATUS_DEAD_OBJECT);
        } else {
            bool required = false;
            EXPECT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
        }
        nfc.reset();
        binder = ndk::SpAIBinder();
        if (c.serviceExits) {
            EXPECT_EQ(service_.wait(), 86);
        } else {
            EXPECT_TRUE(newSessionAnswers());
            EXPECT_TRUE(serviceBackToIdle()) << service_.stderrText();
            service_.kill();
        }
    }
}

// A ring that never comes, on a request (the service's channel waits in its
// pool's poll) or on a reply (the caller sleeps on its socket): the message
// is found by the next look of the sleeping side, within a sleep slice, not
// never.
TEST_F(SharedMemoryPath, ALostRingDelaysACallByNoMoreThanASleepSlice) {
    const struct {
        const char* what;
        bool inService;  // the fault is armed in the service, else here
    } cases[] = {
            {"the request's ring", false},
            {"the reply's ring", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = std::string(AHOST_FAULT_SHM_NO_DOORBELL) + ":1";
        ASSERT_NO_FATAL_FAILURE(startService(c.inService ? fault : ""));
        std::shared_ptr<IZelNfc> nfc = connect();
        ASSERT_NE(nfc, nullptr);
        // The service's first request arrives while its channel is in the
        // pool's poll, and command 4 keeps the call 20 ms in the service, so
        // that the caller is asleep when the reply is published: either ring
        // is due, and is dropped.
        if (!c.inService) AHost_failCall(AHOST_FAULT_SHM_NO_DOORBELL, 1, STATUS_OK);
        const auto started = std::chrono::steady_clock::now();
        std::vector<uint8_t> reply;
        const ndk::ScopedAStatus status = nfc->ioctl(4, {1, 2, 3}, &reply);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(status.isOk()) << status.getDescription();
        if (!c.inService) {
            EXPECT_FALSE(AHost_isFaultArmed(AHOST_FAULT_SHM_NO_DOORBELL));
            AHost_clearFaults();
        }
        // A bound of several slices, for slow runs under valgrind; a ring
        // lost for good would hold the call for ever.
        EXPECT_LT(took, std::chrono::seconds(2));
        bool required = false;
        EXPECT_TRUE(nfc->isJcopUpdateRequired(&required).isOk());
        nfc.reset();
        service_.kill();
    }
}


// Processes that each offer channels with regions, together a ninth more of
// them than the service's total of memory holds, each within its own
// ceiling: the regions past the total have their channels refused ("only the
// region", code 1) while their sessions go on, nobody's region goes for
// another's, and a new client's calls go on the socket path.
TEST_F(SharedMemoryPath, RegionsOfManyProcessesPastTheTotalAreRefusedAndCallsGoOnTheSocket) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const AHostSocketLimits limits = AHost_getSocketLimits();
    constexpr int kProcesses = 8;
    const size_t fit = limits.processMemoryBudget / regionSize();
    const size_t regionsEach = fit * 9 / 8 / kProcesses + 1;
    ASSERT_LE(regionsEach * regionSize(), limits.peerMemoryShare);
    ASSERT_LT(regionsEach, size_t{limits.maxChannelsPerSession});
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    // Each process says how many of its regions were taken and how many
    // refused with code 1 (-1, -1: it could not make its session), then
    // holds what it made until it is killed. Raw sockets only in the child.
    struct Attacker {
        pid_t pid;
        int report;
    };
    std::vector<Attacker> attackers;
    for (int p = 0; p < kProcesses; ++p) {
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            int32_t counts[2] = {-1, -1};
            const int control = AHost_connectRaw(path);
            uint32_t flags = 0;
            if (control >= 0 && raw_frames::hello(control, kHelloSharedMemory, &flags) &&
                (flags & kHelloSharedMemory) != 0) {
                std::vector<int> channels;
                for (size_t r = 0; r < regionsEach; ++r) {
                    const int region = memoryFile(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
                    if (region < 0) break;
                    const int channel = raw_frames::offerChannel(control, region);
                    close(region);
                    if (channel >= 0) channels.push_back(channel);
                }
                // A ping's answer on a plain channel: every offer before it
                // has been taken or refused.
                std::vector<uint8_t> ping = raw_frames::frameOf(raw_frames::kPing, {});
                const uint64_t one = 1;
                std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &one, 8);
                std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);
                std::vector<uint8_t> header(64);
                const int plain = raw_frames::offerChannel(control);
                if (plain >= 0 && raw_frames::writeAll(plain, ping.data(), ping.size()) &&
                    raw_frames::readAll(plain, header.data(), header.size()) && header[0] == 6) {
                    counts[0] = counts[1] = 0;
                    for (const int channel : channels) {
                        // A taken channel says nothing; a refused one has its
                        // Refused frame waiting.
                        pollfd ready{channel, POLLIN, 0};
                        uint32_t code = 0;
                        const bool answered =
                                poll(&ready, 1, 0) == 1 &&
                                raw_frames::readAll(channel, header.data(), header.size());
                        if (answered) std::memcpy(&code, header.data() + raw_frames::kCodeAt, 4);
                        if (!answered) {
                            ++counts[0];
                        } else if (header[0] == 11 && code == 1) {
                            ++counts[1];
                        }
                    }
                }
            }
            (void)!write(report[1], counts, sizeof counts);
            for (;;) pause();
        }
        close(report[1]);
        ASSERT_GT(pid, 0);
        attackers.push_back({pid, report[0]});
    }
    size_t taken = 0;
    size_t refused = 0;
    for (const Attacker& a : attackers) {
        int32_t counts[2] = {-1, -1};
        pollfd ready{a.report, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, ipc_process::kHangGuardMs), 1);
        EXPECT_EQ(read(a.report, counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
        EXPECT_GE(counts[0], 0) << "an attacker's session did not go on";
        taken += static_cast<size_t>(std::max(counts[0], 0));
        refused += static_cast<size_t>(std::max(counts[1], 0));
    }
    EXPECT_EQ(taken + refused, kProcesses * regionsEach);
    EXPECT_LE(taken, fit) << "past the total";
    EXPECT_GE(taken, fit - 1) << "refused within the total";

    // The library's calls: its first channel's region is refused, and the
    // call goes again without one; every call is answered, on the socket.
    std::shared_ptr<IZelNfc> nfc = connect();
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    const ndk::ScopedAStatus first = nfc->isJcopUpdateRequired(&required);
    EXPECT_TRUE(first.isOk()) << first.getDescription();
    const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> out;
        const ndk::ScopedAStatus status = nfc->ioctl(1, {1, 2}, &out);
        ASSERT_TRUE(status.isOk()) << status.getDescription();
        EXPECT_EQ(out, (std::vector<uint8_t>{2, 1}));
    }
    EXPECT_EQ(AHost_getSharedMemoryCounts().slotFramesSent, before.slotFramesSent);
    EXPECT_NE(service_.stderrText().find("refused a channel's region"), std::string::npos);
    EXPECT_EQ(service_.stderrText().find("closed to make room"), std::string::npos)
            << "a region made someone give way";
    for (const Attacker& a : attackers) {
        kill(a.pid, SIGKILL);
        (void)waitpid(a.pid, nullptr, 0);
        close(a.report);
    }
}

// A peer whose frames in progress leave less of its share of the service's
// memory than a region takes: a region it offers is refused on its channel
// (a raw peer reads a Refused frame, as any peer of the protocol knows it,
// and its session goes on), while the library's calls go on without one,
// on the socket path. Once the frames are gone, a new session's region is
// taken again.
TEST_F(SharedMemoryPath, RegionsPastThePeersShareAreRefusedAndCallsGoOnTheSocket) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const AHostSocketLimits limits = AHost_getSocketLimits();
    // Frames that stop a byte short, 64 of them, that leave less than a
    // region's size of the share.
    constexpr int kFrames = 64;
    const size_t frameData = limits.peerMemoryShare / kFrames - 1024;
    ASSERT_LT(limits.peerMemoryShare - kFrames * frameData, regionSize());
    ASSERT_LE(frameData, size_t{1} << 20);
    std::vector<uint8_t> frame =
            raw_frames::frameOf(raw_frames::kPing, std::vector<uint8_t>(frameData, 0));
    const uint64_t one = 1;
    std::memcpy(frame.data() + raw_frames::kTransactionIdAt, &one, 8);
    std::memcpy(frame.data() + raw_frames::kTargetAt, &one, 8);
    frame.pop_back();
    std::vector<int> sockets;
    std::vector<int> frameChannels;
    for (int s = 0; s < 2; ++s) {
        const int control = rawSharedMemorySession();
        ASSERT_GE(control, 0);
        sockets.push_back(control);
        for (int c = 0; c < kFrames / 2; ++c) {
            const int channel = raw_frames::offerChannel(control);
            ASSERT_GE(channel, 0);
            frameChannels.push_back(channel);
        }
    }
    std::vector<std::thread> writers;
    for (const int channel : frameChannels) {
        writers.emplace_back([&frame, channel] {
            (void)raw_frames::writeAll(channel, frame.data(), frame.size());
        });
    }
    for (std::thread& t : writers) t.join();

    // A raw peer's region: refused on its channel, the session going on.
    const int control = rawSharedMemorySession();
    ASSERT_GE(control, 0);
    const int region = memoryFile(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    ASSERT_GE(region, 0);
    const int refused = raw_frames::offerChannel(control, region);
    close(region);
    ASSERT_GE(refused, 0);
    std::vector<uint8_t> header(64);
    ASSERT_TRUE(raw_frames::readAll(refused, header.data(), header.size()));
    EXPECT_EQ(header[0], 11);  // Refused
    close(refused);
    const int plain = raw_frames::offerChannel(control);
    ASSERT_GE(plain, 0);
    std::vector<uint8_t> ping = raw_frames::frameOf(raw_frames::kPing, {});
    std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &one, 8);
    std::memcpy(ping.data() + raw_frames::kTargetAt, &one, 8);
    ASSERT_TRUE(raw_frames::writeAll(plain, ping.data(), ping.size()));
    ASSERT_TRUE(raw_frames::readAll(plain, header.data(), header.size()));
    EXPECT_EQ(header[0], 6) << "the session went on without the region";
    close(plain);
    close(control);

    // The library's calls: the first one's channel has its region refused,
    // and goes again on a channel without one; every call is answered, on
    // the socket path.
    std::shared_ptr<IZelNfc> nfc = connect();
    ASSERT_NE(nfc, nullptr);
    bool required = false;
    const ndk::ScopedAStatus first = nfc->isJcopUpdateRequired(&required);
    EXPECT_TRUE(first.isOk()) << first.getDescription();
    // (The refused channel's request may have gone by its slot.)
    const AHostSharedMemoryCounts before = AHost_getSharedMemoryCounts();
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> out;
        const ndk::ScopedAStatus status = nfc->ioctl(1, {1, 2}, &out);
        ASSERT_TRUE(status.isOk()) << status.getDescription();
        EXPECT_EQ(out, (std::vector<uint8_t>{2, 1}));
    }
    EXPECT_EQ(AHost_getSharedMemoryCounts().slotFramesSent, before.slotFramesSent);

    // The frames end with their sessions at their deadline; the share is
    // free again for a new session's region.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(raw_frames::closedByPeer(sockets[static_cast<size_t>(i)]));
    for (int fd : frameChannels) close(fd);
    for (int fd : sockets) close(fd);
    EXPECT_TRUE(eventually([&] {
        const AHostSharedMemoryCounts start = AHost_getSharedMemoryCounts();
        std::shared_ptr<IZelNfc> fresh = connect();
        bool answered = false;
        return fresh != nullptr && fresh->isJcopUpdateRequired(&answered).isOk() &&
               AHost_getSharedMemoryCounts().slotFramesSent > start.slotFramesSent;
    })) << service_.stderrText();
}

}  // namespace
