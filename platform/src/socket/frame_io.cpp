#include "socket/frame_io.h"

#include "base/clock.h"
#include "base/limits.h"
#include "parcel.h"
#include "socket/socket_faults.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace binder_host {

namespace {

// Bytes a read asks for when a new frame starts (the inline buffer's): a
// small frame comes whole in one read, while most of a large one goes
// straight into its parcel instead of through the buffer.
constexpr size_t kFirstReadSize = kReceiveBufferInline;

// Frames up to this size without a descriptor are gathered into one buffer
// and go out with send(): the copy costs less than sendmsg's handling of a
// message header and its vector.
constexpr size_t kGatherSize = 4096;

}  // namespace

namespace {

// Room for the one descriptor a frame carries.
struct DescriptorSpace {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};

// Makes `message` carry `fd` (SCM_RIGHTS), in `space`.
void attachDescriptor(msghdr* message, DescriptorSpace* space, int fd) {
    std::memset(space->bytes, 0, sizeof space->bytes);
    message->msg_control = space->bytes;
    message->msg_controllen = sizeof space->bytes;
    cmsghdr* c = CMSG_FIRSTHDR(message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

// sendFrame, or with `kept`, sendFrameOrKeep.
SendResult send(int fd, SocketMode mode, const EncodedFrame& frame, int passFd,
                std::vector<uint8_t>* kept) {
    iovec iov[EncodedFrame::kMaxParts];
    int count = frame.parts(iov);
    size_t left = frame.size();
    if (sendFaultFires(fd, iov, static_cast<size_t>(count))) return SendResult::Failed;

    alignas(kBufferAlignment) uint8_t gathered[kGatherSize];
    if (passFd < 0 && left <= kGatherSize && count > 1) {
        frame.copyTo(gathered);
        iov[0] = iovec{gathered, left};
        count = 1;
    }

    DescriptorSpace control;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    if (passFd >= 0) attachDescriptor(&message, &control, passFd);
    // Taken when the socket is first found full: most frames go out whole
    // at once and never need the clock.
    int64_t deadline = -1;
    iovec* next = iov;
    for (;;) {
        const bool blocking = mode == SocketMode::Blocking;
        const int flags = MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT);
        const ssize_t n = message.msg_iovlen == 1 && message.msg_control == nullptr
                                  ? ::send(fd, message.msg_iov->iov_base,
                                           message.msg_iov->iov_len, flags)
                                  : sendmsg(fd, &message, flags);
        if (n >= 0) {
            left -= static_cast<size_t>(n);
            if (left == 0) return SendResult::Sent;
            // The descriptor went with the first byte.
            message.msg_control = nullptr;
            message.msg_controllen = 0;
            size_t skip = static_cast<size_t>(n);
            while (skip >= next->iov_len) {
                skip -= next->iov_len;
                ++next;
            }
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + skip;
            next->iov_len -= skip;
            message.msg_iov = next;
            message.msg_iovlen = static_cast<size_t>(iov + count - next);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::Failed;
        // A blocking socket already waited out its send timeout.
        if (blocking) return SendResult::Failed;
        if (kept != nullptr) {
            // The rest waits with the caller. Nothing has gone of a frame
            // whose descriptor is still here: the caller keeps that too.
            try {
                kept->reserve(kept->size() + left);
            } catch (const std::bad_alloc&) {
                return SendResult::Failed;
            }
            for (const iovec* v = next; v < iov + count; ++v) {
                const uint8_t* base = static_cast<const uint8_t*>(v->iov_base);
                kept->insert(kept->end(), base, base + v->iov_len);
            }
            return message.msg_control == nullptr ? SendResult::Kept
                                                  : SendResult::KeptWithDescriptor;
        }
        if (deadline < 0) deadline = monotonicMs() + kSendDeadlineMs;
        const int64_t remaining = deadline - monotonicMs();
        if (remaining <= 0) return SendResult::Failed;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(remaining)) == 0) return SendResult::Failed;
    }
}

}  // namespace

