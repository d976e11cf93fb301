// The object behind AParcel: bytes with a data position and the table of the
// binder objects written into them. The layout is described at the top of
// parcel.cpp.
//
// A parcel is used by one thread at a time. It holds one strong reference on
// every non-null binder in its object table, dropped when the object is
// overwritten, when the parcel is cleared and when it is destroyed.
#pragma once

#include "base/limits.h"
#include "base/object_cache.h"

#include <android/binder_parcel.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace binder_host {

class Binder;
class Status;

// One entry of a parcel's object table: where a binder object is in the
// bytes, and the binder, on which the table holds a strong reference. A
// transport reads the table to send it and hands one to setObjects() when it
// receives.
struct PayloadObject {
    int32_t offset;  // of the 8-byte binder object in the bytes
    Binder* binder;  // null for a null binder object
};

// What a binder object becomes when a parcel crosses a boundary.
class ObjectMapper {
public:
    virtual ~ObjectMapper() = default;
    // A new strong reference on what non-null `binder` is on the other side,
    // or null with *status set when it cannot cross.
    [[nodiscard]] virtual Binder* map(Binder* binder, binder_status_t* status) = 0;
};

// What keeps bytes a parcel views (Parcel::viewPeerBytes) where they are,
// and gives them back when it is destroyed: once the parcel no longer reads
// them.
class BorrowedBytes {
public:
    virtual ~BorrowedBytes() = default;
};

class Parcel {
public:
    Parcel();
    // A parcel that a transport keeps for its own reading, not counted among
    // the live parcels (its life follows the transport's, not a call's).
    struct Internal {};
    explicit Parcel(Internal);
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    static void* operator new(size_t size) { return takeCached(CachedKind::Parcel, size); }
    static void operator delete(void* block, size_t size) {
        giveCached(CachedKind::Parcel, block, size);
    }

    int32_t dataSize() const { return size_; }
    int32_t dataPosition() const { return position_; }
    // Reads move the position, so the position is not part of a parcel's
    // value: it may be moved through a const parcel.
    [[nodiscard]] binder_status_t setDataPosition(int32_t position) const;

    // Writes go at the data position, growing the data as needed, and move
    // the position past what they wrote. A write that fails changes nothing.
    [[nodiscard]] binder_status_t writeInt32(int32_t value);
    [[nodiscard]] binder_status_t writeInt64(int64_t value);
    [[nodiscard]] binder_status_t writeBool(bool value);
    [[nodiscard]] binder_status_t writeString(const char* string, int32_t length);
    // writeString for text already known to be valid UTF-8 (a class's
    // descriptor, checked when the class was defined), without checking it
    // again.
    [[nodiscard]] binder_status_t writeValidString(const std::string& text);
    [[nodiscard]] binder_status_t writeByteArray(const int8_t* data, int32_t length);
    // Takes a new strong reference on a non-null binder.
    [[nodiscard]] binder_status_t writeStrongBinder(Binder* binder);
    [[nodiscard]] binder_status_t writeStatusHeader(const Status& status);

    // A read that fails leaves the position where it was.
    [[nodiscard]] binder_status_t readInt32(int32_t* value) const;
    [[nodiscard]] binder_status_t readInt64(int64_t* value) const;
    [[nodiscard]] binder_status_t readBool(bool* value) const;
    [[nodiscard]] binder_status_t readString(void* stringData,
                                             AParcel_stringAllocator allocator) const;
    // The string in place (nullopt for a null string); valid until the parcel
    // is next written to.
    [[nodiscard]] binder_status_t readStringView(std::optional<std::string_view>* value) const;
    // True, with the position past it, when the next string is byte for byte
    // `expected` (its length, its text and its NUL); otherwise false, with
    // the position unchanged. Does not check the text as UTF-8: that is the
    // caller's to know of `expected`.
    [[nodiscard]] bool readStringEqualTo(std::string_view expected) const;
    [[nodiscard]] binder_status_t readByteArray(void* arrayData,
                                                AParcel_byteArrayAllocator allocator) const;
    // On STATUS_OK *binder holds a new strong reference for the caller, or null.
    [[nodiscard]] binder_status_t readStrongBinder(Binder** binder) const;
    // On STATUS_OK *status is a new status for the caller.
    [[nodiscard]] binder_status_t readStatusHeader(Status** status) const;

    // Makes this parcel a copy of `other` as seen across a boundary: the same
    // bytes, each binder object replaced by what `mapper` makes of it. On
    // failure the parcel is left empty. The position is left at 0.
    [[nodiscard]] binder_status_t copyFrom(const Parcel& other, ObjectMapper& mapper);

    // For a transport that reads a parcel off the wire: empties the parcel
    // and gives it `size` bytes of storage to fill, or null (parcel empty)
    // when the memory is not there. Then setObjects() with the binder objects
    // inside the bytes: it adopts their references, also on failure, when it
    // drops them and answers STATUS_BAD_VALUE (the table does not describe
    // binder objects inside the bytes).
    [[nodiscard]] uint8_t* prepareReceive(int32_t size);
    [[nodiscard]] binder_status_t setObjects(std::vector<PayloadObject>&& objects);

