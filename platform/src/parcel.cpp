// Parcel layout. Every value is little-endian and starts on a 4-byte
// boundary of the data when the values before it do:
//
//   bool, int32     4 bytes (a bool is 0 or 1; any non-zero reads as true)
//   int64           8 bytes
//   string          int32 byte length L, or -1 for a null string; then the L
//                   bytes of UTF-8 and a NUL, zero-padded to a multiple of 4
//   byte array      int32 count N, or -1 for a null array; then the N bytes,
//                   zero-padded to a multiple of 4
//   strong binder   8 bytes: the tag "bndr" (or "null" for a null binder) and
//                   4 reserved zero bytes, plus an entry in the object table
//                   (offset, binder) that holds a strong reference. A binder
//                   is only read where the table has an entry: bytes never
//                   become a pointer.
//   status header   int32 exception code, int32 service-specific error (0
//                   unless EX_SERVICE_SPECIFIC), then the message as a string
//                   (a null string when there is none)
//
// A parcel never holds more than kMaxParcelSize bytes; every length is checked
// against that, in 64-bit arithmetic, before anything grows. A length read from
// the data is compared with the bytes really there before any allocator runs.

#include "parcel.h"

#include "base/copy.h"
#include "base/utf8.h"
#include "binder.h"
#include "handles.h"
#include "hooks/hooks.h"
#include "hooks/trace.h"
#include "status.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

// The load and store helpers copy bytes without swapping them, so the little-endian layout above
// holds only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "values are copied to and from parcels in host byte order");

namespace binder_host {

namespace {

// Signed 64-bit, so that adding it to an int32 offset near the size limit cannot overflow.
constexpr int64_t kBinderObjectSize = 8;
// The tags read as text in a dump of the bytes.
constexpr uint8_t kTagBinder[4] = {'b', 'n', 'd', 'r'};
constexpr uint8_t kTagNull[4] = {'n', 'u', 'l', 'l'};

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8. The 64-bit type matters for a
// length of INT32_MAX, whose rounded size no longer fits an int32.
constexpr int64_t padded4(int64_t n) { return (n + 3) & ~int64_t{3}; }

// A value read out of the bytes once: the compiler may not read it again
// from memory where it was (bytes a peer shares may have changed by then).
template <typename T>
T loadOnce(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    asm("" : "+r"(v));
    return v;
}

int32_t loadInt32(const uint8_t* p) { return loadOnce<int32_t>(p); }

// Returns the address just past the value, so that callers can chain the fields of one write.
uint8_t* storeInt32(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

// Bytes a non-null string of `length` takes, length field included.
constexpr int64_t stringSize(int64_t length) { return 4 + padded4(length + 1); }

// Writes a non-null string whose room of stringSize(length) is at p.
uint8_t* storeString(uint8_t* p, const char* string, int32_t length) {
    p = storeInt32(p, length);
    const int64_t room = padded4(int64_t{length} + 1);
    if (length > 0) copyBytes(p, reinterpret_cast<const uint8_t*>(string), static_cast<size_t>(length));
    std::memset(p + length, 0, static_cast<size_t>(room - length));
    return p + room;
}

// Storage of kMappedBufferMin bytes or more (limits.h) is mapped on its own, and
// unmapped when it goes: a process serving many large calls at once would
// otherwise keep the peak of them all, scattered over the C library's
// arenas between smaller blocks that pin it there, long after the calls.
// Under a sanitizer every buffer is the heap's, so that a use after release
// is still caught.
#if defined(BINDER_HOST_HEAP_ONLY)
constexpr size_t kMappedMin = SIZE_MAX;
#else
constexpr size_t kMappedMin = kMappedBufferMin;
#endif

size_t pageSize() {
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t{4096};
    }();
    return size;
}

// Room for at least `bytes` (a multiple of kBufferAlignment, at least
// kAlignedBufferThreshold), at most kMaxParcelSize: its capacity in
// *capacity, which releaseBuffer is given back. Null when there is none.
uint8_t* allocateBuffer(size_t bytes, size_t* capacity) {
    if (bytes < kMappedMin) {
        *capacity = bytes;
        return static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, bytes));
    }
    const size_t page = pageSize();
    const size_t most = static_cast<size_t>(kMaxParcelSize) & ~(page - 1);
    const size_t length = std::min((bytes + page - 1) & ~(page - 1), most);
    if (length < bytes) return nullptr;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    *capacity = length;
    return static_cast<uint8_t*>(mapped);
}

void freeBuffer(uint8_t* buffer, size_t capacity) {
    if (buffer == nullptr) return;
    if (capacity < kMappedMin) {
        std::free(buffer);
    } else {
        (void)munmap(buffer, capacity);
    }
}