bool sendFrame(int fd, SocketMode mode, const EncodedFrame& frame, int passFd) {
    return send(fd, mode, frame, passFd, nullptr) == SendResult::Sent;
}

bool sendFrame(int fd, SocketMode mode, const wire::FrameHeader& header, const uint8_t* meta,
               size_t metaLength, const uint8_t* data, size_t dataLength, int passFd) {
    return sendFrame(fd, mode, EncodedFrame(header, meta, metaLength, data, dataLength), passFd);
}

SendResult sendFrameOrKeep(int fd, const EncodedFrame& frame, std::vector<uint8_t>* kept,
                           int passFd) {
    return send(fd, SocketMode::NonBlocking, frame, passFd, kept);
}

SendResult sendFrameOrKeep(int fd, const wire::FrameHeader& header, const uint8_t* meta,
                           size_t metaLength, const uint8_t* data, size_t dataLength,
                           std::vector<uint8_t>* kept, int passFd) {
    return sendFrameOrKeep(fd, EncodedFrame(header, meta, metaLength, data, dataLength), kept,
                           passFd);
}

SendResult sendKept(int fd, std::vector<uint8_t>* kept, int passFd) {
    size_t done = 0;
    while (done < kept->size()) {
        ssize_t n;
        if (passFd >= 0 && done == 0) {
            // The descriptor goes with the frame's first byte.
            iovec iov{kept->data(), kept->size()};
            DescriptorSpace control;
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            attachDescriptor(&message, &control, passFd);
            n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            n = ::send(fd, kept->data() + done, kept->size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return SendResult::Failed;
    }
    kept->erase(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(done));
    if (!kept->empty()) return done == 0 && passFd >= 0 ? SendResult::KeptWithDescriptor
                                                        : SendResult::Kept;
    // What a large frame needed goes back.
    std::vector<uint8_t>().swap(*kept);
    return SendResult::Sent;
}

void sendRefusal(int fd, const char* reason, uint32_t code) {
    const size_t length = std::min(std::strlen(reason), kMaxRefusalLength);
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Refused, 0, code);
    h.dataLength = static_cast<uint32_t>(length);
    std::vector<uint8_t> rest;
    (void)sendFrameOrKeep(fd, h, nullptr, 0, reinterpret_cast<const uint8_t*>(reason), length,
                          &rest);
}

void discardUnread(int fd) {
    // Read without room for descriptors: the kernel drops the ones that
    // came with the bytes itself, a release that sends a file system no
    // flush to wait on (a close of ours would: received_fd.h).
    for (;;) {
        uint8_t sink[4096];
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

FrameReader::FrameReader(size_t maxData, DataLimit limit, Descriptors descriptors)
    : decoder_(maxData, limit), descriptors_(descriptors) {}

std::atomic<int> FrameReader::gFramesInProgress{0};

FrameReader::~FrameReader() {
    if (buffer_ != inline_) std::free(buffer_);
    setBegan(0);
}

wire::Fault FrameReader::grow() {
    if (account_ != nullptr) {
        const MemoryCharge::Outcome outcome = bufferCharge_.add(
                account_, sessionMemory_, kReceiveBufferSize, MemoryCharge::Kind::Frame);
        if (outcome != MemoryCharge::Outcome::Charged) return chargeFault(outcome);
    }
    auto* bigger = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, kReceiveBufferSize));
    if (bigger == nullptr) {
        bufferCharge_.reset();
        return wire::Fault::NoMemoryForFrame;
    }
    std::memcpy(bigger, buffer_ + begin_, available());
    end_ -= begin_;
    begin_ = 0;
    buffer_ = bigger;
    capacity_ = kReceiveBufferSize;
    return wire::Fault::None;
}

void FrameReader::shrink() {
    if (buffer_ == inline_ || available() > kReceiveBufferInline) return;
    std::memcpy(inline_, buffer_ + begin_, available());
    std::free(buffer_);
    bufferCharge_.reset();
    end_ -= begin_;
    begin_ = 0;
    buffer_ = inline_;
    capacity_ = kReceiveBufferInline;
}

void FrameReader::setBegan(int64_t at) {
    const int64_t was = frameBegan_.exchange(at, std::memory_order_relaxed);
    if ((was == 0) != (at == 0)) {
        gFramesInProgress.fetch_add(at != 0 ? 1 : -1, std::memory_order_relaxed);
    }
}

void FrameReader::noteBegun() {
    if (frameBegan_.load(std::memory_order_relaxed) == 0) setBegan(monotonicMs());
}

void FrameReader::frameDone() {
    dataCharge_.reset();
    leftAt_ = 0;
    // Bytes of the next frame are here: it has begun.
    if (available() > 0) {
        setBegan(monotonicMs());
    } else if (frameBegan_.load(std::memory_order_relaxed) != 0) {
        setBegan(0);
    }
}

bool FrameReader::boundByDeadline(Wait* wait) const {
    const int64_t began = frameBegan_.load(std::memory_order_relaxed);
    if (began == 0 || !wait->polls()) return true;
    const int64_t left = began + kFrameDeadlineMs - monotonicMs();
    if (left <= 0) return false;
    if (wait->pollMs() < 0 || wait->pollMs() > left) *wait = Wait::upTo(static_cast<int>(left));
    return true;
}

bool FrameReader::hasWholeFrame() const {
    if (stage_ != Stage::Header || available() < sizeof(wire::FrameHeader)) return false;
    uint32_t length = 0;
    std::memcpy(&length, buffer_ + begin_ + offsetof(wire::FrameHeader, length), sizeof length);
    return available() - sizeof(wire::FrameHeader) >= length;
}

ReceivedFd FrameReader::takeDescriptor() {
    if (received_.empty() || received_.front().cameBy > lastFrameEnd_) return ReceivedFd();
    ReceivedFd fd = std::move(received_.front().fd);
    received_.pop_front();
    return fd;
}

void FrameReader::drop(ReceivedFd& fd) {
    if (!fd.chargeToOwner()) strayPastBudget_ = true;
    fd.reset();
}

void FrameReader::dropReturnedFramesDescriptors() {
    while (!received_.empty() && received_.front().cameBy <= lastFrameEnd_) {
        drop(received_.front().fd);
        received_.pop_front();
    }
}

size_t FrameReader::keepDescriptors(msghdr& message, uint64_t cameBy) {
    size_t came = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        came += n;
        for (size_t i = 0; i < n; ++i) {
            int raw;
            std::memcpy(&raw, CMSG_DATA(c) + i * sizeof(int), sizeof raw);
            ReceivedFd fd(UniqueFd(raw), owner_);
            // Past the queue's bound the descriptor is closed at once.
            if (received_.size() < kMaxQueuedDescriptors) {
                received_.push_back(Received{std::move(fd), cameBy});
            } else {
                drop(fd);
            }
        }
    }
    return came;
}

