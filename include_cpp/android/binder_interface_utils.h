/*
 * Shared ownership of interface objects and the interface base classes.
 *
 *   SharedRefBase       base of every interface object: lives in malloc
 *                       storage, owned only through std::shared_ptr handed
 *                       out by ref(); made with make<T>().
 *   ICInterface         base of every interface: asBinder, isRemote, dump,
 *                       handleShellCommand, and the binder-class callbacks.
 *   BnCInterface<I>     base of local (service) objects; makes its binder on
 *                       first demand and keeps only a weak reference to it.
 *   BpCInterface<I>     base of proxies; holds a strong reference to its
 *                       remote binder for its whole life.
 *
 * A local binder owns its object (through ICInterface::ICInterfaceData, its
 * user data); the object refers to its binder only weakly.
 *
 * Header-only; builds unchanged against the device's binder library.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

/*
 * Base of every interface object.
 *
 * The first owner is created exactly once, by make<T>(); every later ref()
 * shares its control block. The destructor ends the process when the object
 * dies never owned, or while it is still owned (deleted by some path other
 * than the release of its last owner).
 *
 * ref() may be called from any thread once make() has returned.
 */
class SharedRefBase {
public:
    SharedRefBase() {}

    virtual ~SharedRefBase() {
        std::call_once(selfOnce, []() {
            NDK_FATAL_CHECK_FAILED("SharedRefBase: no ref created during lifetime");
        });
        if (ref() != nullptr) {
            NDK_FATAL_CHECK_FAILED(
                    "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
                    "double-owned?");
        }
        weakSelf.reset();
    }

    // An owner of this object; empty only once its last owner has gone (that
    // is, inside its destructor chain).
    std::shared_ptr<SharedRefBase> ref() {
        std::shared_ptr<SharedRefBase> candidate = weakSelf.lock();
        std::call_once(selfOnce, [&]() {
            candidate = std::shared_ptr<SharedRefBase>(this);
            weakSelf = candidate;
        });
        return candidate;
    }

    std::shared_ptr<const SharedRefBase> ref() const {
        return const_cast<SharedRefBase*>(this)->ref();
    }

    template <typename T>
    std::shared_ptr<T> ref() {
        return std::static_pointer_cast<T>(ref());
    }

    template <typename T>
    std::shared_ptr<const T> ref() const {
        return std::static_pointer_cast<const T>(ref());
    }

    // Makes a T in malloc storage and returns its first owner.
    template <typename T, typename... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* object = new T(std::forward<Args>(args)...);
        return object->template ref<T>();
    }

    // Interface objects live in malloc storage and go back with free. A failed
    // malloc behaves as a failed plain new does in this build: std::bad_alloc
    // where exceptions are enabled, abort() where they are not (device code is
    // often built without them). A constructor never runs on null storage.
    static void* operator new(std::size_t size) {
        void* storage = std::malloc(size);
        if (storage == nullptr) {
#if defined(__cpp_exceptions)
            throw std::bad_alloc();
#else
            std::abort();
#endif
        }
        return storage;
    }
    static void operator delete(void* storage) { std::free(storage); }

private:
    std::once_flag selfOnce;
    std::weak_ptr<SharedRefBase> weakSelf;
};

/*
 * Common base of every interface. Abstract; no fields.
 */
class ICInterface : public SharedRefBase {
public:
    ICInterface() {}
    virtual ~ICInterface() {}

    // The object's binder, as a new strong reference.
    virtual SpAIBinder asBinder() = 0;
    // Whether the object stands for a binder in another process.
    virtual bool isRemote() = 0;
    // Writes a dump of the object to `fd`. The default writes nothing.
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    // Runs a shell command on the object. The default does nothing.
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }

    /*
     * The user data of every local binder of a class made by defineClass: it
     * owns the binder's object. The four statics are the class callbacks.
     */
    class ICInterfaceData {
    public:
        std::shared_ptr<ICInterface> interface;

        // `args` is the local object handed to AIBinder_new.
        static void* onCreate(void* args) {
            ICInterface* object = static_cast<ICInterface*>(args);
            ICInterfaceData* data = new ICInterfaceData;
            data->interface = object->ref<ICInterface>();
            return data;
        }

        static void onDestroy(void* userData) {
            if (userData == nullptr) return;
            delete static_cast<ICInterfaceData*>(userData);
        }

        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs) {
            std::shared_ptr<ICInterface> object = asInterface(binder);
            if (object == nullptr) return STATUS_DEAD_OBJECT;
            return object->dump(fd, args, numArgs);
        }

        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc) {
            std::shared_ptr<ICInterface> object = asInterface(binder);
            if (object == nullptr) return STATUS_DEAD_OBJECT;
            return object->handleShellCommand(in, out, err, argv, argc);
        }
    };

    // Defines the binder class of an interface with the callbacks above. Null
    // when the platform refuses the class.
    static AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                       AIBinder_Class_onTransact onTransact) {
        AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                                      ICInterfaceData::onDestroy, onTransact);
        if (clazz == nullptr) return nullptr;
        AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
        AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
        return clazz;
    }

    // The local object behind a binder of a class made by defineClass, as an
    // owner of the caller's; empty for null and for binders without user data.
    // Apply it only to binders associated with such a class.
    static std::shared_ptr<ICInterface> asInterface(AIBinder* binder) {
        if (binder == nullptr) return nullptr;
        void* userData = AIBinder_getUserData(binder);
        if (userData == nullptr) return nullptr;
        return static_cast<ICInterfaceData*>(userData)->interface;
    }
};

/*
 * Base of proxies. `binder` is set at construction and never written again, so
 * asBinder, isRemote and dump may run on several threads at once.
 */
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
public:
    // Takes a new strong reference on `remote`.
    explicit BpCInterface(const SpAIBinder& remote) : binder(remote) {}
    virtual ~BpCInterface() { binder.reset(); }

    SpAIBinder asBinder() override { return binder; }
    bool isRemote() override { return AIBinder_isRemote(binder.get()); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        SpAIBinder copy = binder;
        return AIBinder_dump(copy.get(), fd, args, numArgs);
    }

private:
    SpAIBinder binder;
};

/*
 * Base of local objects. The object gets its binder on first demand through
 * createBinder() and keeps only a weak reference to it; after the binder has
 * died, the next asBinder() makes a new one.
 */
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
public:
    BnCInterface() {}
    virtual ~BnCInterface() {}

    // The object's binder as a new strong reference, made if it has none.
    // Holds binderMutex throughout, including createBinder and the class's
    // create callback inside it, so concurrent callers get the same binder.
    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(binderMutex);
        SpAIBinder result;
        if (weakBinder.get() != nullptr) {
            result.reset(AIBinder_Weak_promote(weakBinder.get()));
        }
        if (result.get() == nullptr) {
            result = createBinder();
            // The new weak reference exists before the stale one is deleted.
            weakBinder.reset(AIBinder_Weak_new(result.get()));
        }
        return result;
    }

    bool isRemote() override { return false; }

    // A new platform binder for this object. Called by asBinder with
    // binderMutex held; each call makes another binder.
    virtual SpAIBinder createBinder() = 0;

private:
    std::mutex binderMutex;          // guards weakBinder
    ScopedAIBinderWeak weakBinder;   // empty until the first binder is made
};

}  // namespace ndk
