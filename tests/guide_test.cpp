// docs/guide.md against the sources it quotes and the header it tabulates:
// every code block is a verbatim quote of a region of a file that a test
// compiles, and the status tables list exactly the codes of
// <android/binder_status.h> with their values.

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfcMethods.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

struct Block {
    int line;           // of the opening fence, from 1
    std::string quote;  // "path" or "path#region", from the comment above it
    std::vector<std::string> body;
};

// The fenced blocks of the guide, each with the quote comment on the line
// before its fence (empty when there is none).
std::vector<Block> guideBlocks(const std::vector<std::string>& lines) {
    const std::regex quoteComment(R"(<!-- quote: (\S+) -->)");
    std::vector<Block> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0) continue;
        Block block;
        block.line = static_cast<int>(i) + 1;
        std::smatch match;
        if (i > 0 && std::regex_match(lines[i - 1], match, quoteComment)) block.quote = match[1];
        for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) {
            block.body.push_back(lines[i]);
        }
        blocks.push_back(block);
    }
    return blocks;
}

// The lines of `file` between "[guide:NAME]" and "[/guide:NAME]" marker
// lines, without their common indentation; the whole file for an empty name.
std::vector<std::string> region(const std::vector<std::string>& file, const std::string& name) {
    if (name.empty()) return file;
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : file) {
        if (line.find("[/guide:" + name + "]") != std::string::npos) break;
        if (inside) lines.push_back(line);
        if (line.find("[guide:" + name + "]") != std::string::npos) inside = true;
    }
    size_t indent = std::string::npos;
    for (const std::string& line : lines) {
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && first < indent) indent = first;
    }
    for (std::string& line : lines) line = line.size() >= indent ? line.substr(indent) : "";
    return lines;
}

TEST(Guide, EveryCodeBlockQuotesASourceVerbatim) {
    const std::vector<std::string> guide = readLines(ZELNFC_SOURCE_DIR "/docs/guide.md");
    ASSERT_FALSE(guide.empty());
    const std::vector<Block> blocks = guideBlocks(guide);
    ASSERT_FALSE(blocks.empty());
    for (const Block& block : blocks) {
        SCOPED_TRACE("docs/guide.md:" + std::to_string(block.line));
        ASSERT_FALSE(block.quote.empty()) << "a code block without <!-- quote: path#region -->";
        const size_t hash = block.quote.find('#');
        const std::string path = block.quote.substr(0, hash);
        const std::string name = hash == std::string::npos ? "" : block.quote.substr(hash + 1);
        const std::vector<std::string> source = readLines(ZELNFC_SOURCE_DIR "/" + path);
        ASSERT_FALSE(source.empty()) << "no such file: " << path;
        const std::vector<std::string> quoted = region(source, name);
        ASSERT_FALSE(quoted.empty()) << "no region [guide:" << name << "] in " << path;
        EXPECT_EQ(joined(block.body), joined(quoted)) << "differs from " << block.quote;
    }
}

