// Strict UTF-8 validation for strings entering or leaving a parcel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace binder_host {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. NUL bytes are allowed.
[[nodiscard]] bool isValidUtf8(const uint8_t* bytes, size_t length);

}  // namespace binder_host
