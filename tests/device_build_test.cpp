// The device build file Android.bp against CMakeLists.txt: the same library,
// sources, exported include directories, dependency and version script. The
// device build system is not on these machines, so this comparison is all
// that checks Android.bp. Also pins down the blueprint reader it relies on.

#include "support/blueprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, not an error. For the file CMake generates,
// the missing library name then stops the comparison test.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CMake joins list items with semicolons. Empty items are dropped, so "a;;b" gives a and b, and an
// empty string gives an empty list, not a list with one empty item.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ';');) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// The sample mixes both comment styles, an escaped quote, a trailing comma in a list, a nested
// map, a negative number and an empty list, so each form is read next to the others.
TEST(Blueprint, ReadsModulesWithEveryKindOfValue) {
    const std::string text = R"(// leading comment
cc_library_shared {
    name: "lib\"x",  /* inline */ vendor: true,
    srcs: ["a.cpp", "b.cpp",],
    stl: { shared: false, depth: -3 },
    empty: [],
}
cc_test { name: "t" }
)";
    std::string error;
    std::optional<blueprint::File> file = blueprint::parse(text, &error);
    ASSERT_TRUE(file.has_value()) << error;
    ASSERT_EQ(file->modules.size(), 2u);
    const blueprint::Module& lib = file->modules[0];
    EXPECT_EQ(lib.type, "cc_library_shared");
    // find gives null for a property that is not there, so the pointer is asserted before it is
    // followed; a failed ASSERT leaves the test instead of crashing it.
    ASSERT_NE(lib.properties.find("name"), nullptr);
    EXPECT_EQ(lib.properties.find("name")->text, "lib\"x");
    ASSERT_NE(lib.properties.find("vendor"), nullptr);
    EXPECT_EQ(lib.properties.find("vendor")->kind, blueprint::Value::Kind::Bool);
    EXPECT_TRUE(lib.properties.find("vendor")->flag);
    ASSERT_NE(lib.properties.find("srcs"), nullptr);
    ASSERT_EQ(lib.properties.find("srcs")->items.size(), 2u);
    EXPECT_EQ(lib.properties.find("srcs")->items[1].text, "b.cpp");
    const blueprint::Value* stl = lib.properties.find("stl");
    ASSERT_NE(stl, nullptr);
    ASSERT_NE(stl->find("depth"), nullptr);
    EXPECT_EQ(stl->find("depth")->number, -3);
    EXPECT_FALSE(stl->find("shared")->flag);
    EXPECT_TRUE(lib.properties.find("empty")->items.empty());
    EXPECT_EQ(file->modules[1].properties.find("name")->text, "t");
}

