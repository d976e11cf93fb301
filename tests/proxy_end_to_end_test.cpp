// Calls through BpZelNfc to a BnZelNfc service across an in-process
// connection: every argument arrives at the service as the caller passed it,
// every result reaches the caller as the service produced it, and a service's
// error reaches the caller unchanged.

#include "support/live_counts.h"
#include "support/scripted_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/BnZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/BpZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::BnZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::BpZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using zelnfc_test::CountingFallback;
using zelnfc_test::InProcessRemote;

// What the service received on its latest call.
struct Received {
    // Grows by one name per call and is not cleared between rounds, so a test compares only the
    // names past the length it saw earlier. The fields below are overwritten and keep just the
    // last value stored.
    std::vector<std::string> methods;
    std::string key;
    std::string value;
    std::string config;
    int64_t command = 0;
    std::vector<uint8_t> data;
    int64_t mode = 0;
    // Kept as a plain number, so that a state without an enumerator, such as 6, can be recorded
    // and compared like the others.
    int64_t state = 0;
};

// Records every call's arguments and answers with scripted results, or with
// a scripted error status when one is set.
class RecordingService : public BnZelNfc {
public:
    struct Results {
        std::string text;
        std::vector<uint8_t> bytes;
        bool flag = false;
    };

    void setResults(Results results) {
        std::lock_guard<std::mutex> lock(mutex);
        scripted = std::move(results);
    }
    // Takes a function instead of a status because ScopedAStatus can be moved but not copied, and
    // every failing call needs one to give away. The error stays in force until replaced and wins
    // over the scripted results.
    void setError(std::function<ndk::ScopedAStatus()> makeError) {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::move(makeError);
    }
    Received received() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* out) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.methods.push_back("getVendorParam");
        seen.key = key;
        // The call is recorded before this point and the out-parameter is written after it, so a
        // failing call still shows in seen although it delivers no result.
        if (error) return error();
        *out = scripted.text;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t command, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* out) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.methods.push_back("ioctl");
        seen.command = command;
        seen.data = data;
        if (error) return error();
        *out = scripted.bytes;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* out) override {
        return answerFlag("isJcopUpdateRequired", out);
    }
    ndk::ScopedAStatus isLsUpdateRequired(bool* out) override {
        return answerFlag("isLsUpdateRequired", out);
    }
    ndk::ScopedAStatus resetEse(int64_t mode, bool* out) override {
        {
            // The inner scope releases the mutex before answerFlag takes it again; std::mutex is
            // not recursive and must not be held across that call. The argument and the method
            // name are thus stored under two separate locks.
            std::lock_guard<std::mutex> lock(mutex);
            seen.mode = mode;
        }
        return answerFlag("resetEse", out);
    }
    ndk::ScopedAStatus setEseUpdateState(ZelNfcHalEseState state, bool* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.state = static_cast<int64_t>(state);
        }
        return answerFlag("setEseUpdateState", out);
    }
    ndk::ScopedAStatus setZelTransitConfig(const std::string& config, bool* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.config = config;
        }
        return answerFlag("setZelTransitConfig", out);
    }
    ndk::ScopedAStatus setVendorParam(const std::string& key, const std::string& value,
                                      bool* out) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.key = key;
            seen.value = value;
        }
        return answerFlag("setVendorParam", out);
    }

private:
    // Shared tail of the bool methods: notes the name, then returns the scripted error or stores
    // the scripted flag. It locks the mutex itself, so the caller must have let go of it.
    ndk::ScopedAStatus answerFlag(const char* method, bool* out) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.methods.push_back(method);
        if (error) return error();
        *out = scripted.flag;
        return ndk::ScopedAStatus::ok();
    }

    std::mutex mutex;
    Results scripted;
    // Empty means that calls succeed with the scripted results.
    std::function<ndk::ScopedAStatus()> error;
    Received seen;
};

