// The memory this process holds on its peers' behalf that they decide the
// size of, counted against each peer process's share and the process's
// budget: the buffers of frames that have begun to arrive and are not
// complete yet (a frame that arrives whole is served at once and costs only
// the thread that serves it), and the shared regions peers made this process
// map, at their full size while they are mapped.
//
// A peer process's share is kPeerMemoryShare, the process's budget for all of
// them kProcessMemoryBudget (limits.h). A charge past either is refused: a
// frame then ends its session as the peer's violation (its fault names which
// of the two ran out), a region's channel is refused.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace binder_host {

// What the sessions with one peer process hold, while any of them lives.
struct MemoryAccount {
    std::atomic<size_t> held{0};
};

// The account that the sessions with peer process `pid` share.
std::shared_ptr<MemoryAccount> peerMemoryAccount(pid_t pid);

// Bytes counted against the process's budget now.
size_t processMemoryHeld();

// Bytes counted against one peer's account and the process's budget, for as
// long as the charge lives. One owner at a time.
class MemoryCharge {
public:
    enum class Outcome {
        Charged,
        OverShare,   // the peer's share would be passed
        OverBudget,  // the process's budget would be passed
    };

    MemoryCharge() = default;
    MemoryCharge(MemoryCharge&& other) noexcept { swap(other); }
    MemoryCharge& operator=(MemoryCharge&& other) noexcept {
        MemoryCharge(std::move(other)).swap(*this);
        return *this;
    }
    ~MemoryCharge() { reset(); }
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;

    // Adds `bytes` to what *this holds on `peer`'s account, when the share
    // and the budget have room for them; otherwise nothing changes. A charge
    // holds bytes of one account only: adding for another drops the first.
    [[nodiscard]] Outcome add(const std::shared_ptr<MemoryAccount>& peer, size_t bytes);
    // Gives back everything *this holds.
    void reset();
    size_t bytes() const { return bytes_; }

private:
    void swap(MemoryCharge& other) noexcept {
        peer_.swap(other.peer_);
        std::swap(bytes_, other.bytes_);
    }
    std::shared_ptr<MemoryAccount> peer_;
    size_t bytes_ = 0;
};

}  // namespace binder_host
