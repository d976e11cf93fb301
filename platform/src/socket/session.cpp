#include "socket/session.h"

#include "binder.h"
#include "base/tls.h"
#include "hooks/trace.h"
#include "hooks/transaction_limit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace binder_host {

namespace {

// The channels this thread is using, innermost last: the one of each call it
// waits on and of each request it serves. A call to a session that already
// has one here goes on it, so that the peer thread waiting there serves it.
// Each entry's channel is kept alive by the call or the serve that made it.
struct Active {
    Session* session;
    Channel* channel;
};
// Every serve but the outermost runs inside a call the thread waits on, and
// calls nest at most kMaxCallDepth deep.
constexpr int kMaxActive = 2 * kMaxCallDepth + 2;
// Plain data (no constructor to guard), so that each access is a load
// relative to the thread pointer.
struct ThreadCalls {
    Active active[kMaxActive];
    int count;  // entries of `active` in use
    int depth;  // outgoing calls this thread has open
};
BINDER_HOST_TLS ThreadCalls tlCalls;

wire::FrameHeader makeHeader(wire::FrameType type, uint64_t target, uint32_t code,
                             uint32_t flags) {
    wire::FrameHeader h{};
    h.type = static_cast<uint16_t>(type);
    h.target = target;
    h.code = code;
    h.flags = flags;
    return h;
}

bool isRequest(uint16_t type) {
    return type == static_cast<uint16_t>(wire::FrameType::Transaction) ||
           type == static_cast<uint16_t>(wire::FrameType::Ping) ||
           type == static_cast<uint16_t>(wire::FrameType::Dump);
}

void dropAll(std::vector<Binder*>& binders) {
    for (Binder* b : binders) b->decStrong();
    binders.clear();
}

constexpr uint32_t kRecordVintfStable = 1;

// Applies the (handle, count) entries of a Release or Acquired frame under
// `mutex`: `apply` takes one entry, returns false for one the peer may not
// send and collects the binders that lose their last reference, which are
// dropped once the lock is let go. False for a malformed list or a refused
// entry; the entries after it are not applied.
template <typename Apply>
bool applyEntries(const Parcel& data, std::mutex& mutex, Apply&& apply) {
    const size_t size = static_cast<size_t>(data.dataSize());
    if (size == 0 || size % sizeof(wire::ReleaseEntry) != 0) return false;
    std::vector<Binder*> dropped;
    bool valid = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t at = 0; at < size && valid; at += sizeof(wire::ReleaseEntry)) {
            wire::ReleaseEntry entry;
            std::memcpy(&entry, data.data() + at, sizeof entry);
            valid = entry.count != 0 && apply(entry, dropped);
        }
    }
    dropAll(dropped);
    return valid;
}

}  // namespace

class Session::Scope {
public:
    Scope(Session* session, Channel* channel, bool outgoingCall)
        : calls_(tlCalls), outgoingCall_(outgoingCall), recorded_(calls_.count < kMaxActive) {
        if (recorded_) calls_.active[calls_.count++] = Active{session, channel};
        if (outgoingCall_) ++calls_.depth;
    }
    ~Scope() {
        if (recorded_) --calls_.count;
        if (outgoingCall_) --calls_.depth;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    ThreadCalls& calls_;  // this thread's
    const bool outgoingCall_;
    const bool recorded_;  // false only past a depth that calls never reach
};

// ---- Channel ----------------------------------------------------------------

Channel::Channel(int fd, bool outgoing, size_t maxData)
    : reader(maxData, true, false), fd_(fd), outgoing_(outgoing) {}

Channel::~Channel() { ::close(fd_); }

void Channel::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Session: life ----------------------------------------------------------

Session::Session(int controlFd, uid_t peerUid, pid_t peerPid, size_t peerLimit)
    : controlFd_(controlFd),
      peerUid_(peerUid),
      peerPid_(peerPid),
      peerLimit_(std::min<size_t>(peerLimit, kMaxParcelSize)),
      ownLimit_(std::min<size_t>(transactionLimit(), kMaxParcelSize)),
      controlReader_(kMaxReleasesPerFrame * sizeof(wire::ReleaseEntry)) {}

std::shared_ptr<Session> Session::create(int controlFd, uid_t peerUid, pid_t peerPid,
                                         size_t peerLimit) {
    return std::shared_ptr<Session>(new Session(controlFd, peerUid, peerPid, peerLimit));
}

Session::~Session() { ::close(controlFd_); }

void Session::end(const char* reason, bool peerFault) {
    if (!alive_.exchange(false, std::memory_order_seq_cst)) return;
    if (peerFault) {
        std::fprintf(stderr, "binder: ended the session with pid %d: %s\n",
                     static_cast<int>(peerPid_), reason);
    }
    // Wakes every thread reading or writing any of the session's sockets;
    // the I/O thread sees the control socket hang up and finishes the rest.
    ::shutdown(controlFd_, SHUT_RDWR);
    std::vector<std::shared_ptr<Channel>> idle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : outgoing_) c->shutdown();
        for (const auto& c : incoming_) c->shutdown();
        idle.swap(idle_);
        channelFree_.notify_all();
    }
    std::shared_ptr<Channel> spare = takeSpare();
}

