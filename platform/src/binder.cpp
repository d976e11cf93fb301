#include "binder.h"

#include "base/limits.h"
#include "base/tls.h"
#include "base/utf8.h"
#include "handles.h"
#include "hooks/hooks.h"
#include "hooks/trace.h"
#include "hooks/transaction_limit.h"
#include "parcel.h"
#include "status.h"

#include <android/binder_stability.h>
#include <binder_host/test_hooks.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace binder_host {

namespace {

// For the trace of a call made here: the reply's size and, when its first
// bytes form a whole status header, what it says (its position is left at 0).
TraceOutcome outcomeOf(const Parcel& reply) {
    TraceOutcome outcome{reply.dataSize(), false, 0, 0};
    if (reply.dataSize() == 0 || reply.setDataPosition(0) != STATUS_OK) return outcome;
    Status* header = nullptr;
    // The header comes back as an object that this function owns, so it is deleted once its two
    // codes are copied. A reply that does not start with a header is no error: the outcome then
    // carries just the size.
    if (reply.readStatusHeader(&header) == STATUS_OK) {
        outcome.hasStatusHeader = true;
        outcome.exception = header->exception();
        outcome.serviceSpecific = header->serviceSpecificError();
        delete header;
    }
    (void)reply.setDataPosition(0);
    return outcome;
}

}  // namespace

namespace {

// Flags a transaction may carry. 0x20 asks a device to clear its buffers
// after use; here the buffers are private memory, so it has no effect.
constexpr binder_flags_t kFlagClearBuf = 0x20;
// AIBinder_transact refuses a call with any bit outside this mask, before the target sees it, so a
// newly supported flag has to be added here too.
constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | kFlagClearBuf;

// Classes live until the process ends; they are kept here so that they stay
// reachable. Leaked on purpose, like the classes themselves.
BinderClass* keepClass(std::unique_ptr<BinderClass> clazz) {
    // The statics are built on first use and never destroyed, so a class can still be defined or
    // used while the process is exiting. Growth of the vector moves the owning pointers, not the
    // classes, so addresses handed out earlier stay good.
    static std::mutex* mutex = new std::mutex;
    static auto* classes = new std::vector<std::unique_ptr<BinderClass>>;
    std::lock_guard<std::mutex> lock(*mutex);
    classes->push_back(std::move(clazz));
    return classes->back().get();
}

}  // namespace

// A remote binder passes null here and gets its class later, from associateClass. The live count
// covers the whole life of the storage, so a binder that only weak references still hold is
// counted.
Binder::Binder(const BinderClass* clazz) : class_(clazz) { countCreated(LiveKind::Binder); }

Binder::~Binder() { countDestroyed(LiveKind::Binder); }

// The strong references together own one weak reference, given up only after onLastStrongRef has
// run, so the object outlives its own hook even if every other weak reference goes meanwhile. With
// one strong reference and one WeakRef, weak_ drops from 2 to 1 here and the WeakRef's end deletes
// the object. The acquire-release order lets the last owner see what the earlier ones wrote.
void Binder::decStrong() {
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    onLastStrongRef();
    decWeak();
}

