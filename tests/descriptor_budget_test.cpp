// The descriptor budgets (platform/src/socket/descriptor_budget.*) on their
// own, in a process with no sessions: where a take is refused and where it
// ends its session, under low and high descriptor limits, and takes racing
// for the last descriptor of each account.

#include "socket/descriptor_budget.h"

#include "base/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using binder_host::DescriptorAccount;
using binder_host::DescriptorBudgets;
using binder_host::DescriptorCharge;
using binder_host::descriptorBudgets;
using binder_host::processDescriptorsHeld;
using Outcome = DescriptorCharge::Outcome;

// This process's soft descriptor limit set to `limit` for the fixture's
// life.
class LimitedProcess : public ::testing::Test {
protected:
    void TearDown() override {
        if (lowered_) {
            EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
        }
    }

    // False (with a failure) when the hard limit does not allow it.
    bool limitTo(rlim_t limit) {
        if (!lowered_ && getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < limit) {
            ADD_FAILURE() << "the hard limit " << saved_.rlim_max << " is below " << limit;
            return false;
        }
        lowered_ = true;
        return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }

    static std::shared_ptr<DescriptorAccount> account() {
        return std::make_shared<DescriptorAccount>();
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

// Takes on one session and its peer until one is not charged: under a low
// limit the peer's share runs out first and the take is refused; under a
// high one the protocol's bound on a session does, and the take ends the
// session. Either way at the bound exactly, not one before or after.
TEST_F(LimitedProcess, ASessionIsRefusedPastItsShareAndEndedOnlyPastTheProtocolsBound) {
    struct Case {
        const char* name;
        rlim_t limit;
        Outcome past;
    };
    const Case cases[] = {
            {"a low limit: the share", 64, Outcome::OverShare},
            {"the limit of a small service: the share", 256, Outcome::OverShare},
            {"the usual limit: the session's bound", 1024, Outcome::OverSession},
            {"a high limit: the session's bound", 8192, Outcome::OverSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(limitTo(c.limit));
        const DescriptorBudgets budgets = descriptorBudgets();
        EXPECT_EQ(budgets.perSession, binder_host::kMaxSessionDescriptors);
        const size_t fits = c.past == Outcome::OverShare ? budgets.perPeer : budgets.perSession;
        const auto session = account();
        const auto peer = account();
        std::vector<DescriptorCharge> held(fits);
        for (size_t i = 0; i < fits; ++i) {
            ASSERT_EQ(held[i].take(session, peer), Outcome::Charged) << "descriptor " << i;
        }
        DescriptorCharge past;
        EXPECT_EQ(past.take(session, peer), c.past);
        EXPECT_EQ(session->held.load(), fits) << "a refused take left a count behind";
        EXPECT_EQ(peer->held.load(), fits);
        EXPECT_EQ(processDescriptorsHeld(), fits);
        // A region of this side's own making is outside the session's bound:
        // it is charged wherever the share has room.
        DescriptorCharge region;
        EXPECT_EQ(region.takeOutsideSession(peer), c.past == Outcome::OverSession);
        EXPECT_EQ(session->held.load(), fits);
        // One given back makes room for exactly one.
        held.pop_back();
        region = DescriptorCharge();
        EXPECT_EQ(past.take(session, peer), Outcome::Charged);
        DescriptorCharge again;
        EXPECT_EQ(again.take(session, peer), c.past);
        held.clear();
        past = DescriptorCharge();
        EXPECT_EQ(processDescriptorsHeld(), 0u);
    }
}

// A charge that is forced (a session's control socket) counts whatever the
// budgets say, and a later take then sees the account past its bound.
TEST_F(LimitedProcess, AForcedChargeCountsAndLaterTakesAreRefused) {
    ASSERT_TRUE(limitTo(256));
    const size_t share = descriptorBudgets().perPeer;
    const auto peer = account();
    std::vector<DescriptorCharge> held(share + 1);
    for (DescriptorCharge& charge : held) charge.force(account(), peer);
    EXPECT_EQ(peer->held.load(), share + 1);
    DescriptorCharge refused;
    EXPECT_EQ(refused.take(account(), peer), Outcome::OverShare);
    EXPECT_EQ(peer->held.load(), share + 1);
    held.clear();
    EXPECT_EQ(peer->held.load(), 0u);
    EXPECT_EQ(processDescriptorsHeld(), 0u);
}

class ConcurrencyLimitedProcess : public LimitedProcess {};

// Two takes at once for the last descriptor of one account, round after
// round: exactly one is charged, and the other has the outcome of that
// account, never both refused nor both charged.
TEST_F(ConcurrencyLimitedProcess, TakesRacingForTheLastDescriptorChargeExactlyOne) {
    ASSERT_TRUE(limitTo(1024));
    const DescriptorBudgets budgets = descriptorBudgets();
    ASSERT_GT(budgets.perPeer, budgets.perSession) << "the session's bound must come first";
    enum class Last { Session, Peer, Process };
    struct Case {
        const char* name;
        Last last;
        Outcome loser;
    };
    const Case cases[] = {
            {"the session's bound", Last::Session, Outcome::OverSession},
            {"the peer's share", Last::Peer, Outcome::OverShare},
            {"the process's budget", Last::Process, Outcome::OverShare},
    };
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 2000;
#else
    constexpr int kRounds = 20000;
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accounts the two racers charge, and what fills the one at
        // stake up to its last descriptor.
        std::shared_ptr<DescriptorAccount> sessions[2] = {account(), account()};
        std::shared_ptr<DescriptorAccount> peers[2] = {account(), account()};
        std::vector<DescriptorCharge> filler;
        const auto fill = [&](const std::shared_ptr<DescriptorAccount>& session,
                              const std::shared_ptr<DescriptorAccount>& peer, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                filler.emplace_back();
                ASSERT_EQ(filler.back().take(session, peer), Outcome::Charged);
            }
        };
        // `count` on `peer`, over as many sessions as their bound needs.
        const auto fillPeer = [&](const std::shared_ptr<DescriptorAccount>& peer, size_t count) {
            while (count > 0) {
                const size_t some = std::min(count, budgets.perSession);
                fill(account(), peer, some);
                count -= some;
            }
        };
        switch (c.last) {
            case Last::Session:
                sessions[1] = sessions[0];
                peers[1] = peers[0];
                fill(sessions[0], peers[0], budgets.perSession - 1);
                break;
            case Last::Peer:
                peers[1] = peers[0];
                fillPeer(peers[0], budgets.perPeer - 1);
                break;
            case Last::Process: {
                size_t left = budgets.process - 1;
                while (left > 0) {
                    const size_t share = std::min(left, budgets.perPeer);
                    fillPeer(account(), share);
                    left -= share;
                }
                break;
            }
        }
        ASSERT_FALSE(HasFatalFailure());
        std::atomic<int> ready{0};
        std::atomic<int> round{-1};
        DescriptorCharge charges[2];
        Outcome outcomes[2] = {};
        const auto racer = [&](int me) {
            for (int r = 0; r < kRounds; ++r) {
                ready.fetch_add(1);
                while (round.load() != r) {
                }
                outcomes[me] = charges[me].take(sessions[me], peers[me]);
                ready.fetch_add(1);
                while (round.load() == r) {
                }
            }
        };
        std::thread a(racer, 0);
        std::thread b(racer, 1);
        int wrong = 0;
        for (int r = 0; r < kRounds; ++r) {
            while (ready.load() != 2) {
            }
            ready.store(0);
            round.store(r);
            while (ready.load() != 2) {
            }
            ready.store(0);
            const int charged = (outcomes[0] == Outcome::Charged) + (outcomes[1] == Outcome::Charged);
            const Outcome lost = outcomes[0] == Outcome::Charged ? outcomes[1] : outcomes[0];
            if (charged != 1 || lost != c.loser) {
                if (++wrong <= 3) {
                    ADD_FAILURE() << "round " << r << ": " << charged << " charged, the other "
                                  << static_cast<int>(lost);
                }
            }
            charges[0] = DescriptorCharge();
            charges[1] = DescriptorCharge();
            round.store(-1 - r);
        }
        a.join();
        b.join();
        EXPECT_EQ(wrong, 0) << "of " << kRounds << " rounds";
        filler.clear();
        EXPECT_EQ(processDescriptorsHeld(), 0u);
    }
}

}  // namespace