std::vector<std::shared_ptr<Channel>> Session::finish() {
    {
        // After a dump's thread that is reading the control socket: nothing
        // read there is taken up once the session is finished.
        std::lock_guard<std::mutex> reading(controlReadMutex_);
        if (finished_) return {};
        finished_ = true;
    }
    end("finished", false);
    std::unordered_map<uint64_t, Import> imports;
    std::unordered_map<uint64_t, Export> exports;
    std::unordered_map<uint64_t, Pin> pins;
    std::vector<std::shared_ptr<Channel>> incoming;
    std::vector<std::shared_ptr<Channel>> outgoing;
    std::unordered_map<uint32_t, int> descriptors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        descriptors.swap(dumpDescriptors_);
        imports.swap(imports_);
        exports.swap(exports_);
        pins.swap(pins_);
        exportHandles_.clear();
        incoming.swap(incoming_);
        outgoing.swap(outgoing_);
    }
    for (const auto& entry : descriptors) ::close(entry.second);
    // No lock held: onDestroy and recipients may call back into the platform.
    // What the peer held goes first, so that whoever hears of the death
    // finds those references already dropped.
    for (const auto& entry : exports) entry.second.binder->decStrong();
    for (const auto& entry : pins) {
        for (uint32_t i = 0; i < entry.second.count; ++i) entry.second.binder->decStrong();
    }
    for (const auto& entry : imports) {
        RemoteBinder* remote = entry.second.binder;
        if (!remote->tryIncStrong()) continue;
        remote->notifyDied();
        remote->decStrong();
    }
    for (const auto& entry : imports) entry.second.binder->decWeak();
    return incoming;
}

void Session::endIfIdle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!imports_.empty() || !exports_.empty()) return;
    }
    // Neither side holds anything of the other: nothing more can happen here.
    end("idle", false);
}

// ---- Objects ------------------------------------------------------------------

uint64_t Session::exportOne(Binder* binder) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = exportHandles_.find(binder);
    if (it != exportHandles_.end()) {
        ++exports_[it->second].count;
        return it->second;
    }
    const uint64_t handle = nextHandle_++;
    binder->incStrong();
    exports_[handle] = Export{binder, 1};
    exportHandles_[binder] = handle;
    return handle;
}

binder_status_t Session::exportObjects(const Parcel& parcel, std::vector<uint8_t>* meta,
                                       std::vector<Binder*>* held) {
    const std::vector<PayloadObject>& objects = parcel.objects();
    if (objects.empty()) return STATUS_OK;
    if (objects.size() > kMaxObjectsPerTransaction) return STATUS_FAILED_TRANSACTION;
    size_t size = 0;
    for (const PayloadObject& o : objects) {
        size_t descriptor = 0;
        if (o.binder != nullptr &&
            !(o.binder->isRemote() && static_cast<RemoteBinder*>(o.binder)->transport() == this)) {
            descriptor = descriptorOf(*o.binder).size();
            if (descriptor > kMaxDescriptorLength) return STATUS_FAILED_TRANSACTION;
        }
        size += wire::recordSize(descriptor);
    }
    if (size > kMaxFrameMetaSize) return STATUS_FAILED_TRANSACTION;
    try {
        meta->assign(size, 0);
        held->reserve(objects.size());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    uint8_t* p = meta->data();
    for (const PayloadObject& o : objects) {
        wire::ObjectRecord record{};
        record.offset = static_cast<uint32_t>(o.offset);
        const std::string* descriptor = nullptr;
        if (o.binder == nullptr) {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::Null);
        } else if (o.binder->isRemote() &&
                   static_cast<RemoteBinder*>(o.binder)->transport() == this) {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::ReceiverBinder);
            record.handle = static_cast<RemoteBinder*>(o.binder)->target();
            o.binder->incStrong();
            held->push_back(o.binder);
        } else {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::SenderBinder);
            record.handle = exportOne(o.binder);
            descriptor = &descriptorOf(*o.binder);
            record.descriptorLength = static_cast<uint32_t>(descriptor->size());
            if (o.binder->isVintfStable()) record.reserved = kRecordVintfStable;
        }
        std::memcpy(p, &record, sizeof record);
        p += sizeof record;
        if (descriptor != nullptr) {
            std::memcpy(p, descriptor->data(), descriptor->size());
            p += wire::padded8(descriptor->size());
        }
    }
    return STATUS_OK;
}