// Mapped buffers given back wait in a cache the process shares, up to
// kCachedLargeBuffers of them and kCachedLargeBufferBytes in all (limits.h),
// rather than go back to the system at once: a large call repeated would
// otherwise map, fault in and unmap its storage every time (a call in the process holds four
// such buffers at once, a call between processes two on each side).

class BufferCache {
public:
    // The smallest cached buffer that holds at least `bytes`, with
    // *capacity set; null when none does.
    uint8_t* take(size_t bytes, size_t* capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* best = nullptr;
        for (Entry& e : entries_) {
            if (e.buffer != nullptr && e.capacity >= bytes &&
                (best == nullptr || e.capacity < best->capacity)) {
                best = &e;
            }
        }
        if (best == nullptr) return nullptr;
        uint8_t* buffer = best->buffer;
        *capacity = best->capacity;
        bytes_ -= best->capacity;
        *best = Entry();
        return buffer;
    }

    // Keeps a mapped buffer, making room by dropping smaller ones; frees it
    // when it is no larger than any that would have to go.
    void keep(uint8_t* buffer, size_t capacity) {
        Entry dropped[kCachedLargeBuffers + 1];
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Entry* slot = nullptr;
            for (;;) {
                slot = nullptr;
                Entry* smallest = nullptr;
                for (Entry& e : entries_) {
                    if (e.buffer == nullptr) {
                        slot = &e;
                    } else if (smallest == nullptr || e.capacity < smallest->capacity) {
                        smallest = &e;
                    }
                }
                if (slot != nullptr && bytes_ + capacity <= kCachedLargeBufferBytes) break;
                if (smallest == nullptr || smallest->capacity >= capacity) {
                    slot = nullptr;
                    break;
                }
                bytes_ -= smallest->capacity;
                dropped[count++] = *smallest;
                *smallest = Entry();
            }
            if (slot != nullptr) {
                *slot = {buffer, capacity};
                bytes_ += capacity;
            } else {
                dropped[count++] = {buffer, capacity};
            }
        }
        for (size_t i = 0; i < count; ++i) freeBuffer(dropped[i].buffer, dropped[i].capacity);
    }

    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // Gives every cached buffer back to the system.
    void drop() {
        Entry dropped[kCachedLargeBuffers];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::copy(std::begin(entries_), std::end(entries_), dropped);
            std::fill(std::begin(entries_), std::end(entries_), Entry());
            bytes_ = 0;
        }
        for (Entry& e : dropped) freeBuffer(e.buffer, e.capacity);
    }

private:
    struct Entry {
        uint8_t* buffer = nullptr;
        size_t capacity = 0;
    };
    std::mutex mutex_;
    Entry entries_[kCachedLargeBuffers];
    // Written under mutex_; read without it by bytes().
    std::atomic<size_t> bytes_{0};
};

// Never destroyed: parcels may be released by other objects' destructors at
// exit.
BufferCache& bufferCache() {
    static BufferCache* cache = new BufferCache;
    return *cache;
}

// Storage of parcels given back since the I/O loop last asked: what it
// returns to the system once there is enough of it.
std::atomic<size_t> gBytesGivenBack{0};

// Frees a buffer of allocateBuffer's, or keeps a mapped one in the cache.
void releaseBuffer(uint8_t* buffer, size_t capacity) {
    if (capacity < kMappedMin || capacity > kCachedLargeBufferBytes) {
        freeBuffer(buffer, capacity);
    } else {
        bufferCache().keep(buffer, capacity);
    }
}

}  // namespace

// Starts on the storage inside the object, so data_ is never null and nothing is allocated until a
// write needs more than kParcelInlineCapacity bytes. data_ == inline_ is the test for owning no
// heap buffer.
Parcel::Parcel() : data_(inline_), capacity_(static_cast<int32_t>(kParcelInlineCapacity)) {
    countCreated(LiveKind::Parcel);
}

// A parcel that stays out of the live count; counted_ makes the destructor skip the matching
// countDestroyed().
Parcel::Parcel(Internal)
    : data_(inline_), capacity_(static_cast<int32_t>(kParcelInlineCapacity)), counted_(false) {}

Parcel::~Parcel() {
    releaseObjects();
    if (borrowed_) {
        data_ = borrow_->ownData;
        capacity_ = borrow_->ownCapacity;
    }
    if (data_ != inline_) {
        // A large parcel's storage going with it (a channel's, as its
        // session ends) counts as given back, as a shrink's does.
        if (static_cast<size_t>(capacity_) >= kChannelKeptCapacity) {
            gBytesGivenBack.fetch_add(static_cast<size_t>(capacity_), std::memory_order_relaxed);
        }
        releaseBuffer(data_, static_cast<size_t>(capacity_));
    }
    if (counted_) countDestroyed(LiveKind::Parcel);
}

