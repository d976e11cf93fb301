// The calls and serves this thread has open on socket sessions, innermost
// last: the channel of each call it waits on and of each request it serves.
// A call to a session that already has one here goes on that channel, so
// that the peer thread waiting there serves it (calls nested in callbacks
// never deadlock), and the depth of open calls is bounded.
//
// Per thread, plain data (no constructor to guard), so that each access is a
// load relative to the thread pointer. Each entry's channel is kept alive by
// the call or the serve that made it.
#pragma once

#include "base/limits.h"
#include "base/tls.h"

namespace binder_host {

class Channel;
class Session;

namespace call_stack_detail {

struct Active {
    const Session* session;
    Channel* channel;
};
// Every serve but the outermost runs inside a call the thread waits on, and
// calls nest at most kMaxCallDepth deep.
inline constexpr int kMaxActive = 2 * kMaxCallDepth + 2;
struct ThreadCalls {
    Active active[kMaxActive];
    int count;  // entries of `active` in use
    int depth;  // outgoing calls this thread has open
};
extern BINDER_HOST_TLS ThreadCalls tlCalls;

}  // namespace call_stack_detail

// Outgoing calls this thread has open, nested ones included.
inline int openCallDepth() { return call_stack_detail::tlCalls.depth; }

// The innermost channel this thread uses with `session`, or null.
inline Channel* activeChannel(const Session* session) {
    const call_stack_detail::ThreadCalls& calls = call_stack_detail::tlCalls;
    for (int i = calls.count - 1; i >= 0; --i) {
        if (calls.active[i].session == session) return calls.active[i].channel;
    }
    return nullptr;
}

// One call this thread waits on, or one request it serves, on `channel`.
class CallScope {
public:
    enum class Kind { Call, Serve };

    CallScope(const Session* session, Channel* channel, Kind kind)
        : calls_(call_stack_detail::tlCalls),
          call_(kind == Kind::Call),
          recorded_(calls_.count < call_stack_detail::kMaxActive) {
        if (recorded_) calls_.active[calls_.count++] = call_stack_detail::Active{session, channel};
        if (call_) ++calls_.depth;
    }
    ~CallScope() {
        if (recorded_) --calls_.count;
        if (call_) --calls_.depth;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    call_stack_detail::ThreadCalls& calls_;  // this thread's
    const bool call_;
    const bool recorded_;  // false only past a depth that calls never reach
};

}  // namespace binder_host
