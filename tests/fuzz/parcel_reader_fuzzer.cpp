// Fuzz target: the parcel reader. The input is a parcel's bytes and then a
// script of reads, position moves and a few writes, run against the parcel
// and against the target's own model of it (its bytes, its object table, its
// position).
//
// Input:  [length: u16] [length bytes of data] [script ...]
//   each script step is one byte, step % kSteps, followed by its operands
//
// Checks, after every step: a read that succeeds returns exactly the model's
// bytes at the position and moves the position past them, never beyond the
// end; a read that fails leaves the position where it was; fixed-size reads
// succeed exactly when the bytes are there, binder reads exactly where the
// object table has an entry; no allocator is asked for more than the data
// left after the length field, and no read writes past what its allocator
// gave (the buffers are exactly sized, for AddressSanitizer). Data size and
// position always agree with the model, and the live counts are back where
// they were after the parcel and the binder are gone.

#include "fuzz_support.h"
#include "wire_decoder.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using zelnfc_fuzz::WireDecoder;

enum Step : uint8_t {
    kSetPosition,
    kReadInt32,
    kReadInt64,
    kReadBool,
    kReadString,
    kReadByteArray,
    kReadStrongBinder,
    kReadStatusHeader,
    kWriteInt32,
    kWriteStrongBinder,
    kReadStdString,
    kReadStdBytes,
    kSteps,
};
constexpr int kMaxSteps = 512;
constexpr int64_t kBinderObjectSize = 8;

void* onCreate(void* args) { return args; }
void onDestroy(void*) {}
binder_status_t onTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}
const AIBinder_Class* probeClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("zelnfc.fuzz.IParcelProbe", onCreate, onDestroy, onTransact);
    return clazz;
}

// What the parcel must hold: written bytes, the object table, the position.
struct Model {
    std::vector<uint8_t> bytes;
    std::map<int64_t, AIBinder*> objects;  // offset -> binder (null allowed)
    int64_t position = 0;

    int64_t size() const { return static_cast<int64_t>(bytes.size()); }

    int32_t int32At(int64_t at) const {
        int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }

    // Makes room for `n` bytes at the position as the parcel does: zeroes
    // the gap past the end and drops objects that overlap the room.
    uint8_t* beginWrite(int64_t n) {
        const int64_t end = position + n;
        if (end > size()) bytes.resize(static_cast<size_t>(end), 0);
        for (auto it = objects.begin(); it != objects.end();) {
            if (it->first + kBinderObjectSize > position && it->first < end) {
                it = objects.erase(it);
            } else {
                ++it;
            }
        }
        return bytes.data() + position;
    }
};

enum class Allocation { Give, Refuse, GiveNull };

// An allocator's state for one read: what it was asked and what it gave. It
// checks the request against the data left as it is made.
struct Allocator {
    Allocation mode = Allocation::Give;
    int64_t left = 0;  // bytes after the length field
    int calls = 0;
    int32_t asked = 0;
    std::unique_ptr<char[]> storage;

    template <typename T>
    bool allocate(int32_t length, T** buffer) {
        ++calls;
        asked = length;
        FUZZ_CHECK(length >= -1);
        FUZZ_CHECK(length <= left);
        if (mode == Allocation::Refuse) return false;
        if (mode == Allocation::GiveNull || length <= 0) return true;
        storage.reset(new char[static_cast<size_t>(length)]);
        *buffer = reinterpret_cast<T*>(storage.get());
        return true;
    }
};

bool stringAllocator(void* data, int32_t length, char** buffer) {
    return static_cast<Allocator*>(data)->allocate(length, buffer);
}
bool byteArrayAllocator(void* data, int32_t length, int8_t** buffer) {
    return static_cast<Allocator*>(data)->allocate(length, buffer);
}

class Runner {
public:
    Runner(AParcel* parcel, AIBinder* binder) : parcel_(parcel), binder_(binder) {}

    Model model;