Binder* Session::importOne(const wire::ObjectRecord& record, const char* descriptor) {
    RemoteBinder* stale = nullptr;
    uint32_t staleCount = 0;
    RemoteBinder* fresh = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = imports_.find(record.handle);
        if (it != imports_.end()) {
            if (it->second.count < UINT32_MAX && it->second.binder->tryIncStrong()) {
                ++it->second.count;
                return it->second.binder;
            }
            // Dying: its references go back now, and its release will find
            // itself replaced.
            stale = it->second.binder;
            staleCount = it->second.count;
        } else if (imports_.size() >= kMaxHandlesPerSession) {
            return nullptr;
        }
        fresh = new RemoteBinder(shared_from_this(), record.handle,
                                 std::string(descriptor, record.descriptorLength));
        if ((record.reserved & kRecordVintfStable) != 0) fresh->markVintfStable();
        fresh->incWeak();
        imports_[record.handle] = Import{fresh, 1};
    }
    if (stale != nullptr) {
        sendRelease(record.handle, staleCount);
        stale->decWeak();
    }
    return fresh;
}

bool Session::importObjects(const std::vector<uint8_t>& meta, uint32_t objectCount,
                            Parcel* data, std::vector<uint64_t>* acquired) {
    // Most frames carry no objects: nothing to attach.
    if (objectCount == 0 && meta.empty() && data->objects().empty()) return true;
    std::vector<PayloadObject> objects;
    bool valid = true;
    size_t at = 0;
    if (objectCount > 0) objects.reserve(objectCount);
    for (uint32_t i = 0; i < objectCount && valid; ++i) {
        wire::ObjectRecord record;
        if (meta.size() - at < sizeof record) {
            valid = false;
            break;
        }
        std::memcpy(&record, meta.data() + at, sizeof record);
        at += sizeof record;
        Binder* binder = nullptr;
        switch (static_cast<wire::ObjectKind>(record.kind)) {
            case wire::ObjectKind::Null:
                valid = record.handle == 0 && record.descriptorLength == 0;
                break;
            case wire::ObjectKind::SenderBinder: {
                const size_t room = wire::padded8(record.descriptorLength);
                if (record.descriptorLength > kMaxDescriptorLength || meta.size() - at < room) {
                    valid = false;
                    break;
                }
                binder = importOne(record, reinterpret_cast<const char*>(meta.data() + at));
                at += room;
                valid = binder != nullptr;
                break;
            }
            case wire::ObjectKind::ReceiverBinder: {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = exports_.find(record.handle);
                valid = record.descriptorLength == 0 && it != exports_.end();
                if (valid) {
                    binder = it->second.binder;
                    binder->incStrong();
                    if (acquired != nullptr) acquired->push_back(record.handle);
                }
                break;
            }
            default:
                valid = false;
        }
        if (valid) objects.push_back(PayloadObject{static_cast<int32_t>(record.offset), binder});
    }
    // Only zeros may follow the records, and fewer than one alignment unit.
    if (valid && at <= meta.size() && meta.size() - at >= wire::kDataAlignment) valid = false;
    for (size_t i = at; valid && i < meta.size(); ++i) valid = meta[i] == 0;
    if (!valid || at > meta.size()) {
        for (const PayloadObject& o : objects) {
            if (o.binder != nullptr) o.binder->decStrong();
        }
        return false;
    }
    return data->setObjects(std::move(objects)) == STATUS_OK;
}

bool Session::exportRoot(Binder* binder, std::vector<uint8_t>* meta) {
    Parcel holder;
    if (holder.writeStrongBinder(binder) != STATUS_OK) return false;
    std::vector<Binder*> held;
    if (exportObjects(holder, meta, &held) != STATUS_OK) return false;
    dropAll(held);
    return true;
}

Binder* Session::importRoot(const std::vector<uint8_t>& meta, uint32_t objectCount) {
    // The record describes an object at offset 0 of a parcel holding just
    // that binder.
    Parcel holder;
    uint8_t* bytes = objectCount == 1 ? holder.prepareReceive(8) : nullptr;
    if (bytes == nullptr) {
        end("malformed hello reply", true);
        return nullptr;
    }
    std::memcpy(bytes, "bndr\0\0\0\0", 8);
    Binder* root = nullptr;
    if (!importObjects(meta, objectCount, &holder) || holder.readStrongBinder(&root) != STATUS_OK ||
        root == nullptr) {
        end("malformed hello reply", true);
        return nullptr;
    }
    return root;
}

