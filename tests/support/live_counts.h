// LiveCountsTest: a fixture base that fails any test which leaves platform
// objects alive (a leak) or frees more than it made (a double release).
//
// Everything a test makes must be gone by TearDown: a derived fixture that
// keeps platform objects in members releases them in its own TearDown before
// calling LiveCountsTest::TearDown(), and calls LiveCountsTest::SetUp() first
// in its SetUp.
#pragma once

#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

class LiveCountsTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = AHost_getLiveCounts(); }

    void TearDown() override {
        const AHostLiveCounts after = AHost_getLiveCounts();
        EXPECT_EQ(before_.binders, after.binders) << "binder records left alive or freed twice";
        EXPECT_EQ(before_.weaks, after.weaks) << "weak references";
        EXPECT_EQ(before_.parcels, after.parcels) << "parcels";
        EXPECT_EQ(before_.statuses, after.statuses) << "status objects";
        EXPECT_EQ(before_.connections, after.connections) << "connections";
    }

private:
    AHostLiveCounts before_{};
};
