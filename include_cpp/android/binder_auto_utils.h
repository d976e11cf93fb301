/*
 * Scoped handles for platform binder objects.
 *
 * Each handle owns exactly one platform object and releases it exactly once:
 * at reset(), at assignment or when the handle ends. A handle may belong to one
 * thread at a time; several threads may copy an SpAIBinder that nobody writes.
 *
 *   SpAIBinder          one strong reference on an AIBinder; copyable
 *   ScopedAStatus       an AStatus; move only
 *   ScopedAParcel       an AParcel; move only
 *   ScopedAIBinderWeak  one weak reference on an AIBinder; move only
 *   ScopedAIBinder_DeathRecipient  an AIBinder_DeathRecipient; move only
 *
 * Header-only; builds unchanged against the device's binder library.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__ANDROID__)
#include <assert.h>
#endif

namespace ndk {
namespace internal {

// Ends the process for a broken ownership rule. On a device this is the C
// library's __assert(file, line, message); the host's C library has a
// __assert of another signature, so there the same report goes to standard
// error before abort().
[[noreturn]] inline void fatalCheckFailed(const char* file, int line, const char* message) {
#if defined(__ANDROID__)
    __assert(file, line, message);
#else
    std::fprintf(stderr, "%s:%d: %s\n", file, line, message);
    std::fflush(stderr);
    std::abort();
#endif
}

}  // namespace internal
}  // namespace ndk

#define NDK_FATAL_CHECK_FAILED(message) ::ndk::internal::fatalCheckFailed(__FILE__, __LINE__, message)

namespace ndk {

/*
 * Owns one strong reference on an AIBinder, or nothing.
 *
 * Copies take a new reference before the target drops its old one, so copying
 * a handle onto another that holds the same binder never lets the binder die
 * in between. There are deliberately no move operations: assigning from a
 * temporary copies it, and the temporary then drops its own reference.
 */
class SpAIBinder {
public:
    SpAIBinder() : binderPtr(nullptr) {}
    // Adopts the strong reference that `binder` already carries.
    explicit SpAIBinder(AIBinder* binder) : binderPtr(binder) {}
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}

    SpAIBinder(const SpAIBinder& other) : binderPtr(nullptr) { *this = other; }
    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this == &other) return *this;
        AIBinder_incStrong(other.binderPtr);
        reset(other.binderPtr);
        return *this;
    }

    ~SpAIBinder() { reset(); }

    // Drops the held reference and adopts `binder`'s. If the held pointer
    // changes while the old reference is dropped, another thread (or code that
    // the release set running) wrote this handle: that is fatal.
    void reset(AIBinder* binder = nullptr) {
        AIBinder* old = *const_cast<AIBinder* volatile*>(&binderPtr);
        if (old != nullptr) AIBinder_decStrong(old);
        if (old != *const_cast<AIBinder* volatile*>(&binderPtr)) {
            NDK_FATAL_CHECK_FAILED("Race detected.");
        }
        binderPtr = binder;
    }

    AIBinder* get() const { return binderPtr; }

    // For a platform call that stores a pointer carrying its own strong
    // reference. Use it only on an empty handle.
    AIBinder** outParam() { return &binderPtr; }

    bool operator==(const SpAIBinder& rhs) const { return binderPtr == rhs.binderPtr; }
    bool operator!=(const SpAIBinder& rhs) const { return binderPtr != rhs.binderPtr; }
    bool operator<(const SpAIBinder& rhs) const { return binderPtr < rhs.binderPtr; }
    bool operator<=(const SpAIBinder& rhs) const { return binderPtr <= rhs.binderPtr; }
    bool operator>(const SpAIBinder& rhs) const { return binderPtr > rhs.binderPtr; }
    bool operator>=(const SpAIBinder& rhs) const { return binderPtr >= rhs.binderPtr; }

private:
    AIBinder* binderPtr;
};

namespace impl {

/*
 * Owns one platform resource released by `Destroy`. The release function is
 * called on every reset and at the end, also when the handle is empty (the
 * platform's release calls accept null).
 */
template <typename T, void (*Destroy)(T), T kEmpty>
class ScopedAResource {
public:
    ScopedAResource() : value(kEmpty) {}
    // Adopts `t`.
    explicit ScopedAResource(T t) : value(t) {}
    ~ScopedAResource() { reset(); }

    ScopedAResource(ScopedAResource&& other) noexcept : value(kEmpty) { reset(other.release()); }
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;

    void reset(T t = kEmpty) {
        Destroy(value);
        value = t;
    }

    // Hands the resource to the caller, who releases it some other way.
    T release() {
        T held = value;
        value = kEmpty;
        return held;
    }

    T get() const { return value; }

    // For a platform call that stores a new resource. Use it only on an empty
    // handle.
    T* outParam() { return &value; }

private:
    T value;
};

}  // namespace impl

/* Owns an AStatus. Every interface method returns one. */
class ScopedAStatus : public impl::ScopedAResource<AStatus*, AStatus_delete, nullptr> {
public:
    ScopedAStatus() = default;
    explicit ScopedAStatus(AStatus* status) : ScopedAResource(status) {}
    ScopedAStatus(ScopedAStatus&&) = default;
    ScopedAStatus& operator=(ScopedAStatus&&) = default;

    bool isOk() const { return AStatus_isOk(get()); }
    binder_status_t getStatus() const { return AStatus_getStatus(get()); }
    binder_exception_t getExceptionCode() const { return AStatus_getExceptionCode(get()); }
    int32_t getServiceSpecificError() const { return AStatus_getServiceSpecificError(get()); }
    const char* getMessage() const { return AStatus_getMessage(get()); }

    std::string getDescription() const {
        const char* description = AStatus_getDescription(get());
        if (description == nullptr) return std::string();
        std::string text(description);
        AStatus_deleteDescription(description);
        return text;
    }

    static ScopedAStatus newOk() { return ScopedAStatus(AStatus_newOk()); }
    static ScopedAStatus ok() { return newOk(); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
};

/* Owns an AParcel. */
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
public:
    ScopedAParcel() = default;
    explicit ScopedAParcel(AParcel* parcel) : ScopedAResource(parcel) {}
    ScopedAParcel(ScopedAParcel&&) = default;
    ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

/* Owns one weak reference on an AIBinder. */
class ScopedAIBinderWeak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
public:
    ScopedAIBinderWeak() = default;
    explicit ScopedAIBinderWeak(AIBinder_Weak* weak) : ScopedAResource(weak) {}
    ScopedAIBinderWeak(ScopedAIBinderWeak&&) = default;
    ScopedAIBinderWeak& operator=(ScopedAIBinderWeak&&) = default;

    // A strong reference to the binder, or an empty handle once it has died.
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

/* Owns an AIBinder_DeathRecipient. */
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
public:
    ScopedAIBinder_DeathRecipient() = default;
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient)
        : ScopedAResource(recipient) {}
    ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
    ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

}  // namespace ndk