void Session::release(Target target, Binder* remote) {
    // The remote binder's own reference on this session may be the last one.
    std::shared_ptr<Session> self = shared_from_this();
    uint32_t count = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = imports_.find(target);
        if (it != imports_.end() && it->second.binder == remote) {
            count = it->second.count;
            imports_.erase(it);
            found = true;
        }
    }
    if (!found) return;
    if (count > 0 && isAlive()) sendRelease(target, count);
    remote->decWeak();
    endIfIdle();
}

bool Session::applyReleases(const Parcel& data) {
    const bool valid = applyEntries(data, mutex_, [&](const wire::ReleaseEntry& entry,
                                                      std::vector<Binder*>& dropped) {
        auto it = exports_.find(entry.handle);
        if (it == exports_.end() || entry.count > it->second.count) return false;
        it->second.count -= entry.count;
        if (it->second.count == 0) {
            dropped.push_back(it->second.binder);
            exportHandles_.erase(it->second.binder);
            exports_.erase(it);
        }
        return true;
    });
    if (valid) endIfIdle();
    return valid;
}

void Session::pin(std::vector<Binder*>& binders) {
    if (binders.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Binder* b : binders) {
            Pin& p = pins_.try_emplace(static_cast<RemoteBinder*>(b)->target(), Pin{b, 0})
                             .first->second;
            ++p.count;
        }
    }
    binders.clear();
}

bool Session::applyAcquired(const Parcel& data) {
    return applyEntries(data, mutex_, [&](const wire::ReleaseEntry& entry,
                                          std::vector<Binder*>& dropped) {
        auto it = pins_.find(entry.handle);
        if (it == pins_.end() || entry.count > it->second.count) return false;
        dropped.insert(dropped.end(), entry.count, it->second.binder);
        it->second.count -= entry.count;
        if (it->second.count == 0) pins_.erase(it);
        return true;
    });
}

void Session::sendAcquired(std::vector<uint64_t>& handles) {
    if (handles.empty()) return;
    std::sort(handles.begin(), handles.end());
    std::vector<wire::ReleaseEntry> entries;
    for (uint64_t handle : handles) {
        if (entries.empty() || entries.back().handle != handle) {
            entries.push_back(wire::ReleaseEntry{handle, 0, 0});
        }
        ++entries.back().count;
    }
    wire::FrameHeader h = makeHeader(wire::FrameType::Acquired, 0, 0, 0);
    h.length = h.dataLength = static_cast<uint32_t>(entries.size() * sizeof(wire::ReleaseEntry));
    if (!sendControl(h, reinterpret_cast<const uint8_t*>(entries.data()), h.dataLength, -1)) {
        end("control socket failed", false);
    }
}

// ---- Sending ------------------------------------------------------------------

bool Session::sendControl(const wire::FrameHeader& header, const uint8_t* data,
                          size_t dataLength, int passFd) {
    std::lock_guard<std::mutex> lock(controlSendMutex_);
    return sendFrame(controlFd_, false, header, nullptr, 0, data, dataLength, passFd);
}

void Session::sendRelease(uint64_t handle, uint32_t count) {
    wire::ReleaseEntry entry{handle, count, 0};
    wire::FrameHeader h = makeHeader(wire::FrameType::Release, 0, 0, 0);
    h.length = h.dataLength = sizeof entry;
    if (!sendControl(h, reinterpret_cast<const uint8_t*>(&entry), sizeof entry, -1)) {
        end("control socket failed", false);
    }
}

