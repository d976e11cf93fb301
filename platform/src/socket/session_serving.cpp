// Serving the requests a session's peer makes: on the channels it offered
// (a pool thread reads and answers them) and, nested in a call of ours, on
// the channel of that call.

#include "socket/session.h"

#include "base/clock.h"
#include "base/limits.h"
#include "base/peer_log.h"
#include "binder.h"
#include "hooks/trace.h"
#include "hooks/transaction_limit.h"
#include "socket/call_stack.h"
#include "socket/dump_relay.h"
#include "socket/incoming_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace binder_host {

Served Session::serveIncoming(IncomingChannel& channel, bool (*mayLinger)()) {
    Wait wait = Wait::none();
    for (int served = 1;; ++served) {
        const FrameReader& reader = channel.socket().reader();
        const FrameReader::Result r =
                channel.receive(wait, &channel.header_, &channel.meta_, &channel.data_);
        if (r == FrameReader::Result::NeedMore) {
            channel.idle();
            return Served::Again;
        }
        if (r == FrameReader::Result::Malformed) {
            end(channel.fault(), "malformed frame");
            return Served::Over;
        }
        if (r != FrameReader::Result::Frame) {
            end("channel closed", Blame::Nobody);
            return Served::Over;
        }
        if (!wire::isRequest(channel.header_)) {
            end("unexpected frame", Blame::Peer);
            return Served::Over;
        }
        const Serve outcome =
                serveRequest(channel, channel.header_, channel.meta_, channel.data_, &channel);
        channel.data_.clearAndShrink(kChannelKeptCapacity);
        if (outcome == Serve::Violation) return Served::Over;
        if (outcome == Serve::HandedOff) return Served::Parked;
        if (outcome == Serve::Pending) return Served::WantsRoom;
        if (channel.hasWholeFrame()) {
            // Read already, so the poll would not report it again: served
            // now, past the end of a burst too (no more than a buffer holds).
            wait = Wait::none();
            continue;
        }
        if (reader.hasBuffered()) {
            // A burst: a few frames at a time, so that one busy peer does
            // not keep the thread from the pool. The rest of this frame is
            // still in the socket, where the poll sees it.
            if (served % kRequestsPerServe == 0) return Served::Again;
            wait = Wait::none();
            continue;
        }
        // The next request of a caller in a loop comes within microseconds:
        // one read here costs less than going back through the poll.
        const bool lingers = mayLinger != nullptr && mayLinger();
        if (channel.region() != nullptr) {
            // A region's next request comes within a microsecond or two: a
            // spin first, as its policy allows, whether or not the thread may
            // linger on the socket after it. A thread that may not (no other
            // is free) spins only while no other work waits for it, so that
            // one busy caller does not keep the others waiting. The read
            // without waiting that follows counts the thread as a sleeper of
            // the slot.
            if (!lingers && !ThreadPool::get().hasWaitingWork(channel.owner()) &&
                channel.spinForNext()) {
                wait = Wait::none();
                continue;
            }
            wait = lingers ? Wait::socketTimeout() : Wait::none();
            continue;
        }
        if (!lingers) {
            channel.idle();
            return Served::Again;
        }
        wait = Wait::socketTimeout();
    }
}

// ---- Requests -----------------------------------------------------------------

Session::Serve Session::serveRequest(Channel& channel, const wire::FrameHeader& header,
                                     const std::vector<uint8_t>& meta, Parcel& data,
                                     IncomingChannel* pooled) {
    Binder* const target = handles_.findExport(header.target);
    if (target == nullptr) {
        end("call on a handle it was not given", Blame::Peer);
        return Serve::Violation;
    }
    StrongRef keep(target);
    const Busy busy(*this);
    switch (static_cast<wire::FrameType>(header.type)) {
        case wire::FrameType::Transaction:
            return serveTransaction(channel, *target, header, meta, data, pooled);
        case wire::FrameType::Ping:
            return servePing(channel, *target, header, pooled);
        case wire::FrameType::Dump:
            return serveDump(channel, *target, header, data, pooled);
        default:
            end("unexpected frame", Blame::Peer);
            return Serve::Violation;
    }
}