    // For a transport whose peer wrote the bytes into memory both share: the
    // parcel reads `size` bytes at `bytes` where they lie, without copying
    // them, until it is cleared (or written to, which first copies them into
    // storage of its own). The peer may still rewrite them meanwhile, so
    // each value is read out of them once, and a string is copied out before
    // it is checked. `owner` keeps the bytes until then, and is destroyed
    // (from whatever thread ends the view) once they are no longer read; no
    // objects. Only after readyToView().
    void viewPeerBytes(const uint8_t* bytes, int32_t size, std::unique_ptr<BorrowedBytes> owner);
    // Whether the parcel can view bytes: false when the memory it needs for
    // that is not there.
    [[nodiscard]] bool readyToView() { return haveBorrow(); }
    // For a transport that sends the parcel through memory it writes in
    // place: an empty parcel that outgrows its inline storage grows into
    // `capacity` bytes at `storage` before it takes storage of its own, and
    // never frees them. The storage must outlive the parcel's use of it.
    void offerStorage(uint8_t* storage, int32_t capacity);
    // Whether the bytes lie at `storage`, offered above.
    bool usesStorage(const uint8_t* storage) const { return borrowed_ && data_ == storage; }

    // The bytes and the object table, for a transport that sends them.
    const uint8_t* data() const { return data_; }
    const std::vector<PayloadObject>& objects() const { return objects_; }

    // Empties the parcel, dropping its references.
    void clear();
    // clear(), and gives back storage larger than `keep` bytes, for a parcel
    // that lives long between uses (a channel's, kept for its next request).
    void clearAndShrink(size_t keep);
    // Bytes of storage clearAndShrink() has given back in the process since
    // the last call of this, with those of large parcels destroyed: what
    // the C library may now hand back to the system. Any thread.
    static size_t takeBytesGivenBack();
    // Gives the storage of large parcels that went, kept for the next ones,
    // back to the system. Any thread.
    static void dropCachedStorage();
    // Bytes of that storage kept now. Any thread.
    static size_t cachedStorageBytes();

private:
    // Null and *status set when `n` more bytes cannot be written at the
    // position. Otherwise the room is there, the gap from the data's end to
    // the position is zeroed and objects overlapping the room are dropped;
    // the caller fills the room and calls endWrite(n).
    uint8_t* beginWrite(int64_t n, binder_status_t* status);
    void endWrite(int64_t n);
    // Room for `bytes` in all; the common case, room already there, inline.
    bool ensureCapacity(int64_t bytes) { return bytes <= capacity_ || growCapacity(bytes); }
    // ensureCapacity when the storage must grow.
    bool growCapacity(int64_t bytes);
    void dropObjectsIn(int64_t begin, int64_t end);
    // copyFrom's part for a parcel with objects: the table, each binder
    // mapped; on failure the parcel is left empty.
    [[nodiscard]] binder_status_t copyObjectsFrom(const Parcel& other, ObjectMapper& mapper);
    // The `n` bytes at `at`, or null when the data holds fewer.
    const uint8_t* peek(int64_t at, int64_t n) const;
    // The string starting at `at`, without moving the position.
    binder_status_t peekString(int64_t at, std::optional<std::string_view>* value,
                               int64_t* consumed) const;
    // Back to the parcel's own storage from a view or offered storage, the
    // bytes copied with room for `bytes` in all; false (unchanged) when the
    // memory is not there.
    bool leaveBorrowed(int64_t bytes);
    // Most parcels carry no objects: that case stays inline.
    void releaseObjects() {
        if (!objects_.empty()) releaseEachObject();
    }
    void releaseEachObject();

    uint8_t* data_;
    int32_t size_ = 0;
    int32_t capacity_;
    mutable int32_t position_ = 0;
    // Ascending by offset, never overlapping; each entry covers the 8 bytes
    // of one binder object.
    std::vector<PayloadObject> objects_;
    const bool counted_ = true;
    // data_ is storage the parcel does not own (viewPeerBytes, or the
    // offered storage); what it needs for that is in *borrow_, made the first
    // time and kept, so that a parcel that never borrows pays one pointer.
    bool borrowed_ = false;
    struct Borrow {
        uint8_t* ownData = nullptr;  // the parcel's own storage meanwhile
        int32_t ownCapacity = 0;
        // The borrowed bytes are a peer's, which it may rewrite at any moment.
        bool peerView = false;
        // A string of a peer's view, copied out before it is checked.
        std::string peerText;
        std::unique_ptr<BorrowedBytes> owner;
    };
    std::unique_ptr<Borrow> borrow_;
    // Whether the bytes are a peer's view.
    bool peerView() const { return borrowed_ && borrow_->peerView; }
    // Makes *borrow_ when there is none; false when the memory is not there.
    bool haveBorrow();
    uint8_t* offered_ = nullptr;
    int32_t offeredCapacity_ = 0;
    alignas(8) uint8_t inline_[kParcelInlineCapacity];
};

}  // namespace binder_host
