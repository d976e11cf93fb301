// The objects behind AIBinder_Class, AIBinder and AIBinder_Weak.
//
// Counting: a binder record starts with one strong reference and one weak
// count, which stands for all strong references together. When the last
// strong reference goes, onLastStrongRef() runs (a local binder's onDestroy,
// a remote binder's release on its transport) with no platform lock held, and
// then that weak count is dropped; the record is freed with its last weak
// count. Promotion from weak to strong never revives a binder whose strong
// count has reached zero. All counts are atomic; every method here is safe
// from any thread unless it says otherwise.
#pragma once

#include "transport.h"

#include <android/binder_ibinder.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace binder_host {

class Parcel;

// A class of binders: its descriptor and callbacks. Made by
// AIBinder_Class_define and never freed.
class BinderClass {
public:
    BinderClass(std::string descriptor, AIBinder_Class_onCreate create,
                AIBinder_Class_onDestroy destroy, AIBinder_Class_onTransact transact)
        : descriptor_(std::move(descriptor)),
          onCreate_(create),
          onDestroy_(destroy),
          onTransact_(transact) {}

    const std::string& descriptor() const { return descriptor_; }
    AIBinder_Class_onCreate onCreate() const { return onCreate_; }
    AIBinder_Class_onDestroy onDestroy() const { return onDestroy_; }
    AIBinder_Class_onTransact onTransact() const { return onTransact_; }

    // May be set while binders of the class are in use.
    void setOnDump(AIBinder_onDump dump) { onDump_.store(dump, std::memory_order_release); }
    AIBinder_onDump onDump() const { return onDump_.load(std::memory_order_acquire); }

private:
    const std::string descriptor_;
    const AIBinder_Class_onCreate onCreate_;
    const AIBinder_Class_onDestroy onDestroy_;
    const AIBinder_Class_onTransact onTransact_;
    std::atomic<AIBinder_onDump> onDump_{nullptr};
};

class Binder {
public:
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // Only for a caller that holds a strong reference (or a weak count it
    // has promoted).
    void incStrong() { strong_.fetch_add(1, std::memory_order_relaxed); }
    void decStrong();
    // For a caller that holds a weak count: a new strong reference, or false
    // once the strong count has reached zero.
    [[nodiscard]] bool tryIncStrong();
    void incWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }
    void decWeak();
    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

    // Null only for a remote binder that has not been given a class yet.
    const BinderClass* binderClass() const { return class_.load(std::memory_order_acquire); }
    // True when the binder has, or now takes, this class.
    [[nodiscard]] virtual bool associateClass(const BinderClass& clazz) = 0;

    virtual bool isRemote() const = 0;
    [[nodiscard]] virtual bool isAlive() const = 0;
    [[nodiscard]] virtual binder_status_t ping() = 0;
    [[nodiscard]] virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    // Runs a transaction whose request is `request` (the binder has a class;
    // flags and size are checked by the caller). On STATUS_OK `reply`, empty
    // on entry, holds the reply.
    [[nodiscard]] virtual binder_status_t transact(transaction_code_t code, binder_flags_t flags,
                                                   Parcel& request, Parcel* reply) = 0;

    void markVintfStable() { vintfStable_.store(true, std::memory_order_relaxed); }
    bool isVintfStable() const { return vintfStable_.load(std::memory_order_relaxed); }

protected:
    explicit Binder(const BinderClass* clazz);
    virtual ~Binder();
    virtual void onLastStrongRef() = 0;

    std::atomic<const BinderClass*> class_;

private:
    std::atomic<int32_t> strong_{1};
    std::atomic<int32_t> weak_{1};
    std::atomic<bool> vintfStable_{false};
};

// A binder served in this process: its class's callbacks run here.
class LocalBinder final : public Binder {
public:
    // Adopts userData (the result of the class's onCreate).
    LocalBinder(const BinderClass& clazz, void* userData);

    void* userData() const { return userData_; }
    const BinderClass& localClass() const { return *binderClass(); }

    // The serving side of every transaction on this binder, whether it came
    // directly or through a transport: positions the request at 0, checks
    // the interface token (STATUS_BAD_TYPE when missing or foreign, the
    // handler not called), then hands the request positioned at the first
    // argument and the empty reply to onTransact. A one-way transaction runs
    // the handler and answers STATUS_OK with an empty reply whatever the
    // handler said, since nobody waits for the answer.
    [[nodiscard]] binder_status_t receive(transaction_code_t code, binder_flags_t flags,
                                          const Parcel& request, Parcel* reply);

    bool associateClass(const BinderClass& clazz) override;
    bool isRemote() const override { return false; }
    bool isAlive() const override { return true; }
    binder_status_t ping() override { return STATUS_OK; }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    binder_status_t transact(transaction_code_t code, binder_flags_t flags, Parcel& request,
                             Parcel* reply) override;

private:
    void onLastStrongRef() override;

    void* const userData_;
};

// The object behind AIBinder_DeathRecipient. Shared by the handle its
// creator deletes and by every link to it, so a link outlives a deleted
// recipient safely; a deleted recipient is never called again, and deleting
// it waits for calls of it already running on other threads.
class DeathRecipient {
public:
    explicit DeathRecipient(AIBinder_DeathRecipient_onBinderDied onDied) : onDied_(onDied) {}