// Turns a weak hold into a strong one without ever raising the count from zero: by then
// onLastStrongRef may have run and the user data may be gone. A failed exchange reloads `count`,
// so the loop tests for zero again before each new attempt, which a plain increment could not do.
bool Binder::tryIncStrong() {
    int32_t count = strong_.load(std::memory_order_relaxed);
    while (count > 0) {
        if (strong_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// Frees the binder object itself; a local binder's user data went earlier, with the last strong
// reference.
void Binder::decWeak() {
    if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Keeps a pointer to the class rather than a copy, so the class must outlive the binder. Those
// from AIBinder_Class_define do, as they are never freed.
LocalBinder::LocalBinder(const BinderClass& clazz, void* userData)
    : Binder(&clazz), userData_(userData) {}

// The class destroys the user data here, while weak references may still keep the binder object.
// From then on userData_ must not be used, so reaching it takes a strong reference.
void LocalBinder::onLastStrongRef() { localClass().onDestroy()(userData_); }

bool LocalBinder::associateClass(const BinderClass& clazz) {
    // Another class object, even with the same descriptor, would make its
    // caller read this binder's user data as its own.
    return &clazz == binderClass();
}

// Runs one transaction on this binder: the token is checked, then the class's handler fills
// `reply`, which must not be null. A request whose token does not match never reaches the handler
// and ends as STATUS_BAD_TYPE.
binder_status_t LocalBinder::receive(transaction_code_t code, binder_flags_t flags,
                                     const Parcel& request, Parcel* reply) {
    binder_status_t status = STATUS_BAD_TYPE;
    // The token must be this class's descriptor byte for byte. The descriptor
    // was checked as UTF-8 when the class was defined, so a token equal to it
    // is valid without a second check, and any other token, valid or not, is
    // refused all the same.
    // The serving side's record of a traced call begins here, where the
    // class is known, and notes the reply's status header.
    const IncomingTrace trace(localClass().descriptor(), code, flags, request.dataSize(), reply);
    // Whoever wrote the request left the position at its end, so it goes back to the start, where
    // the token is.
    if (request.setDataPosition(0) == STATUS_OK &&
        request.readStringEqualTo(localClass().descriptor())) {
        status = localClass().onTransact()(toHandle(this), code, toHandle(&request),
                                           toHandle(reply));
    }
    // A one-way caller learns nothing of the outcome, so the reply is emptied and the status
    // dropped. A wrong token thus gives STATUS_OK with FLAG_ONEWAY set and STATUS_BAD_TYPE without
    // it.
    if ((flags & FLAG_ONEWAY) != 0) {
        reply->clear();
        return STATUS_OK;
    }
    return status;
}

// A class without a dump handler counts as a successful dump that writes nothing.
binder_status_t LocalBinder::dump(int fd, const char** args, uint32_t numArgs) {
    AIBinder_onDump onDump = localClass().onDump();
    return onDump == nullptr ? STATUS_OK : onDump(toHandle(this), fd, args, numArgs);
}

// A call within the process takes the same path as a received one, token check included, but works
// on the caller's own parcels. No calling identity is set here, so a handler called from within
// another still sees the identity that the outer call runs under.
binder_status_t LocalBinder::transact(transaction_code_t code, binder_flags_t flags,
                                      Parcel& request, Parcel* reply) {
    return receive(code, flags, request, reply);
}

// Starts without a class; `descriptor` is what associateClass compares a candidate with.
RemoteBinder::RemoteBinder(std::shared_ptr<Transport> transport, Transport::Target target,
                           std::string descriptor)
    : Binder(nullptr),
      transport_(std::move(transport)),
      target_(target),
      descriptor_(std::move(descriptor)) {}

// Matches by descriptor text, since the class object here is this process's own. The first
// matching class stays for good: a later one with the same descriptor also gets true, but does not
// replace it.
bool RemoteBinder::associateClass(const BinderClass& clazz) {
    if (clazz.descriptor() != descriptor_) return false;
    // Only classes with the remote descriptor are ever stored, so losing the
    // race to another such class is still a match.
    const BinderClass* none = nullptr;
    class_.compare_exchange_strong(none, &clazz, std::memory_order_acq_rel,
                                   std::memory_order_acquire);
    return true;
}

binder_status_t RemoteBinder::transact(transaction_code_t code, binder_flags_t flags,
                                       Parcel& request, Parcel* reply) {
    return transport_->transact(target_, code, flags, request, reply);
}

// Adds one entry per call without looking for duplicates: a pair of recipient and cookie linked
// twice is called twice on death and takes two unlinks to remove.
binder_status_t RemoteBinder::linkToDeath(std::shared_ptr<DeathRecipient> recipient,
                                          void* cookie) {
    std::lock_guard<std::mutex> lock(deathMutex_);
    // The transport marks itself dead before it notifies its binders, so a
    // link made after this check is seen by the notification.
    if (died_ || !transport_->isAlive()) return STATUS_DEAD_OBJECT;
    // push_back leaves the list as it was when it throws, so running out of memory becomes a
    // status and the earlier links stay in force.
    try {
        links_.push_back(DeathLink{std::move(recipient), cookie});
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

// Removes the first link in which both the recipient and the cookie match; a second identical link
// stays.
binder_status_t RemoteBinder::unlinkToDeath(const DeathRecipient* recipient, void* cookie) {
    std::vector<DeathLink> removed;  // freed outside the lock
    // Declared after `removed`, so it is destroyed first: the mutex is free again by the time the
    // link, perhaps the last holder of its recipient, is destroyed.
    std::lock_guard<std::mutex> lock(deathMutex_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (it->recipient.get() == recipient && it->cookie == cookie) {
            removed.push_back(std::move(*it));
            links_.erase(it);
            return STATUS_OK;
        }
    }
    // Also the answer once the death has been notified, because notifyDied took every link out of
    // the list.
    return STATUS_NAME_NOT_FOUND;
}

// Calls each linked recipient, in the order of linking, at most once per link: died_ turns a
// second notification away. The list is moved out under the lock and the callbacks run without it,
// so a callback may link or unlink on this same binder without deadlock. The moved links keep
// their recipients alive meanwhile.
void RemoteBinder::notifyDied() {
    std::vector<DeathLink> links;
    {
        std::lock_guard<std::mutex> lock(deathMutex_);
        if (died_) return;
        died_ = true;
        links.swap(links_);
    }
    for (const DeathLink& link : links) link.recipient->invoke(link.cookie);
}

namespace {

// The recipient whose callback this thread is running, so that the callback
// may delete its own recipient without waiting for itself.
BINDER_HOST_TLS const DeathRecipient* tlInvoking = nullptr;

}  // namespace

// Runs the callback unless the recipient was deleted. The test of deleted_ and the count in
// running_ happen under one lock, so markDeleted either comes first and prevents the call or finds
// it counted. The callback itself runs unlocked, so several threads may be in it at once.
void DeathRecipient::invoke(void* cookie) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (deleted_) return;
        ++running_;
    }
    // Callbacks can nest on one thread: if A's callback sets off B's, tlInvoking goes from A to B
    // and must return to A afterwards, or A could no longer tell that it is being deleted from its
    // own callback.
    const DeathRecipient* outer = tlInvoking;
    tlInvoking = this;
    onDied_(cookie);
    tlInvoking = outer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

// Bars new callbacks, then waits for those that are running, so that a caller outside the callback
// can free what the callback uses once this returns.
void DeathRecipient::markDeleted() {
    std::unique_lock<std::mutex> lock(mutex_);
    deleted_ = true;
    // running_ includes the call this thread is in, so waiting for zero here would never end.
    if (tlInvoking == this) return;
    idle_.wait(lock, [this] { return running_ == 0; });
}

namespace {

// Who made the call that this thread is serving. While `set` is false the process's own ids are
// reported instead. Constant initial values keep the thread-local free of dynamic initialisation.
struct CallingIdentity {
    bool set = false;
    uid_t uid = 0;
    pid_t pid = 0;
};
BINDER_HOST_TLS CallingIdentity tlCalling;

}  // namespace

ServedCall::ServedCall(Binder& target, transaction_code_t code, binder_flags_t flags,
                       uid_t callerUid, pid_t callerPid)
    : target_(target),
      code_(code),
      flags_(flags),
      callerUid_(callerUid),
      callerPid_(callerPid),
      started_(traceStart()) {}

binder_status_t ServedCall::transact(Parcel& in, Parcel* out) {
    CallingIdentityScope caller(callerUid_, callerPid_);
    return target_.transact(code_, flags_, in, out);
}

void ServedCall::trace(int64_t requestBytes, binder_status_t status, const Parcel& reply) const {
    if (!traceEnabled()) return;
    traceTransaction(TraceDirection::Incoming, descriptorOf(target_), code_, flags_, requestBytes,
                     status == STATUS_OK ? reply.dataSize() : 0, status, started_);
}

// Puts an identity on the current thread and remembers the one before it, so scopes nest: inside a
// scope for uid 1000, one for uid 2000 makes AIBinder_getCallingUid return 2000, and 1000 again
// after it ends. A scope must end on the thread that began it, innermost first.
CallingIdentityScope::CallingIdentityScope(uid_t uid, pid_t pid)
    : hadPrevious_(tlCalling.set), previousUid_(tlCalling.uid), previousPid_(tlCalling.pid) {
    tlCalling = CallingIdentity{true, uid, pid};
}

CallingIdentityScope::~CallingIdentityScope() {
    tlCalling = CallingIdentity{hadPrevious_, previousUid_, previousPid_};
}

// Returns a reference, not a copy: for a remote binder it points into the binder and is good only
// as long as that lives, for a local one into its class. isRemote decides which cast is valid.
const std::string& descriptorOf(const Binder& binder) {
    if (binder.isRemote()) return static_cast<const RemoteBinder&>(binder).descriptor();
    return static_cast<const LocalBinder&>(binder).localClass().descriptor();
}

// Holds the binder's storage, not its user data. A null binder is accepted and makes a reference
// to nothing, which still counts as live.
WeakRef::WeakRef(Binder* binder) : binder_(binder) {
    if (binder_ != nullptr) binder_->incWeak();
    countCreated(LiveKind::Weak);
}

WeakRef::~WeakRef() {
    if (binder_ != nullptr) binder_->decWeak();
    countDestroyed(LiveKind::Weak);
}

}  // namespace binder_host

using binder_host::Binder;
using binder_host::BinderClass;
using binder_host::fromHandle;
using binder_host::LocalBinder;
using binder_host::Parcel;
using binder_host::toHandle;
using binder_host::WeakRef;

extern "C" {

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    // enterCall yields a status when an injected fault fires on this call. A function that returns
    // a pointer can only show that as null, and one that returns bool as false; functions that use
    // recordCall cannot be made to fail.
    if (binder_host::enterCall(__func__, interfaceDescriptor)) return nullptr;
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    // The descriptor travels as the interface token, a string, which must
    // fit in a parcel with its length field and NUL.
    const size_t length = std::strlen(interfaceDescriptor);
    // The longest length let through is 2147483647 - 8 = 2147483639; with its NUL and a 4-byte
    // length field that makes 2147483644 bytes, still within a parcel. The UTF-8 check is done
    // here once, and both the writing and the comparing of tokens rely on it.
    if (length > static_cast<size_t>(binder_host::kMaxParcelSize - 8) ||
        !binder_host::isValidUtf8(reinterpret_cast<const uint8_t*>(interfaceDescriptor), length)) {
        return nullptr;
    }
    // Every call makes a new class, even for a descriptor defined before. Local binders tell such
    // classes apart by address, remote ones do not.
    return toHandle(binder_host::keepClass(
            std::make_unique<BinderClass>(interfaceDescriptor, onCreate, onDestroy, onTransact)));
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    binder_host::recordCall(__func__, clazz);
    if (clazz != nullptr) fromHandle(clazz)->setOnDump(onDump);
}

// The host has no shell to send a binder commands: the handler is accepted
// and never called.
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand /*handleShellCommand*/) {
    binder_host::recordCall(__func__, clazz);
}

// The text belongs to the class, which is never freed, so the caller may keep the pointer and must
// not free it.
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    binder_host::recordCall(__func__, clazz);
    return clazz == nullptr ? nullptr : fromHandle(clazz)->descriptor().c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (binder_host::enterCall(__func__, clazz)) return nullptr;
    if (clazz == nullptr) return nullptr;
    const BinderClass& c = *fromHandle(clazz);
    // onCreate runs before the binder is constructed, and whatever it returns, null included,
    // becomes the user data that onDestroy gets later.
    Binder* binder = new LocalBinder(c, c.onCreate()(args));
    return toHandle(binder);
}

bool AIBinder_isRemote(const AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    return binder != nullptr && fromHandle(binder)->isRemote();
}

bool AIBinder_isAlive(const AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    return binder != nullptr && fromHandle(binder)->isAlive();
}

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (auto fault = binder_host::enterCall(__func__, binder)) return *fault;
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(binder)->ping();
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (auto fault = binder_host::enterCall(__func__, binder)) return *fault;
    // A null `args` is fine as long as numArgs is 0.
    if (binder == nullptr || (numArgs > 0 && args == nullptr)) return STATUS_UNEXPECTED_NULL;
    return fromHandle(binder)->dump(fd, args, numArgs);
}

void AIBinder_incStrong(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    if (binder != nullptr) fromHandle(binder)->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    if (binder != nullptr) fromHandle(binder)->decStrong();
}

// A snapshot for debugging: other threads may change the count before the caller looks at it. -1
// stands for a null binder.
int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    return binder == nullptr ? -1 : fromHandle(binder)->strongCount();
}