class ProxyEndToEnd : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        service = ndk::SharedRefBase::make<RecordingService>();
        remote = std::make_unique<InProcessRemote>(service->asBinder().get());
        proxy = IZelNfc::fromBinder(remote->binder());
        ASSERT_NE(proxy, nullptr);
        // For a local binder fromBinder can return the service object itself, and the tests would
        // then pass without a parcel being written. The cast and isRemote make sure that a real
        // proxy was built.
        ASSERT_NE(std::dynamic_pointer_cast<BpZelNfc>(proxy), nullptr);
        ASSERT_TRUE(proxy->isRemote());
    }
    void TearDown() override {
        // Reverse order of SetUp: the proxy goes before the connection it calls through, and the
        // connection before the service behind it.
        proxy.reset();
        remote.reset();
        service.reset();
        LiveCountsTest::TearDown();
    }

    std::shared_ptr<RecordingService> service;
    std::unique_ptr<InProcessRemote> remote;
    std::shared_ptr<IZelNfc> proxy;
};

// Fills byte i with seed + 31 * i + i / 256, modulo 256. With seed 1 the bytes start 1, 32, 63,
// and byte 256 is 2, where without the last term it would be 1 again. That term keeps neighbouring
// blocks of 256 bytes different, so a lost or swapped block shows. Since 31 is odd, the first 256
// bytes contain each byte value once.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return bytes;
}

TEST_F(ProxyEndToEnd, ArgumentsAndResultsArriveUnchanged) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The rows add a different last letter for value, config and result, so long texts that were
    // mixed up would not compare equal.
    const std::string longText(100 * 1024, 'z');
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        std::string config;
        int64_t command;
        std::vector<uint8_t> data;
        int64_t mode;
        int64_t state;
        RecordingService::Results results;
    };
    // The constant in the last row is above the largest int64_t, so its cast gives a negative
    // command with bits set in both halves; a command cut to 32 bits would fail there.
    const Case cases[] = {
            {"ordinary values", "nfc.mode", "reader", "region=eu;fare=2", 0x4e01, {1, 2, 3, 250},
             1, static_cast<int64_t>(ZelNfcHalEseState::JCOP_UPDATE_DONE),
             {"on", {9, 8, 7}, true}},
            {"empty texts and arrays", "", "", "", 0, {}, 0, 0, {"", {}, false}},
            {"long text and large arrays", longText, longText + "v", longText + "c", 7,
             pattern(512 * 1024, 1), 2, static_cast<int64_t>(ZelNfcHalEseState::UPDATE_FAILED),
             {longText + "r", pattern(512 * 1024, 77), true}},
            {"UTF-8 text", "ключ", "値 ✓", "Zürich→Genève 🚆", 1, {0}, 3,
             static_cast<int64_t>(ZelNfcHalEseState::LS_UPDATE_IN_PROGRESS),
             {"ε ≤ 0.5 𝄞", {0xff}, false}},
            {"negative values and a state that names no enumerator", "k", "v", "c", -1,
             {0x80, 0x7f}, -2, 6, {"r", {1}, true}},
            {"most negative 64-bit values", "k", "v", "c", kMin, {1}, kMin, kMin,
             {"r", {2}, false}},
            {"most positive 64-bit values", "k", "v", "c", kMax, {1}, kMax, kMax,
             {"r", {3}, true}},
            {"command using all 64 bits", "k", "v", "c",
             static_cast<int64_t>(0xc0dec0de12345678u), pattern(256, 0), -3, -6,
             {"r", pattern(256, 5), false}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->setResults(c.results);
        // The service outlives the rows, so methods already holds the names from earlier ones: 8
        // at the start of the second row, 16 at the start of the third.
        const Received before = service->received();

        // Out-parameters start out different from what the service answers.
        std::string text = c.results.text + "?";
        // One byte longer than the answer, so a proxy that left the vector alone or appended to it
        // would be caught.
        std::vector<uint8_t> bytes = c.results.bytes;
        bytes.push_back(0x42);
        bool flags[6];
        for (bool& flag : flags) flag = !c.results.flag;

        ASSERT_TRUE(proxy->getVendorParam(c.key, &text).isOk());
        // Checked at once because setVendorParam later sends the same key and overwrites this
        // field; after that a wrong key from getVendorParam could not be seen.
        EXPECT_EQ(service->received().key, c.key);
        ASSERT_TRUE(proxy->ioctl(c.command, c.data, &bytes).isOk());
        ASSERT_TRUE(proxy->isJcopUpdateRequired(&flags[0]).isOk());
        ASSERT_TRUE(proxy->isLsUpdateRequired(&flags[1]).isOk());
        ASSERT_TRUE(proxy->resetEse(c.mode, &flags[2]).isOk());
        ASSERT_TRUE(proxy->setEseUpdateState(ZelNfcHalEseState(c.state), &flags[3]).isOk());
        ASSERT_TRUE(proxy->setZelTransitConfig(c.config, &flags[4]).isOk());
        ASSERT_TRUE(proxy->setVendorParam(c.key, c.value, &flags[5]).isOk());

        const Received got = service->received();
        // Skips the names of earlier rows. In the second row it drops 8 of 16 names, and the rest
        // must be this row's eight calls, in order and each made once.
        const std::vector<std::string> calledNow(got.methods.begin() + before.methods.size(),
                                                 got.methods.end());
        EXPECT_EQ(calledNow, (std::vector<std::string>{
                                     "getVendorParam", "ioctl", "isJcopUpdateRequired",
                                     "isLsUpdateRequired", "resetEse", "setEseUpdateState",
                                     "setZelTransitConfig", "setVendorParam"}));
        EXPECT_EQ(got.key, c.key);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.config, c.config);
        EXPECT_EQ(got.command, c.command);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.state, c.state);

        EXPECT_EQ(text, c.results.text);
        EXPECT_EQ(bytes, c.results.bytes);
        for (bool flag : flags) EXPECT_EQ(flag, c.results.flag);
    }
}