FrameReader::Fill FrameReader::fill(int fd, Wait wait, uint8_t* into, size_t room) {
    const int flags = wait.readsWithoutWaiting() ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t n;
        if (descriptors_ == Descriptors::Accepted) {
            iovec iov{into, room};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxQueuedDescriptors)];
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | flags);
            if (n > 0) streamRead_ += static_cast<uint64_t>(n);
            const size_t came = n >= 0 && message.msg_controllen > 0
                                        ? keepDescriptors(message, streamRead_)
                                        : 0;
            if (n >= 0 && (message.msg_flags & MSG_CTRUNC) != 0) {
                // Descriptors were lost. With room left for more than came,
                // the kernel dropped them (this process is out of
                // descriptors); with none left, the peer sent more at once
                // than any frame carries.
                fault_ = came < kMaxQueuedDescriptors ? wire::Fault::DescriptorsDropped
                                                      : wire::Fault::TooManyDescriptors;
                return Fill{Fill::Kind::DescriptorsLost, 0};
            }
        } else {
            n = recv(fd, into, room, flags);
        }
        if (n > 0) {
            if (receiveFaultFires(fd)) return Fill{Fill::Kind::Failed, 0};
            return Fill{Fill::Kind::Bytes, static_cast<size_t>(n)};
        }
        if (n == 0) {
            if (receiveFaultFires(fd)) return Fill{Fill::Kind::Failed, 0};
            return Fill{Fill::Kind::EndOfStream, 0};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill{Fill::Kind::Failed, 0};
        if (!wait.polls()) return Fill{Fill::Kind::NothingYet, 0};
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait.pollMs());
        if (ready == 0) return Fill{Fill::Kind::NothingYet, 0};
        if (ready < 0 && errno != EINTR) return Fill{Fill::Kind::Failed, 0};
    }
}

