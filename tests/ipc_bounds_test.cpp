// What one session makes the service keep of its peer's, across processes: a
// raw peer that makes the service keep more than a session's share of its
// binders' descriptors, or of references it never acknowledges, loses its
// own session at the bound, and the service gives back all it held for it
// while a legitimate client goes on being served. (handle_table_test.cpp
// checks the bounds themselves to the byte and the reference.)

#include "support/ipc_echo.h"
#include "support/ipc_process.h"
#include "support/raw_frames.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ipc_process::openDescriptors;

const std::string kInstance = "vendor.tavik.test.IBounds/default";
const std::string kEchoInstance = kInstance + "/echo";

constexpr uint16_t kTransaction = 5;
constexpr uint16_t kReply = 6;
constexpr uint16_t kPing = 7;
constexpr uint32_t kSenderBinder = 1;
constexpr uint64_t kRoot = 1;  // the echo binder, in a session opened on its socket

// A request to the echo binder: its interface token, then one binder object
// that stands for the peer's binder `handle`, whose descriptor is
// `descriptorLength` bytes.
std::vector<uint8_t> echoRequest(uint32_t code, uint64_t transactionId, uint64_t handle,
                                 uint32_t descriptorLength) {
    // The data: the token (length, bytes, a NUL, padded to 4), the object.
    const std::string token = ipc_echo::kDescriptor;
    std::vector<uint8_t> data(4 + ((token.size() + 1 + 3) & ~size_t{3}), 0);
    const int32_t tokenLength = static_cast<int32_t>(token.size());
    std::memcpy(data.data(), &tokenLength, 4);
    std::memcpy(data.data() + 4, token.data(), token.size());
    const uint32_t objectOffset = static_cast<uint32_t>(data.size());
    data.insert(data.end(), {'b', 'n', 'd', 'r', 0, 0, 0, 0});
    // The record and its descriptor (padded to 8), then zeros up to the
    // data's 64-byte boundary.
    const size_t records = 24 + ((descriptorLength + 7) & ~size_t{7});
    const size_t meta = records + (64 - (40 + records) % 64) % 64;
    std::vector<uint8_t> f(40 + meta, 0);
    const uint32_t length = static_cast<uint32_t>(meta + data.size());
    const uint32_t objects = 1;
    const uint32_t dataLength = static_cast<uint32_t>(data.size());
    std::memcpy(f.data(), &kTransaction, 2);
    std::memcpy(f.data() + raw_frames::kLengthAt, &length, 4);
    std::memcpy(f.data() + raw_frames::kTransactionIdAt, &transactionId, 8);
    std::memcpy(f.data() + raw_frames::kTargetAt, &kRoot, 8);
    std::memcpy(f.data() + raw_frames::kCodeAt, &code, 4);
    std::memcpy(f.data() + raw_frames::kObjectCountAt, &objects, 4);
    std::memcpy(f.data() + raw_frames::kDataLengthAt, &dataLength, 4);
    std::memcpy(f.data() + 40, &objectOffset, 4);
    std::memcpy(f.data() + 44, &kSenderBinder, 4);
    std::memcpy(f.data() + 48, &handle, 8);
    std::memcpy(f.data() + 56, &descriptorLength, 4);
    std::memset(f.data() + 64, 'd', descriptorLength);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

struct Reply {
    uint64_t transactionId;
    int32_t status;
};

// The next reply on `channel`, read whole; false at the end of the stream.
bool readReply(int channel, Reply* reply) {
    uint8_t header[40];
    if (!raw_frames::readAll(channel, header, sizeof header)) return false;
    uint32_t length = 0;
    std::memcpy(&length, header + 4, 4);
    std::vector<uint8_t> body(length);
    if (!raw_frames::readAll(channel, body.data(), body.size())) return false;
    std::memcpy(&reply->transactionId, header + 8, 8);
    std::memcpy(&reply->status, header + 24, 4);
    return header[0] == kReply;
}

// A raw session on a service's socket, past its hello, with one channel
// offered; its sockets are closed with it.
class RawSession {
public:
    RawSession() = default;
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;
    ~RawSession() {
        if (channel_ >= 0) close(channel_);
        if (control_ >= 0) close(control_);
    }

    bool open(const std::string& socketPath) {
        control_ = AHost_connectRaw(socketPath.c_str());
        if (control_ < 0 || !raw_frames::hello(control_)) return false;
        channel_ = raw_frames::offerChannel(control_);
        return channel_ >= 0;
    }
    int control() const { return control_; }
    int channel() const { return channel_; }

private:
    int control_ = -1;
    int channel_ = -1;
};

class ConcurrencySessionBounds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start(ZELNFC_IPC_SERVICE_PATH, kInstance));
        char path[256];
        ASSERT_GT(AHost_getServiceSocketPath(kEchoInstance.c_str(), path, sizeof path), 0);
        echoPath_ = path;
        // A legitimate client, whose session is open before the raw peer's
        // and must outlive it.
        steady_.reset(AServiceManager_checkService(kEchoInstance.c_str()));
        ASSERT_NE(steady_.get(), nullptr);
        ASSERT_TRUE(AIBinder_associateClass(steady_.get(), ipc_echo::clientClass()));
        baselineBinders_ = liveBinders(steady_.get());
        ASSERT_GT(baselineBinders_, 0);
        baselineDescriptors_ = openDescriptors(service_.pid());
    }
    void TearDown() override {
        steady_.reset(nullptr);
        service_.stop();
    }

    // The binder records alive in the service, asked through `echo`; -1 when
    // the call fails.
    static int64_t liveBinders(AIBinder* echo) {
        AParcel* request = nullptr;
        AParcel* reply = nullptr;
        int64_t count = -1;
        if (AIBinder_prepareTransaction(echo, &request) == STATUS_OK &&
            AIBinder_transact(echo, ipc_echo::kLiveBinders, &request, &reply, 0) == STATUS_OK &&
            AParcel_readInt64(reply, &count) != STATUS_OK) {
            count = -1;
        }
        AParcel_delete(request);
        AParcel_delete(reply);
        return count;
    }

    // Everything the raw peer made the service keep has gone with its
    // session, and clients old and new are served.
    void expectServiceAsBefore() {
        EXPECT_TRUE(ipc_process::eventually([&] {
            return liveBinders(steady_.get()) == baselineBinders_;
        })) << liveBinders(steady_.get()) << " binder records, " << baselineBinders_ << " before";
        EXPECT_TRUE(ipc_process::eventually([&] {
            return openDescriptors(service_.pid()) == baselineDescriptors_;
        })) << openDescriptors(service_.pid()) << " descriptors open, " << baselineDescriptors_
            << " before";
        ndk::SpAIBinder fresh(AServiceManager_checkService(kEchoInstance.c_str()));
        ASSERT_NE(fresh.get(), nullptr);
        ASSERT_TRUE(AIBinder_associateClass(fresh.get(), ipc_echo::clientClass()));
        EXPECT_EQ(liveBinders(fresh.get()), baselineBinders_);
    }

    // The line the service logged about ending a session, or "".
    std::string endedLine() const {
        const std::string text = service_.stderrText();
        const size_t at = text.find("ended the session");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }

    ipc_process::ServiceInRegistry service_;
    std::string echoPath_;
    ndk::SpAIBinder steady_;
    int64_t baselineBinders_ = 0;
    int baselineDescriptors_ = 0;
};

