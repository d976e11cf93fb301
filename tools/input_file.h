// Whole-file reads for the tools' input files (trace files, ioctl's @FILE),
// with a message that says what is wrong with a file that cannot be read: it
// is missing, a directory, too large, or the read failed.
#pragma once

#include <cstddef>
#include <string>

namespace zelnfc_tool {

// Reads all of `path` ("-" for standard input when `dashIsStdin`) into
// `*text`; false with `*error` ("PATH: is a directory", "PATH: cannot be
// read: REASON", "PATH: larger than N bytes") when it cannot.
[[nodiscard]] bool readInputFile(const std::string& path, size_t maxBytes, bool dashIsStdin,
                                 std::string* text, std::string* error);

}  // namespace zelnfc_tool