FrameReader::Result FrameReader::afterEmptyFill(const Fill& fill, Wait wait) {
    switch (fill.kind) {
        case Fill::Kind::NothingYet:
            return wait.comesBack() ? Result::NeedMore : Result::Closed;
        case Fill::Kind::EndOfStream:
            // The peer hung up: cleanly between frames, or in the middle of one.
            if (stage_ == Stage::Header && available() == 0) return Result::Closed;
            return malformed(wire::Fault::EndInsideFrame);
        case Fill::Kind::DescriptorsLost:
            return Result::Malformed;
        case Fill::Kind::Failed:
        case Fill::Kind::Bytes:
            break;
    }
    return Result::Closed;
}

namespace {

// The wait for the next read of a frame that has begun to arrive: the same,
// or none once a wait bounded by the socket has lasted its time. The clock is
// read only for frames that do not come whole at once.
Wait keepWaiting(Wait wait, int64_t* partialSince) {
    if (!wait.boundedBySocket()) return wait;
    const int64_t now = monotonicMs();
    if (*partialSince == 0) *partialSince = now;
    return wait.lasts(now - *partialSince) ? wait : Wait::none();
}

}  // namespace

FrameReader::Result FrameReader::next(int fd, Wait wait, wire::FrameHeader* header,
                                      std::vector<uint8_t>* meta, Parcel* data) {
    if (leftAt_ != 0) creditTimeAway(fd);
    const Result r = read(fd, wait, header, meta, data);
    if (r == Result::Frame) {
        frameDone();
    } else if (r == Result::NeedMore && frameBegan_.load(std::memory_order_relaxed) != 0) {
        leftAt_ = monotonicMs();
    }
    return r;
}

void FrameReader::creditTimeAway(int fd) {
    int waiting = 0;
    const int64_t began = frameBegan_.load(std::memory_order_relaxed);
    if (began != 0 && ioctl(fd, FIONREAD, &waiting) == 0 &&
        static_cast<size_t>(waiting) >= kFrameDeadlineCreditBytes) {
        // A peer can have this only by sending that much more of the
        // frame: a frame of the largest size gets it a few times at most.
        setBegan(began + std::max<int64_t>(0, monotonicMs() - leftAt_));
    }
    leftAt_ = 0;
}

