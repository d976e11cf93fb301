// A reader for the device build system's blueprint files, enough to check
// Android.bp against CMakeLists.txt: modules `type { name: value, ... }`
// whose values are strings, booleans, integers, lists and maps, with // and
// /* */ comments and trailing commas. Variables and operators are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace blueprint {

struct Value {
    enum class Kind { String, Bool, Integer, List, Map };
    Kind kind = Kind::String;
    std::string text;                                   // String
    bool flag = false;                                  // Bool
    int64_t number = 0;                                 // Integer
    std::vector<Value> items;                           // List
    std::vector<std::pair<std::string, Value>> fields;  // Map, in file order

    // The field's value for a Map, or null when it has none.
    const Value* find(const std::string& name) const;
};

struct Module {
    std::string type;  // e.g. cc_library_shared
    Value properties;  // a Map
};

struct File {
    std::vector<Module> modules;
};

// The modules of `text`, or nullopt with `*error` set to "line N: what".
[[nodiscard]] std::optional<File> parse(const std::string& text, std::string* error);

}  // namespace blueprint