Session::Serve Session::serveTransaction(Channel& channel, Binder& target,
                                         const wire::FrameHeader& header,
                                         const std::vector<uint8_t>& meta, Parcel& data,
                                         IncomingChannel* pooled) {
    const bool oneway = (header.flags & FLAG_ONEWAY) != 0;
    // A two-way request's reply tells the peer that its binders here are
    // taken; a one-way request needs an Acquired.
    std::vector<uint64_t> acquired;
    const wire::Fault fault =
            importObjects(meta, header.objectCount, &data, oneway ? &acquired : nullptr);
    if (fault != wire::Fault::None) {
        end(fault, "malformed object table");
        return Serve::Violation;
    }
    sendAcquired(acquired);
    Parcel reply;
    if (!oneway) channel.lendStorage(&reply);
    ServedCall call(target, header.code, header.flags, peerUid_, peerPid_);
    binder_status_t status;
    {
        CallScope scope(this, &channel, CallScope::Kind::Serve);
        status = call.transact(data, &reply);
    }
    channel.takeStorageBack();
    // Served: a request read in place gives the peer its slot back now,
    // before the answer, which the peer's next request follows.
    data.clear();
    // A reply larger than the peer takes, or than this process sends, is
    // not sent: the peer is told STATUS_FAILED_TRANSACTION, and so is the
    // trace.
    const size_t replyLimit = std::min(peerLimit_, transactionLimit());
    if (!oneway && status == STATUS_OK && static_cast<size_t>(reply.dataSize()) > replyLimit) {
        logPeerEvent("zelnfc: a reply of %d bytes to pid %d not sent: over %s transaction limit "
                     "of %zu bytes (ZELNFC_TRANSACTION_LIMIT sets it); it is told "
                     "STATUS_FAILED_TRANSACTION\n",
                     reply.dataSize(), static_cast<int>(peerPid_),
                     peerLimit_ <= transactionLimit() ? "its" : "this process's", replyLimit);
        status = STATUS_FAILED_TRANSACTION;
    }
    call.trace(header.dataLength, status, reply);
    if (oneway) return Serve::Answered;
    return answer(channel, header.transactionId, status, status == STATUS_OK ? &reply : nullptr,
                  pooled);
}

Session::Serve Session::servePing(Channel& channel, Binder& target,
                                  const wire::FrameHeader& header, IncomingChannel* pooled) {
    if (header.objectCount != 0) {
        end("objects where none belong", Blame::Peer);
        return Serve::Violation;
    }
    return answer(channel, header.transactionId, target.ping(), nullptr, pooled);
}

namespace {

// Dumps running on threads of their own: in the whole process, and by peer
// process (only peers with one running).
std::mutex gDumpsMutex;
int gDumpThreads = 0;
std::unordered_map<pid_t, int>& dumpsByPeer() {
    static auto* dumps = new std::unordered_map<pid_t, int>;
    return *dumps;
}

// A place for one more dump of `peer` on a thread of its own; false when
// there is none. Within the process's bound a peer has its fair part of it
// (the bound shared by the peers running dumps, itself counted); past the
// bound, a peer that runs none still gets one, so that one peer's dumps
// never make another's fail. So at most kMaxDumpThreads run, and one more
// for each other peer.
bool reserveDumpThread(pid_t peer) {
    std::lock_guard<std::mutex> lock(gDumpsMutex);
    auto& dumps = dumpsByPeer();
    const auto found = dumps.find(peer);
    const int mine = found == dumps.end() ? 0 : found->second;
    const int peers = static_cast<int>(dumps.size()) + (mine == 0 ? 1 : 0);
    const int fair = std::max(1, kMaxDumpThreads / peers);
    const bool admitted = gDumpThreads < kMaxDumpThreads ? mine < fair : mine == 0;
    if (!admitted) return false;
    ++dumps[peer];
    ++gDumpThreads;
    return true;
}

void releaseDumpThread(pid_t peer) {
    std::lock_guard<std::mutex> lock(gDumpsMutex);
    auto& dumps = dumpsByPeer();
    const auto found = dumps.find(peer);
    if (found == dumps.end()) return;
    if (--found->second == 0) dumps.erase(found);
    --gDumpThreads;
}

}  // namespace

