// A session's end as its threads race to it, the session driven directly
// through the platform's own headers: whichever thread ends it first, every
// thread waiting on one of its sockets is woken, though the peer keeps its
// end of that socket open.

#include "base/unique_fd.h"
#include "socket/session.h"
#include "socket/wire.h"
#include "support/raw_frames.h"

#include <android/binder_status.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using binder_host::Session;
using binder_host::UniqueFd;

using binder_host::wire::FrameHeader;
using binder_host::wire::FrameType;

constexpr uint16_t kChannelFrame = raw_frames::kChannel;
constexpr uint16_t kPingFrame = raw_frames::kPing;
constexpr size_t kHeaderSize = sizeof(FrameHeader);

// The raw frames the tests speak say what the codec says.
static_assert(raw_frames::kHello == static_cast<uint16_t>(FrameType::Hello) &&
                      raw_frames::kChannel == static_cast<uint16_t>(FrameType::Channel) &&
                      raw_frames::kRelease == static_cast<uint16_t>(FrameType::Release) &&
                      raw_frames::kTransaction == static_cast<uint16_t>(FrameType::Transaction) &&
                      raw_frames::kReply == static_cast<uint16_t>(FrameType::Reply) &&
                      raw_frames::kPing == static_cast<uint16_t>(FrameType::Ping) &&
                      raw_frames::kDump == static_cast<uint16_t>(FrameType::Dump) &&
                      raw_frames::kAcquired == static_cast<uint16_t>(FrameType::Acquired) &&
                      raw_frames::kDescriptor == static_cast<uint16_t>(FrameType::Descriptor) &&
                      raw_frames::kRefused == static_cast<uint16_t>(FrameType::Refused) &&
                      raw_frames::kDoorbell == static_cast<uint16_t>(FrameType::Doorbell) &&
                      raw_frames::kRegion == static_cast<uint16_t>(FrameType::Region),
              "frame types");
static_assert(raw_frames::kTypeAt == offsetof(FrameHeader, type) &&
                      raw_frames::kLengthAt == offsetof(FrameHeader, length) &&
                      raw_frames::kTransactionIdAt == offsetof(FrameHeader, transactionId) &&
                      raw_frames::kTargetAt == offsetof(FrameHeader, target) &&
                      raw_frames::kCodeAt == offsetof(FrameHeader, code) &&
                      raw_frames::kFlagsAt == offsetof(FrameHeader, flags) &&
                      raw_frames::kObjectCountAt == offsetof(FrameHeader, objectCount) &&
                      raw_frames::kDataLengthAt == offsetof(FrameHeader, dataLength) &&
                      raw_frames::kDataAt == binder_host::wire::kDataAlignment,
              "header fields");
// Only a guard against a hang.
constexpr std::chrono::seconds kHangGuard{10};
// The ends race afresh in each round.
constexpr int kRounds = 20;
// The reason the session ends for, long enough that the thread ending it
// spends milliseconds formatting its log line (the whole reason is read,
// though only the start of it is written) after the session is marked ended
// and before it shuts the sockets down: the finish gets there first.
constexpr size_t kReasonLength = size_t{4} << 20;

// Reads one frame from `fd`, the descriptor riding on it into *passed (when
// given); its type, or 0 when none came whole.
uint16_t readFrame(int fd, UniqueFd* passed = nullptr) {
    uint8_t header[kHeaderSize];
    if (raw_frames::pollOne(fd, POLLIN, raw_frames::kWaitMs) <= 0) return 0;
    iovec iov{header, sizeof header};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) return 0;
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS && passed != nullptr) {
        int received;
        std::memcpy(&received, CMSG_DATA(c), sizeof received);
        passed->reset(received);
    }
    if (static_cast<size_t>(n) < sizeof header &&
        !raw_frames::readAll(fd, header + n, sizeof header - static_cast<size_t>(n))) {
        return 0;
    }
    uint16_t type;
    uint32_t length;
    std::memcpy(&type, header, sizeof type);
    std::memcpy(&length, header + 4, sizeof length);
    std::vector<uint8_t> rest(length);
    if (!raw_frames::readAll(fd, rest.data(), rest.size())) return 0;
    return type;
}

// A call waits for its reply on the channel it offered; one thread ends the
// session on a violation while another finishes it as soon as it sees it
// ended (as the I/O thread does once the control socket hangs up). The
// finish overtakes the end and takes the channels away before the end has
// shut them down: the call is woken all the same, and not by the peer, which
// keeps its end of the channel open.
TEST(ConcurrencySessionEnd, ACallIsWokenWhicheverThreadEndsTheSessionFirst) {
    const std::string reason(kReasonLength, 'r');
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd control(pair[0]);
        const UniqueFd peer(pair[1]);
        ASSERT_EQ(fcntl(control.get(), F_SETFL, O_NONBLOCK), 0);
        const std::shared_ptr<Session> session =
                Session::create(std::move(control), getuid(), getpid(), size_t{1} << 20);
        auto call = std::async(std::launch::async, [&session] { return session->ping(1); });
        UniqueFd channel;
        ASSERT_EQ(readFrame(peer.get(), &channel), kChannelFrame);
        ASSERT_TRUE(channel.valid());
        ASSERT_EQ(readFrame(channel.get()), kPingFrame);

        std::thread finisher([&session] {
            while (session->isAlive()) {
            }
            session->finish();
        });
        session->end(reason.c_str(), Session::Blame::Peer);
        finisher.join();
        const bool woken = call.wait_for(kHangGuard) == std::future_status::ready;
        // Else the peer lets the call go, for the test to end.
        if (!woken) channel.reset();
        ASSERT_TRUE(woken) << "the call still waits on a channel of the ended session";
        EXPECT_EQ(call.get(), STATUS_DEAD_OBJECT);
    }
}

}  // namespace
