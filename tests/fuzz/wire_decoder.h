// The fuzz targets' own reading of the parcel layout (see platform/src/parcel.cpp):
// little-endian values on 4-byte boundaries, strings and byte arrays as an
// int32 length, the data, (for strings) a NUL, zero padding to 4. It decodes
// only what it needs to tell whether some bytes really hold a value and
// which one, as an oracle independent of the platform's reader. It is
// lenient where the platform is strict (UTF-8, the NUL, padding): a check
// built on it says "if the platform accepted this, it read these values".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zelnfc_fuzz {

class WireDecoder {
public:
    explicit WireDecoder(const std::vector<uint8_t>& bytes, size_t at = 0)
        : bytes_(bytes), at_(at) {}

    size_t position() const { return at_; }

    std::optional<int32_t> int32() {
        if (!has(4)) return std::nullopt;
        int32_t v;
        std::memcpy(&v, bytes_.data() + at_, 4);
        at_ += 4;
        return v;
    }

    std::optional<int64_t> int64() {
        if (!has(8)) return std::nullopt;
        int64_t v;
        std::memcpy(&v, bytes_.data() + at_, 8);
        at_ += 8;
        return v;
    }

    // A non-null string; nullopt for a null one or one that does not fit.
    std::optional<std::string> string() {
        const size_t start = at_;
        std::optional<int32_t> length = int32();
        if (!length || *length < 0 || !has(padded4(int64_t{*length} + 1))) {
            at_ = start;
            return std::nullopt;
        }
        std::string text(reinterpret_cast<const char*>(bytes_.data() + at_),
                         static_cast<size_t>(*length));
        at_ += static_cast<size_t>(padded4(int64_t{*length} + 1));
        return text;
    }

    // A non-null byte array; nullopt for a null one or one that does not fit.
    std::optional<std::vector<uint8_t>> byteArray() {
        const size_t start = at_;
        std::optional<int32_t> length = int32();
        if (!length || *length < 0 || !has(padded4(*length))) {
            at_ = start;
            return std::nullopt;
        }
        std::vector<uint8_t> data(bytes_.data() + at_, bytes_.data() + at_ + *length);
        at_ += static_cast<size_t>(padded4(*length));
        return data;
    }

    static int64_t padded4(int64_t n) { return (n + 3) & ~int64_t{3}; }

private:
    bool has(int64_t n) const {
        return at_ <= bytes_.size() && n <= static_cast<int64_t>(bytes_.size() - at_);
    }

    const std::vector<uint8_t>& bytes_;
    size_t at_;
};

}  // namespace zelnfc_fuzz
