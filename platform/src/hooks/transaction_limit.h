// The size limit on each request and each reply of a transaction.
#pragma once

#include <cstddef>

namespace binder_host {

// Bytes a request or a reply may hold; beyond it the transaction fails with
// STATUS_FAILED_TRANSACTION. Any thread.
[[nodiscard]] size_t transactionLimit();

}  // namespace binder_host
