// Copying bytes between buffers that the platform does not place itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace binder_host {

// memcpy, except for a large copy whose destination lies 1 to 48 bytes ahead
// of its source modulo 4 KiB: on the CPUs this runs on, such a copy falls to
// a twentieth of its speed (stores and later loads seem to alias), so it goes
// through a bounce buffer placed half a page from both, at two fast copies'
// cost. Parcel storage is aligned, but the buffers of the callers' values
// (vectors, strings) land anywhere.
inline void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
    constexpr size_t kPage = 4096;
    const uintptr_t ahead =
            (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & (kPage - 1);
    if (n < kPage || ahead == 0 || ahead > 48) {
        std::memcpy(dst, src, n);
        return;
    }
    alignas(64) uint8_t bounce[2 * kPage];
    uint8_t* b = bounce + ((reinterpret_cast<uintptr_t>(src) + kPage / 2 -
                            reinterpret_cast<uintptr_t>(bounce)) &
                           (kPage - 1));
    for (size_t done = 0; done < n; done += kPage) {
        const size_t chunk = std::min(kPage, n - done);
        std::memcpy(b, src + done, chunk);
        std::memcpy(dst + done, b, chunk);
    }
}

}  // namespace binder_host
