// The size limit on each request and each reply of a transaction.
#pragma once

#include <cstddef>

namespace binder_host {

// Bytes a request or a reply may hold; beyond it the transaction fails with
// STATUS_FAILED_TRANSACTION. Any thread.
[[nodiscard]] size_t transactionLimit();

// This thread's record of why its last transaction was refused for a size
// (AHost_getLastSizeRefusal): cleared as a transaction begins, set where a
// limit refuses it.
void clearSizeRefusal();
void noteSizeRefusal(bool reply, bool peers, size_t size, size_t limit);
// The peer answered STATUS_FAILED_TRANSACTION instead of a reply, which it
// does with one over `limit`, this process's as its hello gave it.
void noteReplyNotSent(size_t limit);

}  // namespace binder_host