// The rule depends on the binder: a local one accepts just the class object it was made with, a
// remote one any class with its descriptor.
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder_host::enterCall(__func__, binder)) return false;
    if (binder == nullptr || clazz == nullptr) return false;
    return fromHandle(binder)->associateClass(*fromHandle(clazz));
}

// For a remote binder this is null until an association has succeeded.
const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    return binder == nullptr ? nullptr : toHandle(fromHandle(binder)->binderClass());
}

// User data exists only in the process that made the binder, and the cast below holds only for
// local ones. The pointer is good while the caller holds a strong reference, since the last one to
// go hands it to onDestroy.
void* AIBinder_getUserData(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    if (binder == nullptr || fromHandle(binder)->isRemote()) return nullptr;
    return static_cast<LocalBinder*>(fromHandle(binder))->userData();
}

// Starts a request that already holds the interface token, which LocalBinder::receive expects
// ahead of the arguments. The caller owns the parcel until it passes it to AIBinder_transact.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (auto fault = binder_host::enterCall(__func__, binder)) {
        if (in != nullptr) *in = nullptr;
        return *fault;
    }
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    *in = nullptr;
    const BinderClass* clazz = fromHandle(binder)->binderClass();
    // Without a class there is no descriptor to write as the token, so a remote binder has to be
    // associated before its first call.
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    auto request = std::make_unique<Parcel>();
    // Checked as UTF-8 when the class was defined.
    binder_status_t status = request->writeValidString(clazz->descriptor());
    if (status != STATUS_OK) return status;
    *in = toHandle(request.release());
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    const auto fault = binder_host::enterCall(__func__, binder);
    // The request is ours from here on, whatever happens next.
    std::unique_ptr<Parcel> request(in != nullptr ? fromHandle(*in) : nullptr);
    if (in != nullptr) *in = nullptr;
    if (out != nullptr) *out = nullptr;
    if (fault) return *fault;
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    if ((flags & ~binder_host::kKnownFlags) != 0) return STATUS_BAD_VALUE;
    Binder* target = fromHandle(binder);
    if (target->binderClass() == nullptr) return STATUS_INVALID_OPERATION;
    binder_host::clearSizeRefusal();
    const size_t limit = binder_host::transactionLimit();
    const size_t requestSize = static_cast<size_t>(request->dataSize());

    auto reply = std::make_unique<Parcel>();
    // A call on a remote binder is traced on this side: begun before it is
    // sent, so that a call this process dies in still shows, and one refused
    // for its size shows with its outcome like any other.
    const bool traced = binder_host::traceEnabled() && target->isRemote();
    const binder_host::TraceClock started =
            traced ? binder_host::traceOutgoingBegin(target->binderClass()->descriptor(), code,
                                                     flags, request->dataSize())
                   : 0;
    binder_status_t status = STATUS_FAILED_TRANSACTION;
    if (requestSize > limit) {
        binder_host::noteSizeRefusal(false, false, requestSize, limit);
    } else {
        status = target->transact(code, flags, *request, reply.get());
    }
    const size_t replySize = static_cast<size_t>(reply->dataSize());
    if (status == STATUS_OK && replySize > limit) {
        binder_host::noteSizeRefusal(true, false, replySize, limit);
        status = STATUS_FAILED_TRANSACTION;
    }
    if (traced) {
        binder_host::traceOutgoingEnd(target->binderClass()->descriptor(), code, flags,
                                      request->dataSize(), binder_host::outcomeOf(*reply), status,
                                      started);
    }
    request.reset();
    if (status != STATUS_OK) return status;
    // The handler left the position after what it wrote; the caller reads
    // from the start.
    (void)reply->setDataPosition(0);
    *out = toHandle(reply.release());
    return STATUS_OK;
}