Session::Serve Session::serveDump(Channel& channel, Binder& target,
                                  const wire::FrameHeader& header, const Parcel& data,
                                  IncomingChannel* pooled) {
    if (header.objectCount != 0) {
        end("objects where none belong", Blame::Peer);
        return Serve::Violation;
    }
    // Its descriptor came ahead of it on the control socket.
    std::optional<DumpDescriptor> dump = takeDumpDescriptor(header.code);
    if (!dump.has_value()) {
        end("dump without a descriptor", Blame::Peer);
        return Serve::Violation;
    }
    if (!dump->fd.valid()) {
        return answer(channel, header.transactionId, STATUS_NO_MEMORY, nullptr, pooled);
    }
    ReceivedFd fd = std::move(dump->fd);
    std::vector<std::string> args;
    const wire::Fault fault =
            wire::decodeDumpArgs(data.data(), static_cast<size_t>(data.dataSize()), &args);
    if (fault != wire::Fault::None) {
        end(fault, "malformed dump");
        return Serve::Violation;
    }
    // A dump nested in a call of ours runs here: this thread owns the
    // channel until its call returns.
    if (pooled == nullptr) {
        const binder_status_t status = runDump(channel, target, std::move(fd), args);
        return answer(channel, header.transactionId, status, nullptr, nullptr);
    }
    // Otherwise on a thread of its own, which takes the channel over.
    if (!reserveDumpThread(peerPid_)) {
        return answer(channel, header.transactionId, STATUS_WOULD_BLOCK, nullptr, pooled);
    }
    target.incStrong();
    try {
        std::thread(&Session::dumpAndAnswer, shared_from_this(), pooled->shared_from_this(),
                    &target, std::move(fd), std::move(args), header.transactionId)
                .detach();
    } catch (const std::system_error&) {
        target.decStrong();
        releaseDumpThread(peerPid_);
        return answer(channel, header.transactionId, STATUS_WOULD_BLOCK, nullptr, pooled);
    }
    return Serve::HandedOff;
}

binder_status_t Session::runDump(Channel& channel, Binder& target, ReceivedFd fd,
                                 const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) argv.push_back(a.c_str());
    // The callback writes into the relay's pipe: a reader that stalls ends
    // the dump after kDumpStallMs, whatever the callback does.
    DumpRelay relay(std::move(fd));
    if (!relay.started()) return relay.sinkUsable() ? STATUS_NO_MEMORY : STATUS_BAD_VALUE;
    binder_status_t status;
    {
        CallingIdentityScope caller(peerUid_, peerPid_);
        CallScope scope(this, &channel, CallScope::Kind::Serve);
        status = target.dump(relay.input(), argv.data(), static_cast<uint32_t>(argv.size()));
    }
    // The callback has returned: the relay passes on the rest and closes the
    // caller's descriptor before the reply, so that a caller reading it to
    // its end finds it.
    const bool complete = relay.finish();
    return status == STATUS_OK && !complete ? STATUS_TIMED_OUT : status;
}

