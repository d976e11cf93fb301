/*
 * Decides whether a byte range is well-formed UTF-8 in one forward pass: runs of ASCII are skipped
 * in blocks, and any other sequence is decoded into a code point whose range is then checked. An
 * empty range is valid.
 */
#include "utf8.h"

#include <cstring>

namespace binder_host {

bool isValidUtf8(const uint8_t* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        // Most text is ASCII: skip 32 bytes, or else eight, at a time while no
        // high bit is set.
        if (length - i >= 32) {
            // Copied out with memcpy because the bytes may lie at any address. A block with a high
            // bit set falls through to the smaller steps, which find the exact byte.
            uint64_t words[4];
            std::memcpy(words, bytes + i, sizeof words);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) == 0) {
                i += 32;
                continue;
            }
        }
        if (length - i >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t size;
        uint32_t codePoint;
        // The smallest code point that needs this many bytes. C3 A9 decodes to (3 << 6) | 0x29 =
        // 0xE9, at least 0x80, and passes; C0 80 decodes to 0 and is refused.
        uint32_t smallest;
        if ((lead & 0xE0) == 0xC0) {
            size = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            size = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            size = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;  // a continuation byte, or a lead byte no encoding uses
        }
        // Checked before the loop below, so that it never reads past the end.
        if (length - i < size) return false;
        for (size_t k = 1; k < size; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < smallest) return false;  // overlong
        if (codePoint > 0x10FFFF) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;  // surrogate
        i += size;
    }
    return true;
}

}  // namespace binder_host