// A position past the end is accepted. Reads there fail with STATUS_NOT_ENOUGH_DATA, and a write
// there first fills the gap with zeros.
binder_status_t Parcel::setDataPosition(int32_t position) const {
    if (position < 0) return STATUS_BAD_VALUE;
    position_ = position;
    return STATUS_OK;
}

bool Parcel::growCapacity(int64_t bytes) {
    if (offered_ != nullptr && data_ == inline_ && bytes <= offeredCapacity_ && haveBorrow()) {
        if (size_ > 0) std::memcpy(offered_, inline_, static_cast<size_t>(size_));
        borrow_->ownData = data_;
        borrow_->ownCapacity = capacity_;
        borrow_->peerView = false;
        data_ = offered_;
        capacity_ = offeredCapacity_;
        borrowed_ = true;
        return true;
    }
    // Past the offered storage, or out of a peer's view, into storage of the
    // parcel's own: the bytes are copied, the borrowed storage left as it is.
    if (borrowed_) return leaveBorrowed(bytes);
    int64_t grown = std::max<int64_t>(bytes, int64_t{capacity_} * 2);
    grown = std::min(grown, kMaxParcelSize);
    uint8_t* fresh;
    if (grown >= static_cast<int64_t>(kAlignedBufferThreshold)) {
        // Large buffers are copied to and from sockets and other buffers; a
        // fixed alignment on both ends keeps those copies on the fast path.
        const int64_t rounded = std::min<int64_t>(
                (grown + kBufferAlignment - 1) & ~int64_t{kBufferAlignment - 1},
                kMaxParcelSize & ~int64_t{kBufferAlignment - 1});
        if (rounded < bytes) return false;
        size_t capacity = 0;
        fresh = bufferCache().take(static_cast<size_t>(bytes), &capacity);
        if (fresh == nullptr) {
            fresh = allocateBuffer(static_cast<size_t>(rounded), &capacity);
            if (fresh == nullptr) return false;
        }
        if (size_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(size_));
        if (data_ != inline_) releaseBuffer(data_, static_cast<size_t>(capacity_));
        grown = static_cast<int64_t>(capacity);
    } else if (data_ == inline_) {
        fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(grown)));
        if (fresh == nullptr) return false;
        std::memcpy(fresh, inline_, static_cast<size_t>(size_));
    } else {
        fresh = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(grown)));
        if (fresh == nullptr) return false;
    }
    data_ = fresh;
    capacity_ = static_cast<int32_t>(grown);
    return true;
}

void Parcel::dropObjectsIn(int64_t begin, int64_t end) {
    // Finds the first object that ends after `begin`, relying on objects_ being sorted by offset
    // without overlaps. An object at 8 covers bytes 8 to 15, so a write at 12 drops it and a write
    // at 16 does not.
    auto first = std::lower_bound(
        objects_.begin(), objects_.end(), begin, [](const PayloadObject& o, int64_t at) {
            return o.offset + kBinderObjectSize <= at;
        });
    auto last = first;
    while (last != objects_.end() && last->offset < end) ++last;
    if (first == last) return;
    std::vector<Binder*> dropped;
    for (auto it = first; it != last; ++it) {
        if (it->binder != nullptr) dropped.push_back(it->binder);
    }
    // Even an object overwritten only in part loses its entry. Otherwise a later read at its
    // offset would hand out a binder whose bytes are gone.
    objects_.erase(first, last);
    // Last, so that an onDestroy this runs sees a consistent parcel.
    for (Binder* b : dropped) b->decStrong();
}

uint8_t* Parcel::beginWrite(int64_t n, binder_status_t* status) {
    const int64_t begin = position_;
    const int64_t end = begin + n;
    if (end > kMaxParcelSize) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    // Never into a peer's bytes.
    if (peerView() && !leaveBorrowed(std::max<int64_t>(end, size_))) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    if (!ensureCapacity(end)) {
        *status = STATUS_NO_MEMORY;
        return nullptr;
    }
    if (!objects_.empty()) dropObjectsIn(begin, end);
    if (begin > size_) std::memset(data_ + size_, 0, static_cast<size_t>(begin - size_));
    return data_ + begin;
}

void Parcel::endWrite(int64_t n) {
    position_ = static_cast<int32_t>(position_ + n);
    // Overwriting in the middle does not cut off what follows: with size 20, a 4-byte write at 8
    // moves the position to 12 and leaves the size at 20.
    size_ = std::max(size_, position_);
}

