// Stress across processes, bounded by rounds rather than time: several client
// processes and threads of this one calling one service at once, death
// recipients linked and unlinked by many threads while the service is killed
// and started again, and binders sent back and forth by many threads with
// calls nested in theirs. A watchdog ends a hang with every thread's stack.
// After each test the live counts and this process's open descriptors are
// back where they started, and so are the service's after its clients are
// gone.

#include "support/ipc_echo.h"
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_echo::clientClass;
using ipc_process::Child;
using ipc_process::eventually;
using ipc_process::kHangGuardMs;
using ipc_process::openDescriptors;
using ipc_process::TempDir;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";
constexpr std::chrono::seconds kHangLimit{120};

// How many descriptors `pid` has open (from /proc, which root may read for
// any process); -1 when it cannot be read.
void countDeath(void* cookie) { static_cast<std::atomic<int>*>(cookie)->fetch_add(1); }

// ---- Binders back and forth ---------------------------------------------------------

// One calling thread of BindersSentBackAndForth...: the binders it makes
// carry this as their user data, so that a call on one can tell whose it is.
struct Caller {
    std::thread::id thread;
    AIBinder* echo = nullptr;       // the service's echo binder, as this process has it
    std::atomic<int> bounces{0};    // kBounceBack calls served
    std::atomic<int> elsewhere{0};  // calls served on a thread other than `thread`
    std::atomic<int> strangers{0};  // kBounceBack naming a binder other than `echo`
};

std::atomic<long> gCalls{0};              // transactions on the echo binder
std::atomic<long> gCallbacks{0};          // calls served on the callers' binders
std::atomic<long> gCallerBindersDestroyed{0};

// A transaction on the echo binder: the request holds `binder` (when given)
// and `value` (when >= 0).
binder_status_t callEcho(AIBinder* echo, transaction_code_t code, AIBinder* binder,
                         int32_t value, ndk::ScopedAParcel* reply, binder_flags_t flags = 0) {
    gCalls++;
    ndk::ScopedAParcel in;
    binder_status_t status = AIBinder_prepareTransaction(echo, in.outParam());
    if (status == STATUS_OK && binder != nullptr) status = AParcel_writeStrongBinder(in.get(), binder);
    if (status == STATUS_OK && value >= 0) status = AParcel_writeInt32(in.get(), value);
    if (status != STATUS_OK) return status;
    AParcel* request = in.release();
    reply->reset();
    return AIBinder_transact(echo, code, &request, reply->outParam(), flags);
}

// The binder that kEcho sends back for `binder` (a new reference), or null.
ndk::SpAIBinder echoed(AIBinder* echo, AIBinder* binder) {
    ndk::ScopedAParcel reply;
    ndk::SpAIBinder back;
    if (callEcho(echo, ipc_echo::kEcho, binder, -1, &reply) == STATUS_OK) {
        (void)AParcel_readStrongBinder(reply.get(), back.outParam());
    }
    return back;
}

// The int32 that `code` answers, or -1 when the call fails.
int32_t answerOf(AIBinder* echo, transaction_code_t code, AIBinder* binder, int32_t value = -1) {
    ndk::ScopedAParcel reply;
    int32_t answer = -1;
    if (callEcho(echo, code, binder, value, &reply) != STATUS_OK ||
        AParcel_readInt32(reply.get(), &answer) != STATUS_OK) {
        return -1;
    }
    return answer;
}

// The binder records alive in the service, or -1 when the call fails.
int64_t serviceLiveBinders(AIBinder* echo) {
    ndk::ScopedAParcel reply;
    int64_t count = -1;
    if (callEcho(echo, ipc_echo::kLiveBinders, nullptr, -1, &reply) != STATUS_OK ||
        AParcel_readInt64(reply.get(), &count) != STATUS_OK) {
        return -1;
    }
    return count;
}

