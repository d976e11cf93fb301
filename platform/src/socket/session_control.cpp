// A session's control socket: the frames that are not calls (channel offers,
// releases, acquisitions and dumps' descriptors), read by the process's I/O
// thread and sent by whichever thread needs to.

#include "socket/session.h"

#include "base/peer_log.h"

#include "socket/incoming_channel.h"
#include "socket/thread_pool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace binder_host {

// Drains the control socket without waiting and acts on each frame until no whole one is left or
// the session ends. Reading, dispatch and the frame handlers run under controlReadMutex_,
// whichever thread is reading, so the reader's buffers and pendingRegion_ need no lock of their
// own. The handlers take mutex_ inside it for the channel list and the dump descriptors, so a
// caller must hold neither lock. A handler returns the rule a frame broke, and that ends the
// session here; the sending side ends it by itself when a frame cannot go.
bool Session::onControlReadable() {
    std::lock_guard<std::mutex> reading(controlReadMutex_);
    if (finished_) return false;
    for (;;) {
        wire::FrameHeader h;
        const FrameReader::Result r =
                controlReader_.next(control_.get(), Wait::none(), &h, &controlMeta_, &controlData_);
        if (r == FrameReader::Result::NeedMore) return true;
        if (r == FrameReader::Result::Closed) {
            end("closed", Blame::Nobody);
            return false;
        }
        if (r == FrameReader::Result::Malformed) {
            end(controlReader_.fault(), "malformed frame on the control socket");
            return false;
        }
        const wire::Fault fault = onControlFrame(h);
        // The handlers read the payload straight from controlData_, so it can be cleared only once
        // they have returned.
        controlData_.clear();
        if (fault == wire::Fault::OverSessionDescriptorBudget) {
            end(fault, "past its budget");
            return false;
        }
        if (fault != wire::Fault::None) {
            end(fault, "protocol violation on the control socket");
            return false;
        }
    }
}

wire::Fault Session::onControlFrame(const wire::FrameHeader& header) {
    // No control frame carries binder objects, so this one check covers all the types below.
    if (header.objectCount != 0) return wire::Fault::ObjectsWhereNoneBelong;
    switch (static_cast<wire::FrameType>(header.type)) {
        case wire::FrameType::Channel:
            return onChannelOffer(header);
        case wire::FrameType::Release:
            return onRelease();
        case wire::FrameType::Acquired:
            return handles_.applyAcquired(controlData_.data(),
                                          static_cast<size_t>(controlData_.dataSize()));
        case wire::FrameType::Descriptor:
            return onDescriptor(header);
        case wire::FrameType::Region:
            return onRegion(header);
        default:
            return wire::Fault::UnexpectedFrame;
    }
}

wire::Fault Session::onRelease() {
    const wire::Fault fault =
            handles_.applyReleases(controlData_.data(), static_cast<size_t>(controlData_.dataSize()));
    // The references just dropped may have been what kept the session in use, so idleness is
    // judged after they are applied, and not at all when the frame was bad.
    if (fault == wire::Fault::None) endIfIdle();
    return fault;
}

wire::Fault Session::onRegion(const wire::FrameHeader& header) {
    if (!sharedMemory_) return wire::Fault::UnexpectedFrame;
    if (pendingRegion_.has_value()) return wire::Fault::RegionNotForAChannel;
    PendingRegion region{controlReader_.takeDescriptor(), false};
    if (!region.fd.valid() || header.dataLength != 0 || header.code != 0 || header.flags != 0) {
        return wire::Fault::RegionFrameMalformed;
    }
    // Only a memory file is asked more (its seals, size and file system): a
    // file of any other kind could make the questions wait on its file
    // system. Refused at once, as its channel would be.
    if (region.fd.kind() != DescriptorKind::Memory) return wire::Fault::RegionRefused;
    switch (region.fd.charge().take(descriptors_, peerDescriptors_,
                                    DescriptorCharge::Reclaiming::Allowed)) {
        case DescriptorCharge::Outcome::Charged:
            break;
        case DescriptorCharge::Outcome::OverSession:
            return wire::Fault::OverSessionDescriptorBudget;
        case DescriptorCharge::Outcome::OverShare:
            // Its channel is refused.
            region.fd.reset();
            region.refused = true;
            break;
    }
    pendingRegion_ = std::move(region);
    return wire::Fault::None;
}