// Each expected text is matched as a part of the error, so only the cases that begin with a line
// number pin the line down; the others check just the reason.
TEST(Blueprint, RefusesMalformedTextWithTheLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"unterminated string", "m {\n name: \"abc\n}", "line 2: unterminated string"},
        {"missing colon", "m {\n\n name \"x\" }", "line 3: expected ':' after property 'name'"},
        {"missing comma", "m { a: \"x\"\n b: \"y\" }", "line 2: expected ',' or '}'"},
        {"unclosed list", "m { a: [\"x\" }", "line 1: expected ',' or ']'"},
        {"duplicate property", "m { a: true, a: false }", "property 'a' given twice"},
        {"variable", "m { a: srcs }", "variables are not supported: 'srcs'"},
        {"assignment", "srcs = [\"a\"]", "expected '{' after module type 'srcs'"},
        {"unterminated comment", "m { a: true } /* x", "unterminated comment"},
        {"unclosed module", "m { a: true", "expected ',' or '}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(blueprint::parse(c.text, &error).has_value());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The library as CMake declares it, from the file the build generates.
struct CMakeLibrary {
    std::string name;
    std::vector<std::string> srcs;
    std::vector<std::string> includeDirs;  // relative to the source tree
    // These stay CMake target names; the comparison test translates them to device names.
    std::vector<std::string> links;
    std::string versionScript;             // relative to the source tree
};

// The root ends in a slash, so only paths inside the tree match: with the root /w/nfc/,
// /w/nfc/a.cpp becomes a.cpp while /w/nfc2/a.cpp stays as it is.
std::string relativeToTree(const std::string& path) {
    const std::string root = std::string(ZELNFC_SOURCE_DIR) + "/";
    return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

// Gathers the generated key=value lines into a map first, so their order in the file does not
// matter. A key that is absent reads as an empty string and leaves its field empty.
CMakeLibrary readCMakeLibrary() {
    std::map<std::string, std::string> keys;
    std::stringstream in(readFile(ZELNFC_CMAKE_LISTS));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        // Only the first equals sign separates key from value. A link_options line has another one
        // inside --version-script=, which must stay in the value.
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    CMakeLibrary library;
    library.name = keys["name"];
    for (const std::string& src : split(keys["srcs"])) library.srcs.push_back(relativeToTree(src));
    for (const std::string& dir : split(keys["includes"])) {
        library.includeDirs.push_back(relativeToTree(dir));
    }
    library.links = split(keys["links"]);
    const std::string flag = "--version-script=";
    for (const std::string& option : split(keys["link_options"])) {
        size_t at = option.find(flag);
        // The flag is searched for anywhere in the option, since a prefix that hands it on to the
        // linker may stand before it; the path is all that follows the flag.
        if (at != std::string::npos) library.versionScript = relativeToTree(option.substr(at + flag.size()));
    }
    return library;
}

// A null list, from a property the module does not have, counts as empty, so leaving out a
// property equals an empty list on the CMake side.
std::vector<std::string> strings(const blueprint::Value* list) {
    std::vector<std::string> texts;
    if (list == nullptr) return texts;
    for (const blueprint::Value& item : list->items) texts.push_back(item.text);
    return texts;
}

// Works on its own copy. The order of entries is ignored in the comparisons, but duplicates are
// kept, so a source listed twice on one side only is still a difference.
std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

TEST(DeviceBuild, DeclaresTheLibraryCMakeBuilds) {
    const CMakeLibrary cmake = readCMakeLibrary();
    // Without a name and sources from CMake, the later comparisons could match empty against
    // empty.
    ASSERT_FALSE(cmake.name.empty()) << "no library name in " << ZELNFC_CMAKE_LISTS;
    ASSERT_FALSE(cmake.srcs.empty());

    std::string error;
    std::optional<blueprint::File> file = blueprint::parse(readFile(ZELNFC_ANDROID_BP), &error);
    ASSERT_TRUE(file.has_value()) << ZELNFC_ANDROID_BP << ": " << error;
    const blueprint::Module* library = nullptr;
    for (const blueprint::Module& module : file->modules) {
        const blueprint::Value* name = module.properties.find("name");
        // The type must match as well as the name, so a module of another type that shares the
        // name is not taken. The pointer kept here points into file, which must outlive it.
        if (module.type == "cc_library_shared" && name != nullptr && name->text == cmake.name) {
            library = &module;
        }
    }
    ASSERT_NE(library, nullptr) << "Android.bp declares no cc_library_shared named " << cmake.name;
    const blueprint::Value& bp = library->properties;

    ASSERT_NE(bp.find("vendor"), nullptr);
    EXPECT_TRUE(bp.find("vendor")->flag) << "the library belongs on the vendor partition";
    EXPECT_EQ(sorted(strings(bp.find("srcs"))), sorted(cmake.srcs));
    EXPECT_EQ(sorted(strings(bp.find("export_include_dirs"))), sorted(cmake.includeDirs));
    ASSERT_NE(bp.find("version_script"), nullptr);
    EXPECT_EQ(bp.find("version_script")->text, cmake.versionScript);

    // CMake's link libraries as the device names them; targets that only
    // carry build options have no device counterpart.
    const std::map<std::string, std::string> deviceNames = {
        {"binder_ndk", "libbinder_ndk"},
        {"ZelNfc::binder_ndk", "libbinder_ndk"},
        {"zelnfc_build_options", ""},
    };
    std::vector<std::string> expectedLibs;
    for (const std::string& link : cmake.links) {
        auto known = deviceNames.find(link);
        // A link target missing from the table ends the test, so a new CMake dependency needs its
        // device name added here, or an empty one if it has no device counterpart.
        ASSERT_NE(known, deviceNames.end()) << "no device counterpart known for CMake's " << link;
        if (!known->second.empty()) expectedLibs.push_back(known->second);
    }
    EXPECT_EQ(sorted(strings(bp.find("shared_libs"))), sorted(expectedLibs));
}

}  // namespace
