#include "shm/region.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace binder_host::shm {

namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

RegionResult failure(RegionStatus status, int error = 0) { return RegionResult{status, error}; }

// Maps `size` bytes of `fd` shared, read and write. Pages are faulted in as
// they are first touched: a channel whose messages are small never has most
// of its region in memory.
RegionResult map(int fd, size_t size, Mapping* out) {
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return failure(RegionStatus::MapFailed, errno);
    *out = Mapping(address, size);
    return {};
}

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        reset();
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Mapping::reset() noexcept {
    if (address_ != nullptr) munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
}

const char* regionStatusName(RegionStatus status) {
    switch (status) {
        case RegionStatus::Ok: return "ok";
        case RegionStatus::BadSize: return "bad size";
        case RegionStatus::CreateFailed: return "create failed";
        case RegionStatus::NotSealed: return "not sealed";
        case RegionStatus::NotTmpfs: return "not a tmpfs memory file";
        case RegionStatus::WrongSize: return "wrong size";
        case RegionStatus::MapFailed: return "map failed";
    }
    return "unknown";
}

RegionResult Region::create(size_t size, Region* out) {
    if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return failure(RegionStatus::BadSize);
    }
    UniqueFd fd(memfd_create("zelnfc-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return failure(RegionStatus::CreateFailed, errno);
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return failure(RegionStatus::CreateFailed, errno);
    }
    // Sealed before the descriptor leaves this process, and before mapping,
    // so that every mapping of it ever made is of a file that keeps its size.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return failure(RegionStatus::CreateFailed, errno);
    }
    Region region;
    RegionResult mapped = map(fd.get(), size, &region.mapping_);
    if (!mapped.ok()) return mapped;
    region.fd_ = std::move(fd);
    *out = std::move(region);
    return {};
}

RegionResult Region::adopt(UniqueFd fd, size_t expectedSize, Region* out) {
    if (expectedSize == 0) return failure(RegionStatus::BadSize);
    // A file that takes no seals (not a memfd) fails F_GET_SEALS with EINVAL.
    const int seals = fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
        return failure(RegionStatus::NotSealed, seals < 0 ? errno : 0);
    }
    // Only memfd and hugetlbfs files answer the seal query, so the file
    // system asked next cannot be one that makes the call wait. A hugetlbfs
    // file raises SIGBUS on a touch for which no huge page is left: only a
    // tmpfs memory file is taken.
    struct statfs fs {};
    if (fstatfs(fd.get(), &fs) != 0) return failure(RegionStatus::NotTmpfs, errno);
    if (static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC) {
        return failure(RegionStatus::NotTmpfs);
    }
    // The size is read after the seals: from here on it cannot change.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return failure(RegionStatus::WrongSize, errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(expectedSize)) {
        return failure(RegionStatus::WrongSize);
    }
    Region region;
    RegionResult mapped = map(fd.get(), expectedSize, &region.mapping_);
    if (!mapped.ok()) return mapped;
    *out = std::move(region);
    return {};
}

}  // namespace binder_host::shm