wire::Fault Session::takeOfferedRegion(const wire::FrameHeader& header,
                                       std::unique_ptr<ShmCarrier>* carrier,
                                       MemoryCharge* memory, Refusal* refuse) {
    *refuse = Refusal::None;
    const bool withRegion = (header.flags & wire::kChannelWithRegion) != 0;
    if ((header.flags & ~wire::kChannelWithRegion) != 0) return wire::Fault::ReservedHeaderBits;
    if (withRegion != pendingRegion_.has_value()) {
        return withRegion ? wire::Fault::ChannelWithoutItsRegion
                          : wire::Fault::RegionNotForAChannel;
    }
    if (!withRegion) return wire::Fault::None;
    PendingRegion region = std::move(*pendingRegion_);
    pendingRegion_.reset();
    if (region.refused) {
        *refuse = Refusal::Channel;
        return wire::Fault::None;
    }
    // Its full size counts while it is mapped, whatever of it is touched:
    // the peer may touch all of it, and the pages of a file both sides map
    // stay as long as either does.
    // Past the peer's ceiling or the process's total it is refused, and
    // nobody gives way for it: a region is a convenience, its calls go on
    // the socket path.
    if (memory->add(peerMemory_, memory_, ShmCarrier::kLayout.regionSize(),
                    MemoryCharge::Kind::Region) != MemoryCharge::Outcome::Charged) {
        logPeerEvent("zelnfc: refused a channel's region from pid %d: past the memory this "
                     "process keeps for it\n",
                     static_cast<int>(peerPid_));
        *refuse = Refusal::Region;
        return wire::Fault::None;
    }
    shm::RegionResult result;
    *carrier = ShmCarrier::adopt(region.fd.takeClosableAtOnce(), ownLimit_, &result);
    if (*carrier != nullptr) return wire::Fault::None;
    if (result.status == shm::RegionStatus::NotSealed ||
        result.status == shm::RegionStatus::NotTmpfs ||
        result.status == shm::RegionStatus::WrongSize) {
        return wire::Fault::RegionRefused;
    }
    // Out of address space or memory: this process's want, not the peer's
    // fault.
    logPeerEvent("zelnfc: refused a channel of pid %d: its region could not be mapped (%s)\n",
                 static_cast<int>(peerPid_), shm::regionStatusName(result.status));
    memory->reset();
    *refuse = Refusal::Channel;
    return wire::Fault::None;
}

wire::Fault Session::onChannelOffer(const wire::FrameHeader& header) {
    ReceivedFd fd = controlReader_.takeDescriptor();
    std::unique_ptr<ShmCarrier> region;
    MemoryCharge regionMemory;
    Refusal refusal = Refusal::None;
    const wire::Fault regionFault = takeOfferedRegion(header, &region, &regionMemory, &refusal);
    if (regionFault != wire::Fault::None) return regionFault;
    if (!fd.valid() || header.dataLength != 0) return wire::Fault::OfferWithoutSocket;
    // A Unix socket before anything else: only then is it asked more, or
    // told of a refusal (which closes it at once).
    if (fd.kind() != DescriptorKind::UnixSocket) return wire::Fault::OfferOfAnUsedSocket;
    if (refusal != Refusal::None) {
        refuseChannel(std::move(fd), refusal);
        return wire::Fault::None;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (incoming_.size() >= kMaxChannelsPerSession) return wire::Fault::TooManyChannels;
    }
    DescriptorCharge charge;
    switch (charge.take(descriptors_, peerDescriptors_,
                                DescriptorCharge::Reclaiming::Allowed)) {
        case DescriptorCharge::Outcome::Charged:
            break;
        case DescriptorCharge::Outcome::OverSession:
            return wire::Fault::OverSessionDescriptorBudget;
        case DescriptorCharge::Outcome::OverShare:
            refuseChannel(std::move(fd));
            return wire::Fault::None;
    }
    if (!IncomingChannel::claimSocket(fd.get())) return wire::Fault::OfferOfAnUsedSocket;
    UniqueFd socket = fd.takeClosableAtOnce();
    (void)fcntl(socket.get(), F_SETFL, fcntl(socket.get(), F_GETFL) & ~O_NONBLOCK);
    timeval linger{0, kServeLingerMs * 1000};
    (void)setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
    std::shared_ptr<IncomingChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel = std::make_shared<IncomingChannel>(std::move(socket), ownLimit_,
                                                    shared_from_this());
        channel->holdCharge(std::move(charge));
        channel->socket().reader().chargeTo(peerMemory_, memory_);
        channel->attachRegion(std::move(region), std::move(regionMemory));
        incoming_.push_back(channel);
    }
    ThreadPool::get().add(channel);
    return wire::Fault::None;
}