void Session::dumpAndAnswer(const std::shared_ptr<IncomingChannel>& channel, Binder* target,
                            ReceivedFd fd, const std::vector<std::string>& args,
                            uint64_t transactionId) {
    StrongRef keep(target);
    const Busy busy(*this);
    bool answered;
    {
        // After the pool thread that handed the channel over has let go.
        std::lock_guard<std::mutex> serving(channel->servingMutex_);
        const binder_status_t status = runDump(*channel, *target, std::move(fd), args);
        answered = answer(*channel, transactionId, status, nullptr, nullptr) == Serve::Answered;
    }
    releaseDumpThread(peerPid_);
    // A channel with a region may have had its next request published in
    // the slot meanwhile, where no poll of the socket sees it: served at
    // once, which also counts the pool as a sleeper of the slot again.
    if (answered) {
        ThreadPool::get().resume(channel.get(), channel->region() != nullptr
                                                        ? ThreadPool::Resume::Now
                                                        : ThreadPool::Resume::WhenReadable);
    }
}

Session::Serve Session::answer(Channel& channel, uint64_t transactionId, binder_status_t status,
                               const Parcel* reply, IncomingChannel* pooled) {
    std::vector<uint8_t> meta;
    std::vector<Binder*> held;
    if (reply != nullptr) {
        const binder_status_t exported = exportObjects(*reply, &meta, &held);
        if (exported != STATUS_OK) {
            status = STATUS_FAILED_TRANSACTION;
            reply = nullptr;
        }
    }
    wire::FrameHeader h =
            wire::makeHeader(wire::FrameType::Reply, 0, static_cast<uint32_t>(status));
    h.transactionId = transactionId;
    if (reply != nullptr) {
        h.objectCount = static_cast<uint32_t>(reply->objects().size());
        h.dataLength = static_cast<uint32_t>(reply->dataSize());
    }
    h.length = static_cast<uint32_t>(meta.size()) + h.dataLength;
    // The peer's binders named in the reply stay until its Acquired, which
    // may come before the frame is sent.
    if (!handles_.pin(held)) {
        end("the peer does not acknowledge the binders it is sent", Blame::Peer);
        return Serve::Violation;
    }
    const uint8_t* data = reply != nullptr ? reply->data() : nullptr;
    if (pooled != nullptr) {
        // A pool thread waits on no peer: what the socket cannot take now
        // stays with the channel, which the pool serves again once it has
        // room (and the I/O thread ends the session once it has waited for
        // longer than the send deadline).
        switch (channel.sendFrameOrKeep(h, meta.data(), meta.size(), data, h.dataLength,
                                        &pooled->unsent_)) {
            case SendResult::Sent:
                return Serve::Answered;
            case SendResult::Kept:
            case SendResult::KeptWithDescriptor:  // replies carry none
                pooled->keepReply(monotonicMs());
                return Serve::Pending;
            case SendResult::Failed:
                end("reply not sent", Blame::Nobody);
                return Serve::Violation;
        }
    }
    if (channel.sendFrame(h, meta.data(), meta.size(), data, h.dataLength)) {
        return Serve::Answered;
    }
    // Only a send that ran out of time is the peer's doing; otherwise the
    // session is ending or the peer has gone.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        end("the peer does not take its replies", Blame::Peer);
    } else {
        end("reply not sent", Blame::Nobody);
    }
    return Serve::Violation;
}

void Session::sendOnOrEndIfStalled(int64_t now) {
    if (!controlSender_.flush()) {
        end("control socket failed", Blame::Nobody);
        return;
    }
    if (controlSender_.stalled(now)) {
        end("the peer does not read its control socket", Blame::Peer);
        return;
    }
    bool stalled = false;
    bool frameStalled = controlReader_.stalled(now) && !hasUnreadBytes(control_.get());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : incoming_) {
            stalled = stalled || c->replyStalled(now);
            frameStalled = frameStalled || c->frameStalled(now);
        }
    }
    if (stalled) end("the peer does not take its replies", Blame::Peer);
    if (frameStalled) end(wire::Fault::FrameStalled, "on a channel or the control socket");
}

}  // namespace binder_host
