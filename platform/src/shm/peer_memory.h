// Reading memory that the peer process may write at any moment.
//
// What the peer wrote is checked before it is used, so it must be read once:
// a plain copy out of the shared mapping lets the compiler load a field
// again after checking it (nothing in the language says another process
// writes there), and the value used may then not be the value checked.
// Headers and other fields are read here, each machine word (or byte) with
// one relaxed atomic load, into this process's memory, where they are
// checked and used. Payloads are copied with memcpy into storage of this
// side's own and parsed only there, so no byte of them is read twice either;
// or read in place by a parcel that reads each value out of them once
// (Parcel::viewPeerBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace binder_host::shm {

// Copies `length` bytes at `from`, in memory the peer may write, to `to`: a
// machine word at a time while `from` is aligned to one, then by bytes.
inline void copyFieldsFromPeer(void* to, const uint8_t* from, size_t length) {
    uint8_t* out = static_cast<uint8_t*>(to);
    size_t done = 0;
    if (reinterpret_cast<uintptr_t>(from) % alignof(uintptr_t) == 0) {
        for (; done + sizeof(uintptr_t) <= length; done += sizeof(uintptr_t)) {
            const uintptr_t word = __atomic_load_n(
                    reinterpret_cast<const uintptr_t*>(from + done), __ATOMIC_RELAXED);
            std::memcpy(out + done, &word, sizeof word);
        }
    }
    for (; done < length; ++done) out[done] = __atomic_load_n(from + done, __ATOMIC_RELAXED);
}

// Whether the `length` bytes at `from`, in memory the peer may write, were
// all zero when read, each word or byte read once, as copyFieldsFromPeer
// reads them.
inline bool peerBytesAreZero(const uint8_t* from, size_t length) {
    uintptr_t any = 0;
    size_t done = 0;
    if (reinterpret_cast<uintptr_t>(from) % alignof(uintptr_t) == 0) {
        for (; done + sizeof(uintptr_t) <= length; done += sizeof(uintptr_t)) {
            any |= __atomic_load_n(reinterpret_cast<const uintptr_t*>(from + done), __ATOMIC_RELAXED);
        }
    }
    for (; done < length; ++done) any |= __atomic_load_n(from + done, __ATOMIC_RELAXED);
    return any == 0;
}

}  // namespace binder_host::shm