wire::Fault Session::onDescriptor(const wire::FrameHeader& header) {
    DumpDescriptor dump{controlReader_.takeDescriptor()};
    if (!dump.fd.valid() || header.dataLength != 0) {
        return wire::Fault::DescriptorFrameWithoutDescriptor;
    }
    switch (dump.fd.charge().take(descriptors_, peerDescriptors_,
                                  DescriptorCharge::Reclaiming::Allowed)) {
        case DescriptorCharge::Outcome::Charged:
            break;
        case DescriptorCharge::Outcome::OverSession:
            return wire::Fault::OverSessionDescriptorBudget;
        case DescriptorCharge::Outcome::OverShare:
            // One whose close may wait would stay charged past the share
            // until the closer has closed it: the session ends, so that a
            // peer cannot pile them up.
            if (!closesAtOnce(dump.fd.kind())) return wire::Fault::OverSessionDescriptorBudget;
            // Closed now; its dump is answered STATUS_NO_MEMORY.
            logPeerEvent("zelnfc: refused a dump's descriptor from pid %d: this process has "
                         "no descriptor to spare for it\n",
                         static_cast<int>(peerPid_));
            dump.fd.reset();
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (dumpDescriptors_.size() >= kMaxPendingDumps) return wire::Fault::TooManyPendingDumps;
    if (!dumpDescriptors_.emplace(header.code, std::move(dump)).second) {
        return wire::Fault::DuplicateDumpId;
    }
    return wire::Fault::None;
}

void Session::refuseChannel(ReceivedFd fd, Refusal why) {
    if (why == Refusal::Region) {
        sendRefusal(fd.get(), "no memory to spare for another region", wire::kRefusedRegion);
        return;
    }
    logPeerEvent("zelnfc: refused a channel of pid %d: this process has no descriptor to spare "
                 "for it\n",
                 static_cast<int>(peerPid_));
    sendRefusal(fd.get(), "no descriptor to spare for another channel");
}

// Looks the id up, and on a miss reads the control socket and looks once more. Each lookup takes
// and releases mutex_ by itself, because onDescriptor locks it during the read in between.
std::optional<Session::DumpDescriptor> Session::takeDumpDescriptor(uint32_t id) {
    auto take = [&]() -> std::optional<DumpDescriptor> {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dumpDescriptors_.find(id);
        if (it == dumpDescriptors_.end()) return std::nullopt;
        std::optional<DumpDescriptor> found(std::move(it->second));
        dumpDescriptors_.erase(it);
        return found;
    };
    std::optional<DumpDescriptor> fd = take();
    if (fd.has_value()) return fd;
    // The peer sent the descriptor before the dump, so it is on the control
    // socket by now, read or not: whatever is there is read here (after the
    // I/O thread, should it be reading), and the descriptor is found or
    // was never sent.
    (void)onControlReadable();
    // The result of the read is ignored because this second lookup decides: the descriptor may
    // have been filed before whatever stopped the reading.
    return take();
}

bool Session::sendControl(const wire::FrameHeader& header, const uint8_t* data,
                          size_t dataLength, int passFd) {
    if (controlSender_.send(header, data, dataLength, passFd)) return true;
    // Must follow the failed send directly: controlFailed tells the causes apart by errno, which
    // another call in between could overwrite.
    controlFailed();
    return false;
}

void Session::controlFailed() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        end("the peer does not read its control socket", Blame::Peer);
    } else {
        end("control socket failed", Blame::Nobody);
    }
}

// Gives back `count` references in a single entry, so dropping many costs one small frame.
void Session::sendRelease(uint64_t handle, uint32_t count) {
    const wire::ReleaseEntry entry{handle, count, 0};
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Release);
    h.length = h.dataLength = sizeof entry;
    (void)sendControl(h, reinterpret_cast<const uint8_t*>(&entry), sizeof entry, -1);
}

// Sorts the handles in the caller's vector so that equal ones are neighbours, then folds each run
// into one entry with a count. For example, 7, 3, 7 becomes handle 3 with count 1 and handle 7
// with count 2.
void Session::sendAcquired(std::vector<uint64_t>& handles) {
    if (handles.empty()) return;
    std::sort(handles.begin(), handles.end());
    std::vector<wire::ReleaseEntry> entries;
    for (uint64_t handle : handles) {
        if (entries.empty() || entries.back().handle != handle) {
            // A new entry starts at 0 because the increment below counts its first handle too.
            entries.push_back(wire::ReleaseEntry{handle, 0, 0});
        }
        ++entries.back().count;
    }
    wire::FrameHeader h = wire::makeHeader(wire::FrameType::Acquired);
    h.length = h.dataLength = static_cast<uint32_t>(entries.size() * sizeof(wire::ReleaseEntry));
    (void)sendControl(h, reinterpret_cast<const uint8_t*>(entries.data()), h.dataLength, -1);
}

}  // namespace binder_host
