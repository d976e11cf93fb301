/*
 * Iteration over the declared enumerators of an interface enumeration:
 *
 *     for (ZelNfcHalEseState state : ndk::enum_range<ZelNfcHalEseState>()) ...
 *
 * An interface's enumeration header specializes ndk::enum_values_trait with
 * its enumerators in declaration order.
 */
#pragma once

#include <cstddef>
#include <iterator>

namespace ndk {

template <typename Enum>
struct enum_values_trait;  // static constexpr Enum values[] = {...};

template <typename Enum>
class enum_range {
public:
    constexpr const Enum* begin() const { return std::begin(enum_values_trait<Enum>::values); }
    constexpr const Enum* end() const { return std::end(enum_values_trait<Enum>::values); }
    constexpr std::size_t size() const { return end() - begin(); }
};

}  // namespace ndk
