// Stress in one process: 16 client threads calling one service through the
// in-process connection, over one shared proxy, over a proxy each (remade as
// they go, some on connections of their own), and while the connection is
// closed under them. Every result is checked against what the service
// computes from the arguments, the service counts every call, and the live
// counts return to where they started. Bounded by call counts, not by time;
// a watchdog turns a hang into a failure with every thread's stack.

#include "support/live_counts.h"
#include "support/watchdog.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 5000;
// Far above what the slowest (ThreadSanitizer) build takes; ctest's own
// timeout is 120 s.
constexpr std::chrono::seconds kHangLimit{90};

// Answers that follow from the arguments alone, so that any thread can check
// its own results, and a count of every call served.
class ComputingService : public BnZelNfc {
public:
    std::atomic<int64_t> served{0};

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        ++served;
        *out = "v:" + key;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        ++served;
        *out = data;
        out->push_back(static_cast<uint8_t>(command));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        ++served;
        *out = true;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        ++served;
        *out = false;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        ++served;
        *out = (mode & 1) != 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        ++served;
        *out = state == ZelNfcHalEseState::LS_UPDATE_DONE;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        ++served;
        *out = config.size() % 2 == 0;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* out) override {
        ++served;
        *out = key < value;
        return ndk::ScopedAStatus::ok();
    }
};

// The outcome of one call: its status and whether the result was right.
struct Outcome {
    ndk::ScopedAStatus status;
    bool right = false;
};

// Call number `i` of thread `t`: a method and arguments that vary with both.
// The interface queries are answered by the stub (and then the proxy's
// cache) and are not counted by the service.
Outcome callOnce(IZelNfc& nfc, int t, int i, bool* countedByService) {
    const std::string tag = std::to_string(t) + "." + std::to_string(i);
    Outcome o;
    *countedByService = true;
    switch (i % 10) {
        case 0: {
            std::string out;
            o.status = nfc.getVendorParam(tag, &out);
            o.right = out == "v:" + tag;
            break;
        }
        case 1: {
            const std::vector<uint8_t> data(static_cast<size_t>(i % 7), static_cast<uint8_t>(t));
            std::vector<uint8_t> out;
            o.status = nfc.ioctl(i, data, &out);
            std::vector<uint8_t> expected = data;
            expected.push_back(static_cast<uint8_t>(i));
            o.right = out == expected;
            break;
        }
        case 2: {
            bool out = false;
            o.status = nfc.isJcopUpdateRequired(&out);
            o.right = out;
            break;
        }
        case 3: {
            bool out = true;
            o.status = nfc.isLsUpdateRequired(&out);
            o.right = !out;
            break;
        }
        case 4: {
            bool out = (i & 1) == 0;
            o.status = nfc.resetEse(i, &out);
            o.right = out == ((i & 1) != 0);
            break;
        }
        case 5: {
            const auto state = static_cast<ZelNfcHalEseState>(t % 6);
            bool out = state != ZelNfcHalEseState::LS_UPDATE_DONE;
            o.status = nfc.setEseUpdateState(state, &out);
            o.right = out == (state == ZelNfcHalEseState::LS_UPDATE_DONE);
            break;
        }
        case 6: {
            bool out = tag.size() % 2 != 0;
            o.status = nfc.setZelTransitConfig(tag, &out);
            o.right = out == (tag.size() % 2 == 0);
            break;
        }
        case 7: {
            const std::string value = std::to_string(i * 7919 % 1000);
            bool out = !(tag < value);
            o.status = nfc.setVendorParam(tag, value, &out);
            o.right = out == (tag < value);
            break;
        }
        case 8: {
            int32_t out = -1;
            o.status = nfc.getInterfaceVersion(&out);
            o.right = out == IZelNfc::version;
            *countedByService = false;
            break;
        }
        default: {
            std::string out;
            o.status = nfc.getInterfaceHash(&out);
            o.right = out == IZelNfc::hash;
            *countedByService = false;
            break;
        }
    }
    return o;
}

// Tallies across threads; the first wrong outcome is kept for the report.
struct Tally {
    std::atomic<int64_t> ok{0};
    std::atomic<int64_t> wrong{0};
    std::atomic<int64_t> dead{0};
    std::atomic<int64_t> servedCalls{0};
    std::mutex mutex;
    std::string firstWrong;  // guarded by mutex

    void recordWrong(const std::string& what) {
        if (wrong++ == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            firstWrong = what;
        }
    }
};

