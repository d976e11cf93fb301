#include "socket/dump_relay.h"

#include "base/limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace binder_host {

DumpSink dumpSinkKind(const ReceivedFd& fd) {
    switch (fd.kind()) {
        case DescriptorKind::None:
            return DumpSink::Unusable;
        case DescriptorKind::UnixSocket:
        case DescriptorKind::Socket:
            return DumpSink::Socket;
        case DescriptorKind::Memory:
            return DumpSink::Plain;
        case DescriptorKind::Pipe: {
            // An anonymous pipe's link names it "pipe:[inode]"; a FIFO's is
            // its path, built from the names the kernel holds (never asked of
            // its file system).
            char link[16] = {};
            const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
            const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            const bool anonymous = n > 0 && std::strncmp(link, "pipe:[", 6) == 0;
            return anonymous ? DumpSink::Reopened : DumpSink::NamedPipe;
        }
        case DescriptorKind::Other:
            break;
    }
    // A file's open flags are the descriptor's own: no directory, nor any
    // file open only for reading, takes a dump.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return DumpSink::Unusable;
    }
    // The size query is answered from the inode for a regular file (of any
    // file system, a peer's FUSE one among them, whose server is never
    // asked); anything else it fails on is a device, its driver's.
    loff_t size = 0;
    if (ioctl(fd.get(), FIOQSIZE, &size) == 0) return DumpSink::Plain;
    if (errno == ENOTTY) return DumpSink::Reopened;
    // No answer to the query at all (an emulator that does not know it):
    // a file with a position (which the file's own object keeps; a terminal
    // has none) whose name the kernel does not give under /dev.
    char link[8] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    const bool device = n >= 5 && std::strncmp(link, "/dev/", 5) == 0;
    return !device && lseek(fd.get(), 0, SEEK_CUR) >= 0 ? DumpSink::Plain : DumpSink::Reopened;
}

namespace {

// Writers given up on whose write has not returned yet.
std::atomic<int> gStuckWriters{0};

}  // namespace

// One write at a time handed to a thread of its own. The buffer is the
// writer's, so that a write that outlasts the relay reads no memory of it.
struct DumpRelay::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> buffer;
    bool pending = false;  // a write handed over and not done
    bool givenUp = false;  // the relay waits for it no more
    ssize_t result = 0;
    int error = 0;

    static void run(std::shared_ptr<Writer> self, int fd) {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->pending || self->givenUp; });
            if (!self->pending) return;
            lock.unlock();
            const ssize_t n = write(fd, self->buffer.data(), self->buffer.size());
            const int error = errno;
            lock.lock();
            self->result = n;
            self->error = error;
            self->pending = false;
            if (self->givenUp) {
                // The descriptor may be closed, and its number another's:
                // nothing more is written.
                gStuckWriters.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            self->changed.notify_all();
        }
    }
};

DumpRelay::DumpRelay(ReceivedFd sink) : sink_(std::move(sink)) {
    kind_ = dumpSinkKind(sink_);
    // A regular file of a file system other than the kernel's memory one.
    boundedWrites_ = kind_ == DumpSink::Plain && sink_.kind() == DescriptorKind::Other &&
                     gStuckWriters.load(std::memory_order_relaxed) < kMaxStuckDumpWriters;
    if (kind_ == DumpSink::Reopened) {
        // The same pipe or device through an open file of our own, whose
        // flags are ours to set. Never a file of a peer's file system (see
        // dump_relay.h), whose open would ask its server.
        const std::string path = "/proc/self/fd/" + std::to_string(sink_.get());
        ownFile_.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    int pipeFds[2];
    if (kind_ == DumpSink::Unusable || pipe2(pipeFds, O_CLOEXEC) != 0) {
        closeSink();
        return;
    }
    output_.reset(pipeFds[0]);
    input_.reset(pipeFds[1]);
    try {
        thread_ = std::thread(&DumpRelay::run, this);
    } catch (const std::system_error&) {
        input_.reset();
        output_.reset();
        closeSink();
    }
}

DumpRelay::~DumpRelay() {
    if (started()) (void)finish();
}

bool DumpRelay::finish() {
    input_.reset();
    if (thread_.joinable()) thread_.join();
    if (writer_ != nullptr) {
        std::lock_guard<std::mutex> lock(writer_->mutex);
        if (!writer_->givenUp) {
            writer_->givenUp = true;
            writer_->changed.notify_all();
        }
    }
    output_.reset();
    closeSink();
    return complete_.load(std::memory_order_relaxed);
}

void DumpRelay::closeSink() {
    ownFile_.reset();
    sink_.reset();
}

ssize_t DumpRelay::writeSome(const uint8_t* data, size_t size) {
    if (kind_ == DumpSink::Socket) {
        return send(sink_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (ownFile_.valid()) return write(ownFile_.get(), data, size);
    if (boundedWrites_) return writeBounded(data, size);
    if (kind_ == DumpSink::Plain) return write(sink_.get(), data, size);
    // Only poll to go by: a pipe with room takes a pipe's atomic write.
    pollfd p{sink_.get(), POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(sink_.get(), data, std::min(size, kDumpRelayChunk));
}

ssize_t DumpRelay::writeBounded(const uint8_t* data, size_t size) {
    if (writer_ == nullptr) {
        try {
            writer_ = std::make_shared<Writer>();
            std::thread(&Writer::run, writer_, sink_.get()).detach();
        } catch (const std::exception&) {
            // No thread to spare: written here, as any other file.
            writer_.reset();
            boundedWrites_ = false;
            return write(sink_.get(), data, size);
        }
    }
    std::unique_lock<std::mutex> lock(writer_->mutex);
    try {
        writer_->buffer.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    writer_->pending = true;
    writer_->changed.notify_all();
    if (!writer_->changed.wait_for(lock, std::chrono::milliseconds(kDumpStallMs),
                                   [&] { return !writer_->pending; })) {
        // Its file system does not answer: the writer goes when it does.
        writer_->givenUp = true;
        gStuckWriters.fetch_add(1, std::memory_order_relaxed);
        errno = ETIMEDOUT;
        return -1;
    }
    errno = writer_->error;
    return writer_->result;
}

void DumpRelay::run() {
    // A reader that went away makes a write fail with EPIPE, not a SIGPIPE
    // that would end the process: the signal is blocked in this thread, and
    // taken if it came.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    bool dropping = false;
    uint8_t chunk[kDumpRelayChunk];
    for (;;) {
        // The callback's output, until it has returned (every write end is
        // closed): the service's own code, not the peer's.
        const ssize_t n = read(output_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t done = 0;
        while (!dropping && done < static_cast<size_t>(n)) {
            const ssize_t w = writeSome(chunk + done, static_cast<size_t>(n) - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) {
                // No room: the reader has kDumpStallMs to take some.
                pollfd p{ownFile_.valid() ? ownFile_.get() : sink_.get(), POLLOUT, 0};
                const int ready = poll(&p, 1, kDumpStallMs);
                if (ready < 0 && errno == EINTR) continue;
                if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) == 0) continue;
            }
            dropping = true;
        }
    }
    if (dropping) {
        complete_.store(false, std::memory_order_relaxed);
        const timespec now{0, 0};
        (void)sigtimedwait(&pipeSignal, nullptr, &now);
    }
}

}  // namespace binder_host
