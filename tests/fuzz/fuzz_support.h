// Shared pieces of the fuzz targets: reading the fuzzer's input, failing a
// check, putting raw bytes into a parcel, and the live-count comparison.
//
// A failed check ends the process with abort() after printing what failed,
// so libFuzzer records the input as a crash and the corpus replay fails.
#pragma once

#include <android/binder_parcel.h>
#include <binder_host/binder_host.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace zelnfc_fuzz {

// Consumes the input from the front. Past the end every value reads as 0, so
// that any input, however short, is a valid program for a target.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    size_t remaining() const { return size_ - offset_; }

    uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }

    // Up to `n` bytes.
    std::vector<uint8_t> bytes(size_t n) {
        if (n > remaining()) n = remaining();
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + n);
        offset_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Writes `bytes` at the parcel's position exactly as they are, through int32
// writes: whole words first, then a last word that overlaps the one before
// when the length is not a multiple of 4. Fewer than 4 bytes are padded with
// zeros (no write of the C API is shorter than 4 bytes).
inline binder_status_t writeRawBytes(AParcel* parcel, const std::vector<uint8_t>& bytes) {
    const int32_t start = AParcel_getDataPosition(parcel);
    const size_t n = bytes.size();
    auto word = [&](size_t at) {
        uint8_t b[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 4 && at + i < n; ++i) b[i] = bytes[at + i];
        int32_t v;
        std::memcpy(&v, b, sizeof v);
        return v;
    };
    size_t at = 0;
    for (; at + 4 <= n; at += 4) {
        binder_status_t status = AParcel_writeInt32(parcel, word(at));
        if (status != STATUS_OK) return status;
    }
    if (at == n) return STATUS_OK;
    const size_t last = n >= 4 ? n - 4 : 0;
    binder_status_t status =
            AParcel_setDataPosition(parcel, start + static_cast<int32_t>(last));
    if (status != STATUS_OK) return status;
    return AParcel_writeInt32(parcel, word(last));
}

inline bool sameCounts(const AHostLiveCounts& a, const AHostLiveCounts& b) {
    return a.binders == b.binders && a.weaks == b.weaks && a.parcels == b.parcels &&
           a.statuses == b.statuses && a.connections == b.connections;
}

}  // namespace zelnfc_fuzz