// A service's error is returned exactly, leaves the out-parameter alone and
// is never answered by the fallback, even with one installed.
TEST_F(ProxyEndToEnd, ServiceErrorReachesCallerUnchanged) {
    std::shared_ptr<CountingFallback> fallback = ndk::SharedRefBase::make<CountingFallback>();
    // The slot belongs to the process, and this fixture's own tear-down does not empty it, so
    // later tests in the same run can find this fallback still installed.
    ASSERT_TRUE(IZelNfc::setDefaultImpl(fallback));

    struct Case {
        const char* name;
        ndk::ScopedAStatus (*make)();
    };
    // Each of these errors travels in the status header of a reply that was itself delivered,
    // which is why the fallback must stay out of it, even for EX_UNSUPPORTED_OPERATION.
    const Case errors[] = {
            {"exception with message",
             [] {
                 return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE,
                                                                        "ese busy ✓");
             }},
            {"exception without message",
             [] { return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION); }},
            {"service-specific error with message",
             [] {
                 return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(
                         17, "no such parameter");
             }},
            {"negative service-specific error without message",
             [] { return ndk::ScopedAStatus::fromServiceSpecificError(-9); }},
    };

    for (const Case& c : errors) {
        SCOPED_TRACE(c.name);
        service->setError(c.make);
        const ndk::ScopedAStatus expected = c.make();

        std::string text = "untouched";
        std::vector<uint8_t> bytes = {0xee};
        // Both values occur, so a proxy that stored a fixed false on failure would spoil three
        // flags, and a fixed true the other three.
        bool flags[6] = {true, false, true, false, true, false};
        // A braced list is evaluated from left to right, so the calls run in this order, and the
        // array keeps all eight statuses until they are compared.
        ndk::ScopedAStatus statuses[] = {
                proxy->getVendorParam("k", &text),
                proxy->ioctl(1, {2}, &bytes),
                proxy->isJcopUpdateRequired(&flags[0]),
                proxy->isLsUpdateRequired(&flags[1]),
                proxy->resetEse(1, &flags[2]),
                proxy->setEseUpdateState(ZelNfcHalEseState::IDLE, &flags[3]),
                proxy->setZelTransitConfig("c", &flags[4]),
                proxy->setVendorParam("k", "v", &flags[5]),
        };
        for (const ndk::ScopedAStatus& status : statuses) {
            EXPECT_FALSE(status.isOk());
            zelnfc_test::expectSameStatus(status, expected);
        }
        EXPECT_EQ(text, "untouched");
        EXPECT_EQ(bytes, std::vector<uint8_t>{0xee});
        const bool preset[6] = {true, false, true, false, true, false};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], preset[i]) << "flag " << i;
    }
    // Four errors times eight methods makes 32 recorded calls, so the failures came from the
    // service and none of the calls was repeated.
    EXPECT_EQ(service->received().methods.size(), 8u * std::size(errors));
    EXPECT_TRUE(fallback->calls().empty());
}

}  // namespace
