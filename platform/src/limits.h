// Every size limit of the host platform, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host {

// A parcel never holds more bytes than an int32 can count, because sizes and
// positions travel through the C API as int32_t. Every length computation is
// checked against this before anything is allocated.
inline constexpr int64_t kMaxParcelSize = INT32_MAX;

// Bytes a parcel holds inside itself before it allocates: enough for the
// interface token of a typical descriptor plus a few arguments, so that most
// small transactions allocate nothing beyond the parcel object.
inline constexpr size_t kParcelInlineCapacity = 128;

// Buffers of at least this many bytes (parcel storage, socket receive
// buffers) are allocated on a kBufferAlignment boundary, so that copies
// between two of them never take the CPU's slow path for nearly-aliasing
// addresses.
inline constexpr size_t kAlignedBufferThreshold = 4096;
inline constexpr size_t kBufferAlignment = 64;

// Default for the size limit on each request and each reply, overridden by
// ZELNFC_TRANSACTION_LIMIT (read once) and AHost_setTransactionLimit.
inline constexpr size_t kDefaultTransactionLimit = size_t{1} << 20;

}  // namespace binder_host
