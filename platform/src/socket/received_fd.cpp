#include "socket/received_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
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

// The closer thread and what waits for it. Leaked on purpose, like the
// other threads of the platform: a close it is held in may outlast main.
class Closer {
public:
    static Closer& get() {
        static Closer* closer = new Closer;
        return *closer;
    }

    // False when no thread could be started for it: the caller keeps the
    // descriptor.
    bool add(UniqueFd fd, DescriptorCharge charge) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            started_ = true;
        }
        queue_.push_back(Entry{std::move(fd), std::move(charge)});
        ++waiting_;
        wake_.notify_one();
        return true;
    }

    size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    struct Entry {
        UniqueFd fd;
        DescriptorCharge charge;
    };

    void run() {
        for (;;) {
            Entry entry;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                entry = std::move(queue_.front());
                queue_.pop_front();
            }
            // May wait as long as the descriptor's file system likes: no one
            // waits on this thread.
            entry.fd.reset();
            entry.charge = DescriptorCharge();
            std::lock_guard<std::mutex> lock(mutex_);
            --waiting_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    bool started_ = false;
    std::deque<Entry> queue_;
    size_t waiting_ = 0;  // queued, and the one being closed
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
    if (!fd_.valid() || closesAtOnce(kind_) || owner_ == nullptr || charge_.held()) return true;
    if (charge_.take(owner_->session, owner_->peer) == DescriptorCharge::Outcome::Charged) {
        return true;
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
