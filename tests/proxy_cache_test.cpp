// BpZelNfc's caches of the interface version and hash: one transaction once a
// query has fully succeeded, none after; the sentinels, failures and fallback
// answers leave the cache empty.

#include "support/live_counts.h"
#include "support/scripted_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcDefault;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_test::CountingFallback;
using zelnfc_test::InProcessRemote;
using zelnfc_test::Reply;
using zelnfc_test::Results;
using zelnfc_test::ScriptedService;

// A scripted service behind an in-process connection and a proxy for it.
class ProxyCache : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        service = std::make_unique<ScriptedService>();
        remote = std::make_unique<InProcessRemote>(service->local());
        proxy = std::dynamic_pointer_cast<BpZelNfc>(IZelNfc::fromBinder(remote->binder()));
        ASSERT_NE(proxy, nullptr);
    }
    void TearDown() override {
        AHost_clearFaults();
        proxy.reset();
        remote.reset();
        service.reset();
        LiveCountsTest::TearDown();
    }

    size_t transactions(transaction_code_t code) const {
        size_t count = 0;
        for (transaction_code_t received : service->received()) count += received == code;
        return count;
    }

    std::unique_ptr<ScriptedService> service;
    std::unique_ptr<InProcessRemote> remote;
    std::shared_ptr<BpZelNfc> proxy;
};

// The two queries, for tables that cover both.
struct Query {
    const char* name;
    transaction_code_t code;
    // Scripts `served` as the service's answer to this query.
    void (*serve)(ScriptedService& service, int32_t version, const std::string& hash);
    // Queries and checks the status is OK and the value is the expected one.
    void (*expectAnswer)(IZelNfc& nfc, int32_t version, const std::string& hash);
};

void serveBoth(ScriptedService& service, int32_t version, const std::string& hash) {
    Results results;
    results.version = version;
    results.hash = hash;
    service.setResults(results);
    service.script(Reply::ok());
}

const Query kQueries[] = {
        {"version", 0xffffff, serveBoth,
         [](IZelNfc& nfc, int32_t version, const std::string&) {
             int32_t out = 1234;
             ndk::ScopedAStatus status = nfc.getInterfaceVersion(&out);
             EXPECT_TRUE(status.isOk()) << status.getDescription();
             EXPECT_EQ(out, version);
         }},
        {"hash", 0xfffffe, serveBoth,
         [](IZelNfc& nfc, int32_t, const std::string& hash) {
             std::string out = "caller's";
             ndk::ScopedAStatus status = nfc.getInterfaceHash(&out);
             EXPECT_TRUE(status.isOk()) << status.getDescription();
             EXPECT_EQ(out, hash);
         }},
};

// Asks `nfc` the query and returns the status, ignoring the value.
ndk::ScopedAStatus ask(const Query& query, IZelNfc& nfc) {
    if (query.code == kQueries[0].code) {
        int32_t out = 0;
        return nfc.getInterfaceVersion(&out);
    }
    std::string out;
    return nfc.getInterfaceHash(&out);
}

TEST_F(ProxyCache, EachQueryTransactsOnceThenAnswersFromTheCache) {
    for (const Query& query : kQueries) {
        SCOPED_TRACE(query.name);
        query.serve(*service, 7, "abc");
        query.expectAnswer(*proxy, 7, "abc");
        // The service now answers differently: the cached value stands.
        query.serve(*service, 8, "def");
        query.expectAnswer(*proxy, 7, "abc");
        query.expectAnswer(*proxy, 7, "abc");
        EXPECT_EQ(transactions(query.code), 1u);
    }
}

TEST_F(ProxyCache, EmptyHashIsCached) {
    serveBoth(*service, 7, "");
    kQueries[1].expectAnswer(*proxy, 7, "");
    kQueries[1].expectAnswer(*proxy, 7, "");
    EXPECT_EQ(transactions(IZelNfc::TRANSACTION_getInterfaceHash), 1u);
}

