// Conversions between the opaque handles of the C API and the classes behind
// them. A handle is the object's address; the C structs are never defined, so
// a handle is only ever turned back into the class it was made from. A
// transport's own handles are converted in the transport, with the same
// macro (the in-process connection's, in inprocess/connection.h).
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

namespace binder_host {

class Binder;
class BinderClass;
class Parcel;
class Status;
class WeakRef;

#define BINDER_HOST_HANDLE(Handle, Impl)                                                 \
    inline Impl* fromHandle(Handle* h) { return reinterpret_cast<Impl*>(h); }             \
    inline const Impl* fromHandle(const Handle* h) { return reinterpret_cast<const Impl*>(h); } \
    inline Handle* toHandle(Impl* p) { return reinterpret_cast<Handle*>(p); }             \
    inline const Handle* toHandle(const Impl* p) { return reinterpret_cast<const Handle*>(p); }

BINDER_HOST_HANDLE(AIBinder, Binder)
BINDER_HOST_HANDLE(AIBinder_Class, BinderClass)
BINDER_HOST_HANDLE(AIBinder_Weak, WeakRef)
BINDER_HOST_HANDLE(AParcel, Parcel)
BINDER_HOST_HANDLE(AStatus, Status)

}  // namespace binder_host
