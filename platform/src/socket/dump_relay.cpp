#include "socket/dump_relay.h"

#include "base/limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace binder_host {

DumpSink dumpSinkKind(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return DumpSink::Unusable;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return DumpSink::Plain;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
        return DumpSink::Pollable;
    }
    return DumpSink::Unusable;
}

void closeDumpSink(UniqueFd fd) { fd.reset(); }

namespace {

// Bytes written at a time: what a pipe takes at once when poll says it has
// room (PIPE_BUF).
constexpr size_t kRelayChunk = 4096;

}  // namespace

DumpRelay::DumpRelay(UniqueFd sink) : sink_(std::move(sink)) {
    kind_ = dumpSinkKind(sink_.get());
    if (kind_ == DumpSink::Pollable) {
        struct stat st;
        isSocket_ = fstat(sink_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
        if (!isSocket_) {
            // The same pipe or terminal through an open file of our own,
            // whose flags are ours to set.
            const std::string path = "/proc/self/fd/" + std::to_string(sink_.get());
            ownFile_.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        }
    }
    int pipeFds[2];
    if (kind_ == DumpSink::Unusable || pipe2(pipeFds, O_CLOEXEC) != 0) {
        closeDumpSink(std::move(sink_));
        return;
    }
    output_.reset(pipeFds[0]);
    input_.reset(pipeFds[1]);
    try {
        thread_ = std::thread(&DumpRelay::run, this);
    } catch (const std::system_error&) {
        input_.reset();
        output_.reset();
        closeDumpSink(std::move(sink_));
    }
}

DumpRelay::~DumpRelay() {
    if (started()) (void)finish();
}

bool DumpRelay::finish() {
    input_.reset();
    if (thread_.joinable()) thread_.join();
    output_.reset();
    closeDumpSink(std::move(sink_));
    return complete_.load(std::memory_order_relaxed);
}

ssize_t DumpRelay::writeSome(const uint8_t* data, size_t size) {
    if (isSocket_) return send(sink_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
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
