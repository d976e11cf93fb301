// The fair share of a resource among peer processes
// (platform/src/socket/fair_share.*) on its own: who gives way to whom, what
// may go, and a take that reclaims only from those who hold more. (Takes
// racing for the last unit: descriptor_budget_test, through the budgets.)

#include "socket/fair_share.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using binder_host::FairShare;
using binder_host::ShareAccount;
using Take = FairShare::Take;

// `count` units on `account`, within generous bounds.
void hold(FairShare& share, ShareAccount& account, size_t count) {
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(share.take(account, 1000, 1000), Take::Taken);
}

TEST(FairShare, TheHoldersOfMoreGiveWayLargestFirst) {
    FairShare share;
    const auto small = share.account(10);
    const auto large = share.account(11);
    const auto middle = share.account(12);
    const auto same = share.account(13);
    const auto requester = share.account(14);
    hold(share, *small, 1);
    hold(share, *large, 9);
    hold(share, *middle, 5);
    hold(share, *same, 3);
    hold(share, *requester, 3);
    const std::vector<std::shared_ptr<ShareAccount>> order = share.givingWayTo(*requester);
    ASSERT_EQ(order.size(), 2u) << "only those holding more than the requester";
    EXPECT_EQ(order[0]->holder, 11);
    EXPECT_EQ(order[1]->holder, 12);
    // The largest holder gives way to nobody: it is past its fair part.
    EXPECT_TRUE(share.givingWayTo(*large).empty());
    // The account is the peer's while anything of it lives, and goes with it.
    EXPECT_EQ(share.account(11), large);
    EXPECT_EQ(share.held(), 21u);
}

TEST(FairShare, AThingGoesOnlyWhenItsHolderKeepsAtLeastWhatTheRequesterThenHolds) {
    struct Case {
        const char* name;
        size_t holder;
        size_t size;
        size_t requester;
        bool goes;
    };
    const Case cases[] = {
            {"a requester with nothing, from a holder of one", 1, 1, 0, true},
            {"a requester with nothing, a whole large thing", 130, 130, 0, true},
            {"one session more: holder two ahead", 5, 1, 3, true},
            {"one session more: holder one ahead would swap places", 4, 1, 3, false},
            {"equal holdings", 3, 1, 3, false},
            {"a large session leaves its holder below the requester", 200, 150, 60, false},
            {"a large session leaves its holder above the requester", 224, 130, 10, true},
            {"exactly at the requester's next count", 12, 1, 10, true},
            {"a thing larger than what its holder holds", 3, 4, 0, false},
            {"nothing to take", 3, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FairShare::mayReclaim(c.holder, c.size, c.requester), c.goes);
    }
}

// A full resource: a take of a peer holding less reclaims from the largest
// holder, one thing at a time, until it is served; one at its fair part
// reclaims nothing; one past its ceiling is told so, not served by others.
TEST(FairShare, ATakeWhenFullReclaimsFromTheLargestHolderOnlyForOneHoldingLess) {
    FairShare share;
    constexpr size_t kCapacity = 10;
    constexpr size_t kCeiling = 6;
    const auto a = share.account(1);
    const auto b = share.account(2);
    const auto newcomer = share.account(3);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(share.take(*a, kCeiling, kCapacity), Take::Taken);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(share.take(*b, kCeiling, kCapacity), Take::Taken);
    EXPECT_EQ(share.take(*a, kCeiling, kCapacity), Take::OverCeiling);
    EXPECT_EQ(share.take(*newcomer, kCeiling, kCapacity), Take::Full);
    EXPECT_EQ(share.held(), kCapacity) << "a refused take left a count behind";

    std::vector<pid_t> asked;
    const FairShare::Reclaim reclaim = [&](const ShareAccount& holder, size_t requesterHeld) {
        asked.push_back(holder.holder);
        if (!FairShare::mayReclaim(holder.held.load(), 1, requesterHeld)) return false;
        share.give(holder.holder == a->holder ? *a : *b);
        return true;
    };
    EXPECT_EQ(share.takeOrReclaim(*newcomer, kCeiling, kCapacity, reclaim, 4), Take::Taken);
    EXPECT_EQ(asked, std::vector<pid_t>{1}) << "the largest holder first, and only it";
    EXPECT_EQ(a->held.load(), 5u);
    // Served until it holds about as much as the others (5, 4 and 1 take
    // from the first, then 4, 4 and 2 from either).
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(share.takeOrReclaim(*newcomer, kCeiling, kCapacity, reclaim, 4), Take::Taken);
    }
    EXPECT_EQ(a->held.load() + b->held.load() + newcomer->held.load(), kCapacity);
    EXPECT_LE(a->held.load() - newcomer->held.load(), 2u);
    // Now at its fair part: nothing more goes for it, and it is refused.
    asked.clear();
    const size_t before[2] = {a->held.load(), b->held.load()};
    EXPECT_EQ(share.takeOrReclaim(*newcomer, kCeiling, kCapacity, reclaim, 4), Take::Full);
    EXPECT_EQ(a->held.load(), before[0]);
    EXPECT_EQ(b->held.load(), before[1]);
    // A reclaim that frees nothing (everything of the holder's is busy)
    // turns to the next holder, and then gives up.
    FairShare busy;
    const auto x = busy.account(1);
    const auto y = busy.account(2);
    const auto z = busy.account(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(busy.take(*x, 10, 5), Take::Taken);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(busy.take(*y, 10, 5), Take::Taken);
    asked.clear();
    const FairShare::Reclaim nothingFree = [&](const ShareAccount& holder, size_t) {
        asked.push_back(holder.holder);
        return false;
    };
    EXPECT_EQ(busy.takeOrReclaim(*z, 10, 5, nothingFree, 4), Take::Full);
    EXPECT_EQ(asked, (std::vector<pid_t>{1, 2}));
    EXPECT_EQ(busy.held(), 5u);
}

}  // namespace