// The C++ blocks quoted from docs/examples/ and examples/ compile as shown:
// for each source, its blocks in the guide's order, each compiled (syntax
// only, warnings as errors) after the ones before it in a file of its own,
// so that every block carries the includes and names the namespaces it needs.
TEST(Guide, CppBlocksCompileAsShownInOrder) {
    const std::vector<std::string> guide = readLines(ZELNFC_SOURCE_DIR "/docs/guide.md");
    std::map<std::string, std::vector<Block>> bySource;
    std::vector<std::string> order;
    for (const Block& block : guideBlocks(guide)) {
        const std::string path = block.quote.substr(0, block.quote.find('#'));
        if (path.rfind("docs/examples/", 0) != 0 && path.rfind("examples/", 0) != 0) continue;
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".cpp") != 0) continue;
        if (bySource.count(path) == 0) order.push_back(path);
        bySource[path].push_back(block);
    }
    ASSERT_GE(order.size(), 4u) << "the guide quotes the examples";
    char dir[] = "/tmp/zelnfc-guide-blocks-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    int file = 0;
    for (const std::string& path : order) {
        std::string text;
        for (const Block& block : bySource[path]) {
            SCOPED_TRACE("docs/guide.md:" + std::to_string(block.line) + " (" + block.quote + ")");
            text += joined(block.body) + "\n";
            const std::string source = std::string(dir) + "/block" + std::to_string(++file) + ".cpp";
            std::ofstream(source) << text;
            const std::string log = source + ".log";
            const std::string command = std::string(ZELNFC_CXX) +
                                        " -std=c++17 -fsyntax-only -Wall -Wextra -Werror " +
                                        ZELNFC_GUIDE_INCLUDES + " " + source + " >" + log + " 2>&1";
            const int status = std::system(command.c_str());
            EXPECT_EQ(status, 0) << "does not compile after the blocks before it:\n"
                                 << joined(readLines(log));
        }
    }
    const std::string cleanup = std::string("rm -rf ") + dir;
    (void)std::system(cleanup.c_str());
}

TEST(Guide, StatusTablesListEveryCodeOfTheHeaderWithItsValue) {
    // The header's codes as the compiler sees them.
    const std::map<std::string, int64_t> values = {
        {"STATUS_OK", STATUS_OK},
        {"STATUS_UNKNOWN_ERROR", STATUS_UNKNOWN_ERROR},
        {"STATUS_NO_MEMORY", STATUS_NO_MEMORY},
        {"STATUS_INVALID_OPERATION", STATUS_INVALID_OPERATION},
        {"STATUS_BAD_VALUE", STATUS_BAD_VALUE},
        {"STATUS_BAD_TYPE", STATUS_BAD_TYPE},
        {"STATUS_NAME_NOT_FOUND", STATUS_NAME_NOT_FOUND},
        {"STATUS_PERMISSION_DENIED", STATUS_PERMISSION_DENIED},
        {"STATUS_NO_INIT", STATUS_NO_INIT},
        {"STATUS_ALREADY_EXISTS", STATUS_ALREADY_EXISTS},
        {"STATUS_DEAD_OBJECT", STATUS_DEAD_OBJECT},
        {"STATUS_FAILED_TRANSACTION", STATUS_FAILED_TRANSACTION},
        {"STATUS_BAD_INDEX", STATUS_BAD_INDEX},
        {"STATUS_NOT_ENOUGH_DATA", STATUS_NOT_ENOUGH_DATA},
        {"STATUS_WOULD_BLOCK", STATUS_WOULD_BLOCK},
        {"STATUS_TIMED_OUT", STATUS_TIMED_OUT},
        {"STATUS_UNKNOWN_TRANSACTION", STATUS_UNKNOWN_TRANSACTION},
        {"STATUS_FDS_NOT_ALLOWED", STATUS_FDS_NOT_ALLOWED},
        {"STATUS_UNEXPECTED_NULL", STATUS_UNEXPECTED_NULL},
        {"EX_NONE", EX_NONE},
        {"EX_SECURITY", EX_SECURITY},
        {"EX_BAD_PARCELABLE", EX_BAD_PARCELABLE},
        {"EX_ILLEGAL_ARGUMENT", EX_ILLEGAL_ARGUMENT},
        {"EX_NULL_POINTER", EX_NULL_POINTER},
        {"EX_ILLEGAL_STATE", EX_ILLEGAL_STATE},
        {"EX_NETWORK_MAIN_THREAD", EX_NETWORK_MAIN_THREAD},
        {"EX_UNSUPPORTED_OPERATION", EX_UNSUPPORTED_OPERATION},
        {"EX_SERVICE_SPECIFIC", EX_SERVICE_SPECIFIC},
        {"EX_PARCELABLE", EX_PARCELABLE},
        {"EX_TRANSACTION_FAILED", EX_TRANSACTION_FAILED},
    };

    // The names the header declares, read from its text, so that a code
    // added there and missing here or in the guide fails this test.
    std::set<std::string> declared;
    const std::regex enumerator(R"(^\s+((STATUS|EX)_[A-Z_]+)\s*=)");
    for (const std::string& line :
         readLines(ZELNFC_SOURCE_DIR "/platform/include/android/binder_status.h")) {
        std::smatch match;
        if (std::regex_search(line, match, enumerator)) declared.insert(match[1]);
    }
    ASSERT_FALSE(declared.empty());

    std::map<std::string, std::string> tabulated;  // name -> value column
    const std::regex tableRow(R"(^\| `((STATUS|EX)_[A-Z_]+)` \| (-?[0-9]+) \|)");
    for (const std::string& line : readLines(ZELNFC_SOURCE_DIR "/docs/guide.md")) {
        std::smatch match;
        if (!std::regex_search(line, match, tableRow)) continue;
        EXPECT_TRUE(tabulated.emplace(match[1], match[3]).second) << match[1] << " listed twice";
    }

    for (const std::string& name : declared) {
        SCOPED_TRACE(name);
        auto value = values.find(name);
        ASSERT_NE(value, values.end()) << "declared in the header but unknown to this test";
        auto row = tabulated.find(name);
        ASSERT_NE(row, tabulated.end()) << "missing from the guide's tables";
        EXPECT_EQ(row->second, std::to_string(value->second));
    }
    for (const auto& entry : tabulated) {
        EXPECT_EQ(declared.count(entry.first), 1u) << entry.first << " is not in the header";
    }
}

