/*
 * Parcel helpers for the standard library's text and vector types.
 *
 * Reads fill the caller's object in place: the allocators size the target
 * std::string or std::vector and hand its storage to the platform, which
 * copies the data there once.
 *
 * Header-only; builds unchanged against the device's binder library.
 */
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ndk {

// Lengths travel as 32-bit signed counts; anything of 2^31 elements or more
// cannot be described and is refused before a byte is written.
inline bool AParcel_fitsLength(std::size_t count) {
    return count <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
}

// Writes a string: its character data (never null, also when empty) and its
// length as a 32-bit count.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::string& str) {
    if (!AParcel_fitsLength(str.size())) return STATUS_BAD_VALUE;
    return AParcel_writeString(parcel, str.c_str(), static_cast<int32_t>(str.size()));
}

// Writes a byte vector as a byte array of its element count.
inline binder_status_t AParcel_writeData(AParcel* parcel, const std::vector<uint8_t>& bytes) {
    if (!AParcel_fitsLength(bytes.size())) return STATUS_BAD_VALUE;
    return AParcel_writeByteArray(parcel, reinterpret_cast<const int8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size()));
}

// Allocator for AParcel_readString into a std::string. `length` includes the
// terminating NUL; 0 or less (-1 is a null string) is refused and leaves both
// the string and `buffer` untouched.
inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length <= 0) return false;
    std::string* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<std::size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

// Allocator for array reads into a std::vector<T>. A negative length (-1 is a
// null array) is refused and leaves both the vector and `buffer` untouched.
// Shrinking keeps the capacity; growing appends zero-valued elements.
template <typename T>
bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** buffer) {
    if (length < 0) return false;
    std::vector<T>* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<std::size_t>(length));
    *buffer = vec->data();
    return true;
}

// The platform's byte-array allocator type takes int8_t storage while byte
// arrays are std::vector<uint8_t>: this has exactly the platform's type and
// hands over the uint8_t vector's storage.
inline bool AParcel_stdByteVectorAllocator(void* vectorData, int32_t length, int8_t** buffer) {
    uint8_t* data = nullptr;
    if (!AParcel_stdVectorAllocator<uint8_t>(vectorData, length, &data)) return false;
    *buffer = reinterpret_cast<int8_t*>(data);
    return true;
}

// Reads a string into `str` in place.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::string* str) {
    return AParcel_readString(parcel, str, AParcel_stdStringAllocator);
}

// Reads a byte array into `bytes` in place.
inline binder_status_t AParcel_readData(const AParcel* parcel, std::vector<uint8_t>* bytes) {
    return AParcel_readByteArray(parcel, bytes, AParcel_stdByteVectorAllocator);
}

}  // namespace ndk
