// Binder objects into and out of a session's frames: each object of a parcel
// becomes a record naming a handle of this session, and each record of a
// frame the peer sent becomes a binder of this process again.

#include "socket/session.h"

#include "binder.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace binder_host {

// Translates between a parcel's binders and the handle records of a frame, in both directions,
// with the handle table keeping the handles. A remote binder reached through this very session
// goes out as the peer's own handle; any other binder, including a remote one of another session,
// is exported under a handle of this side. On the way in the two kinds swap roles: the peer's
// binders are imported and this side's are looked up. References taken along the way belong to the
// caller on success and are dropped when a record is rejected.
bool Session::isOurs(const Binder* binder) const {
    return binder->isRemote() && static_cast<const RemoteBinder*>(binder)->transport() == this;
}

// Works in two passes: the first checks the limits and adds up the size, the second takes
// references and writes. Every failure returns before the second pass, so there is never a handle
// or reference to undo.
binder_status_t Session::exportObjects(const Parcel& parcel, std::vector<uint8_t>* meta,
                                       std::vector<Binder*>* held) {
    const std::vector<PayloadObject>& objects = parcel.objects();
    if (objects.empty()) return STATUS_OK;
    if (objects.size() > kMaxObjectsPerTransaction) return STATUS_FAILED_TRANSACTION;
    size_t size = 0;
    for (const PayloadObject& o : objects) {
        size_t descriptor = 0;
        // Only binders exported from this side carry a descriptor; null and the peer's own binders
        // count as length 0, which must match what the second pass encodes.
        if (o.binder != nullptr && !isOurs(o.binder)) {
            descriptor = descriptorOf(*o.binder).size();
            if (descriptor > kMaxDescriptorLength) return STATUS_FAILED_TRANSACTION;
        }
        size += wire::recordSize(descriptor);
    }
    if (size > kMaxFrameMetaSize) return STATUS_FAILED_TRANSACTION;
    try {
        meta->assign(size, 0);
        // Reserved here, where running out of memory can still be answered, so that with *held
        // empty at the start the push_back below need not allocate after a reference is taken.
        held->reserve(objects.size());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    uint8_t* p = meta->data();
    for (const PayloadObject& o : objects) {
        wire::ObjectRecord record{};
        record.offset = static_cast<uint32_t>(o.offset);
        std::string_view descriptor;
        if (o.binder == nullptr) {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::Null);
        } else if (isOurs(o.binder)) {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::ReceiverBinder);
            record.handle = static_cast<RemoteBinder*>(o.binder)->target();
            // Keeps the remote binder from losing its last reference while a frame that names its
            // handle is under way. The caller drops it through *held.
            o.binder->incStrong();
            held->push_back(o.binder);
        } else {
            record.kind = static_cast<uint32_t>(wire::ObjectKind::SenderBinder);
            record.handle = handles_.exportBinder(o.binder);
            descriptor = descriptorOf(*o.binder);
            if (o.binder->isVintfStable()) record.flags = wire::kRecordVintfStable;
        }
        p += wire::encodeRecord(p, record, descriptor);
    }
    return STATUS_OK;
}

// Null means the table did not accept the record, which both callers treat as a violation.
Binder* Session::importOne(const wire::ObjectRecord& record, std::string_view descriptor) {
    const HandleTable::Imported imported =
            handles_.importBinder(record.handle, descriptor,
                                  (record.flags & wire::kRecordVintfStable) != 0,
                                  shared_from_this());
    if (imported.replaced.binder != nullptr) {
        // It was dying: its references go back now, and its release will find
        // itself replaced.
        sendRelease(record.handle, imported.replaced.count);
        // The table handed the replaced binder over with a weak reference, which is dropped here
        // once the release is sent.
        imported.replaced.binder->decWeak();
    }
    return imported.binder;
}

wire::Fault Session::importObjects(const std::vector<uint8_t>& meta, uint32_t objectCount,
                                   Parcel* data, std::vector<uint64_t>* acquired) {
    // Most frames carry no objects: nothing to attach.
    if (objectCount == 0 && meta.empty() && data->objects().empty()) return wire::Fault::None;
    std::vector<PayloadObject> objects;
    if (objectCount > 0) objects.reserve(objectCount);
    const wire::Fault fault = wire::forEachRecord(
            meta, objectCount, wire::Fault::UnknownHandle,
            [&](const wire::ObjectRecord& record, std::string_view descriptor) {
                Binder* binder = nullptr;
                switch (static_cast<wire::ObjectKind>(record.kind)) {
                    case wire::ObjectKind::Null:
                        break;
                    case wire::ObjectKind::SenderBinder:
                        binder = importOne(record, descriptor);
                        if (binder == nullptr) return false;
                        break;
                    case wire::ObjectKind::ReceiverBinder:
                        binder = handles_.findExport(record.handle);
                        if (binder == nullptr) return false;
                        // Noted once per record, so a binder named twice is listed twice and
                        // sendAcquired reports a count of 2.
                        if (acquired != nullptr) acquired->push_back(record.handle);
                        break;
                }
                objects.push_back(PayloadObject{static_cast<int32_t>(record.offset), binder});
                return true;
            });
    // Each binder collected so far came with a strong reference. If the third of three records is
    // bad, the first two are released here; the bad one was never added to the list.
    if (fault != wire::Fault::None) {
        for (const PayloadObject& o : objects) {
            if (o.binder != nullptr) o.binder->decStrong();
        }
        return fault;
    }
    if (data->setObjects(std::move(objects)) != STATUS_OK) return wire::Fault::ObjectOutsideData;
    return wire::Fault::None;
}

// The descriptor's length is checked before exportBinder, so a refusal leaves no reference counted
// for the peer.
bool Session::exportRoot(Binder* binder, std::vector<uint8_t>* meta) {
    const std::string& descriptor = descriptorOf(*binder);
    if (descriptor.size() > kMaxDescriptorLength) return false;
    wire::ObjectRecord record{};
    record.offset = 0;
    record.kind = static_cast<uint32_t>(wire::ObjectKind::SenderBinder);
    record.handle = handles_.exportBinder(binder);
    if (binder->isVintfStable()) record.flags = wire::kRecordVintfStable;
    meta->assign(wire::recordSize(descriptor.size()), 0);
    (void)wire::encodeRecord(meta->data(), record, descriptor);
    return true;
}

Binder* Session::importRoot(const std::vector<uint8_t>& meta, uint32_t objectCount) {
    // One binder of the service's, at the start of the reply's data.
    Binder* root = nullptr;
    // Starts as a fault, so a reply with no object or with several skips the walk and is rejected
    // below.
    wire::Fault fault = wire::Fault::HelloWithObjects;
    if (objectCount == 1) {
        fault = wire::forEachRecord(
                meta, objectCount, wire::Fault::HelloWithObjects,
                [&](const wire::ObjectRecord& record, std::string_view descriptor) {
                    if (record.offset != 0 ||
                        record.kind != static_cast<uint32_t>(wire::ObjectKind::SenderBinder)) {
                        return false;
                    }
                    root = importOne(record, descriptor);
                    return root != nullptr;
                });
    }
    if (fault != wire::Fault::None) {
        // The walk can still report a fault after the record was imported, so a root that was
        // obtained is released before the session ends.
        if (root != nullptr) root->decStrong();
        end(fault, "malformed hello reply");
        return nullptr;
    }
    return root;
}

}  // namespace binder_host