const uint8_t* Parcel::peek(int64_t at, int64_t n) const {
    // The first test keeps size_ - at from going negative, and subtracting instead of adding means
    // that no sum can overflow. `at` must not be negative.
    if (at > size_ || n > size_ - at) return nullptr;
    return data_ + at;
}

binder_status_t Parcel::writeInt32(int32_t value) {
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(4, &status);
    if (p == nullptr) return status;
    storeInt32(p, value);
    endWrite(4);
    return STATUS_OK;
}

binder_status_t Parcel::writeInt64(int64_t value) {
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(8, &status);
    if (p == nullptr) return status;
    std::memcpy(p, &value, sizeof value);
    endWrite(8);
    return STATUS_OK;
}

binder_status_t Parcel::writeBool(bool value) { return writeInt32(value ? 1 : 0); }

binder_status_t Parcel::writeString(const char* string, int32_t length) {
    // A null pointer counts as a null string only together with length -1. With any other length
    // it is an error, as is -1 with text.
    if (string == nullptr) return length == -1 ? writeInt32(-1) : STATUS_UNEXPECTED_NULL;
    if (length < 0) return STATUS_BAD_VALUE;
    const int64_t size = stringSize(length);
    // Before the text is read, so that a length the caller got wrong in the
    // extreme fails without touching memory that is not there.
    if (position_ + size > kMaxParcelSize) return STATUS_NO_MEMORY;
    if (!isValidUtf8(reinterpret_cast<const uint8_t*>(string), static_cast<size_t>(length))) {
        return STATUS_BAD_VALUE;
    }
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(size, &status);
    if (p == nullptr) return status;
    storeString(p, string, length);
    endWrite(size);
    return STATUS_OK;
}

// Like writeString() for text already known to be UTF-8: nothing here checks the encoding, so the
// caller must be sure of it.
binder_status_t Parcel::writeValidString(const std::string& text) {
    // Compared before the narrowing to int32, which would otherwise turn a huge size into a wrong
    // length.
    if (text.size() > static_cast<size_t>(kMaxParcelSize)) return STATUS_NO_MEMORY;
    const int32_t length = static_cast<int32_t>(text.size());
    const int64_t size = stringSize(length);
    if (position_ + size > kMaxParcelSize) return STATUS_NO_MEMORY;
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(size, &status);
    if (p == nullptr) return status;
    storeString(p, text.data(), length);
    endWrite(size);
    return STATUS_OK;
}

