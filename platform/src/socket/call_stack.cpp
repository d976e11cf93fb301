/*
 * Defines the per-thread record of open calls, which starts out zeroed.
 */
#include "socket/call_stack.h"

namespace binder_host::call_stack_detail {

BINDER_HOST_TLS ThreadCalls tlCalls;

}  // namespace binder_host::call_stack_detail
