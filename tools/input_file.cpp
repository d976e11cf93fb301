/*
 * Reads a whole file, or standard input, into a string in pieces of up to 64 KiB, and turns each
 * failure into a message that begins with the input's name.
 */
#include "input_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnfc_tool {

bool readInputFile(const std::string& path, size_t maxBytes, bool dashIsStdin, std::string* text,
                   std::string* error) {
    const bool isStdin = dashIsStdin && path == "-";
    const std::string name = isStdin ? std::string("standard input") : path;
    const int fd = isStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a directory for reading succeeds, so it is told apart here. When fstat itself fails,
    // the read below decides.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!isStdin) ::close(fd);
        *error = name + ": is a directory";
        return false;
    }
    text->clear();
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = name + ": cannot be read: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // Tested before appending, so `*text` never outgrows the limit; input of exactly
        // `maxBytes` still passes.
        if (text->size() + static_cast<size_t>(n) > maxBytes) {
            *error = name + ": larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    // Standard input was not opened here and stays open.
    if (!isStdin) ::close(fd);
    return ok;
}

}  // namespace zelnfc_tool