    // Calls the callback with `cookie` unless the recipient was deleted.
    void invoke(void* cookie);
    // No call starts after this returns, and none is running (except one on
    // this thread, which may delete its own recipient).
    void markDeleted();

private:
    const AIBinder_DeathRecipient_onBinderDied onDied_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool deleted_ = false;  // guarded by mutex_
    int running_ = 0;       // guarded by mutex_: calls in progress
};

// The object behind the AIBinder_DeathRecipient handle: its creator's share.
struct DeathRecipientHandle {
    std::shared_ptr<DeathRecipient> recipient;
};

// A binder that stands for an object on the far side of a transport. It
// never touches that object except through the transport.
class RemoteBinder final : public Binder {
public:
    // Starts without a class; `descriptor` is the remote object's.
    RemoteBinder(std::shared_ptr<Transport> transport, Transport::Target target,
                 std::string descriptor);

    const Transport* transport() const { return transport_.get(); }
    Transport::Target target() const { return target_; }
    const std::string& descriptor() const { return descriptor_; }

    // STATUS_DEAD_OBJECT once the binder is dead.
    [[nodiscard]] binder_status_t linkToDeath(std::shared_ptr<DeathRecipient> recipient,
                                              void* cookie);
    // STATUS_NAME_NOT_FOUND when that pair is not linked.
    [[nodiscard]] binder_status_t unlinkToDeath(const DeathRecipient* recipient, void* cookie);
    // Called by the transport once it has died, with no platform lock held:
    // calls every linked recipient once and forgets them. Later calls do
    // nothing.
    void notifyDied();

    // Takes `clazz` when its descriptor is the remote object's; the first
    // class taken stays.
    bool associateClass(const BinderClass& clazz) override;
    bool isRemote() const override { return true; }
    bool isAlive() const override { return transport_->isAlive(); }
    binder_status_t ping() override { return transport_->ping(target_); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return transport_->dump(target_, fd, args, numArgs);
    }
    binder_status_t transact(transaction_code_t code, binder_flags_t flags, Parcel& request,
                             Parcel* reply) override;

private:
    void onLastStrongRef() override { transport_->release(target_, this); }

    struct DeathLink {
        std::shared_ptr<DeathRecipient> recipient;
        void* cookie;
    };

    const std::shared_ptr<Transport> transport_;
    const Transport::Target target_;
    const std::string descriptor_;
    std::mutex deathMutex_;
    bool died_ = false;              // guarded by deathMutex_
    std::vector<DeathLink> links_;   // guarded by deathMutex_
};

// The identity of the process whose transaction this thread is serving,
// for AIBinder_getCallingUid/Pid. Set for the scope of one served
// transaction; the previous identity comes back when it ends.
class CallingIdentityScope {
public:
    CallingIdentityScope(uid_t uid, pid_t pid);
    ~CallingIdentityScope();
    CallingIdentityScope(const CallingIdentityScope&) = delete;
    CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

private:
    const bool hadPrevious_;
    const uid_t previousUid_;
    const pid_t previousPid_;
};

// The descriptor a binder is known by on the far side: its class's for a
// local binder, the remote object's for a remote one.
const std::string& descriptorOf(const Binder& binder);

// A transaction served for a caller, as each transport serves one: the
// target runs it under the caller's identity, and the trace records it with
// the bytes it took, the status it answered and the bytes of its reply.
class ServedCall {
public:
    // Starts the trace's clock for it.
    ServedCall(Binder& target, transaction_code_t code, binder_flags_t flags, uid_t callerUid,
               pid_t callerPid);
    ServedCall(const ServedCall&) = delete;
    ServedCall& operator=(const ServedCall&) = delete;

    binder_status_t transact(Parcel& in, Parcel* out);
    // Records it in the trace (when one is kept): `status` as the caller is
    // answered, which a transport may have changed from transact()'s.
    void trace(int64_t requestBytes, binder_status_t status, const Parcel& reply) const;

private:
    Binder& target_;
    const transaction_code_t code_;
    const binder_flags_t flags_;
    const uid_t callerUid_;
    const pid_t callerPid_;
    const int64_t started_;
};

// The object behind AIBinder_Weak: one weak count on a binder record, or on
// nothing. Not itself shared: one owner deletes it.
class WeakRef {
public:
    explicit WeakRef(Binder* binder);
    ~WeakRef();
    WeakRef(const WeakRef&) = delete;
    WeakRef& operator=(const WeakRef&) = delete;

    // A new strong reference for the caller, or null once the binder died.
    Binder* promote() { return binder_ != nullptr && binder_->tryIncStrong() ? binder_ : nullptr; }

private:
    Binder* const binder_;
};

// One strong reference, dropped when this goes out of scope.
class StrongRef {
public:
    // Adopts the caller's reference.
    explicit StrongRef(Binder* binder) : binder_(binder) {}
    ~StrongRef() {
        if (binder_ != nullptr) binder_->decStrong();
    }
    StrongRef(const StrongRef&) = delete;
    StrongRef& operator=(const StrongRef&) = delete;

    Binder* get() const { return binder_; }

private:
    Binder* const binder_;
};

// Drops one strong reference per entry of `binders` (an entry may repeat)
// and empties it.
inline void dropReferences(std::vector<Binder*>& binders) {
    for (Binder* b : binders) b->decStrong();
    binders.clear();
}

}  // namespace binder_host