// -1 and "-1" are what an empty cache holds: the caller gets them as any
// other answer, and every later query asks the service again.
TEST_F(ProxyCache, SentinelAnswersAreDeliveredButNeverCached) {
    for (const Query& query : kQueries) {
        SCOPED_TRACE(query.name);
        query.serve(*service, -1, "-1");
        query.expectAnswer(*proxy, -1, "-1");
        query.expectAnswer(*proxy, -1, "-1");
        EXPECT_EQ(transactions(query.code), 2u);
        query.serve(*service, 3, "xyz");
        query.expectAnswer(*proxy, 3, "xyz");
        query.expectAnswer(*proxy, 3, "xyz");
        EXPECT_EQ(transactions(query.code), 3u);
    }
}

// A failed or refused query leaves the cache empty: the next query asks
// again, and only its complete success fills the cache.
class ProxyCacheAfterFailure : public ProxyCache {
protected:
    struct Case {
        const char* name;
        void (*arrange)(ScriptedService& service);
        size_t transactionsSpent;  // by the failed query
    };

    void expectCacheStaysEmpty(const Case& c) {
        for (const Query& query : kQueries) {
            SCOPED_TRACE(std::string(c.name) + ", " + query.name);
            // A fresh proxy: the previous query's cache must not answer.
            std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(remote->binder());
            const size_t before = transactions(query.code);
            c.arrange(*service);
            ask(query, *nfc);
            AHost_clearFaults();
            EXPECT_EQ(transactions(query.code), before + c.transactionsSpent);

            query.serve(*service, 5, "good");
            query.expectAnswer(*nfc, 5, "good");
            query.expectAnswer(*nfc, 5, "good");
            EXPECT_EQ(transactions(query.code), before + c.transactionsSpent + 1);
        }
    }
};

TEST_F(ProxyCacheAfterFailure, FailuresAndErrorStatusesLeaveTheCacheEmpty) {
    const Case cases[] = {
            {"prepareTransaction fails",
             [](ScriptedService&) {
                 AHost_failCall("AIBinder_prepareTransaction", 1, STATUS_NO_MEMORY);
             },
             0},
            {"service handler fails",
             [](ScriptedService& s) { s.script(Reply::code(STATUS_PERMISSION_DENIED)); }, 1},
            {"reply without status header", [](ScriptedService& s) { s.script(Reply::noHeader()); },
             1},
            {"error status header",
             [](ScriptedService& s) { s.script(Reply::serviceSpecificHeader(3, "not now")); }, 1},
            {"OK status header without result",
             [](ScriptedService& s) { s.script(Reply::headerWithoutResult()); }, 1},
            {"result read fails",
             [](ScriptedService& s) {
                 s.script(Reply::ok());
                 AHost_failCall("AParcel_readInt32", 1, STATUS_BAD_VALUE);
                 AHost_failCall("AParcel_readString", 1, STATUS_BAD_VALUE);
             },
             1},
    };
    for (const Case& c : cases) expectCacheStaysEmpty(c);
}

TEST_F(ProxyCacheAfterFailure, UnknownTransactionWithoutFallbackLeavesTheCacheEmpty) {
    if (IZelNfc::getDefaultImpl() != nullptr) {
        GTEST_SKIP() << "an earlier test of this process filled the fallback slot";
    }
    expectCacheStaysEmpty(
            {"unknown transaction",
             [](ScriptedService& s) { s.script(Reply::code(STATUS_UNKNOWN_TRANSACTION)); }, 1});
}

// IZelNfcDefault answers OK (version 0, empty hash); an answer that did not
// come from the service is not the service's version or hash.
TEST_F(ProxyCacheAfterFailure, FallbackAnswersLeaveTheCacheEmpty) {
    const Case unknown = {
            "fallback answers",
            [](ScriptedService& s) { s.script(Reply::code(STATUS_UNKNOWN_TRANSACTION)); }, 1};

    ASSERT_TRUE(IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<IZelNfcDefault>()));
    expectCacheStaysEmpty(unknown);

    std::shared_ptr<CountingFallback> counting = ndk::SharedRefBase::make<CountingFallback>();
    ASSERT_TRUE(IZelNfc::setDefaultImpl(counting));
    expectCacheStaysEmpty(unknown);
    EXPECT_EQ(counting->calls().size(), 2u);
}

