/*
 * IZelNfc's methods as data: for each, its transaction code, its name as the
 * interface gives it, and its parameters and result as IZelNfc.h declares
 * them. The result is what the last, pointer parameter receives, so that
 * parameter is not among the parameters. For code that works from transaction
 * codes: the stub's handler accepts exactly these codes, and tools name and
 * describe calls with them.
 *
 * Header-only and constexpr, with no object of static storage duration, so
 * that including it adds no symbol to a library: the interface library
 * exports nothing more for it. Any thread.
 */
#pragma once

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <array>
#include <cstdint>
#include <optional>

namespace aidl::vendor::tavik::hardware::zelnfc {

struct IZelNfcMethod {
    uint32_t code;           // IZelNfc::TRANSACTION_<name>
    const char* name;        // e.g. "getVendorParam"
    const char* parameters;  // e.g. "const std::string& key"; "" for none
    const char* result;      // e.g. "std::string"
};

// Every method of IZelNfc, in the order of their transaction codes.
constexpr std::array<IZelNfcMethod, 10> allIZelNfcMethods() {
    return {{
            {IZelNfc::TRANSACTION_getVendorParam, "getVendorParam", "const std::string& key",
             "std::string"},
            {IZelNfc::TRANSACTION_ioctl, "ioctl",
             "int64_t command, const std::vector<uint8_t>& data", "std::vector<uint8_t>"},
            {IZelNfc::TRANSACTION_isJcopUpdateRequired, "isJcopUpdateRequired", "", "bool"},
            {IZelNfc::TRANSACTION_isLsUpdateRequired, "isLsUpdateRequired", "", "bool"},
            {IZelNfc::TRANSACTION_resetEse, "resetEse", "int64_t mode", "bool"},
            {IZelNfc::TRANSACTION_setEseUpdateState, "setEseUpdateState",
             "ZelNfcHalEseState state", "bool"},
            {IZelNfc::TRANSACTION_setZelTransitConfig, "setZelTransitConfig",
             "const std::string& config", "bool"},
            {IZelNfc::TRANSACTION_setVendorParam, "setVendorParam",
             "const std::string& key, const std::string& value", "bool"},
            {IZelNfc::TRANSACTION_getInterfaceHash, "getInterfaceHash", "", "std::string"},
            {IZelNfc::TRANSACTION_getInterfaceVersion, "getInterfaceVersion", "", "int32_t"},
    }};
}

// The method whose transaction code is `code`; empty when IZelNfc has none.
constexpr std::optional<IZelNfcMethod> findIZelNfcMethod(uint32_t code) {
    for (const IZelNfcMethod& method : allIZelNfcMethods()) {
        if (method.code == code) return method;
    }
    return std::nullopt;
}

// Whether IZelNfc has a method of transaction code `code`, in a few
// instructions: the stub's handler asks it of every transaction. The methods'
// codes run from FIRST_CALL_TRANSACTION without a gap, then the two interface
// queries; the table is checked against that below, at compile time.
constexpr bool isIZelNfcMethod(uint32_t code) {
    constexpr uint32_t kCallMethods = allIZelNfcMethods().size() - 2;
    return (code >= FIRST_CALL_TRANSACTION && code - FIRST_CALL_TRANSACTION < kCallMethods) ||
           code == IZelNfc::TRANSACTION_getInterfaceHash ||
           code == IZelNfc::TRANSACTION_getInterfaceVersion;
}

namespace izelnfc_methods_detail {

// Every code of the table is accepted, and no two entries share one, so the
// accepted codes are exactly the table's.
constexpr bool isIZelNfcMethodTheTable() {
    const auto methods = allIZelNfcMethods();
    for (size_t i = 0; i < methods.size(); ++i) {
        if (!isIZelNfcMethod(methods[i].code)) return false;
        for (size_t j = 0; j < i; ++j) {
            if (methods[j].code == methods[i].code) return false;
        }
    }
    return true;
}
static_assert(isIZelNfcMethodTheTable(), "isIZelNfcMethod must accept exactly the table's codes");

}  // namespace izelnfc_methods_detail

}  // namespace aidl::vendor::tavik::hardware::zelnfc
