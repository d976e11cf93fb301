// The IZelNfc implementation unit: the interface's statics and load-time
// class definition, the default implementation, the stub with its transaction
// handler, and the proxy.

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace aidl::vendor::tavik::hardware::zelnfc {

namespace {

// Every transaction of this interface carries exactly these flags.
constexpr binder_flags_t kTransactionFlags = FLAG_PRIVATE_VENDOR;

// Guards IZelNfc::default_impl against a replacement overlapping a reader.
// Held only to copy or swap the pointer: never while user code (a fallback's
// method or destructor), a transaction or another lock runs.
std::mutex defaultImplMutex;

std::shared_ptr<IZelNfc> defaultImplSnapshot() {
    std::lock_guard<std::mutex> lock(defaultImplMutex);
    return IZelNfc::default_impl;
}

// Swaps `impl` into the slot; the caller lets the previous value go after the
// lock is released.
void swapDefaultImpl(std::shared_ptr<IZelNfc>& impl) {
    std::lock_guard<std::mutex> lock(defaultImplMutex);
    IZelNfc::default_impl.swap(impl);
}

// Run by the load-time object's destructor: after the hash was constructed,
// so before the hash is destroyed at unload or exit, and before the slot's own
// destructor. (Not std::atexit: ThreadSanitizer's runtime runs such handlers
// of a shared library after its static destructors, which released the slot
// twice.)
void releaseDefaultImpl() {
    std::shared_ptr<IZelNfc> previous;
    swapDefaultImpl(previous);
}

}  // namespace

static binder_status_t _aidl_vendor_tavik_hardware_zelnfc_IZelNfc_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out);

// ---------------------------------------------------------------------------
// Statics and load-time initialisation

const char* IZelNfc::descriptor = "vendor.tavik.hardware.zelnfc.IZelNfc";
const int32_t IZelNfc::version;
std::shared_ptr<IZelNfc> IZelNfc::default_impl;

namespace {

// The one binder class of the interface; null only when the platform refused
// the definition. Set once at load and never released.
const AIBinder_Class* interfaceClass = nullptr;

// IZelNfc::hash is an inline variable defined before this point, so its
// construction is ordered before this one's.
struct LoadTimeInitialisation {
    LoadTimeInitialisation() {
        interfaceClass = ndk::ICInterface::defineClass(
                IZelNfc::descriptor, _aidl_vendor_tavik_hardware_zelnfc_IZelNfc_onTransact);
    }
    ~LoadTimeInitialisation() { releaseDefaultImpl(); }
} loadTimeInitialisation;

}  // namespace

IZelNfc::IZelNfc() {}
IZelNfc::~IZelNfc() {}

bool IZelNfc::setDefaultImpl(const std::shared_ptr<IZelNfc>& impl) {
    if (impl == nullptr) return false;
    // The slot's new reference is taken before the old one is let go; the old
    // fallback may be destroyed here, outside the lock.
    std::shared_ptr<IZelNfc> previous = impl;
    swapDefaultImpl(previous);
    return true;
}

const std::shared_ptr<IZelNfc>& IZelNfc::getDefaultImpl() {
    return default_impl;
}

// ---------------------------------------------------------------------------
// IZelNfcDefault

