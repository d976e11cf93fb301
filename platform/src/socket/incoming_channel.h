// A channel the peer offered, as this process's thread pool serves it: the
// frame being read stays here across partial reads, so a peer that sends
// slowly holds no thread. One pool thread at a time serves it; the session
// it belongs to lets go of it when it finishes.
#pragma once

#include "parcel.h"
#include "socket/channel.h"
#include "socket/thread_pool.h"
#include "socket/wire.h"

#include <memory>
#include <mutex>
#include <vector>

namespace binder_host {

class Session;

class IncomingChannel final : public Channel,
                              public PoolWork,
                              public std::enable_shared_from_this<IncomingChannel> {
public:
    // Adopts `fd`; serves requests for `session`.
    IncomingChannel(UniqueFd fd, size_t maxData, std::shared_ptr<Session> session);

    int fd() const override { return Channel::fd(); }
    Served serveReady(bool (*mayLinger)()) override;
    // The session has finished: nothing more is served here.
    void detach();

private:
    friend class Session;

    std::mutex sessionMutex_;
    std::shared_ptr<Session> session_;  // guarded by sessionMutex_; null once detached

    // Held by the thread that serves the channel: a pool thread, or the
    // thread of a dump it handed the channel to. The pool's one-shot events
    // already give each channel one thread at a time; the mutex states it in
    // a form that checkers of data races see. It guards the frame being read
    // below.
    std::mutex servingMutex_;
    wire::FrameHeader header_{};
    std::vector<uint8_t> meta_;
    Parcel data_{Parcel::Internal{}};
};

}  // namespace binder_host
