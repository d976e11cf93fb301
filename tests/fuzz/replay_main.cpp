// Runs a fuzz target over files without libFuzzer: every argument is a file
// or a directory of files, each fed once to LLVMFuzzerTestOneInput, but for
// files named after `--skip` (each said to have been left out). A failed
// check inside the target aborts; otherwise this prints how many inputs ran.
// Finding no input at all is an error, so an emptied corpus cannot pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 0;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int ran = 0;
    std::vector<std::string> skipped;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--skip") skipped.push_back(argv[++i]);
    }
    auto isSkipped = [&](const std::filesystem::path& file) {
        return std::find(skipped.begin(), skipped.end(), file.filename().string()) != skipped.end();
    };
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--skip") {
            ++i;
            continue;
        }
        const std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            ran += runFile(arg);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(arg)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            if (isSkipped(file)) {
                std::fprintf(stderr, "%s: left out here\n", file.c_str());
                continue;
            }
            ran += runFile(file);
        }
    }
    std::printf("%d inputs ran\n", ran);
    return ran > 0 ? 0 : 1;
}
