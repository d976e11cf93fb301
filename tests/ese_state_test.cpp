// The eSE update state enumeration: its names for tools and logs, and the
// range of its declared enumerators.

#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_enums.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

TEST(EseState, RangeListsEveryDeclaredEnumeratorOnceInOrder) {
    std::vector<int64_t> values;
    for (ZelNfcHalEseState state : ndk::enum_range<ZelNfcHalEseState>()) {
        values.push_back(static_cast<int64_t>(state));
    }
    // Comparing whole vectors checks values, order and count together: a skipped, repeated or
    // misplaced enumerator fails.
    EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ndk::enum_range<ZelNfcHalEseState>().size(), values.size());
}

TEST(EseState, NamesAreDistinctAndUndeclaredValuesPrintAsNumbers) {
    std::set<std::string> names;
    for (ZelNfcHalEseState state : ndk::enum_range<ZelNfcHalEseState>()) {
        std::string name = toString(state);
        EXPECT_FALSE(name.empty());
        // Undeclared values print as decimal numbers, so a digit or minus sign here means a
        // declared enumerator has no name of its own.
        EXPECT_EQ(name.find_first_of("0123456789-"), std::string::npos) << name;
        names.insert(name);
    }
    // The set merges equal names, so its size reaches the enumerator count only when no two are
    // alike.
    EXPECT_EQ(names.size(), ndk::enum_range<ZelNfcHalEseState>().size());
    EXPECT_EQ(toString(ZelNfcHalEseState::JCOP_UPDATE_DONE), "JCOP_UPDATE_DONE");
    EXPECT_EQ(toString(static_cast<ZelNfcHalEseState>(-7)), "-7");
    // This is 2 to the power 40, whose low 32 bits are all zero; cutting the value to 32 bits
    // would lose it entirely.
    EXPECT_EQ(toString(static_cast<ZelNfcHalEseState>(INT64_C(1) << 40)), "1099511627776");
}

}  // namespace