std::shared_ptr<Channel> Session::openChannel(binder_status_t* status) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    timeval deadline{kSendDeadlineMs / 1000, (kSendDeadlineMs % 1000) * 1000};
    (void)setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    std::shared_ptr<Channel> channel;
    try {
        channel = std::make_shared<Channel>(pair[0], true, ownLimit_);
    } catch (const std::bad_alloc&) {
        ::close(pair[0]);
        ::close(pair[1]);
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    const wire::FrameHeader h = makeHeader(wire::FrameType::Channel, 0, 0, 0);
    const bool sent = sendControl(h, nullptr, 0, pair[1]);
    ::close(pair[1]);
    if (!sent) {
        end("control socket failed", false);
        *status = STATUS_DEAD_OBJECT;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(channel);
    if (!isAlive()) channel->shutdown();
    return channel;
}

std::shared_ptr<Channel> Session::takeSpare() {
    Channel* spare = spare_.exchange(nullptr, std::memory_order_seq_cst);
    if (spare == nullptr) return nullptr;
    return std::move(spare->parked);
}

Channel* Session::acquireChannel(std::shared_ptr<Channel>* owned, binder_status_t* status) {
    const ThreadCalls& calls = tlCalls;
    for (int i = calls.count - 1; i >= 0; --i) {
        if (calls.active[i].session == this) return calls.active[i].channel;
    }
    *owned = takeSpare();
    if (*owned != nullptr) {
        if (alive_.load(std::memory_order_seq_cst)) return owned->get();
        owned->reset();
        *status = STATUS_DEAD_OBJECT;
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!isAlive()) {
                *status = STATUS_DEAD_OBJECT;
                return nullptr;
            }
            if (!idle_.empty()) {
                *owned = std::move(idle_.back());
                idle_.pop_back();
                return owned->get();
            }
            if (outgoing_.size() < kMaxChannelsPerSession) break;
            channelWaiters_.fetch_add(1, std::memory_order_seq_cst);
            // A channel parked before the count went up is not announced.
            *owned = takeSpare();
            if (*owned == nullptr) channelFree_.wait(lock);
            channelWaiters_.fetch_sub(1, std::memory_order_seq_cst);
            if (*owned != nullptr) {
                if (isAlive()) return owned->get();
                owned->reset();
            }
        }
    }
    *owned = openChannel(status);
    return owned->get();
}

void Session::releaseChannel(std::shared_ptr<Channel> channel) {
    Channel* const raw = channel.get();
    raw->parked = std::move(channel);
    Channel* empty = nullptr;
    if (!spare_.compare_exchange_strong(empty, raw, std::memory_order_seq_cst)) {
        // The slot is taken: the channel joins the others under the lock.
        channel = std::move(raw->parked);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isAlive()) return;
        idle_.push_back(std::move(channel));
        if (channelWaiters_.load(std::memory_order_relaxed) > 0) channelFree_.notify_one();
        return;
    }
    // Parked. Either end() emptied the slot after this or it sees the
    // session dead here and takes the channel back itself (unless a caller
    // already took it, which finds the session dead too).
    if (!alive_.load(std::memory_order_seq_cst)) {
        std::shared_ptr<Channel> back = takeSpare();
        return;
    }
    if (channelWaiters_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        channelFree_.notify_one();
    }
}