// Runs `body(t)` on kThreads threads that start together.
void runThreads(const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// A service and one in-process connection to it.
class ConcurrencyStress : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        service = ndk::SharedRefBase::make<ComputingService>();
        local = service->asBinder();
        connection = AHostConnection_newInProcess();
        remote = ndk::SpAIBinder(AHostConnection_getRemote(connection, local.get()));
        ASSERT_NE(remote.get(), nullptr);
    }
    void TearDown() override {
        remote.reset();
        AHostConnection_delete(connection);
        local.reset();
        service.reset();
        LiveCountsTest::TearDown();
    }

    // Checks and reports the tallies of a run in which every call should
    // have succeeded.
    void expectAllRight(const Tally& tally) {
        const int64_t calls = int64_t{kThreads} * kCallsPerThread;
        EXPECT_EQ(tally.ok.load(), calls);
        EXPECT_EQ(tally.wrong.load(), 0) << tally.firstWrong;
        EXPECT_EQ(service->served.load(), tally.servedCalls.load());
        RecordProperty("calls", std::to_string(calls));
    }

    std::shared_ptr<ComputingService> service;
    ndk::SpAIBinder local;
    AHostConnection* connection = nullptr;
    ndk::SpAIBinder remote;
};

TEST_F(ConcurrencyStress, SixteenThreadsShareOneProxy) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "SixteenThreadsShareOneProxy");
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(proxy->isRemote());
    Tally tally;
    runThreads([&](int t) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            bool counted = false;
            Outcome o = callOnce(*proxy, t, i, &counted);
            if (o.status.isOk() && o.right) {
                ++tally.ok;
                tally.servedCalls += counted;
            } else {
                tally.recordWrong(std::to_string(t) + "." + std::to_string(i) + ": " +
                                  o.status.getDescription());
            }
        }
    });
    expectAllRight(tally);
}

// Every thread has a proxy of its own and makes a new one every few calls;
// odd threads go through connections of their own to the same service.
TEST_F(ConcurrencyStress, SixteenThreadsEachWithProxiesOfTheirOwn) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "SixteenThreadsEachWithProxiesOfTheirOwn");
    constexpr int kCallsPerProxy = 25;
    Tally tally;
    runThreads([&](int t) {
        AHostConnection* own = (t % 2 == 1) ? AHostConnection_newInProcess() : nullptr;
        for (int i = 0; i < kCallsPerThread;) {
            ndk::SpAIBinder binder =
                    own != nullptr ? ndk::SpAIBinder(AHostConnection_getRemote(own, local.get()))
                                   : remote;
            std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(binder);
            if (proxy == nullptr || !proxy->isRemote()) {
                tally.recordWrong("no proxy for thread " + std::to_string(t));
                break;
            }
            for (int k = 0; k < kCallsPerProxy && i < kCallsPerThread; ++k, ++i) {
                bool counted = false;
                Outcome o = callOnce(*proxy, t, i, &counted);
                if (o.status.isOk() && o.right) {
                    ++tally.ok;
                    tally.servedCalls += counted;
                } else {
                    tally.recordWrong(std::to_string(t) + "." + std::to_string(i) + ": " +
                                      o.status.getDescription());
                }
            }
        }
        AHostConnection_delete(own);
    });
    expectAllRight(tally);
}

// Round after round, a fresh proxy whose caches are empty is handed to all
// threads at once, and each asks it for the hash and the version first: the
// caches fill while every thread reads them.
TEST_F(ConcurrencyStress, SixteenThreadsFillTheCachesOfAFreshProxy) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "SixteenThreadsFillTheCachesOfAFreshProxy");
    constexpr int kRounds = 200;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<IZelNfc> current;  // guarded by mutex
    int round = -1;                     // guarded by mutex
    int finished = 0;                   // guarded by mutex
    Tally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                std::shared_ptr<IZelNfc> proxy;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return round >= r; });
                    proxy = current;
                }
                std::string hash;
                int32_t version = -1;
                const bool right = proxy->getInterfaceHash(&hash).isOk() && hash == IZelNfc::hash &&
                                   proxy->getInterfaceVersion(&version).isOk() &&
                                   version == IZelNfc::version;
                if (right) {
                    tally.ok += 2;
                } else {
                    tally.recordWrong("round " + std::to_string(r) + ": " + hash);
                }
                proxy.reset();
                std::lock_guard<std::mutex> lock(mutex);
                ++finished;
                changed.notify_all();
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        std::unique_lock<std::mutex> lock(mutex);
        current = IZelNfc::fromBinder(remote);
        round = r;
        changed.notify_all();
        changed.wait(lock, [&] { return finished == (r + 1) * kThreads; });
        current.reset();
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(tally.ok.load(), int64_t{2} * kThreads * kRounds);
    EXPECT_EQ(tally.wrong.load(), 0) << tally.firstWrong;
    RecordProperty("calls", std::to_string(tally.ok.load()));
}