FrameReader::Result FrameReader::read(int fd, Wait wait, wire::FrameHeader* header,
                                      std::vector<uint8_t>* meta, Parcel* data) {
    int64_t partialSince = 0;
    if (!received_.empty()) dropReturnedFramesDescriptors();
    if (strayPastBudget_) return malformed(wire::Fault::OverSessionDescriptorBudget);
    for (;;) {
        size_t want = 0;  // bytes the buffer must hold to go on
        if (stage_ == Stage::Header) {
            if (available() >= sizeof header_) {
                std::memcpy(&header_, buffer_ + begin_, sizeof header_);
                begin_ += sizeof header_;
                const wire::Fault fault = decoder_.checkHeader(header_);
                if (fault != wire::Fault::None) return malformed(fault);
                stage_ = Stage::Meta;
                continue;
            }
            want = sizeof header_;
        } else if (stage_ == Stage::Meta) {
            const size_t metaLength = FrameDecoder::metaLength(header_);
            if (available() >= metaLength) {
                const wire::Fault fault = decoder_.takeMeta(header_, buffer_ + begin_, meta);
                if (fault != wire::Fault::None) return malformed(fault);
                begin_ += metaLength;
                // Data that is not all here yet is held across reads: charged
                // to the peer before anything is allocated for it.
                if (account_ != nullptr && header_.dataLength > available()) {
                    const MemoryCharge::Outcome outcome =
                            dataCharge_.add(account_, sessionMemory_, header_.dataLength,
                                            MemoryCharge::Kind::Frame);
                    if (outcome != MemoryCharge::Outcome::Charged) {
                        return malformed(chargeFault(outcome));
                    }
                }
                if (data->prepareReceive(static_cast<int32_t>(header_.dataLength)) == nullptr) {
                    return malformed(wire::Fault::NoMemoryForFrame);
                }
                dataDone_ = 0;
                stage_ = Stage::Data;
                continue;
            }
            want = metaLength;
        } else {
            uint8_t* storage = const_cast<uint8_t*>(data->data());
            const size_t total = header_.dataLength;
            const size_t take = std::min(available(), total - dataDone_);
            if (take > 0) std::memcpy(storage + dataDone_, buffer_ + begin_, take);
            begin_ += take;
            dataDone_ += take;
            if (dataDone_ == total) {
                stage_ = Stage::Header;
                *header = header_;
                // Only what waits is compared with it: a descriptor that
                // comes later came by after this frame in any case.
                if (!received_.empty()) lastFrameEnd_ = streamRead_ - available();
                if (begin_ == end_) begin_ = end_ = 0;
                if (buffer_ != inline_) shrink();
                return Result::Frame;
            }
            // The buffer is empty: the rest goes in place, not through it.
            begin_ = end_ = 0;
            noteBegun();
            Wait bounded = wait;
            if (!boundByDeadline(&bounded)) return malformed(wire::Fault::FrameStalled);
            const Fill got = fill(fd, bounded, storage + dataDone_, total - dataDone_);
            if (got.kind == Fill::Kind::Bytes) {
                dataDone_ += got.bytes;
                if (dataDone_ < total) wait = keepWaiting(wait, &partialSince);
                continue;
            }
            if (got.kind == Fill::Kind::NothingYet && stalled(monotonicMs())) {
                return malformed(wire::Fault::FrameStalled);
            }
            if (got.kind == Fill::Kind::NothingYet && wait.pollMs() < 0) continue;
            return afterEmptyFill(got, wait);
        }
        // Room for `want` bytes from begin_: move what is left to the front,
        // into the larger buffer for records that need it.
        if (want > capacity_) {
            const wire::Fault fault = grow();
            if (fault != wire::Fault::None) return malformed(fault);
        }
        if (begin_ + want > capacity_ || (begin_ > 0 && begin_ == end_)) {
            std::memmove(buffer_, buffer_ + begin_, available());
            end_ -= begin_;
            begin_ = 0;
        }
        size_t room = capacity_ - end_;
        if (stage_ == Stage::Header) room = std::min(room, std::max(kFirstReadSize, want));
        const bool begun = stage_ != Stage::Header || available() > 0;
        Wait bounded = wait;
        if (begun) {
            noteBegun();
            if (!boundByDeadline(&bounded)) return malformed(wire::Fault::FrameStalled);
        }
        const Fill got = fill(fd, bounded, buffer_ + end_, room);
        if (got.kind == Fill::Kind::Bytes) {
            end_ += got.bytes;
            wait = keepWaiting(wait, &partialSince);
            continue;
        }
        if (begun && got.kind == Fill::Kind::NothingYet) {
            if (stalled(monotonicMs())) return malformed(wire::Fault::FrameStalled);
            if (wait.pollMs() < 0) continue;
        }
        return afterEmptyFill(got, wait);
    }
}

}  // namespace binder_host
