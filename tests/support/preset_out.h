// The caller's out-parameters for IZelNfc calls, preset to values no call
// leaves, so that a test can tell an out-parameter that a failed call left
// alone from one it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace preset_out {

// The flag lives in raw storage preset to a byte that is neither false nor
// true and is only compared as that byte, so "untouched" cannot pass for a
// written value.
struct Out {
    std::string text = "caller's text";
    std::vector<uint8_t> bytes = std::vector<uint8_t>(2, 0xca);
    alignas(bool) uint8_t flagStorage[sizeof(bool)] = {0x5a};
    int32_t number = 0x5a5a5a5a;

    bool* flag() { return reinterpret_cast<bool*>(flagStorage); }
};

// Which out-parameter a method has.
enum class Kind { Text, Bytes, Flag, Number };

inline bool untouched(Kind kind, const Out& out) {
    const Out fresh;
    switch (kind) {
        case Kind::Text: return out.text == fresh.text;
        case Kind::Bytes: return out.bytes == fresh.bytes;
        case Kind::Flag: return out.flagStorage[0] == fresh.flagStorage[0];
        case Kind::Number: return out.number == fresh.number;
    }
    return false;
}

}  // namespace preset_out