    void step(zelnfc_fuzz::Input& input) {
        const uint8_t step = input.byte() % kSteps;
        const int64_t p = model.position;
        const int64_t size = model.size();
        switch (step) {
            case kSetPosition: {
                const int32_t to = static_cast<int16_t>(input.u16());
                const binder_status_t status = AParcel_setDataPosition(parcel_, to);
                FUZZ_CHECK((status == STATUS_OK) == (to >= 0));
                if (status == STATUS_OK) model.position = to;
                break;
            }
            case kReadInt32: {
                int32_t v = 0;
                const binder_status_t status = AParcel_readInt32(parcel_, &v);
                FUZZ_CHECK((status == STATUS_OK) == (p + 4 <= size));
                if (status == STATUS_OK) {
                    FUZZ_CHECK(v == model.int32At(p));
                    model.position = p + 4;
                }
                break;
            }
            case kReadInt64: {
                int64_t v = 0;
                const binder_status_t status = AParcel_readInt64(parcel_, &v);
                FUZZ_CHECK((status == STATUS_OK) == (p + 8 <= size));
                if (status == STATUS_OK) {
                    FUZZ_CHECK(std::memcmp(&v, model.bytes.data() + p, 8) == 0);
                    model.position = p + 8;
                }
                break;
            }
            case kReadBool: {
                bool v = false;
                const binder_status_t status = AParcel_readBool(parcel_, &v);
                FUZZ_CHECK((status == STATUS_OK) == (p + 4 <= size));
                if (status == STATUS_OK) {
                    FUZZ_CHECK(v == (model.int32At(p) != 0));
                    model.position = p + 4;
                }
                break;
            }
            case kReadString:
            case kReadByteArray: {
                Allocator allocator;
                allocator.mode = static_cast<Allocation>(input.byte() % 3);
                allocator.left = std::max<int64_t>(0, size - p - 4);
                const bool text = step == kReadString;
                const binder_status_t status =
                        text ? AParcel_readString(parcel_, &allocator, stringAllocator)
                             : AParcel_readByteArray(parcel_, &allocator, byteArrayAllocator);
                FUZZ_CHECK(allocator.calls <= 1);
                if (status != STATUS_OK) break;
                FUZZ_CHECK(allocator.calls == 1);
                FUZZ_CHECK(p + 4 <= size);
                const int32_t length = model.int32At(p);
                if (length == -1) {
                    FUZZ_CHECK(allocator.asked == -1);
                    model.position = p + 4;
                    break;
                }
                FUZZ_CHECK(length >= 0);
                const int64_t room = WireDecoder::padded4(text ? int64_t{length} + 1 : length);
                FUZZ_CHECK(p + 4 + room <= size);
                FUZZ_CHECK(allocator.asked == (text ? length + 1 : length));
                if (allocator.storage != nullptr) {
                    FUZZ_CHECK(std::memcmp(allocator.storage.get(), model.bytes.data() + p + 4,
                                           static_cast<size_t>(length)) == 0);
                    if (text) FUZZ_CHECK(allocator.storage[length] == 0);
                }
                model.position = p + 4 + room;
                break;
            }
            case kReadStdString:
            case kReadStdBytes: {
                const bool text = step == kReadStdString;
                std::string s = "untouched";
                std::vector<uint8_t> v(3, 0xee);
                const binder_status_t status = text ? ndk::AParcel_readData(parcel_, &s)
                                                    : ndk::AParcel_readData(parcel_, &v);
                if (status != STATUS_OK) {
                    FUZZ_CHECK(text ? s == "untouched" : v == std::vector<uint8_t>(3, 0xee));
                    break;
                }
                WireDecoder d(model.bytes, static_cast<size_t>(p));
                if (text) {
                    std::optional<std::string> expected = d.string();
                    FUZZ_CHECK(expected && s == *expected);
                } else {
                    std::optional<std::vector<uint8_t>> expected = d.byteArray();
                    FUZZ_CHECK(expected && v == *expected);
                }
                model.position = static_cast<int64_t>(d.position());
                break;
            }
            case kReadStrongBinder: {
                AIBinder* read = reinterpret_cast<AIBinder*>(uintptr_t{1});
                const binder_status_t status = AParcel_readStrongBinder(parcel_, &read);
                auto it = model.objects.find(p);
                const bool there = it != model.objects.end() && p + kBinderObjectSize <= size;
                FUZZ_CHECK((status == STATUS_OK) == there);
                if (status != STATUS_OK) break;
                FUZZ_CHECK(read == it->second);
                AIBinder_decStrong(read);
                model.position = p + kBinderObjectSize;
                break;
            }
            case kReadStatusHeader: {
                ndk::ScopedAStatus status;
                const binder_status_t read = AParcel_readStatusHeader(parcel_, status.outParam());
                if (read != STATUS_OK) {
                    FUZZ_CHECK(status.get() == nullptr);
                    break;
                }
                FUZZ_CHECK(p + 8 <= size);
                const int32_t exception = model.int32At(p);
                WireDecoder d(model.bytes, static_cast<size_t>(p + 8));
                std::optional<int32_t> messageLength = WireDecoder(model.bytes, p + 8).int32();
                FUZZ_CHECK(messageLength.has_value());
                std::string message;
                if (*messageLength == -1) {
                    (void)d.int32();
                } else {
                    std::optional<std::string> m = d.string();
                    FUZZ_CHECK(m.has_value());
                    message = *m;
                }
                FUZZ_CHECK(exception != EX_TRANSACTION_FAILED);
                FUZZ_CHECK(status.getExceptionCode() == exception);
                if (exception == EX_SERVICE_SPECIFIC) {
                    FUZZ_CHECK(status.getServiceSpecificError() == model.int32At(p + 4));
                }
                // The C API hands the message out as C text, so it ends at
                // the first NUL.
                if (exception != EX_NONE) {
                    FUZZ_CHECK(std::strcmp(message.c_str(), status.getMessage()) == 0);
                }
                model.position = static_cast<int64_t>(d.position());
                break;
            }
            case kWriteInt32: {
                const int32_t v = input.i32();
                FUZZ_CHECK(AParcel_writeInt32(parcel_, v) == STATUS_OK);
                std::memcpy(model.beginWrite(4), &v, 4);
                model.position = p + 4;
                break;
            }
            case kWriteStrongBinder: {
                AIBinder* b = (input.byte() & 1) != 0 ? binder_ : nullptr;
                FUZZ_CHECK(AParcel_writeStrongBinder(parcel_, b) == STATUS_OK);
                uint8_t* at = model.beginWrite(kBinderObjectSize);
                std::memcpy(at, b != nullptr ? "bndr" : "null", 4);
                std::memset(at + 4, 0, 4);
                model.objects[p] = b;
                model.position = p + kBinderObjectSize;
                break;
            }
        }
        FUZZ_CHECK(AParcel_getDataSize(parcel_) == model.size());
        FUZZ_CHECK(AParcel_getDataPosition(parcel_) == model.position);
        FUZZ_CHECK(model.position <= model.size() || step == kSetPosition ||
                   model.position == p);
    }

private:
    AParcel* parcel_;
    AIBinder* binder_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const AHostLiveCounts before = AHost_getLiveCounts();
    {
        zelnfc_fuzz::Input input(data, size);
        const std::vector<uint8_t> bytes = input.bytes(input.u16());
        ndk::SpAIBinder binder(AIBinder_new(probeClass(), nullptr));
        ndk::ScopedAParcel parcel(AParcel_create());
        FUZZ_CHECK(zelnfc_fuzz::writeRawBytes(parcel.get(), bytes) == STATUS_OK);
        FUZZ_CHECK(AParcel_setDataPosition(parcel.get(), 0) == STATUS_OK);

        Runner runner(parcel.get(), binder.get());
        runner.model.bytes = bytes;
        if (!bytes.empty() && bytes.size() < 4) runner.model.bytes.resize(4, 0);
        for (int i = 0; i < kMaxSteps && !input.empty(); ++i) runner.step(input);
    }
    FUZZ_CHECK(zelnfc_fuzz::sameCounts(before, AHost_getLiveCounts()));
    return 0;
}
