// A region of memory that two processes share for one channel: an anonymous
// memory file (memfd) mapped shared into both.
//
// The side that makes the region sizes it and seals it against shrinking,
// growing and further sealing before anyone else sees its descriptor, so
// that no peer can truncate the file under a mapping (a read or write past
// the end of a file raises SIGBUS) nor seal it read-only. The side that is
// passed the descriptor trusts none of that: it maps only a file that
// carries at least the shrink and grow seals and has exactly the size the
// two sides agreed on. The contents stay the peer's to write at any moment;
// shm/slot.h reads them as input from outside.
//
// A Region owns its mapping and, until it is passed on, the maker's
// descriptor. Nothing here throws: failures are results. Not thread-safe
// (the bytes of the mapping are for the layers above to share).
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>

namespace binder_host::shm {

// One shared mapping, unmapped when its owner goes. Move-only.
class Mapping {
public:
    Mapping() = default;
    // Adopts the mapping of `size` bytes at `address`.
    Mapping(void* address, size_t size) noexcept : address_(address), size_(size) {}
    ~Mapping() { reset(); }
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    uint8_t* data() const noexcept { return static_cast<uint8_t*>(address_); }
    size_t size() const noexcept { return size_; }
    bool valid() const noexcept { return address_ != nullptr; }

    void reset() noexcept;

private:
    void* address_ = nullptr;
    size_t size_ = 0;
};

enum class RegionStatus {
    Ok,
    BadSize,       // asked for no bytes, or more than a file offset can hold
    CreateFailed,  // memfd_create, ftruncate or sealing failed (error: errno)
    NotSealed,     // the descriptor lacks the shrink or grow seal, or takes no seals at all
    NotTmpfs,      // a sealed file of another file system than tmpfs (a hugetlbfs file)
    WrongSize,     // not a regular file of the expected size
    MapFailed,     // mmap failed (error: errno), e.g. a file sealed against writing
};

// The status's name, for logs and test failures.
const char* regionStatusName(RegionStatus status);

struct [[nodiscard]] RegionResult {
    RegionStatus status = RegionStatus::Ok;
    int error = 0;  // errno of the call that failed, where there was one

    bool ok() const { return status == RegionStatus::Ok; }
};

class Region {
public:
    Region() = default;
    Region(Region&&) noexcept = default;
    Region& operator=(Region&&) noexcept = default;

    // Makes a zero-filled region of `size` bytes, sealed with F_SEAL_SHRINK,
    // F_SEAL_GROW and F_SEAL_SEAL, and maps it. On success *out holds the
    // mapping and the descriptor (close-on-exec) to pass to the peer.
    static RegionResult create(size_t size, Region* out);

    // Maps the region behind `fd`, a descriptor the peer passed, once it has
    // checked the seals and that the file holds exactly `expectedSize`
    // bytes. Takes the descriptor whatever the outcome and closes it before
    // returning: the mapping needs none, and a session's descriptors are
    // counted.
    static RegionResult adopt(UniqueFd fd, size_t expectedSize, Region* out);

    uint8_t* data() const noexcept { return mapping_.data(); }
    size_t size() const noexcept { return mapping_.size(); }
    bool valid() const noexcept { return mapping_.valid(); }

    // The maker's descriptor, still owned here; -1 once closed, and always
    // for an adopted region.
    int descriptor() const noexcept { return fd_.get(); }
    // Closes the maker's descriptor once the peer has its copy.
    void closeDescriptor() noexcept { fd_.reset(); }

private:
    Mapping mapping_;
    UniqueFd fd_;
};

}  // namespace binder_host::shm