binder_status_t Session::call(wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                              const uint8_t* data, size_t dataLength, Parcel* reply,
                              std::vector<Binder*>* held) {
    if (tlCalls.depth >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    binder_status_t status = STATUS_OK;
    // Empty when the call goes on a channel this thread already waits on.
    std::shared_ptr<Channel> owned;
    Channel* const channel = acquireChannel(&owned, &status);
    if (channel == nullptr) return status;
    const bool nested = owned == nullptr;
    header.transactionId = ++channel->lastTransactionId;
    const bool oneway = header.type == static_cast<uint16_t>(wire::FrameType::Transaction) &&
                        (header.flags & FLAG_ONEWAY) != 0;
    // No reply will say when the peer has taken its binders: pinned before
    // the frame goes, since its Acquired may come at once.
    if (oneway && held != nullptr) pin(*held);
    if (!sendFrame(channel->fd(), channel->outgoing(), header, meta.data(), meta.size(), data,
                   dataLength)) {
        end("send failed", false);
        return STATUS_DEAD_OBJECT;
    }
    if (oneway) {
        if (!nested) releaseChannel(std::move(owned));
        return STATUS_OK;
    }
    // Made only for a call whose caller wants no reply (a ping, a dump).
    std::optional<Parcel> scratch;
    if (reply == nullptr) scratch.emplace();
    Parcel* into = reply != nullptr ? reply : &*scratch;
    {
        Scope scope(this, channel, true);
        std::vector<uint8_t> replyMeta;
        std::vector<uint64_t> acquired;
        for (;;) {
            wire::FrameHeader h;
            const FrameReader::Result r = channel->reader.next(channel->fd(), -1, &h, &replyMeta, into);
            if (r != FrameReader::Result::Frame) {
                if (r == FrameReader::Result::Malformed) {
                    end("malformed frame", true);
                } else {
                    end("channel closed", false);
                }
                status = STATUS_DEAD_OBJECT;
                break;
            }
            if (h.type == static_cast<uint16_t>(wire::FrameType::Reply)) {
                if (h.transactionId != header.transactionId) {
                    end("reply to another transaction", true);
                    status = STATUS_DEAD_OBJECT;
                    break;
                }
                status = static_cast<binder_status_t>(h.code);
                if (status == STATUS_OK &&
                    !importObjects(replyMeta, h.objectCount, into, &acquired)) {
                    end("malformed object table", true);
                    status = STATUS_DEAD_OBJECT;
                }
                if (status == STATUS_OK) sendAcquired(acquired);
                if (status != STATUS_OK) into->clear();
                break;
            }
            if (!isRequest(h.type)) {
                end("unexpected frame", true);
                status = STATUS_DEAD_OBJECT;
                break;
            }
            // A callback nested in this call: serve it here.
            if (!serveRequest(*channel, h, replyMeta, *into)) {
                status = STATUS_DEAD_OBJECT;
                break;
            }
            into->clear();
        }
    }
    if (status == STATUS_DEAD_OBJECT && !isAlive()) return status;
    if (!nested) releaseChannel(std::move(owned));
    return status;
}

binder_status_t Session::transact(Target target, transaction_code_t code, binder_flags_t flags,
                                  const Parcel& request, Parcel* reply) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    if (static_cast<size_t>(request.dataSize()) > peerLimit_) return STATUS_FAILED_TRANSACTION;
    // Before the objects are counted as the peer's: a call refused here never
    // reaches it.
    if (tlCalls.depth >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    std::vector<uint8_t> meta;
    std::vector<Binder*> held;
    binder_status_t status = exportObjects(request, &meta, &held);
    if (status != STATUS_OK) return status;
    wire::FrameHeader h = makeHeader(wire::FrameType::Transaction, target, code, flags);
    h.objectCount = static_cast<uint32_t>(request.objects().size());
    h.dataLength = static_cast<uint32_t>(request.dataSize());
    h.length = static_cast<uint32_t>(meta.size()) + h.dataLength;
    status = call(h, meta, request.data(), h.dataLength, reply, &held);
    // A two-way request was read before its reply came: nothing it names by
    // handle can be released too early.
    dropAll(held);
    return status;
}

binder_status_t Session::ping(Target target) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    wire::FrameHeader h = makeHeader(wire::FrameType::Ping, target, 0, 0);
    return call(h, {}, nullptr, 0, nullptr, nullptr);
}

binder_status_t Session::dump(Target target, int fd, const char** args, uint32_t numArgs) {
    if (!isAlive()) return STATUS_DEAD_OBJECT;
    if (fd < 0) return STATUS_BAD_VALUE;
    if (numArgs > kMaxDumpArgs) return STATUS_BAD_VALUE;
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &numArgs, 4);
    for (uint32_t i = 0; i < numArgs; ++i) {
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        const uint32_t length = static_cast<uint32_t>(std::strlen(args[i]));
        if (data.size() + 4 + length > kMaxDumpArgBytes) return STATUS_BAD_VALUE;
        const size_t at = data.size();
        data.resize(at + 4 + ((length + 3u) & ~3u), 0);
        std::memcpy(data.data() + at, &length, 4);
        std::memcpy(data.data() + at + 4, args[i], length);
    }
    // Refused here rather than in call(), so that no descriptor goes
    // ahead of a dump that is never sent.
    if (tlCalls.depth >= kMaxCallDepth) return STATUS_FAILED_TRANSACTION;
    // The descriptor goes first, on the control socket; the dump names it.
    const uint32_t id = nextDumpId_.fetch_add(1, std::memory_order_relaxed);
    if (!sendControl(makeHeader(wire::FrameType::Descriptor, 0, id, 0), nullptr, 0, fd)) {
        end("control socket failed", false);
        return STATUS_DEAD_OBJECT;
    }
    wire::FrameHeader h = makeHeader(wire::FrameType::Dump, target, id, 0);
    h.length = h.dataLength = static_cast<uint32_t>(data.size());
    return call(h, {}, data.data(), data.size(), nullptr, nullptr);
}

// ---- Serving ------------------------------------------------------------------