binder_status_t Parcel::writeByteArray(const int8_t* data, int32_t length) {
    // Length -1 alone means a null array, whatever `data` is. A null pointer with length 0 is
    // accepted too and gives an empty array, which reads back as distinct from null.
    if (length == -1) return writeInt32(-1);
    if (length < -1) return STATUS_BAD_VALUE;
    if (length > 0 && data == nullptr) return STATUS_UNEXPECTED_NULL;
    const int64_t size = 4 + padded4(length);
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(size, &status);
    if (p == nullptr) return status;
    p = storeInt32(p, length);
    if (length > 0) copyBytes(p, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    // Zeroes the padding: a length of 5 gives a size of 12, of which 4 are the count, 5 the data
    // and 3 are zeros.
    std::memset(p + length, 0, static_cast<size_t>(size - 4 - length));
    endWrite(size);
    return STATUS_OK;
}

// Stores the tag bytes and a table entry that owns one strong reference. A null binder gets an
// entry as well, which is how a reader tells a written null from a place where no binder was
// written.
binder_status_t Parcel::writeStrongBinder(Binder* binder) {
    // Room in the table first: after the bytes are written nothing may fail.
    try {
        objects_.reserve(objects_.size() + 1);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    // The reference is taken before the write may drop the object it
    // overwrites, which can be this same binder.
    if (binder != nullptr) binder->incStrong();
    binder_status_t status = STATUS_OK;
    uint8_t* p = beginWrite(kBinderObjectSize, &status);
    if (p == nullptr) {
        // Nothing was stored, so the reference taken above goes back.
        if (binder != nullptr) binder->decStrong();
        return status;
    }
    std::memcpy(p, binder != nullptr ? kTagBinder : kTagNull, 4);
    std::memset(p + 4, 0, 4);
    const int32_t offset = position_;
    // Looked up only after beginWrite(), which may have erased entries and so moved this place. No
    // entry at the same offset is left by then, and inserting here keeps the table sorted for the
    // binary searches.
    auto at = std::lower_bound(objects_.begin(), objects_.end(), offset,
                               [](const PayloadObject& o, int32_t x) { return o.offset < x; });
    objects_.insert(at, PayloadObject{offset, binder});
    endWrite(kBinderObjectSize);
    return STATUS_OK;
}

binder_status_t Parcel::writeStatusHeader(const Status& status) {
    // A transport failure happened on this side; it has no encoding.
    if (status.exception() == EX_TRANSACTION_FAILED) return status.transportStatus();
    const std::optional<std::string>& message = status.message();
    // Exception code and service-specific error take 8 bytes, and a null message takes 4 more.
    // With the message "abc" the total is 8 + 8 = 16.
    int64_t size = 8 + 4;
    if (message) {
        if (message->size() > static_cast<size_t>(kMaxParcelSize)) return STATUS_NO_MEMORY;
        size = 8 + stringSize(static_cast<int64_t>(message->size()));
        if (position_ + size > kMaxParcelSize) return STATUS_NO_MEMORY;
        // Tested before beginWrite(), so that a bad message leaves no half-written header and
        // drops no objects.
        if (!isValidUtf8(reinterpret_cast<const uint8_t*>(message->data()), message->size())) {
            return STATUS_BAD_VALUE;
        }
    }
    binder_status_t result = STATUS_OK;
    // One reservation covers the whole header, so it is written in full or not at all.
    uint8_t* p = beginWrite(size, &result);
    if (p == nullptr) return result;
    p = storeInt32(p, status.exception());
    p = storeInt32(p, status.serviceSpecificError());
    if (message) {
        storeString(p, message->data(), static_cast<int32_t>(message->size()));
    } else {
        storeInt32(p, -1);
    }
    endWrite(size);
    return STATUS_OK;
}

// The position moves only on success, here and in the other reads, so after a failure the caller
// can try again from the same place.
binder_status_t Parcel::readInt32(int32_t* value) const {
    const uint8_t* p = peek(position_, 4);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    *value = loadInt32(p);
    position_ += 4;
    return STATUS_OK;
}

binder_status_t Parcel::readInt64(int64_t* value) const {
    const uint8_t* p = peek(position_, 8);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    *value = loadOnce<int64_t>(p);
    position_ += 8;
    return STATUS_OK;
}

binder_status_t Parcel::readBool(bool* value) const {
    // Read into a local first, so that *value is untouched when data is missing.
    int32_t raw;
    binder_status_t status = readInt32(&raw);
    if (status == STATUS_OK) *value = raw != 0;
    return status;
}

binder_status_t Parcel::peekString(int64_t at, std::optional<std::string_view>* value,
                                   int64_t* consumed) const {
    const uint8_t* p = peek(at, 4);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t length = loadInt32(p);
    if (length == -1) {
        *value = std::nullopt;
        *consumed = 4;
        return STATUS_OK;
    }
    if (length < -1) return STATUS_BAD_VALUE;
    const int64_t room = padded4(int64_t{length} + 1);
    const uint8_t* text = peek(at + 4, room);
    if (text == nullptr) return STATUS_NOT_ENOUGH_DATA;
    if (peerView()) {
        // Checked in a copy of this side's own, which the peer cannot
        // rewrite between the check and its use.
        std::string& copy = borrow_->peerText;
        try {
            copy.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length) + 1);
        } catch (const std::bad_alloc&) {
            return STATUS_NO_MEMORY;
        }
        text = reinterpret_cast<const uint8_t*>(copy.data());
    }
    if (text[length] != 0) return STATUS_BAD_VALUE;
    if (!isValidUtf8(text, static_cast<size_t>(length))) return STATUS_BAD_VALUE;
    *value = std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    *consumed = 4 + room;
    return STATUS_OK;
}

binder_status_t Parcel::readStringView(std::optional<std::string_view>* value) const {
    int64_t consumed = 0;
    binder_status_t status = peekString(position_, value, &consumed);
    // Moved by the length field, text, NUL and padding together: 12 bytes for a text of 4.
    if (status == STATUS_OK) position_ = static_cast<int32_t>(position_ + consumed);
    return status;
}

// Compares in place without building a string. On a mismatch it returns false with the position
// unmoved, so the same string can still be read another way.
bool Parcel::readStringEqualTo(std::string_view expected) const {
    const uint8_t* p = peek(position_, 4);
    if (p == nullptr) return false;
    const int32_t length = loadInt32(p);
    // A null string has length -1 and so differs from any expected text, the empty one included.
    // The sizes are compared first, so the memcmp below covers exactly the stored text.
    if (length < 0 || static_cast<size_t>(length) != expected.size()) return false;
    const int64_t room = padded4(int64_t{length} + 1);
    const uint8_t* text = peek(int64_t{position_} + 4, room);
    if (text == nullptr || text[expected.size()] != 0 ||
        std::memcmp(text, expected.data(), expected.size()) != 0) {
        return false;
    }
    position_ = static_cast<int32_t>(position_ + 4 + room);
    return true;
}

