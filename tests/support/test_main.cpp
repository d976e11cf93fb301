// main() of every test program. Under an emulator (tests/support/emulator.h)
// GoogleTest is given the emulator's command line ahead of the program's own:
// the threadsafe death tests start a fresh copy of the program with execv()
// on GoogleTest's argv[0], and the kernel runs no program of another
// architecture on its own (no binfmt support is assumed).
#include "support/emulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> command =
            emulator::command(std::vector<std::string>(argv, argv + argc));
    std::vector<char*> args;
    for (const std::string& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int count = static_cast<int>(command.size());
    ::testing::InitGoogleTest(&count, args.data());
    return RUN_ALL_TESTS();
}
