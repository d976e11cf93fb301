// Writing a whole buffer to a descriptor that may take it in pieces (a pipe,
// a terminal, a file): past interruptions and short writes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace binder_host {

// True once all `length` bytes are written; false on an error (a reader that
// went away, a full disk), with errno saying which.
[[nodiscard]] inline bool writeAll(int fd, const void* data, size_t length) {
    const uint8_t* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace binder_host