// Hands the text to storage supplied by the allocator, which is told the size with the NUL: 4 for
// "abc", 1 for an empty string and -1 for null. The string is fully checked before the allocator
// is called.
binder_status_t Parcel::readString(void* stringData, AParcel_stringAllocator allocator) const {
    std::optional<std::string_view> text;
    int64_t consumed = 0;
    binder_status_t status = peekString(position_, &text, &consumed);
    if (status != STATUS_OK) return status;
    char* buffer = nullptr;
    if (!text) {
        // The allocator may refuse null by returning false; the position then still points at the
        // string.
        if (!allocator(stringData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
    } else {
        // The length fits: the text and its NUL are inside the parcel.
        const int32_t withNul = static_cast<int32_t>(text->size() + 1);
        if (!allocator(stringData, withNul, &buffer) || buffer == nullptr) return STATUS_NO_MEMORY;
        copyBytes(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<const uint8_t*>(text->data()),
                  static_cast<size_t>(withNul));
    }
    // Only after the allocator has accepted, so a refused string is not skipped.
    position_ = static_cast<int32_t>(position_ + consumed);
    return STATUS_OK;
}

binder_status_t Parcel::readByteArray(void* arrayData,
                                      AParcel_byteArrayAllocator allocator) const {
    const uint8_t* p = peek(position_, 4);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const int32_t length = loadInt32(p);
    int8_t* buffer = nullptr;
    if (length == -1) {
        if (!allocator(arrayData, -1, &buffer)) return STATUS_UNEXPECTED_NULL;
        position_ += 4;
        return STATUS_OK;
    }
    if (length < -1) return STATUS_BAD_VALUE;
    const int64_t room = padded4(length);
    // Proves that the bytes are there before the allocator hears of the length, so a false count
    // cannot trigger a huge allocation.
    const uint8_t* bytes = peek(int64_t{position_} + 4, room);
    if (bytes == nullptr) return STATUS_NOT_ENOUGH_DATA;
    if (!allocator(arrayData, length, &buffer)) return STATUS_NO_MEMORY;
    if (length > 0) {
        // A null buffer is acceptable only for an empty array, where nothing is copied.
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        copyBytes(reinterpret_cast<uint8_t*>(buffer), bytes, static_cast<size_t>(length));
    }
    position_ = static_cast<int32_t>(position_ + 4 + room);
    return STATUS_OK;
}

binder_status_t Parcel::readStrongBinder(Binder** binder) const {
    if (peek(position_, kBinderObjectSize) == nullptr) return STATUS_NOT_ENOUGH_DATA;
    auto it = std::lower_bound(objects_.begin(), objects_.end(), position_,
                               [](const PayloadObject& o, int32_t x) { return o.offset < x; });
    // The offset must match exactly. Bytes that merely look like a binder have no entry and give
    // STATUS_BAD_TYPE.
    if (it == objects_.end() || it->offset != position_) return STATUS_BAD_TYPE;
    // The caller gets a reference of its own and the table keeps its one, so the same object can
    // be read again after moving the position back. A null binder is a successful read.
    if (it->binder != nullptr) it->binder->incStrong();
    *binder = it->binder;
    position_ += static_cast<int32_t>(kBinderObjectSize);
    return STATUS_OK;
}

binder_status_t Parcel::readStatusHeader(Status** status) const {
    const uint8_t* p = peek(position_, 8);
    if (p == nullptr) return STATUS_NOT_ENOUGH_DATA;
    const binder_exception_t exception = loadInt32(p);
    const int32_t serviceSpecific = loadInt32(p + 4);
    std::optional<std::string_view> message;
    int64_t consumed = 0;
    // The message is checked before any Status is made, so a malformed header leaves *status and
    // the position alone.
    binder_status_t result = peekString(int64_t{position_} + 8, &message, &consumed);
    if (result != STATUS_OK) return result;
    // Only this side's transport can fail a transaction; a peer claiming so
    // is malformed.
    if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
    if (exception == EX_NONE) {
        // OK carries nothing else; its message, checked above, is dropped.
        *status = Status::ok();
    } else {
        // The view refers to the parcel's bytes, so the status gets its own copy of the text.
        std::optional<std::string> text;
        if (message) text.emplace(*message);
        *status = exception == EX_SERVICE_SPECIFIC
                          ? Status::fromServiceSpecific(serviceSpecific, std::move(text))
                          : Status::fromException(exception, std::move(text));
    }
    position_ = static_cast<int32_t>(position_ + 8 + consumed);
    return STATUS_OK;
}

// Replaces the contents with those of `other`, each binder passed through the mapper, and rewinds
// to the start. `other` must be a different parcel, because clear() comes first. After a failure
// this parcel is empty.
binder_status_t Parcel::copyFrom(const Parcel& other, ObjectMapper& mapper) {
    clear();
    if (!ensureCapacity(other.size_)) return STATUS_NO_MEMORY;
    // Most parcels carry no objects: no table to size or map then.
    if (!other.objects_.empty()) {
        binder_status_t status = copyObjectsFrom(other, mapper);
        if (status != STATUS_OK) return status;
    }
    if (other.size_ > 0) std::memcpy(data_, other.data_, static_cast<size_t>(other.size_));
    // Set last, once nothing can fail any more.
    size_ = other.size_;
    position_ = 0;
    return STATUS_OK;
}

binder_status_t Parcel::copyObjectsFrom(const Parcel& other, ObjectMapper& mapper) {
    try {
        // With the room reserved, the push_back below cannot throw and lose a reference the mapper
        // has just returned.
        objects_.reserve(other.objects_.size());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    for (const PayloadObject& o : other.objects_) {
        Binder* mapped = nullptr;
        if (o.binder != nullptr) {
            binder_status_t status = STATUS_OK;
            mapped = mapper.map(o.binder, &status);
            if (mapped == nullptr) {
                // Releases the binders mapped so far, so a failure halfway leaves no references
                // behind.
                clear();
                return status;
            }
        }
        // The bytes are copied unchanged, so the offsets hold as they are and the table stays
        // sorted.
        objects_.push_back(PayloadObject{o.offset, mapped});
    }
    return STATUS_OK;
}

// Returns storage for exactly `size` bytes that the caller must fill. They already count as data,
// yet hold whatever was there before. Objects come afterwards through setObjects(), which compares
// the tags in those bytes.
uint8_t* Parcel::prepareReceive(int32_t size) {
    clear();
    if (size < 0 || !ensureCapacity(size)) return nullptr;
    size_ = size;
    return data_;
}

// Takes over the references in `objects` whatever the result: they move into the table, or all are
// dropped. Either way the vector comes back empty, so the caller has nothing left to release.
binder_status_t Parcel::setObjects(std::vector<PayloadObject>&& objects) {
    int64_t nextFree = 0;  // where the next object may start
    bool valid = objects_.empty();
    for (const PayloadObject& o : objects) {
        if (!valid) break;
        // Offsets must ascend without overlap: after an object at 0 the next may start at 8, so
        // one at 4 is refused. The range test comes before the memcmp, which would otherwise read
        // outside the data. In a parcel under 8 bytes the upper bound is negative and no object
        // fits.
        if (o.offset < nextFree || o.offset > int64_t{size_} - kBinderObjectSize ||
            std::memcmp(data_ + o.offset, o.binder != nullptr ? kTagBinder : kTagNull, 4) != 0) {
            valid = false;
        }
        nextFree = int64_t{o.offset} + kBinderObjectSize;
    }
    if (!valid) {
        for (const PayloadObject& o : objects) {
            if (o.binder != nullptr) o.binder->decStrong();
        }
        objects.clear();
        return STATUS_BAD_VALUE;
    }
    objects_ = std::move(objects);
    objects.clear();
    return STATUS_OK;
}

void Parcel::releaseEachObject() {
    // The table is emptied before any reference is dropped, since decStrong() may run code that
    // looks at this parcel again.
    std::vector<PayloadObject> objects = std::move(objects_);
    objects_.clear();
    for (const PayloadObject& o : objects) {
        if (o.binder != nullptr) o.binder->decStrong();
    }
}

void Parcel::clear() {
    releaseObjects();
    if (borrowed_) {
        data_ = borrow_->ownData;
        capacity_ = borrow_->ownCapacity;
        borrowed_ = false;
        borrow_->owner.reset();
    }
    size_ = 0;
    position_ = 0;
}

bool Parcel::haveBorrow() {
    if (borrow_ == nullptr) borrow_.reset(new (std::nothrow) Borrow);
    return borrow_ != nullptr;
}

void Parcel::viewPeerBytes(const uint8_t* bytes, int32_t size,
                           std::unique_ptr<BorrowedBytes> owner) {
    clear();
    borrow_->owner = std::move(owner);
    borrow_->ownData = data_;
    borrow_->ownCapacity = capacity_;
    borrow_->peerView = true;
    // Never written through: a write leaves the view first (beginWrite).
    data_ = const_cast<uint8_t*>(bytes);
    capacity_ = size;
    size_ = size;
    borrowed_ = true;
}

void Parcel::offerStorage(uint8_t* storage, int32_t capacity) {
    offered_ = storage;
    offeredCapacity_ = capacity;
}

bool Parcel::leaveBorrowed(int64_t bytes) {
    uint8_t* const borrowed = data_;
    const int32_t borrowedCapacity = capacity_;
    const int32_t size = size_;
    data_ = borrow_->ownData;
    capacity_ = borrow_->ownCapacity;
    borrowed_ = false;
    offered_ = nullptr;  // once outgrown, never taken again
    size_ = 0;           // nothing of the own storage to keep
    if (!ensureCapacity(std::max<int64_t>(bytes, size))) {
        data_ = borrowed;
        capacity_ = borrowedCapacity;
        size_ = size;
        borrowed_ = true;
        return false;
    }
    if (size > 0) std::memcpy(data_, borrowed, static_cast<size_t>(size));
    size_ = size;
    borrow_->owner.reset();  // the bytes are no longer read
    return true;
}

void Parcel::dropCachedStorage() { bufferCache().drop(); }

size_t Parcel::cachedStorageBytes() { return bufferCache().bytes(); }

size_t Parcel::takeBytesGivenBack() {
    // Reads and resets in one step, so bytes added by another thread meanwhile are neither lost
    // nor reported twice.
    return gBytesGivenBack.exchange(0, std::memory_order_relaxed);
}

void Parcel::clearAndShrink(size_t keep) {
    clear();
    // Inline storage and buffers of up to `keep` bytes stay for the next use.
    if (data_ == inline_ || static_cast<size_t>(capacity_) <= keep) return;
    gBytesGivenBack.fetch_add(static_cast<size_t>(capacity_), std::memory_order_relaxed);
    releaseBuffer(data_, static_cast<size_t>(capacity_));
    // The old buffer may be freed or cached by now, so the parcel must go back to its inline
    // storage before anything else uses it.
    data_ = inline_;
    capacity_ = static_cast<int32_t>(kParcelInlineCapacity);
}

}  // namespace binder_host

using binder_host::Binder;
using binder_host::fromHandle;
using binder_host::Parcel;
using binder_host::toHandle;

extern "C" {

AParcel* AParcel_create(void) {
    // enterCall() can end a call before it does any work. Here that shows as null; functions with
    // a status return the status it supplies.
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    return toHandle(new Parcel);
}

void AParcel_delete(AParcel* parcel) {
    binder_host::recordCall(__func__, parcel);
    delete fromHandle(parcel);
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    binder_host::recordCall(__func__, parcel);
    // A size cannot carry an error, so null reads as 0 and the call is only recorded.
    return parcel == nullptr ? 0 : fromHandle(parcel)->dataSize();
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    binder_host::recordCall(__func__, parcel);
    return parcel == nullptr ? 0 : fromHandle(parcel)->dataPosition();
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->setDataPosition(position);
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // A null binder is not refused here, since writeStrongBinder() has an encoding for it.
    return fromHandle(parcel)->writeStrongBinder(fromHandle(binder));
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    Binder* read = nullptr;
    binder_status_t status = fromHandle(parcel)->readStrongBinder(&read);
    // Set only on success. The caller then owns one strong reference, unless the binder read was
    // null.
    if (status == STATUS_OK) *binder = toHandle(read);
    return status;
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    // The trace keeps the outcome when this is a served call's first write
    // into its reply.
    binder_host::traceNoteStatusHeader(fromHandle(parcel), fromHandle(parcel)->dataSize() == 0,
                                       fromHandle(status)->exception(),
                                       fromHandle(status)->serviceSpecificError());
    // Must follow the trace note: writing the header makes the data size non-zero, and the note
    // asks whether it was still 0.
    return fromHandle(parcel)->writeStatusHeader(*fromHandle(status));
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_host::Status* read = nullptr;
    binder_status_t result = fromHandle(parcel)->readStatusHeader(&read);
    // The caller owns the new status; on failure its pointer is left as it was.
    if (result == STATUS_OK) *status = toHandle(read);
    return result;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->writeString(string, length);
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    // stringData is not checked, because it is only passed through to the allocator.
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->readString(stringData, allocator);
}

binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->writeByteArray(arrayData, length);
}

binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->readByteArray(arrayData, allocator);
}

binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->writeBool(value);
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->writeInt32(value);
}

binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->writeInt64(value);
}

binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->readBool(value);
}

binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->readInt32(value);
}

binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    if (auto fault = binder_host::enterCall(__func__, parcel)) return *fault;
    if (parcel == nullptr || value == nullptr) return STATUS_UNEXPECTED_NULL;
    return fromHandle(parcel)->readInt64(value);
}

}  // extern "C"