// The README's first snippet names the namespace of what it uses.
TEST(Readme, FirstSnippetNamesTheInterfaceNamespace) {
    const std::vector<Block> blocks = guideBlocks(readLines(ZELNFC_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(blocks.empty());
    const std::string first = joined(blocks[0].body);
    EXPECT_NE(first.find("#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>"),
              std::string::npos);
    EXPECT_NE(first.find("using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;"),
              std::string::npos)
            << first;
}

// IZelNfc.h is the interface's own documentation: above each method's
// declaration a comment says what its arguments and result carry and which
// statuses a caller should expect, naming every parameter.
TEST(InterfaceDocumentation, EveryMethodSaysWhatTravelsAndWhichStatusesToExpect) {
    const std::vector<std::string> header = readLines(
            ZELNFC_SOURCE_DIR "/interface/aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h");
    ASSERT_FALSE(header.empty());
    for (const auto& method : aidl::vendor::tavik::hardware::zelnfc::allIZelNfcMethods()) {
        SCOPED_TRACE(method.name);
        const std::string declaration =
                std::string("    virtual ndk::ScopedAStatus ") + method.name + "(";
        size_t at = 0;
        while (at < header.size() && header[at].rfind(declaration, 0) != 0) ++at;
        ASSERT_LT(at, header.size()) << "no declaration in the interface class";
        std::string comment;
        for (size_t i = at; i > 0 && header[i - 1].find("//") != std::string::npos &&
                            header[i - 1].find_first_not_of(' ') == header[i - 1].find("//");
             --i) {
            comment = header[i - 1] + "\n" + comment;
        }
        ASSERT_FALSE(comment.empty()) << "no comment above the declaration";
        for (const char* part : {"Arguments:", "Result:", "Statuses:"}) {
            EXPECT_NE(comment.find(part), std::string::npos) << part << " in\n" << comment;
        }
        // Each parameter by its name: the last word of "type name".
        std::istringstream parameters(method.parameters);
        for (std::string parameter; std::getline(parameters, parameter, ',');) {
            const std::string name = parameter.substr(parameter.find_last_of(' ') + 1);
            EXPECT_NE(comment.find(name), std::string::npos) << name << " in\n" << comment;
        }
    }
    // The guide's list of methods points there.
    const std::string guide = joined(readLines(ZELNFC_SOURCE_DIR "/docs/guide.md"));
    EXPECT_NE(guide.find("documented in `IZelNfc.h`"), std::string::npos);
}

}  // namespace
