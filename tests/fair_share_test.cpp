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

// Memory is shared in bytes: a take of many units at once fits or is refused
// whole, at the bound and one past it, and a reclaimed thing must leave its
// holder at least what the requester holds once it has what it wants.
TEST(FairShare, ATakeOfManyUnitsFitsWholeOrCountsNothing) {
    constexpr size_t kCeiling = 100;
    constexpr size_t kCapacity = 150;
    struct Case {
        const char* name;
        size_t othersHold;  // another account's, before the take
        size_t mineHold;    // the taker's, before the take
        size_t units;
        Take expected;
    };
    const Case cases[] = {
            {"up to the ceiling", 0, 0, kCeiling, Take::Taken},
            {"one past the ceiling", 0, 0, kCeiling + 1, Take::OverCeiling},
            {"the rest of the ceiling", 0, 40, kCeiling - 40, Take::Taken},
            {"one past the rest of the ceiling", 0, 40, kCeiling - 40 + 1, Take::OverCeiling},
            {"up to the capacity", 90, 0, kCapacity - 90, Take::Taken},
            {"one past the capacity", 90, 0, kCapacity - 90 + 1, Take::Full},
            {"a count that would wrap", 0, 1, SIZE_MAX, Take::OverCeiling},
            {"nothing at all", 0, 0, 0, Take::Taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairShare share;
        const auto other = share.account(1);
        const auto mine = share.account(2);
        if (c.othersHold > 0) {
            ASSERT_EQ(share.take(*other, kCapacity, kCapacity, c.othersHold), Take::Taken);
        }
        if (c.mineHold > 0) {
            ASSERT_EQ(share.take(*mine, kCeiling, kCapacity, c.mineHold), Take::Taken);
        }
        EXPECT_EQ(share.take(*mine, kCeiling, kCapacity, c.units), c.expected);
        const size_t counted = c.expected == Take::Taken ? c.units : 0;
        EXPECT_EQ(mine->held.load(), c.mineHold + counted);
        EXPECT_EQ(share.held(), c.othersHold + c.mineHold + counted);
        share.give(*mine, mine->held.load());
        share.give(*other, other->held.load());
        EXPECT_EQ(share.held(), 0u);
    }

    struct Reclaimed {
        const char* name;
        size_t holder;
        size_t size;
        size_t requester;
        size_t wanted;
        bool goes;
    };
    const Reclaimed reclaimed[] = {
            {"a requester with nothing wants a large frame", 6 << 20, 6 << 20, 0, 1 << 20, true},
            {"the holder keeps exactly what the requester then holds", 10, 3, 2, 5, true},
            {"one short of it", 10, 3, 2, 6, false},
            {"a size past what the holder holds", 10, 11, 0, 1, false},
            {"a want that would wrap", 10, 1, 2, SIZE_MAX, false},
    };
    for (const Reclaimed& c : reclaimed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FairShare::mayReclaim(c.holder, c.size, c.requester, c.wanted), c.goes);
    }
}

// A full resource and a take of many units: holders give way, largest
// first, until the units fit; with fewer reclaims allowed than it needs the
// take is refused and counts nothing for the requester.
TEST(FairShare, AManyUnitTakeReclaimsUntilItFits) {
    constexpr size_t kCapacity = 60;
    for (const int maxReclaims : {3, 2}) {
        SCOPED_TRACE(maxReclaims);
        FairShare share;
        const auto large = share.account(1);
        const auto small = share.account(2);
        const auto requester = share.account(3);
        ASSERT_EQ(share.take(*large, kCapacity, kCapacity, 45), Take::Taken);
        ASSERT_EQ(share.take(*small, kCapacity, kCapacity, 15), Take::Taken);
        std::vector<pid_t> asked;
        // Each reclaim frees 10 units of the holder's.
        const FairShare::Reclaim reclaim = [&](const ShareAccount& holder, size_t) {
            asked.push_back(holder.holder);
            share.give(holder.holder == 1 ? *large : *small, 10);
            return true;
        };
        const Take taken =
                share.takeOrReclaim(*requester, kCapacity, kCapacity, reclaim, maxReclaims, 25);
        if (maxReclaims == 3) {
            EXPECT_EQ(taken, Take::Taken);
            EXPECT_EQ(requester->held.load(), 25u);
            EXPECT_EQ(asked, (std::vector<pid_t>{1, 1, 1})) << "the largest holder each time";
        } else {
            EXPECT_EQ(taken, Take::Full);
            EXPECT_EQ(requester->held.load(), 0u);
            EXPECT_EQ(asked, (std::vector<pid_t>{1, 1}));
        }
    }
}

// Memory that a reclaimed session's reader lets go of a moment later: once
// what went covers the take, the requester is counted at once (the total
// past its capacity until those units come back) rather than losing them to
// whoever takes next; what went short of the take serves nobody, and the
// requester's ceiling holds either way.
TEST(FairShare, UnitsThatWentAreHandedToTheRequesterBeforeTheyAreBack) {
    constexpr size_t kCapacity = 60;
    struct Case {
        const char* name;
        size_t ceiling;
        size_t perReclaim;  // units each reclaim reports gone (none come back)
        int maxReclaims;
        Take expected;
        int reclaims;  // asked of the holder
    };
    const Case cases[] = {
            {"one reclaim covers the take", kCapacity, 30, 4, Take::Taken, 1},
            {"three reclaims cover it", kCapacity, 10, 4, Take::Taken, 3},
            {"fewer reclaims than it needs", kCapacity, 10, 2, Take::Full, 2},
            {"past the requester's ceiling: nobody asked", 20, 30, 4, Take::OverCeiling, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairShare share;
        const auto holder = share.account(1);
        const auto requester = share.account(2);
        ASSERT_EQ(share.take(*holder, kCapacity, kCapacity, 50), Take::Taken);
        ASSERT_EQ(share.take(*requester, c.ceiling, kCapacity, 10), Take::Taken);
        int asked = 0;
        const FairShare::ReclaimUnits reclaim = [&](const ShareAccount& who, size_t requesterHeld,
                                                    size_t wanted) {
            EXPECT_EQ(who.holder, 1);
            EXPECT_EQ(requesterHeld, 10u);
            EXPECT_EQ(wanted, 25 - std::min<size_t>(25, c.perReclaim * asked));
            ++asked;
            return c.perReclaim;
        };
        EXPECT_EQ(share.takeOrHandOver(*requester, c.ceiling, kCapacity, 25, reclaim,
                                       c.maxReclaims),
                  c.expected);
        EXPECT_EQ(asked, c.reclaims);
        const size_t counted = c.expected == Take::Taken ? 25 : 0;
        EXPECT_EQ(requester->held.load(), 10 + counted);
        EXPECT_EQ(share.held(), 60 + counted);
    }
}

}  // namespace
