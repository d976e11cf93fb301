// A channel the peer offered, as this process's thread pool serves it
// (incoming_channel.h).

#include "socket/incoming_channel.h"

#include "base/limits.h"
#include "socket/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

namespace binder_host {

bool hasUnreadBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

namespace {

// The sockets of every incoming channel of the process, by device and inode.
std::mutex gClaimedMutex;
std::set<std::pair<uint64_t, uint64_t>>& claimedSockets() {
    static auto* claimed = new std::set<std::pair<uint64_t, uint64_t>>;
    return *claimed;
}

}  // namespace

bool IncomingChannel::claimSocket(int fd) {
    struct stat st;
    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // The socket queries first: they fail at once on anything else, while
    // fstat of a file can wait on its file system. A socket's never does.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
        (length = sizeof domain, getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length)) != 0 ||
        domain != AF_UNIX || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(gClaimedMutex);
    return claimedSockets()
            .emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))
            .second;
}

IncomingChannel::IncomingChannel(UniqueFd fd, size_t maxData, std::shared_ptr<Session> session)
    : Channel(std::move(fd), Direction::Incoming, maxData),
      owner_(session->peerPid()),
      session_(std::move(session)) {
    struct stat st;
    if (fstat(Channel::fd(), &st) == 0) {
        socketDevice_ = static_cast<uint64_t>(st.st_dev);
        socketInode_ = static_cast<uint64_t>(st.st_ino);
    }
}

Served IncomingChannel::serveReady(bool (*mayLinger)()) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        session = session_;
    }
    if (session == nullptr) return Served::Over;
    // The pool's sweep may hand out the channel while the thread that
    // served it has not yet given it back to the poll: that thread does,
    // and the next sweep finds what it left.
    std::unique_lock<std::mutex> serving(servingMutex_, std::try_to_lock);
    if (!serving.owns_lock()) return Served::Parked;
    if (!unsent_.empty()) {
        switch (sendKept(fd(), &unsent_)) {
            case SendResult::Kept:
            case SendResult::KeptWithDescriptor:  // replies carry none
                return Served::WantsRoom;
            case SendResult::Failed:
                session->end("reply not sent", Session::Blame::Nobody);
                return Served::Over;
            case SendResult::Sent:
                replyGone();
                break;
        }
    }
    return session->serveIncoming(*this, mayLinger);
}

std::atomic<int> IncomingChannel::gRepliesWaiting{0};

IncomingChannel::~IncomingChannel() {
    replyGone();
    std::lock_guard<std::mutex> lock(gClaimedMutex);
    claimedSockets().erase({socketDevice_, socketInode_});
}

void IncomingChannel::keepReply(int64_t now) {
    if (replyWaitingSince_.exchange(now, std::memory_order_relaxed) == 0) {
        gRepliesWaiting.fetch_add(1, std::memory_order_relaxed);
    }
}

void IncomingChannel::replyGone() {
    if (replyWaitingSince_.exchange(0, std::memory_order_relaxed) != 0) {
        gRepliesWaiting.fetch_sub(1, std::memory_order_relaxed);
    }
}

void IncomingChannel::idle() {
    if (!socket().reader().betweenFrames()) return;
    data_.clearAndShrink(kChannelIdleCapacity);
    // The records of a large table are not kept either.
    if (meta_.capacity() > kChannelIdleMetaCapacity) std::vector<uint8_t>().swap(meta_);
}

bool IncomingChannel::frameStalled(int64_t now) const {
    return socket().reader().stalled(now) && !hasUnreadBytes(fd());
}

void IncomingChannel::detach() {
    std::shared_ptr<Session> session;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    session.swap(session_);
}

}  // namespace binder_host
