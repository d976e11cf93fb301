#include "hooks/transaction_limit.h"

#include "base/limits.h"
#include "base/tls.h"

#include <binder_host/test_hooks.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace binder_host {

namespace {

// A positive decimal count of bytes, or the default when the variable is
// unset or unreadable.
size_t limitFromEnvironment() {
    const char* text = std::getenv("ZELNFC_TRANSACTION_LIMIT");
    if (text == nullptr || *text < '0' || *text > '9') return kDefaultTransactionLimit;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return kDefaultTransactionLimit;
    // Where size_t is 32 bits a larger count is the largest limit there is,
    // not what is left of it cut to 32 bits (2^32 would be 0): no parcel
    // comes near either, so every build lets the same transactions through.
    constexpr size_t kLargest = std::numeric_limits<size_t>::max();
    return value >= kLargest ? kLargest : static_cast<size_t>(value);
}

// The environment is read once, on first use.
std::atomic<size_t>& limitCell() {
    static std::atomic<size_t> cell{limitFromEnvironment()};
    return cell;
}

BINDER_HOST_TLS AHostSizeRefusal tLastRefusal{};

}  // namespace

size_t transactionLimit() { return limitCell().load(std::memory_order_relaxed); }

void clearSizeRefusal() { tLastRefusal.refused = 0; }

void noteSizeRefusal(bool reply, bool peers, size_t size, size_t limit) {
    tLastRefusal = AHostSizeRefusal{1, reply ? 1 : 0, peers ? 1 : 0, size, limit, 0};
}

void noteReplyNotSent(size_t limit) { tLastRefusal = AHostSizeRefusal{1, 1, 0, 0, limit, 1}; }

}  // namespace binder_host

extern "C" {

size_t AHost_getTransactionLimit(void) { return binder_host::transactionLimit(); }

AHostSizeRefusal AHost_getLastSizeRefusal(void) {
    AHostSizeRefusal refusal = binder_host::tLastRefusal;
    if (refusal.refused == 0) refusal = AHostSizeRefusal{};
    return refusal;
}

void AHost_setTransactionLimit(size_t bytes) {
    binder_host::limitCell().store(bytes, std::memory_order_relaxed);
}

}  // extern "C"
