#include "socket/received_fd.h"

#include "base/limits.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace binder_host {

DescriptorKind descriptorKind(int fd) {
    if (fd < 0) return DescriptorKind::None;
    // Each of these is answered by the descriptor's open file itself: a
    // socket's options, a shmem or hugetlbfs file's seals, a pipe's buffer.
    // A file of any other kind fails them at once (ENOTSOCK, EINVAL, EBADF)
    // without asking its file system anything.
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
        int domain = 0;
        length = sizeof domain;
        const bool local = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                          domain == AF_UNIX;
        return local ? DescriptorKind::UnixSocket : DescriptorKind::Socket;
    }
    if (fcntl(fd, F_GET_SEALS) >= 0) return DescriptorKind::Memory;
    if (fcntl(fd, F_GETPIPE_SZ) >= 0) return DescriptorKind::Pipe;
    return DescriptorKind::Other;
}

namespace {

// The closer threads and what waits for them. Leaked on purpose, like the
// other threads of the platform: a close one is held in may outlast main.
class Closer {
public:
    static Closer& get() {
        static Closer* closer = new Closer;
        return *closer;
    }

    // False when no thread could be started for it and none runs: the
    // caller keeps the descriptor.
    bool add(UniqueFd fd, DescriptorCharge charge) {
        const pid_t pid = charge.peerPid();
        std::lock_guard<std::mutex> lock(mutex_);
        Peer& peer = peers_[pid];
        if (!peer.hasThread && !startLocked(pid)) {
            if (threads_ == 0) {
                if (peer.count == 0) peers_.erase(pid);
                return false;
            }
            // Every thread is taken: the next that comes free serves it.
            waitingForThread_.push_back(pid);
        }
        peer.queue.push_back(Entry{std::move(fd), std::move(charge)});
        ++peer.count;
        ++waiting_;
        return true;
    }

    size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

    size_t closingFor(pid_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(pid);
        return it != peers_.end() ? it->second.count : 0;
    }

private:
    struct Entry {
        UniqueFd fd;
        DescriptorCharge charge;
    };
    struct Peer {
        std::deque<Entry> queue;
        size_t count = 0;  // queued, and the one being closed
        bool hasThread = false;
    };

    // Requires mutex_: a thread of its own for `pid`'s closes, unless
    // kMaxCloserThreads run or none can be started.
    bool startLocked(pid_t pid) {
        if (threads_ >= kMaxCloserThreads) return false;
        try {
            std::thread([this, pid] { run(pid); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++threads_;
        peers_[pid].hasThread = true;
        return true;
    }

    // Closes `pid`'s descriptors, then those of the peers that waited for a
    // thread, until none is left.
    void run(pid_t pid) {
        for (;;) {
            Entry entry;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!nextLocked(&pid, &entry)) {
                    --threads_;
                    return;
                }
            }
            // May wait as long as the descriptor's file system likes: no one
            // waits on this thread.
            entry.fd.reset();
            entry.charge = DescriptorCharge();
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = peers_.find(pid);
            if (it != peers_.end() && --it->second.count == 0 && !it->second.hasThread) {
                peers_.erase(it);
            }
            --waiting_;
        }
    }

    // Requires mutex_: the next descriptor for the thread serving *pid,
    // moving it on to a peer waiting for a thread once *pid has none left;
    // false when no one waits.
    bool nextLocked(pid_t* pid, Entry* entry) {
        for (;;) {
            auto it = peers_.find(*pid);
            if (it != peers_.end() && !it->second.queue.empty()) {
                *entry = std::move(it->second.queue.front());
                it->second.queue.pop_front();
                return true;
            }
            if (it != peers_.end()) {
                it->second.hasThread = false;
                if (it->second.count == 0) peers_.erase(it);
            }
            for (;;) {
                if (waitingForThread_.empty()) return false;
                const pid_t next = waitingForThread_.front();
                waitingForThread_.pop_front();
                auto waiting = peers_.find(next);
                if (waiting != peers_.end() && !waiting->second.hasThread &&
                    !waiting->second.queue.empty()) {
                    waiting->second.hasThread = true;
                    *pid = next;
                    break;
                }
            }
        }
    }

    std::mutex mutex_;
    // Guarded by mutex_.
    std::unordered_map<pid_t, Peer> peers_;
    std::deque<pid_t> waitingForThread_;
    size_t threads_ = 0;
    size_t waiting_ = 0;  // queued, and those being closed
};

}  // namespace

void closeReceived(UniqueFd fd, DescriptorKind kind, DescriptorCharge charge) {
    if (!fd.valid()) return;
    if (closesAtOnce(kind)) {
        fd.reset();
        return;
    }
    if (Closer::get().add(std::move(fd), std::move(charge))) return;
    // No thread to close it on: kept open, which costs a descriptor, rather
    // than closed here, which could hold this thread for good.
    std::fprintf(stderr, "zelnfc: kept a received descriptor open: no thread to close it on\n");
    (void)fd.release();
}

size_t descriptorsWaitingToClose() { return Closer::get().waiting(); }

size_t descriptorsClosingFor(pid_t pid) { return Closer::get().closingFor(pid); }

ReceivedFd::ReceivedFd(UniqueFd fd, std::shared_ptr<const DescriptorOwner> owner)
    : fd_(std::move(fd)), kind_(descriptorKind(fd_.get())), owner_(std::move(owner)) {}

UniqueFd ReceivedFd::takeClosableAtOnce() {
    if (!closesAtOnce(kind_)) {
        reset();
        return UniqueFd();
    }
    kind_ = DescriptorKind::None;
    charge_ = DescriptorCharge();
    owner_.reset();
    return std::move(fd_);
}

bool ReceivedFd::chargeToOwner() {
    if (!fd_.valid() || closesAtOnce(kind_) || owner_ == nullptr) return true;
    const bool closingWithin =
            owner_->peer == nullptr || descriptorsClosingFor(owner_->peer->holder) < kMaxClosingPerPeer;
    if (charge_.held()) return closingWithin;
    if (charge_.take(owner_->session, owner_->peer) == DescriptorCharge::Outcome::Charged) {
        return closingWithin;
    }
    charge_.force(owner_->session, owner_->peer);
    return false;
}

void ReceivedFd::reset() noexcept {
    (void)chargeToOwner();
    closeReceived(std::move(fd_), kind_, std::move(charge_));
    kind_ = DescriptorKind::None;
    owner_.reset();
}

}  // namespace binder_host
