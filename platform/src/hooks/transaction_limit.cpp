/*
 * Keeps one atomic size limit for the whole process and, per thread, a record of the last size
 * refusal, which the note functions replace and the exported getter copies out.
 */
#include "hooks/transaction_limit.h"

#include "base/limits.h"
#include "base/settings.h"
#include "base/tls.h"

#include <binder_host/test_hooks.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace binder_host {

namespace {

// ZELNFC_TRANSACTION_LIMIT (base/settings.h) until a test hook sets it.
std::atomic<size_t>& limitCell() {
    static std::atomic<size_t> cell{transactionLimitSetting()};
    return cell;
}

BINDER_HOST_TLS AHostSizeRefusal tLastRefusal{};

}  // namespace

// Relaxed order is enough: the number stands alone and publishes no other data.
size_t transactionLimit() { return limitCell().load(std::memory_order_relaxed); }

// Lowers only the flag, a single store; the other fields stay stale until AHost_getLastSizeRefusal
// blanks them in its copy.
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
