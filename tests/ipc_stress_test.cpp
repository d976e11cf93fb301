// Stress across processes, bounded by rounds rather than time: several client
// processes and threads of this one calling one service at once, and death
// recipients linked and unlinked by many threads while the service is killed
// and started again. A watchdog ends a hang with every thread's stack. After
// each test the live counts and this process's open descriptors are back
// where they started, and so are the service's after its clients are gone.

#include "support/ipc_process.h"
#include "support/live_counts.h"
#include "support/watchdog.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_process::Child;
using ipc_process::kHangGuardMs;
using ipc_process::TempDir;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";
constexpr std::chrono::seconds kHangLimit{120};

template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// How many descriptors `pid` has open (from /proc, which root may read for
// any process); -1 when it cannot be read.
int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // not the one opendir holds
}

void countDeath(void* cookie) { static_cast<std::atomic<int>*>(cookie)->fetch_add(1); }

class ConcurrencyCrossProcessStress : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
        // The pool and the I/O thread open their event loops once, for the
        // life of the process: before the count, not inside it.
        ABinderProcess_startThreadPool();
        counts_ = AHost_getLiveCounts();
        descriptors_ = openDescriptors(getpid());
    }
    void TearDown() override {
        service_.kill();
        // Dead sessions are finished on the platform's I/O thread, a moment
        // after the death.
        EXPECT_TRUE(eventually([&] {
            const AHostLiveCounts now = AHost_getLiveCounts();
            return now.binders == counts_.binders && now.weaks == counts_.weaks &&
                   openDescriptors(getpid()) == descriptors_;
        })) << "descriptors " << openDescriptors(getpid()) << ", before " << descriptors_;
        LiveCountsTest::TearDown();
        unsetenv("ZELNFC_REGISTRY_DIR");
    }

    void startService(Child& child) {
        ASSERT_TRUE(child.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance},
                                dir_.path() + "/service.err"));
        ASSERT_EQ(child.readLine(), "ready") << child.stderrText();
    }

    TempDir dir_;
    Child service_;
    AHostLiveCounts counts_{};
    int descriptors_ = 0;
};

TEST_F(ConcurrencyCrossProcessStress, ClientProcessesAndThreadsAtOnceGetTheirOwnAnswers) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "ClientProcessesAndThreadsAtOnceGetTheirOwnAnswers");
    constexpr int kProcesses = 6;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    startService(service_);
    const int serviceDescriptors = openDescriptors(service_.pid());
    ASSERT_GT(serviceDescriptors, 0);

    std::vector<std::unique_ptr<Child>> clients;
    for (int p = 0; p < kProcesses; ++p) {
        clients.push_back(std::make_unique<Child>());
        ASSERT_TRUE(clients.back()->start(
                {ZELNFC_IPC_SERVICE_PATH, "calls", kInstance, std::to_string(kRounds)},
                dir_.path() + "/client.err"));
    }
    std::atomic<int> wrong{0};
    {
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        std::shared_ptr<IZelNfc> service = IZelNfc::fromBinder(binder);
        ASSERT_NE(service, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string key = "local." + std::to_string(t);
                for (int i = 0; i < kRounds; ++i) {
                    bool stored = false;
                    std::string read;
                    if (!service->setVendorParam(key, std::to_string(i), &stored).isOk() ||
                        !stored || !service->getVendorParam(key, &read).isOk() ||
                        read != std::to_string(i)) {
                        wrong++;
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (std::unique_ptr<Child>& client : clients) {
        EXPECT_EQ(client->wait(), 0) << client->stderrText();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Every client is gone: the service holds no socket of theirs.
    EXPECT_TRUE(eventually([&] { return openDescriptors(service_.pid()) == serviceDescriptors; }))
            << openDescriptors(service_.pid()) << " open, " << serviceDescriptors << " before";
    EXPECT_EQ(waitpid(service_.pid(), nullptr, WNOHANG), 0) << service_.stderrText();
}

TEST_F(ConcurrencyCrossProcessStress, RecipientsLinkedAndUnlinkedAcrossKillsHearOfEachDeathOnce) {
    zelnfc_test::Watchdog watchdog(kHangLimit,
                                   "RecipientsLinkedAndUnlinkedAcrossKillsHearOfEachDeathOnce");
    constexpr int kRestarts = 10;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRestarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child service;
        startService(service);
        ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
        ASSERT_NE(binder.get(), nullptr);

        std::atomic<int> deaths[kThreads] = {};
        bool linkedAtTheEnd[kThreads] = {};
        // Outlive the threads: deleting a recipient unlinks it, and the
        // notice may come after a call has seen the death.
        std::vector<ndk::ScopedAIBinder_DeathRecipient> recipients;
        for (int t = 0; t < kThreads; ++t) {
            recipients.emplace_back(AIBinder_DeathRecipient_new(countDeath));
        }
        std::atomic<int> operations{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                AIBinder_DeathRecipient* recipient = recipients[t].get();
                bool linked = false;
                // Link, call, and unlink on every other turn, until the death
                // shows; the recipient is then linked or not, as it happened.
                for (int i = 0;; ++i) {
                    binder_status_t status;
                    if (!linked) {
                        status = AIBinder_linkToDeath(binder.get(), recipient, &deaths[t]);
                        linked = status == STATUS_OK;
                    } else if (i % 2 == 0) {
                        status = AIBinder_unlinkToDeath(binder.get(), recipient, &deaths[t]);
                        // Not found: the death took the link first.
                        if (status == STATUS_NAME_NOT_FOUND) status = STATUS_DEAD_OBJECT;
                        linked = status != STATUS_OK;
                    } else {
                        status = AIBinder_ping(binder.get());
                    }
                    operations++;
                    if (status == STATUS_DEAD_OBJECT) break;
                    if (status != STATUS_OK) unexpected++;
                }
                linkedAtTheEnd[t] = linked;
            });
        }
        EXPECT_TRUE(eventually([&] { return operations.load() >= 2000; }));
        service.kill();
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(unexpected.load(), 0);
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            if (linkedAtTheEnd[t]) {
                EXPECT_TRUE(eventually([&] { return deaths[t].load() == 1; }));
            }
            EXPECT_LE(deaths[t].load(), 1);
        }
        EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_DEAD_OBJECT);
    }
}

}  // namespace