// Against the stub: the answers are the interface's own constants.
class ProxyCacheWithStub : public LiveCountsTest {};

TEST_F(ProxyCacheWithStub, ServiceAnswersTheInterfaceVersionAndHash) {
    class Service : public BnZelNfc {
    public:
        ndk::ScopedAStatus getVendorParam(const std::string&, std::string*) override {
            return ndk::ScopedAStatus::ok();
        }
        ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>&,
                                 std::vector<uint8_t>*) override {
            return ndk::ScopedAStatus::ok();
        }
        ndk::ScopedAStatus isJcopUpdateRequired(bool*) override { return ndk::ScopedAStatus::ok(); }
        ndk::ScopedAStatus isLsUpdateRequired(bool*) override { return ndk::ScopedAStatus::ok(); }
        ndk::ScopedAStatus resetEse(int64_t, bool*) override { return ndk::ScopedAStatus::ok(); }
        ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState, bool*) override {
            return ndk::ScopedAStatus::ok();
        }
        ndk::ScopedAStatus setZelTransitConfig(const std::string&, bool*) override {
            return ndk::ScopedAStatus::ok();
        }
        ndk::ScopedAStatus setVendorParam(const std::string&, const std::string&,
                                          bool*) override {
            return ndk::ScopedAStatus::ok();
        }
    };
    {
        std::shared_ptr<Service> service = ndk::SharedRefBase::make<Service>();
        InProcessRemote remote(service->asBinder().get());
        std::shared_ptr<IZelNfc> proxy = IZelNfc::fromBinder(remote.binder());
        ASSERT_NE(proxy, nullptr);
        for (int i = 0; i < 2; ++i) {
            kQueries[0].expectAnswer(*proxy, IZelNfc::version, "");
            kQueries[1].expectAnswer(*proxy, 0, IZelNfc::hash);
        }
    }
}

// Two threads asking one proxy on an empty cache: the first query's success
// fills the cache before the second looks, so one transaction in all.
class ConcurrencyProxyCache : public ProxyCache {};

TEST_F(ConcurrencyProxyCache, TwoThreadsAskingTheHashSendOneTransaction) {
    serveBoth(*service, 1, "shared-hash");
    std::atomic<bool> go{false};
    std::string answers[2];
    bool ok[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            ndk::ScopedAStatus status = proxy->getInterfaceHash(&answers[i]);
            ok[i] = status.isOk();
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(answers[i], "shared-hash");
    }
    EXPECT_EQ(transactions(IZelNfc::TRANSACTION_getInterfaceHash), 1u);
}

TEST_F(ConcurrencyProxyCache, TwoThreadsAskingTheVersionAgree) {
    serveBoth(*service, 9, "h");
    std::atomic<bool> go{false};
    int32_t answers[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_TRUE(proxy->getInterfaceVersion(&answers[i]).isOk());
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(answers[0], 9);
    EXPECT_EQ(answers[1], 9);
    // Both may have asked before either stored; never more than that.
    EXPECT_LE(transactions(IZelNfc::TRANSACTION_getInterfaceVersion), 2u);
}

// cachedHashMutex is held while the hash transaction runs: another thread
// cannot take it from inside the service.
TEST_F(ConcurrencyProxyCache, HashMutexIsHeldAcrossTheTransaction) {
    serveBoth(*service, 1, "h");
    std::atomic<int> heldDuringTransaction{-1};
    BpZelNfc* bp = proxy.get();
    service->setOnTransaction([&](transaction_code_t) {
        std::thread probe([&] {
            if (bp->cachedHashMutex.try_lock()) {
                heldDuringTransaction = 0;
                bp->cachedHashMutex.unlock();
            } else {
                heldDuringTransaction = 1;
            }
        });
        probe.join();
    });
    kQueries[1].expectAnswer(*proxy, 1, "h");
    EXPECT_EQ(heldDuringTransaction.load(), 1);
    service->setOnTransaction(nullptr);
}

}  // namespace
