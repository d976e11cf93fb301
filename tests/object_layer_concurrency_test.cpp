// The object layer under several threads: one binder per local object, and
// shared owners and binder handles that many threads copy and drop.
#include "support/live_counts.h"
#include "support/object_layer_test_interface.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ndk::SharedRefBase;
using ndk::SpAIBinder;
using object_layer_test::ITest;
using object_layer_test::TestService;

// Runs body(i) on `count` threads released together, and joins them.
template <typename Body>
void runTogether(int count, Body body) {
    // Start gate: holds the number of threads yet to arrive. With a count of 12, the twelfth
    // arrival takes it from 1 to 0 and releases all the spinning threads at once.
    std::atomic<int> waiting{count};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // The gate and body are captured by reference, which holds because the joins below finish
        // before either goes away; i is copied because the loop changes it.
        threads.emplace_back([&waiting, &body, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

using ConcurrencyLocalInterfaceTest = LiveCountsTest;

TEST_F(ConcurrencyLocalInterfaceTest, ThreadsAskingNewObjectForItsBinderGetOneBinder) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A fresh object each round, since the race to create its binder can happen only once per
        // object.
        std::shared_ptr<TestService> service = SharedRefBase::make<TestService>();
        std::vector<SpAIBinder> binders(kThreads);
        // Each thread writes only its own element of the presized vector, so no lock is needed,
        // and the joins make the writes visible to the checks below.
        runTogether(kThreads, [&](int i) { binders[i] = service->asBinder(); });

        ASSERT_NE(binders[0].get(), nullptr);
        for (const SpAIBinder& binder : binders) EXPECT_EQ(binder, binders[0]);
        EXPECT_EQ(service->createBinderCalls, 1);
        // One strong reference per element of binders, 12 in all.
        EXPECT_EQ(AIBinder_debugGetRefCount(binders[0].get()), kThreads);
    }
}

using ConcurrencySharedOwnershipTest = LiveCountsTest;

TEST_F(ConcurrencySharedOwnershipTest, CopiesOfUnwrittenHandlesLeaveNothingBehind) {
    constexpr int kThreads = 16;
    constexpr int kIterations = 500;
    std::atomic<int> destroyed{0};
    std::atomic<int> mismatches{0};
    {
        std::shared_ptr<TestService> service = SharedRefBase::make<TestService>(&destroyed);
        const std::shared_ptr<ITest> owner = service;
        const SpAIBinder binder = service->asBinder();

        runTogether(kThreads, [&](int) {
            for (int n = 0; n < kIterations; ++n) {
                std::shared_ptr<ITest> ownerCopy = owner;
                std::shared_ptr<ITest> fromRef = ownerCopy->ref<ITest>();
                SpAIBinder copy = binder;
                SpAIBinder second(copy);
                // Assigns over a handle that already holds the same binder, so the acquire and the
                // release must balance.
                second = binder;
                const SpAIBinder asked = fromRef->asBinder();
                if (fromRef != owner || copy != binder || second != binder || asked != binder) {
                    ++mismatches;
                }
            }
        });

        EXPECT_EQ(mismatches, 0);
        // The three binder handles of each iteration are gone by now, leaving only the one
        // declared above.
        EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
        // The test's two and the binder's user data.
        EXPECT_EQ(owner.use_count(), 3);
        EXPECT_EQ(service->createBinderCalls, 1);
        EXPECT_EQ(destroyed, 0);
    }
    // Checked outside the block, once its owners and binder handle are released.
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