// Binders of the peer's, each under a new handle with a descriptor as long as
// a record may carry, that the service keeps (it watches each for its
// death): up to the bound the session is served, the next one ends it.
TEST_F(ConcurrencySessionBounds, DescriptorsPastTheSessionsShareEndOnlyThatSession) {
    const AHostSocketLimits limits = AHost_getSocketLimits();
    const uint32_t length = limits.maxDescriptorLength;
    const uint64_t fitting = limits.maxImportedDescriptorBytes / length;
    RawSession peer;
    ASSERT_TRUE(peer.open(echoPath_));
    const int channel = peer.channel();
    for (uint64_t id = 1; id <= fitting; ++id) {
        const std::vector<uint8_t> watch = echoRequest(ipc_echo::kWatch, id, 100 + id, length);
        ASSERT_TRUE(raw_frames::writeAll(channel, watch.data(), watch.size()));
        Reply reply{};
        ASSERT_TRUE(readReply(channel, &reply)) << "request " << id << " of " << fitting << ": "
                                                << endedLine();
        ASSERT_EQ(reply.transactionId, id);
        ASSERT_EQ(reply.status, STATUS_OK);
    }
    // The service keeps them all, and the session at the bound still works.
    EXPECT_EQ(liveBinders(steady_.get()), baselineBinders_ + static_cast<int64_t>(fitting));
    std::vector<uint8_t> ping = raw_frames::frameOf(raw_frames::kPing, {});
    const uint64_t pingId = fitting + 1;
    std::memcpy(ping.data() + raw_frames::kTransactionIdAt, &pingId, 8);
    std::memcpy(ping.data() + raw_frames::kTargetAt, &kRoot, 8);
    ASSERT_TRUE(raw_frames::writeAll(channel, ping.data(), ping.size()));
    Reply pong{};
    ASSERT_TRUE(readReply(channel, &pong));
    EXPECT_EQ(pong.status, STATUS_OK);
    EXPECT_EQ(endedLine(), "");

    // One more descriptor, however short: no reply, and the session is over.
    const std::vector<uint8_t> past = echoRequest(ipc_echo::kWatch, fitting + 2, 1, 1);
    ASSERT_TRUE(raw_frames::writeAll(channel, past.data(), past.size()));
    Reply unexpected{};
    ASSERT_FALSE(readReply(channel, &unexpected)) << "served past the bound";
    EXPECT_TRUE(raw_frames::closedByPeer(peer.control()));
    EXPECT_NE(endedLine().find("too many"), std::string::npos) << service_.stderrText();
    expectServiceAsBefore();
}

// Requests that make the service reply with the peer's own binder, whose
// replies the peer never acknowledges with an Acquired: each reply pins a
// reference, and the one past the bound ends the session instead of going
// out.
TEST_F(ConcurrencySessionBounds, ReferencesNeverAcknowledgedEndOnlyThatSession) {
    const uint64_t bound = AHost_getSocketLimits().maxPinnedPerSession;
    RawSession peer;
    ASSERT_TRUE(peer.open(echoPath_));
    const int channel = peer.channel();
    // Requests go out ahead of their replies, which another thread reads
    // until the session ends or one more than the bound has come.
    uint64_t answered = 0;
    uint64_t wrong = 0;
    std::thread reader([&] {
        Reply reply{};
        while (answered <= bound && readReply(channel, &reply)) {
            ++answered;
            if (reply.transactionId != answered || reply.status != STATUS_OK) ++wrong;
        }
    });
    for (uint64_t id = 1; id <= bound + 1; ++id) {
        const std::vector<uint8_t> echo = echoRequest(ipc_echo::kEcho, id, 7, 8);
        if (!raw_frames::writeAll(channel, echo.data(), echo.size())) break;
    }
    reader.join();
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(answered, bound) << endedLine();
    EXPECT_TRUE(raw_frames::closedByPeer(peer.control()));
    EXPECT_NE(endedLine().find("does not acknowledge"), std::string::npos)
            << service_.stderrText();
    expectServiceAsBefore();
}

}  // namespace
