// The memory this process holds on its peers' behalf that they decide the
// size of, counted in bytes against each peer process's ceiling and the
// process's total: the buffers of frames that have begun to arrive and are
// not complete yet (a frame that arrives whole is served at once and costs
// only the thread that serves it), and the shared regions peers made this
// process map, at their full size while they are mapped.
//
// The peers share the total fairly (fair_share.h), in bytes: a peer process
// holds at most kPeerMemoryShare, all of them together kProcessMemoryBudget
// (limits.h). When the total is spent, a frame of a peer that holds less
// than another is served by closing a session of the largest holder's (the
// one holding the most frame memory among those with no call being served;
// a frame in progress is its peer's unfinished send, not a call begun),
// through the reclaimer the I/O loop sets. A region never makes anyone give
// way: past the total its channel is refused, and nobody's region goes for
// another's. A frame past the peer's own ceiling ends its session as the
// peer's violation; one that finds the total spent with nobody to give way
// ends it as this process's shortage (the fault names which).
//
// Thread-safe: a charge compares and counts in one step on each account, so
// that of two racing for the last bytes exactly one wins.
#pragma once

#include "socket/fair_share.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace binder_host {

// What the sessions with one peer process hold.
using MemoryAccount = ShareAccount;

// What one session holds, by kind: what the reclaimer picks by.
struct SessionMemory {
    std::atomic<size_t> frames{0};
    std::atomic<size_t> regions{0};
    size_t total() const {
        return frames.load(std::memory_order_relaxed) + regions.load(std::memory_order_relaxed);
    }
};

// The account that the sessions with peer process `pid` share while any of
// them lives.
std::shared_ptr<MemoryAccount> peerMemoryAccount(pid_t pid);

// Bytes counted against the process's total now.
size_t processMemoryHeld();

// Closes sessions of `holder`'s, each only while its going leaves it at least
// what the requester, holding `requesterHeld` and wanting `wanted` more, then
// holds, to make room for a frame of a peer that holds less; the bytes they
// held (0: none went). Those bytes are the requester's at once: the readers
// of the sessions that went let go of them a moment later. Set once, by the
// I/O loop.
using MemoryReclaimer = size_t (*)(const ShareAccount& holder, size_t requesterHeld,
                                   size_t wanted);
void setMemoryReclaimer(MemoryReclaimer reclaimer);

// Bytes counted against one session, its peer's account and the process's
// total, for as long as the charge lives. One owner at a time.
class MemoryCharge {
public:
    enum class Outcome {
        Charged,
        OverShare,   // the peer's ceiling would be passed
        OverBudget,  // the process's total is spent, and nobody gave way
    };
    // What the bytes are for: a frame in progress may make the peers that
    // hold more give way; a region is refused instead.
    enum class Kind { Frame, Region };

    MemoryCharge() = default;
    MemoryCharge(MemoryCharge&& other) noexcept { swap(other); }
    MemoryCharge& operator=(MemoryCharge&& other) noexcept {
        MemoryCharge(std::move(other)).swap(*this);
        return *this;
    }
    ~MemoryCharge() { reset(); }
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;

    // Adds `bytes` of `kind` to what *this holds on `peer`'s account (and
    // `session`'s, when given), when the ceiling and the total have room for
    // them; otherwise nothing changes. A charge holds bytes of one account
    // and one kind only: adding for another drops the first.
    [[nodiscard]] Outcome add(const std::shared_ptr<MemoryAccount>& peer,
                              const std::shared_ptr<SessionMemory>& session, size_t bytes,
                              Kind kind);
    // Gives back everything *this holds.
    void reset();
    size_t bytes() const { return bytes_; }

private:
    void swap(MemoryCharge& other) noexcept {
        peer_.swap(other.peer_);
        session_.swap(other.session_);
        std::swap(bytes_, other.bytes_);
        std::swap(kind_, other.kind_);
    }
    std::atomic<size_t>* sessionCount() const {
        if (session_ == nullptr) return nullptr;
        return kind_ == Kind::Frame ? &session_->frames : &session_->regions;
    }
    std::shared_ptr<MemoryAccount> peer_;
    std::shared_ptr<SessionMemory> session_;
    size_t bytes_ = 0;
    Kind kind_ = Kind::Frame;
};

}  // namespace binder_host
