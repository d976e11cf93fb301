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
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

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
    return ioctl(fd.get(), FIOQSIZE, &size) == 0 ? DumpSink::Plain : DumpSink::Reopened;
}

namespace {

// Bytes written at a time: what a pipe takes at once when poll says it has
// room (PIPE_BUF).
constexpr size_t kRelayChunk = 4096;

}  // namespace

DumpRelay::DumpRelay(ReceivedFd sink) : sink_(std::move(sink)) {
    kind_ = dumpSinkKind(sink_);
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
    if (kind_ == DumpSink::Plain) return write(sink_.get(), data, size);
    // Only poll to go by: a pipe with room takes a pipe's atomic write.
    pollfd p{sink_.get(), POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(sink_.get(), data, std::min(size, kRelayChunk));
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
    uint8_t chunk[kRelayChunk];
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