bool Session::sendReply(Channel& channel, uint64_t transactionId, binder_status_t status,
                        const Parcel* reply) {
    std::vector<uint8_t> meta;
    std::vector<Binder*> held;
    if (reply != nullptr) {
        const binder_status_t exported = exportObjects(*reply, &meta, &held);
        if (exported != STATUS_OK) {
            status = STATUS_FAILED_TRANSACTION;
            reply = nullptr;
        }
    }
    wire::FrameHeader h = makeHeader(wire::FrameType::Reply, 0, static_cast<uint32_t>(status), 0);
    h.transactionId = transactionId;
    if (reply != nullptr) {
        h.objectCount = static_cast<uint32_t>(reply->objects().size());
        h.dataLength = static_cast<uint32_t>(reply->dataSize());
    }
    h.length = static_cast<uint32_t>(meta.size()) + h.dataLength;
    // The peer's binders named in the reply stay until its Acquired, which
    // may come before sendFrame returns.
    pin(held);
    const bool sent = sendFrame(channel.fd(), channel.outgoing(), h, meta.data(), meta.size(),
                                reply != nullptr ? reply->data() : nullptr, h.dataLength);
    if (!sent) {
        // Only a send that ran out of time is the peer's doing; otherwise
        // the session is ending or the peer has gone.
        const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
        end(timedOut ? "the peer does not take its replies" : "reply not sent", timedOut);
    }
    return sent;
}

bool Session::serveRequest(Channel& channel, const wire::FrameHeader& header, const std::vector<uint8_t>& meta,
                           Parcel& data) {
    Binder* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = exports_.find(header.target);
        if (it != exports_.end()) {
            target = it->second.binder;
            target->incStrong();
        }
    }
    if (target == nullptr) {
        end("call on a handle it was not given", true);
        return false;
    }
    StrongRef keep(target);
    const auto type = static_cast<wire::FrameType>(header.type);
    binder_status_t status = STATUS_OK;
    if (type == wire::FrameType::Transaction) {
        const bool oneway = (header.flags & FLAG_ONEWAY) != 0;
        // A two-way request's reply tells the peer that its binders here
        // are taken; a one-way request needs an Acquired.
        std::vector<uint64_t> acquired;
        if (!importObjects(meta, header.objectCount, &data, oneway ? &acquired : nullptr)) {
            end("malformed object table", true);
            return false;
        }
        sendAcquired(acquired);
        Parcel reply;
        const TraceClock started = traceStart();
        {
            CallingIdentityScope caller(peerUid_, peerPid_);
            Scope scope(this, &channel, false);
            status = target->transact(header.code, header.flags, data, &reply);
        }
        if (traceEnabled()) {
            traceTransaction(TraceDirection::Incoming, descriptorOf(*target), header.code,
                             header.flags, header.dataLength,
                             status == STATUS_OK ? reply.dataSize() : 0, status, started);
        }
        if (oneway) return true;
        if (status == STATUS_OK &&
            static_cast<size_t>(reply.dataSize()) > std::min(peerLimit_, transactionLimit())) {
            status = STATUS_FAILED_TRANSACTION;
        }
        return sendReply(channel, header.transactionId, status,
                         status == STATUS_OK ? &reply : nullptr);
    }
    if (header.objectCount != 0) {
        end("objects where none belong", true);
        return false;
    }
    if (type == wire::FrameType::Ping) {
        status = target->ping();
        return sendReply(channel, header.transactionId, status, nullptr);
    }
    // A dump: its descriptor came ahead of it on the control socket.
    const int fd = takeDumpDescriptor(header.code);
    if (fd < 0) {
        end("dump without a descriptor", true);
        return false;
    }
    std::vector<std::string> args;
    bool valid = data.dataSize() >= 4;
    uint32_t argc = 0;
    if (valid) {
        std::memcpy(&argc, data.data(), 4);
        valid = argc <= kMaxDumpArgs;
    }
    size_t at = 4;
    const size_t size = static_cast<size_t>(data.dataSize());
    for (uint32_t i = 0; valid && i < argc; ++i) {
        uint32_t length = 0;
        if (size - at < 4) {
            valid = false;
            break;
        }
        std::memcpy(&length, data.data() + at, 4);
        at += 4;
        // The length itself is compared too: where size_t is 32 bits,
        // padding a length near 2^32 wraps to almost nothing.
        const size_t room = (size_t{length} + 3) & ~size_t{3};
        if (size - at < length || size - at < room) {
            valid = false;
            break;
        }
        args.emplace_back(reinterpret_cast<const char*>(data.data() + at), length);
        at += room;
    }
    if (!valid || at != size) {
        ::close(fd);
        end("malformed dump", true);
        return false;
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    {
        CallingIdentityScope caller(peerUid_, peerPid_);
        Scope scope(this, &channel, false);
        status = target->dump(fd, argv.data(), static_cast<uint32_t>(argv.size()));
    }
    // The callback has returned: our copy of the descriptor goes.
    ::close(fd);
    return sendReply(channel, header.transactionId, status, nullptr);
}