// A null binder is not refused: the result is a weak reference that holds nothing and must be
// deleted like any other.
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder_host::enterCall(__func__, binder)) return nullptr;
    return toHandle(new WeakRef(fromHandle(binder)));
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) {
    binder_host::recordCall(__func__, weakBinder);
    delete fromHandle(weakBinder);
}

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (binder_host::enterCall(__func__, weakBinder)) return nullptr;
    return weakBinder == nullptr ? nullptr : toHandle(fromHandle(weakBinder)->promote());
}

void AIBinder_markVintfStability(AIBinder* binder) {
    binder_host::recordCall(__func__, binder);
    if (binder != nullptr) fromHandle(binder)->markVintfStable();
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
        AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    if (onBinderDied == nullptr) return nullptr;
    // The handle holds a shared pointer that each link copies, so the recipient outlives the
    // handle for as long as a link names it.
    auto* handle = new binder_host::DeathRecipientHandle{
            std::make_shared<binder_host::DeathRecipient>(onBinderDied)};
    return reinterpret_cast<AIBinder_DeathRecipient*>(handle);
}

// May block: it returns only after callbacks running on other threads have finished, unless it is
// called from the recipient's own callback. A caller must therefore hold no lock that the callback
// takes.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    binder_host::recordCall(__func__, recipient);
    if (recipient == nullptr) return;
    auto* handle = reinterpret_cast<binder_host::DeathRecipientHandle*>(recipient);
    // Links that still name it keep the object, but never call it again.
    handle->recipient->markDeleted();
    delete handle;
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    if (auto fault = binder_host::enterCall(__func__, binder)) return *fault;
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    Binder* target = fromHandle(binder);
    // A local binder lives in this process and cannot die apart from its caller, so there is
    // nothing to watch. The test also makes the cast below valid.
    if (!target->isRemote()) return STATUS_INVALID_OPERATION;
    auto* handle = reinterpret_cast<binder_host::DeathRecipientHandle*>(recipient);
    return static_cast<binder_host::RemoteBinder*>(target)->linkToDeath(handle->recipient, cookie);
}