ndk::ScopedAStatus IZelNfcDefault::getVendorParam(const std::string&, std::string*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::ioctl(int64_t, const std::vector<uint8_t>&,
                                         std::vector<uint8_t>*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::isJcopUpdateRequired(bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::isLsUpdateRequired(bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::resetEse(int64_t, bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::setEseUpdateState(ZelNfcHalEseState, bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::setZelTransitConfig(const std::string&, bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::setVendorParam(const std::string&, const std::string&, bool*) {
    return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
}
ndk::ScopedAStatus IZelNfcDefault::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = 0;
    return ndk::ScopedAStatus::newOk();
}
ndk::ScopedAStatus IZelNfcDefault::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = "";
    return ndk::ScopedAStatus::newOk();
}
ndk::SpAIBinder IZelNfcDefault::asBinder() {
    return ndk::SpAIBinder();
}
bool IZelNfcDefault::isRemote() {
    return false;
}

// ---------------------------------------------------------------------------
// Values on the wire, shared by the stub and the proxy

namespace {

binder_status_t writeValue(AParcel* parcel, bool value) {
    return AParcel_writeBool(parcel, value);
}
binder_status_t writeValue(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}
binder_status_t writeValue(AParcel* parcel, int64_t value) {
    return AParcel_writeInt64(parcel, value);
}
binder_status_t writeValue(AParcel* parcel, ZelNfcHalEseState value) {
    return AParcel_writeInt64(parcel, static_cast<int64_t>(value));
}
binder_status_t writeValue(AParcel* parcel, const std::string& value) {
    return ndk::AParcel_writeData(parcel, value);
}
binder_status_t writeValue(AParcel* parcel, const std::vector<uint8_t>& value) {
    return ndk::AParcel_writeData(parcel, value);
}

binder_status_t readValue(const AParcel* parcel, bool* value) {
    return AParcel_readBool(parcel, value);
}
binder_status_t readValue(const AParcel* parcel, int32_t* value) {
    return AParcel_readInt32(parcel, value);
}
binder_status_t readValue(const AParcel* parcel, int64_t* value) {
    return AParcel_readInt64(parcel, value);
}
// The state is taken as sent, with no range check.
binder_status_t readValue(const AParcel* parcel, ZelNfcHalEseState* value) {
    int64_t raw = 0;
    binder_status_t status = AParcel_readInt64(parcel, &raw);
    if (status == STATUS_OK) *value = static_cast<ZelNfcHalEseState>(raw);
    return status;
}
binder_status_t readValue(const AParcel* parcel, std::string* value) {
    return ndk::AParcel_readData(parcel, value);
}
binder_status_t readValue(const AParcel* parcel, std::vector<uint8_t>* value) {
    return ndk::AParcel_readData(parcel, value);
}

// Reads the arguments in order; the first failure ends the reading.
binder_status_t readAll(const AParcel*) {
    return STATUS_OK;
}
template <typename First, typename... Rest>
binder_status_t readAll(const AParcel* parcel, First* first, Rest*... rest) {
    binder_status_t status = readValue(parcel, first);
    if (status != STATUS_OK) return status;
    return readAll(parcel, rest...);
}

// Writes the arguments in order; the first failure ends the writing.
binder_status_t writeAll(AParcel*) {
    return STATUS_OK;
}
template <typename First, typename... Rest>
binder_status_t writeAll(AParcel* parcel, const First& first, const Rest&... rest) {
    binder_status_t status = writeValue(parcel, first);
    if (status != STATUS_OK) return status;
    return writeAll(parcel, rest...);
}

// ---------------------------------------------------------------------------
// Stub side

#if defined(__GNUC__)
// The library is linked into the programs that use it: its few bytes of
// thread-locals fit the static TLS block, one load from the thread pointer.
#define ZELNFC_TLS thread_local __attribute__((tls_model("initial-exec")))
#else
#define ZELNFC_TLS thread_local
#endif

// Largest storage a thread keeps in a KeptString between calls; more is freed
// when the call ends.
constexpr size_t kKeptStringCapacity = 1024;

// A string that the stub reads a string argument into, or that a service
// writes a string result into. Each thread keeps one per `Place` between
// calls and reuses its storage, so that a call with short strings allocates
// none for them. A call made on the same thread while that one is in use
// (from inside a service method) gets a string of its own, as does a call
// made while the thread is ending. The string starts empty either way.
template <int Place>
class KeptString {
public:
    KeptString() : kept_(claim()) {}
    ~KeptString() {
        if (kept_ == nullptr) return;
        if (kept_->text->capacity() > kKeptStringCapacity) {
            std::string().swap(*kept_->text);
        } else {
            kept_->text->clear();
        }
        kept_->taken = false;
    }
    KeptString(const KeptString&) = delete;
    KeptString& operator=(const KeptString&) = delete;

    std::string* get() { return kept_ != nullptr ? kept_->text : &own_; }

private:
    // Plain data, so that it needs no guard and outlives every destructor
    // that runs as the thread ends; the string is the reaper's to delete.
    struct Kept {
        std::string* text;
        bool taken;
        bool ended;
    };
    struct Reaper {
        Kept* kept = nullptr;
        ~Reaper() {
            delete kept->text;
            kept->text = nullptr;
            kept->ended = true;
        }
    };
    static ZELNFC_TLS Kept tlKept;

    static Kept* claim() {
        Kept& kept = tlKept;
        if (kept.taken || kept.ended) return nullptr;
        if (kept.text == nullptr) {
            // The first use on this thread arms the reaper, whose destructor
            // runs when the thread ends.
            thread_local Reaper reaper;
            kept.text = new std::string();
            reaper.kept = &kept;
        }
        kept.taken = true;
        return &kept;
    }

    Kept* kept_;
    std::string own_;
};

template <int Place>
ZELNFC_TLS typename KeptString<Place>::Kept KeptString<Place>::tlKept{};

// The places: the first and the second string argument, the string result.
enum StringPlace { kFirstStringArgument, kSecondStringArgument, kStringResult };

// Calls the method with `result`, then writes the status header and, only for
// an OK status, the result. The status is deleted before the caller's result
// holder.
template <typename Result, typename Call>
binder_status_t callWith(AParcel* out, Call& call, Result* result) {
    ndk::ScopedAStatus status = call(result);
    binder_status_t written = AParcel_writeStatusHeader(out, status.get());
    if (written != STATUS_OK) return written;
    if (!AStatus_isOk(status.get())) return STATUS_OK;
    return writeValue(out, *result);
}

// Calls the method with a result holder at its initial value (false, empty
// text, empty bytes) and replies as callWith does.
template <typename Result, typename Call>
binder_status_t callAndReply(AParcel* out, Call&& call) {
    Result result{};
    return callWith(out, call, &result);
}
// The same for a string result, in the thread's kept string.
template <typename Call>
binder_status_t callAndReplyString(AParcel* out, Call&& call) {
    KeptString<kStringResult> result;
    return callWith(out, call, result.get());
}

// The handler's own answer to the interface queries: an OK status header,
// then the value.
template <typename Value>
binder_status_t replyOk(AParcel* out, const Value& value) {
    ndk::ScopedAStatus status(AStatus_newOk());
    binder_status_t written = AParcel_writeStatusHeader(out, status.get());
    if (written != STATUS_OK) return written;
    return writeValue(out, value);
}

}  // namespace

BnZelNfc::BnZelNfc() {}
BnZelNfc::~BnZelNfc() {}

ndk::SpAIBinder BnZelNfc::createBinder() {
    AIBinder* binder = AIBinder_new(interfaceClass, static_cast<ndk::ICInterface*>(this));
    AIBinder_markVintfStability(binder);
    return ndk::SpAIBinder(binder);
}

ndk::ScopedAStatus BnZelNfc::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = IZelNfc::version;
    return ndk::ScopedAStatus(AStatus_newOk());
}

ndk::ScopedAStatus BnZelNfc::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = IZelNfc::hash;
    return ndk::ScopedAStatus(AStatus_newOk());
}

// The service side of every call: reads the arguments of `code`, calls the
// service object and writes the reply. Its result is the transaction's
// transport result. The reference to the service object is taken before the
// code is looked at and released last, after the reply is complete.
static binder_status_t _aidl_vendor_tavik_hardware_zelnfc_IZelNfc_onTransact(
        AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    std::shared_ptr<BnZelNfc> service =
            std::static_pointer_cast<BnZelNfc>(ndk::ICInterface::asInterface(binder));

    if (!isIZelNfcMethod(code)) return STATUS_UNKNOWN_TRANSACTION;
    switch (code) {
        case IZelNfc::TRANSACTION_getInterfaceHash: {
            std::string hash = IZelNfc::hash;
            return replyOk(out, hash);
        }
        case IZelNfc::TRANSACTION_getInterfaceVersion:
            return replyOk(out, IZelNfc::version);
    }

    // A binder that carries no service object: answer as the dump callbacks
    // do rather than call through an empty pointer.
    if (service == nullptr) return STATUS_DEAD_OBJECT;

    switch (code) {
        case IZelNfc::TRANSACTION_getVendorParam: {
            KeptString<kFirstStringArgument> keptKey;
            const std::string& key = *keptKey.get();
            binder_status_t status = readAll(in, keptKey.get());
            if (status != STATUS_OK) return status;
            return callAndReplyString(
                    out, [&](std::string* result) { return service->getVendorParam(key, result); });
        }
        case IZelNfc::TRANSACTION_ioctl: {
            int64_t command = 0;
            std::vector<uint8_t> data;
            binder_status_t status = readAll(in, &command, &data);
            if (status != STATUS_OK) return status;
            return callAndReply<std::vector<uint8_t>>(out, [&](std::vector<uint8_t>* result) {
                return service->ioctl(command, data, result);
            });
        }
        case IZelNfc::TRANSACTION_isJcopUpdateRequired:
            return callAndReply<bool>(
                    out, [&](bool* result) { return service->isJcopUpdateRequired(result); });
        case IZelNfc::TRANSACTION_isLsUpdateRequired:
            return callAndReply<bool>(
                    out, [&](bool* result) { return service->isLsUpdateRequired(result); });
        case IZelNfc::TRANSACTION_resetEse: {
            int64_t mode = 0;
            binder_status_t status = readAll(in, &mode);
            if (status != STATUS_OK) return status;
            return callAndReply<bool>(
                    out, [&](bool* result) { return service->resetEse(mode, result); });
        }
        case IZelNfc::TRANSACTION_setEseUpdateState: {
            ZelNfcHalEseState state = ZelNfcHalEseState(0);
            binder_status_t status = readAll(in, &state);
            if (status != STATUS_OK) return status;
            return callAndReply<bool>(
                    out, [&](bool* result) { return service->setEseUpdateState(state, result); });
        }
        case IZelNfc::TRANSACTION_setZelTransitConfig: {
            KeptString<kFirstStringArgument> keptConfig;
            const std::string& config = *keptConfig.get();
            binder_status_t status = readAll(in, keptConfig.get());
            if (status != STATUS_OK) return status;
            return callAndReply<bool>(out, [&](bool* result) {
                return service->setZelTransitConfig(config, result);
            });
        }
        case IZelNfc::TRANSACTION_setVendorParam: {
            KeptString<kFirstStringArgument> keptKey;
            KeptString<kSecondStringArgument> keptValue;
            const std::string& key = *keptKey.get();
            const std::string& value = *keptValue.get();
            binder_status_t status = readAll(in, keptKey.get(), keptValue.get());
            if (status != STATUS_OK) return status;
            return callAndReply<bool>(out, [&](bool* result) {
                return service->setVendorParam(key, value, result);
            });
        }
    }
    // Only a method of the table that no case above serves comes here.
    return STATUS_UNKNOWN_TRANSACTION;
}

// ---------------------------------------------------------------------------
// Proxy side

namespace {

/*
 * One proxy call: prepare, write the arguments, transact, read the status
 * header and then the result straight into the caller's out-parameter.
 *
 * `write(AParcel*)` writes the arguments, `read(const AParcel*)` reads the
 * result, and `fallback(IZelNfc&)` makes the same call on the default
 * implementation; it is used only when the transaction itself answers
 * STATUS_UNKNOWN_TRANSACTION. A service's own status is returned as read; any
 * other outcome is a fresh status made from its code. The reply parcel is
 * deleted before the request parcel.
 */
template <typename Write, typename Read, typename Fallback>
ndk::ScopedAStatus transactCall(BpZelNfc& proxy, transaction_code_t code, Write&& write,
                                Read&& read, Fallback&& fallback) {
    ndk::ScopedAStatus status;
    ndk::ScopedAParcel request;
    ndk::ScopedAParcel reply;

    binder_status_t result = STATUS_OK;
    {
        ndk::SpAIBinder binder = proxy.BpCInterface<IZelNfc>::asBinder();
        result = AIBinder_prepareTransaction(binder.get(), request.outParam());
    }
    if (result == STATUS_OK) result = write(request.get());
    if (result == STATUS_OK) {
        {
            ndk::SpAIBinder binder = proxy.BpCInterface<IZelNfc>::asBinder();
            result = AIBinder_transact(binder.get(), code, request.outParam(), reply.outParam(),
                                       kTransactionFlags);
        }
        if (result == STATUS_UNKNOWN_TRANSACTION) {
            if (std::shared_ptr<IZelNfc> impl = defaultImplSnapshot()) {
                status = fallback(*impl);
                return status;
            }
        }
        if (result == STATUS_OK) {
            result = AParcel_readStatusHeader(reply.get(), status.outParam());
            if (result == STATUS_OK) {
                if (!AStatus_isOk(status.get())) return status;
                result = read(reply.get());
            }
        }
    }
    status.reset(AStatus_fromStatus(result));
    return status;
}

}  // namespace

BpZelNfc::BpZelNfc(const ndk::SpAIBinder& remote) : BpCInterface(remote) {}
BpZelNfc::~BpZelNfc() {}

ndk::ScopedAStatus BpZelNfc::getVendorParam(const std::string& key, std::string* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_getVendorParam,
            [&](AParcel* request) { return writeAll(request, key); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.getVendorParam(key, _aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::ioctl(int64_t command, const std::vector<uint8_t>& data,
                                   std::vector<uint8_t>* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_ioctl,
            [&](AParcel* request) { return writeAll(request, command, data); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.ioctl(command, data, _aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::isJcopUpdateRequired(bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_isJcopUpdateRequired,
            [&](AParcel* request) { return writeAll(request); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.isJcopUpdateRequired(_aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::isLsUpdateRequired(bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_isLsUpdateRequired,
            [&](AParcel* request) { return writeAll(request); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.isLsUpdateRequired(_aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::resetEse(int64_t mode, bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_resetEse,
            [&](AParcel* request) { return writeAll(request, mode); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.resetEse(mode, _aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::setEseUpdateState(ZelNfcHalEseState state, bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_setEseUpdateState,
            [&](AParcel* request) { return writeAll(request, state); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.setEseUpdateState(state, _aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::setZelTransitConfig(const std::string& config, bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_setZelTransitConfig,
            [&](AParcel* request) { return writeAll(request, config); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.setZelTransitConfig(config, _aidl_return); });
}

ndk::ScopedAStatus BpZelNfc::setVendorParam(const std::string& key, const std::string& value,
                                            bool* _aidl_return) {
    return transactCall(
            *this, IZelNfc::TRANSACTION_setVendorParam,
            [&](AParcel* request) { return writeAll(request, key, value); },
            [&](const AParcel* reply) { return readValue(reply, _aidl_return); },
            [&](IZelNfc& impl) { return impl.setVendorParam(key, value, _aidl_return); });
}

// The version is cached once a query has fully succeeded. A value equal to the
// sentinel is stored like any other and so leaves the cache empty.
ndk::ScopedAStatus BpZelNfc::getInterfaceVersion(int32_t* _aidl_return) {
    int32_t cached = cachedVersion.load(std::memory_order_relaxed);
    if (cached != -1) {
        *_aidl_return = cached;
        return ndk::ScopedAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transactCall(
            *this, IZelNfc::TRANSACTION_getInterfaceVersion,
            [&](AParcel* request) { return writeAll(request); },
            [&](const AParcel* reply) {
                binder_status_t status = readValue(reply, _aidl_return);
                if (status == STATUS_OK) cachedVersion.store(*_aidl_return, std::memory_order_relaxed);
                return status;
            },
            [&](IZelNfc& impl) { return impl.getInterfaceVersion(_aidl_return); });
}

// cachedHashMutex is held across the transaction, so concurrent first queries
// send one transaction at a time.
ndk::ScopedAStatus BpZelNfc::getInterfaceHash(std::string* _aidl_return) {
    std::lock_guard<std::mutex> lock(cachedHashMutex);
    if (cachedHash != "-1") {
        *_aidl_return = cachedHash;
        return ndk::ScopedAStatus(AStatus_fromStatus(STATUS_OK));
    }
    return transactCall(
            *this, IZelNfc::TRANSACTION_getInterfaceHash,
            [&](AParcel* request) { return writeAll(request); },
            [&](const AParcel* reply) {
                binder_status_t status = readValue(reply, _aidl_return);
                if (status == STATUS_OK) cachedHash = *_aidl_return;
                return status;
            },
            [&](IZelNfc& impl) { return impl.getInterfaceHash(_aidl_return); });
}

// ---------------------------------------------------------------------------
// Binder conversion

std::shared_ptr<IZelNfc> IZelNfc::fromBinder(const ndk::SpAIBinder& binder) {
    if (!AIBinder_associateClass(binder.get(), interfaceClass)) return nullptr;
    std::shared_ptr<ndk::ICInterface> local = ndk::ICInterface::asInterface(binder.get());
    if (local != nullptr) return std::static_pointer_cast<IZelNfc>(local);
    return ndk::SharedRefBase::make<BpZelNfc>(binder);
}

binder_status_t IZelNfc::writeToParcel(AParcel* parcel, const std::shared_ptr<IZelNfc>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    ndk::SpAIBinder binder = instance->asBinder();
    binder_status_t status = AParcel_writeStrongBinder(parcel, binder.get());
    binder.reset();
    return status;
}

binder_status_t IZelNfc::readFromParcel(const AParcel* parcel,
                                        std::shared_ptr<IZelNfc>* instance) {
    ndk::SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.outParam());
    if (status != STATUS_OK) return status;
    *instance = fromBinder(binder);
    return STATUS_OK;
}

}  // namespace aidl::vendor::tavik::hardware::zelnfc