binder_status_t callerTransact(AIBinder* self, transaction_code_t code, const AParcel* in,
                               AParcel* out) {
    gCallbacks++;
    Caller* caller = static_cast<Caller*>(AIBinder_getUserData(self));
    // The service calls back only inside a call of the binder's own thread,
    // and that thread serves it while it waits for its answer.
    if (std::this_thread::get_id() != caller->thread) caller->elsewhere++;
    if (code == ipc_echo::kAddOne) {
        int32_t n = 0;
        binder_status_t status = AParcel_readInt32(in, &n);
        return status == STATUS_OK ? AParcel_writeInt32(out, n + 1) : status;
    }
    if (code != ipc_echo::kBounceBack) return STATUS_UNKNOWN_TRANSACTION;
    caller->bounces++;
    ndk::SpAIBinder echo;
    int32_t depth = 0;
    binder_status_t status = AParcel_readStrongBinder(in, echo.outParam());
    if (status == STATUS_OK) status = AParcel_readInt32(in, &depth);
    if (status != STATUS_OK) return status;
    // The service's echo binder comes in as the one this process has.
    if (echo.get() != caller->echo) caller->strangers++;
    if (!AIBinder_associateClass(echo.get(), clientClass())) return STATUS_BAD_TYPE;
    ndk::ScopedAParcel reply;
    return callEcho(echo.get(), ipc_echo::kBounce, self, depth, &reply);
}

AIBinder_Class* callerClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            ipc_echo::kCallbackDescriptor, [](void* a) { return a; },
            [](void*) { gCallerBindersDestroyed++; }, callerTransact);
    return clazz;
}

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

