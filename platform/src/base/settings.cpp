#include "base/settings.h"

#include "base/limits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace binder_host {

namespace {

// The variable's value, or null when it is unset or empty.
const char* environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The value read and checked once: its warning, if any, on standard error.
template <typename T>
T readOnce(const char* name, T (*from)(const char*, std::string*)) {
    std::string warnings;
    T setting = from(environmentValue(name), &warnings);
    if (!warnings.empty()) std::fputs(warnings.c_str(), stderr);
    return setting;
}

void warn(std::string* warnings, const char* name, const char* value, const char* expected,
          const std::string& used) {
    *warnings += std::string("zelnfc: ") + name + "=" + value + " is not " + expected +
                 "; using " + used + "\n";
}

}  // namespace

TransportSetting transportFrom(const char* value, std::string* warnings) {
    if (value == nullptr || std::strcmp(value, "auto") == 0) return TransportSetting::Auto;
    if (std::strcmp(value, "socket") == 0) return TransportSetting::Socket;
    warn(warnings, "ZELNFC_TRANSPORT", value, "auto or socket", "auto");
    return TransportSetting::Auto;
}

SpinSetting spinFrom(const char* value, std::string* warnings) {
    if (value == nullptr || std::strcmp(value, "adaptive") == 0) return SpinSetting::Adaptive;
    if (std::strcmp(value, "off") == 0) return SpinSetting::Off;
    if (std::strcmp(value, "always") == 0) return SpinSetting::Always;
    warn(warnings, "ZELNFC_SPIN", value, "adaptive, off or always", "adaptive");
    return SpinSetting::Adaptive;
}

size_t transactionLimitFrom(const char* value, std::string* warnings) {
    if (value == nullptr) return kDefaultTransactionLimit;
    errno = 0;
    char* end = nullptr;
    const unsigned long long count =
            *value >= '0' && *value <= '9' ? std::strtoull(value, &end, 10) : 0;
    if (end == nullptr || errno != 0 || *end != '\0' || count == 0) {
        warn(warnings, "ZELNFC_TRANSACTION_LIMIT", value, "a positive count of bytes",
             std::to_string(kDefaultTransactionLimit));
        return kDefaultTransactionLimit;
    }
    // Where size_t is 32 bits a larger count is the largest limit there is,
    // not what is left of it cut to 32 bits (2^32 would be 0): no parcel
    // comes near either, so every build lets the same transactions through.
    constexpr size_t kLargest = std::numeric_limits<size_t>::max();
    return count >= kLargest ? kLargest : static_cast<size_t>(count);
}

TraceSetting traceFrom(const char* value) {
    TraceSetting trace;
    if (value == nullptr || std::strcmp(value, "0") == 0) return trace;
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "stderr") == 0) {
        trace.kind = TraceSetting::Kind::Stderr;
    } else {
        // Every other value is a path: a file that cannot be made is said
        // when the trace opens it.
        trace.kind = TraceSetting::Kind::Files;
        trace.prefix = value;
    }
    return trace;
}

TransportSetting transportSetting() {
    static const TransportSetting setting = readOnce("ZELNFC_TRANSPORT", transportFrom);
    return setting;
}

SpinSetting spinSetting() {
    static const SpinSetting setting = readOnce("ZELNFC_SPIN", spinFrom);
    return setting;
}

size_t transactionLimitSetting() {
    static const size_t setting = readOnce("ZELNFC_TRANSACTION_LIMIT", transactionLimitFrom);
    return setting;
}

const TraceSetting& traceSetting() {
    // Never destroyed: the trace may be written to as the process exits.
    static const TraceSetting* setting =
            new TraceSetting(traceFrom(environmentValue("ZELNFC_TRACE")));
    return *setting;
}

const char* registryDirectorySetting() { return environmentValue("ZELNFC_REGISTRY_DIR"); }

}  // namespace binder_host
