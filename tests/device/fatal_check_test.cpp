// The object layer's fatal checks, built as a device builds them: with
// __ANDROID__ each one calls the C library's __assert(file, line, message).
// Here that __assert is a recording one (recording_assert.cpp), and each test
// checks that it was called once, with the header and line of the check that
// fired and the check's message.

#include "device/fatal_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string escapeForRegex(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The lines of the NDK_FATAL_CHECK_FAILED(...) that carries `messageStart`
// in `header` (relative to the source tree): from the macro's name to its
// closing parenthesis. __LINE__ of a call that spans lines is one of them
// (GCC gives the first, clang the last). Empty when there is no such check.
std::vector<int> linesOfCheck(const std::string& header, const std::string& messageStart) {
    std::ifstream in(std::string(ZELNFC_SOURCE_DIR) + "/" + header);
    std::vector<int> lines;
    bool found = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find("NDK_FATAL_CHECK_FAILED(") != std::string::npos) lines.clear();
        lines.push_back(number);
        if (line.find("\"" + messageStart) != std::string::npos) found = true;
        if (found && line.find(");") != std::string::npos) return lines;
    }
    return {};
}

TEST(DeviceFatalCheckDeathTest, EachCallsTheDevicesAssertWithFileLineAndMessage) {
    struct Case {
        const char* name;
        void (*fire)();
        const char* header;
        const char* message;
    };
    const Case cases[] = {
            {"handle rewritten while it drops its binder",
             device_fatal_checks::handleRewrittenWhileDropping,
             "include_cpp/android/binder_auto_utils.h", "Race detected."},
            {"service deleted without an owner", device_fatal_checks::serviceDeletedWithoutAnOwner,
             "include_cpp/android/binder_interface_utils.h",
             "SharedRefBase: no ref created during lifetime"},
            {"service deleted while owned", device_fatal_checks::serviceDeletedWhileOwned,
             "include_cpp/android/binder_interface_utils.h",
             "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
             "double-owned?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> lines = linesOfCheck(c.header, std::string(c.message).substr(0, 20));
        ASSERT_FALSE(lines.empty()) << "no check with this message in " << c.header;
        std::string anyLine;
        for (int line : lines) anyLine += (anyLine.empty() ? "" : "|") + std::to_string(line);
        // The whole of standard error, so that a second report would fail it.
        const std::string report = "^__assert\\(" +
                                   escapeForRegex(std::string(ZELNFC_SOURCE_DIR) + "/" + c.header) +
                                   ", (" + anyLine + "), " + escapeForRegex(c.message) + "\\)\n$";
        EXPECT_EXIT(c.fire(), ::testing::ExitedWithCode(device_fatal_checks::kRecordedExitCode),
                    report);
    }
}

}  // namespace