TEST_F(ConcurrencyCrossProcessStress, BindersSentBackAndForthByManyThreadsKeepIdentityAndCounts) {
    zelnfc_test::Watchdog watchdog(kHangLimit,
                                   "BindersSentBackAndForthByManyThreadsKeepIdentityAndCounts");
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    // Rounds stop starting after this, so that a slow sanitizer build stays
    // short; every round that ran is checked in full.
    constexpr std::chrono::seconds kBudget{8};
    startService(service_);
    const int serviceDescriptors = openDescriptors(service_.pid());
    ASSERT_GT(serviceDescriptors, 0);
    // With the service's output pipe, before any session.
    const int descriptors = openDescriptors(getpid());
    ndk::SpAIBinder echo(AServiceManager_checkService((kInstance + "/echo").c_str()));
    ASSERT_NE(echo.get(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(echo.get(), clientClass()));
    const int64_t serviceBinders = serviceLiveBinders(echo.get());
    ASSERT_GT(serviceBinders, 0);
    const long callsBefore = gCalls.load();
    const long callbacksBefore = gCallbacks.load();
    const long destroyedBefore = gCallerBindersDestroyed.load();

    std::vector<std::unique_ptr<Caller>> callers;
    for (int t = 0; t < kThreads; ++t) callers.push_back(std::make_unique<Caller>());
    std::atomic<long> made{0};
    std::atomic<int> rounds{0};
    std::atomic<int> wrong{0};
    std::mutex firstWrongMutex;
    std::string firstWrong;  // guarded by firstWrongMutex
    int expectedBounces[kThreads] = {};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Caller& caller = *callers[t];
            caller.thread = std::this_thread::get_id();
            caller.echo = echo.get();
            AIBinder* e = echo.get();
            ndk::SpAIBinder mine(AIBinder_new(callerClass(), &caller));
            made++;
            for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < started + kBudget;
                 ++i) {
                auto expect = [&](bool ok, const char* what) {
                    if (ok || wrong++ > 0) return;
                    std::lock_guard<std::mutex> lock(firstWrongMutex);
                    firstWrong = std::string(what) + " (thread " + std::to_string(t) +
                                 ", round " + std::to_string(i) + ")";
                };
                // Its own binder goes out and comes back as itself.
                ndk::SpAIBinder back = echoed(e, mine.get());
                expect(back == mine && AIBinder_getUserData(back.get()) == &caller,
                       "the thread's binder comes back as itself");
                // So does a new one, which is gone once the service lets go.
                ndk::SpAIBinder fresh(AIBinder_new(callerClass(), &caller));
                made++;
                back = echoed(e, fresh.get());
                expect(back == fresh, "a new binder comes back as itself");
                back = nullptr;
                fresh = nullptr;
                // One of the service's comes in remote, and goes back to the
                // service as its own.
                ndk::SpAIBinder theirs;
                {
                    ndk::ScopedAParcel reply;
                    expect(callEcho(e, ipc_echo::kMake, nullptr, -1, &reply) == STATUS_OK &&
                                   AParcel_readStrongBinder(reply.get(), theirs.outParam()) ==
                                           STATUS_OK &&
                                   theirs.get() != nullptr && AIBinder_isRemote(theirs.get()),
                           "the service's binder comes in remote");
                }
                if (theirs.get() != nullptr) {
                    expect(AIBinder_associateClass(theirs.get(), clientClass()),
                           "the service's binder takes the echo class");
                    expect(answerOf(e, ipc_echo::kIsOwn, theirs.get()) == 1,
                           "the service gets its own binder back as its own");
                    back = echoed(e, theirs.get());
                    expect(back == theirs, "the service's binder comes back as the same one");
                    back = nullptr;
                }
                expect(answerOf(e, ipc_echo::kIsOwn, mine.get()) == 0,
                       "the service sees the thread's binder as remote");
                // Calls back into it, served by this thread while it waits.
                expect(answerOf(e, ipc_echo::kCallBack, mine.get(), i) == i + 1,
                       "the callback answers");
                const int depth = 1 + i % 3;
                ndk::ScopedAParcel reply;
                expect(callEcho(e, ipc_echo::kBounce, mine.get(), depth, &reply) == STATUS_OK,
                       "nested bounces answer");
                expectedBounces[t] += depth;
                // And some the service keeps until the end, one way or not.
                if (i % 4 == 0) {
                    expect(callEcho(e, ipc_echo::kHold, mine.get(), -1, &reply,
                                    i % 8 == 0 ? FLAG_ONEWAY : 0) == STATUS_OK,
                           "the service keeps the thread's binder");
                }
                rounds++;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d threads, %d rounds, %ld calls to the service and %ld back in %.2f s\n",
                kThreads, rounds.load(), gCalls.load() - callsBefore,
                gCallbacks.load() - callbacksBefore, seconds);
    EXPECT_EQ(wrong.load(), 0) << "first: " << firstWrong;
    EXPECT_GE(rounds.load(), kThreads);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(callers[t]->elsewhere.load(), 0);
        EXPECT_EQ(callers[t]->strangers.load(), 0);
        EXPECT_EQ(callers[t]->bounces.load(), expectedBounces[t]);
    }

    // Once the service drops what it kept, every binder of ours is gone, and
    // the service holds nothing of this process's.
    {
        ndk::ScopedAParcel reply;
        ASSERT_EQ(callEcho(echo.get(), ipc_echo::kDrop, nullptr, -1, &reply), STATUS_OK);
    }
    EXPECT_TRUE(eventually([&] { return gCallerBindersDestroyed.load() - destroyedBefore == made; }))
            << gCallerBindersDestroyed.load() - destroyedBefore << " of " << made.load()
            << " binders destroyed";
    EXPECT_TRUE(eventually([&] { return serviceLiveBinders(echo.get()) == serviceBinders; }))
            << serviceLiveBinders(echo.get()) << " binders in the service, " << serviceBinders
            << " before";
    // With nothing held either way the session ends by itself: its sockets
    // close on both sides, and this process's counts are where they started.
    echo = nullptr;
    EXPECT_TRUE(eventually([&] {
        const AHostLiveCounts now = AHost_getLiveCounts();
        return now.binders == counts_.binders && now.weaks == counts_.weaks &&
               openDescriptors(getpid()) == descriptors;
    })) << "binders " << AHost_getLiveCounts().binders << ", before " << counts_.binders
        << "; descriptors " << openDescriptors(getpid()) << ", before " << descriptors;
    EXPECT_TRUE(eventually([&] { return openDescriptors(service_.pid()) == serviceDescriptors; }))
            << openDescriptors(service_.pid()) << " open in the service, " << serviceDescriptors
            << " before";
    EXPECT_EQ(waitpid(service_.pid(), nullptr, WNOHANG), 0) << service_.stderrText();
}

}  // namespace