// The binder passes through parcels on every thread at once: written as an
// interface, read back into a new interface pointer, called, and dropped, so
// that references are taken and released from all threads together.
TEST_F(ConcurrencyStress, SixteenThreadsPassTheBinderThroughParcels) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "SixteenThreadsPassTheBinderThroughParcels");
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);
    constexpr int kRounds = kCallsPerThread / 10;
    Tally tally;
    runThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            ndk::ScopedAParcel parcel(AParcel_create());
            std::shared_ptr<IZelNfc> read;
            if (IZelNfc::writeToParcel(parcel.get(), proxy) != STATUS_OK ||
                AParcel_setDataPosition(parcel.get(), 0) != STATUS_OK ||
                IZelNfc::readFromParcel(parcel.get(), &read) != STATUS_OK || read == nullptr) {
                tally.recordWrong("binder lost in a parcel on thread " + std::to_string(t));
                continue;
            }
            parcel.reset();
            if (read->asBinder() != remote) {
                tally.recordWrong("another binder came back on thread " + std::to_string(t));
            }
            bool counted = false;
            Outcome o = callOnce(*read, t, i, &counted);
            if (o.status.isOk() && o.right) {
                ++tally.ok;
                tally.servedCalls += counted;
            } else {
                tally.recordWrong(std::to_string(t) + "." + std::to_string(i) + ": " +
                                  o.status.getDescription());
            }
        }
    });
    EXPECT_EQ(tally.ok.load(), int64_t{kThreads} * kRounds);
    EXPECT_EQ(tally.wrong.load(), 0) << tally.firstWrong;
    EXPECT_EQ(service->served.load(), tally.servedCalls.load());
    RecordProperty("calls", std::to_string(int64_t{kThreads} * kRounds));
}

// The connection closes while all threads call: every call either succeeds
// with the right result or fails with STATUS_DEAD_OBJECT, and once a thread
// has seen the connection dead every later call of it fails the same way.
TEST_F(ConcurrencyStress, ClosingTheConnectionUnderSixteenCallingThreads) {
    zelnfc_test::Watchdog watchdog(kHangLimit, "ClosingTheConnectionUnderSixteenCallingThreads");
    std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);
    // Closed once every thread has made this many calls, so that the close
    // falls among calls in flight.
    constexpr int kCallsBeforeClose = 50;
    constexpr int kCallsAfterDeath = 20;
    std::atomic<int> warmedUp{0};
    Tally tally;
    std::atomic<int64_t> revived{0};
    std::thread closer([&] {
        while (warmedUp.load() < kThreads) std::this_thread::yield();
        AHostConnection_close(connection);
    });
    runThreads([&](int t) {
        bool seenDead = false;
        int afterDeath = 0;
        for (int i = 0; afterDeath < kCallsAfterDeath; ++i) {
            if (i == kCallsBeforeClose) ++warmedUp;
            bool counted = false;
            Outcome o = callOnce(*proxy, t, i, &counted);
            if (o.status.isOk()) {
                if (!o.right) tally.recordWrong(std::to_string(t) + "." + std::to_string(i));
                ++tally.ok;
                // The interface queries are cached once answered, and need
                // no connection then.
                if (seenDead && counted) ++revived;
                continue;
            }
            if (o.status.getExceptionCode() != EX_TRANSACTION_FAILED ||
                o.status.getStatus() != STATUS_DEAD_OBJECT) {
                tally.recordWrong(std::to_string(t) + "." + std::to_string(i) + ": " +
                                  o.status.getDescription());
            }
            ++tally.dead;
            seenDead = true;
            ++afterDeath;
        }
    });
    closer.join();
    EXPECT_EQ(tally.wrong.load(), 0) << tally.firstWrong;
    EXPECT_EQ(revived.load(), 0) << "calls got through after the connection was seen dead";
    EXPECT_GE(tally.ok.load(), int64_t{kThreads} * kCallsBeforeClose);
    EXPECT_GE(tally.dead.load(), int64_t{kThreads} * kCallsAfterDeath);
    EXPECT_FALSE(AIBinder_isAlive(remote.get()));
    RecordProperty("calls", std::to_string(tally.ok.load() + tally.dead.load()));
    proxy.reset();
}

}  // namespace