// Takes the same recipient and cookie as the link; a different cookie finds nothing, even for a
// linked recipient.
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (auto fault = binder_host::enterCall(__func__, binder)) return *fault;
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    Binder* target = fromHandle(binder);
    if (!target->isRemote()) return STATUS_INVALID_OPERATION;
    auto* handle = reinterpret_cast<binder_host::DeathRecipientHandle*>(recipient);
    return static_cast<binder_host::RemoteBinder*>(target)->unlinkToDeath(
            handle->recipient.get(), cookie);
}

// Outside any CallingIdentityScope on this thread, the caller is the process itself and its
// effective uid is returned.
uid_t AIBinder_getCallingUid(void) {
    binder_host::recordCall(__func__, nullptr);
    return binder_host::tlCalling.set ? binder_host::tlCalling.uid : geteuid();
}

pid_t AIBinder_getCallingPid(void) {
    binder_host::recordCall(__func__, nullptr);
    return binder_host::tlCalling.set ? binder_host::tlCalling.pid : getpid();
}

// A hook for tests rather than part of the binder API, so it is not recorded and would not disturb
// a recorded sequence of calls.
bool AHost_isVintfStable(const AIBinder* binder) {
    return binder != nullptr && fromHandle(binder)->isVintfStable();
}

}  // extern "C"