bool Session::serveIncoming(const std::shared_ptr<Channel>& channel, bool (*mayLinger)()) {
    int wait = 0;
    for (int served = 1;; ++served) {
        const FrameReader::Result r = channel->reader.next(
                channel->fd(), wait, &channel->poolHeader, &channel->poolMeta, &channel->poolData);
        if (r == FrameReader::Result::NeedMore) {
            channel->reader.dropStrayDescriptors();
            return true;
        }
        if (r != FrameReader::Result::Frame) {
            if (r == FrameReader::Result::Malformed) {
                end("malformed frame", true);
            } else {
                end("channel closed", false);
            }
            return false;
        }
        if (!isRequest(channel->poolHeader.type)) {
            end("unexpected frame", true);
            return false;
        }
        const bool ok = serveRequest(*channel, channel->poolHeader, channel->poolMeta,
                                     channel->poolData);
        channel->poolData.clear();
        if (!ok) return false;
        if (channel->reader.hasWholeFrame()) {
            // Read already, so the poll would not report it again: served
            // now, past the end of a burst too (no more than a buffer holds).
            wait = 0;
            continue;
        }
        if (channel->reader.hasBuffered()) {
            // A burst: a few frames at a time, so that one busy peer does
            // not keep the thread from the pool. The rest of this frame is
            // still in the socket, where the poll sees it.
            if (served % 16 == 0) return true;
            wait = 0;
            continue;
        }
        // The next request of a caller in a loop comes within microseconds:
        // one read here costs less than going back through the poll.
        if (mayLinger == nullptr || !mayLinger()) {
            channel->reader.dropStrayDescriptors();
            return true;
        }
        wait = FrameReader::kWaitSocketTimeout;
    }
}

int Session::takeDumpDescriptor(uint32_t id) {
    auto take = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dumpDescriptors_.find(id);
        if (it == dumpDescriptors_.end()) return -1;
        const int fd = it->second;
        dumpDescriptors_.erase(it);
        return fd;
    };
    int fd = take();
    if (fd >= 0) return fd;
    // The peer sent the descriptor before the dump, so it is on the control
    // socket by now, read or not: whatever is there is read here (after the
    // I/O thread, should it be reading), and the descriptor is found or
    // was never sent.
    (void)onControlReadable();
    return take();
}

bool Session::onControlReadable() {
    std::lock_guard<std::mutex> reading(controlReadMutex_);
    if (finished_) return false;
    for (;;) {
        wire::FrameHeader h;
        const FrameReader::Result r =
                controlReader_.next(controlFd_, 0, &h, &controlMeta_, &controlData_);
        if (r == FrameReader::Result::NeedMore) {
            controlReader_.dropStrayDescriptors();
            return true;
        }
        if (r == FrameReader::Result::Closed) {
            end("closed", false);
            return false;
        }
        if (r == FrameReader::Result::Malformed) {
            end("malformed frame on the control socket", true);
            return false;
        }
        bool valid = h.objectCount == 0;
        if (valid && h.type == static_cast<uint16_t>(wire::FrameType::Channel)) {
            const int fd = controlReader_.takeDescriptor();
            struct stat st;
            valid = fd >= 0 && h.dataLength == 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
            std::shared_ptr<Channel> channel;
            if (valid) {
                (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                timeval linger{0, kServeLingerMs * 1000};
                (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
                std::lock_guard<std::mutex> lock(mutex_);
                valid = incoming_.size() < kMaxChannelsPerSession;
                if (valid) {
                    channel = std::make_shared<Channel>(fd, false, ownLimit_);
                    channel->session = shared_from_this();
                    incoming_.push_back(channel);
                }
            }
            if (!valid && fd >= 0 && channel == nullptr) ::close(fd);
            if (channel != nullptr) registerIncomingChannel(channel);
        } else if (valid && h.type == static_cast<uint16_t>(wire::FrameType::Release)) {
            valid = applyReleases(controlData_);
        } else if (valid && h.type == static_cast<uint16_t>(wire::FrameType::Acquired)) {
            valid = applyAcquired(controlData_);
        } else if (valid && h.type == static_cast<uint16_t>(wire::FrameType::Descriptor)) {
            const int fd = controlReader_.takeDescriptor();
            valid = fd >= 0 && h.dataLength == 0;
            if (valid) {
                std::lock_guard<std::mutex> lock(mutex_);
                valid = dumpDescriptors_.size() < kMaxPendingDumps &&
                        dumpDescriptors_.emplace(h.code, fd).second;
            }
            if (!valid && fd >= 0) ::close(fd);
        } else {
            valid = false;
        }
        controlData_.clear();
        if (!valid) {
            end("protocol violation on the control socket", true);
            return false;
        }
    }
}

}  // namespace binder_host
