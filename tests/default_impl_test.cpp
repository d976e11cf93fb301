// IZelNfcDefault, the fixed fallback, and the process-wide slot that holds
// the fallback a proxy turns to.
//
// The slot cannot be emptied again once set, so these tests never rely on
// what an earlier test left there: the one that needs an untouched slot looks
// at it in a fresh process, and every test that installs a counted fallback
// replaces it with a plain one before it ends.

#include "support/live_counts.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <aidl/vendor/tavik/hardware/zelnfc/ZelNfcHalEseState.h>

#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::IZelNfcDefault;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;

using DefaultImpl = LiveCountsTest;

// Every out-parameter a method could touch, preset to values it must keep.
struct Outs {
    bool flag = true;
    std::string text = "kept text";
    std::vector<uint8_t> bytes = {1, 2, 3};
};

TEST_F(DefaultImpl, EveryMethodAnswersUnknownTransactionAndLeavesItsResult) {
    struct Case {
        const char* name;
        std::function<ndk::ScopedAStatus(IZelNfc&, Outs&)> call;
    };
    const Case cases[] = {
        {"getVendorParam", [](IZelNfc& i, Outs& o) { return i.getVendorParam("k", &o.text); }},
        {"ioctl", [](IZelNfc& i, Outs& o) { return i.ioctl(1, {9}, &o.bytes); }},
        {"isJcopUpdateRequired", [](IZelNfc& i, Outs& o) { return i.isJcopUpdateRequired(&o.flag); }},
        {"isLsUpdateRequired", [](IZelNfc& i, Outs& o) { return i.isLsUpdateRequired(&o.flag); }},
        {"resetEse", [](IZelNfc& i, Outs& o) { return i.resetEse(0, &o.flag); }},
        {"setEseUpdateState",
         [](IZelNfc& i, Outs& o) {
             return i.setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, &o.flag);
         }},
        {"setZelTransitConfig",
         [](IZelNfc& i, Outs& o) { return i.setZelTransitConfig("c", &o.flag); }},
        {"setVendorParam", [](IZelNfc& i, Outs& o) { return i.setVendorParam("k", "v", &o.flag); }},
    };
    auto impl = ndk::SharedRefBase::make<IZelNfcDefault>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outs outs;
        ndk::ScopedAStatus status = c.call(*impl, outs);
        EXPECT_FALSE(status.isOk());
        EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED);
        EXPECT_EQ(status.getStatus(), -74);
        EXPECT_TRUE(outs.flag);
        EXPECT_EQ(outs.text, "kept text");
        EXPECT_EQ(outs.bytes, (std::vector<uint8_t>{1, 2, 3}));
    }
}

TEST_F(DefaultImpl, AnswersVersionZeroAndAnEmptyHash) {
    auto impl = ndk::SharedRefBase::make<IZelNfcDefault>();
    int32_t version = -1;
    ndk::ScopedAStatus status = impl->getInterfaceVersion(&version);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(version, 0);
    std::string hash = "preset";
    status = impl->getInterfaceHash(&hash);
    EXPECT_TRUE(status.isOk());
    EXPECT_EQ(hash, "");
}

TEST_F(DefaultImpl, HasNoBinderAndIsLocal) {
    auto impl = ndk::SharedRefBase::make<IZelNfcDefault>();
    EXPECT_EQ(impl->asBinder().get(), nullptr);
    EXPECT_FALSE(impl->isRemote());
}

// ---------------------------------------------------------------------------
// The slot

// A fallback that counts its destructions into a counter the test owns.
class CountedDefault : public IZelNfcDefault {
public:
    explicit CountedDefault(int* destroyed) : destroyed_(destroyed) {}
    ~CountedDefault() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// Leaves a plain fallback in the slot, so that no counted one outlives its
// test and its counter.
void installPlainFallback() {
    ASSERT_TRUE(IZelNfc::setDefaultImpl(ndk::SharedRefBase::make<IZelNfcDefault>()));
}

using DefaultImplSlot = LiveCountsTest;

TEST_F(DefaultImplSlot, IsEmptyInAFreshProcess) {
    // The threadsafe style runs the statement in a newly started copy of this
    // program, where no other test has set the slot.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(IZelNfc::getDefaultImpl() == nullptr ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(DefaultImplSlot, EmptyPointerIsRefusedAndTheFallbackStays) {
    int destroyed = 0;
    auto installed = ndk::SharedRefBase::make<CountedDefault>(&destroyed);
    ASSERT_TRUE(IZelNfc::setDefaultImpl(installed));

    EXPECT_FALSE(IZelNfc::setDefaultImpl(nullptr));
    EXPECT_EQ(IZelNfc::getDefaultImpl(), installed);
    EXPECT_EQ(destroyed, 0);

    installPlainFallback();
}

TEST_F(DefaultImplSlot, ReplacingReleasesTheSlotsReferenceToThePrevious) {
    int firstDestroyed = 0;
    int secondDestroyed = 0;
    std::weak_ptr<CountedDefault> first;
    {
        auto made = ndk::SharedRefBase::make<CountedDefault>(&firstDestroyed);
        first = made;
        ASSERT_TRUE(IZelNfc::setDefaultImpl(made));
    }
    EXPECT_EQ(first.use_count(), 1) << "the slot holds one reference";
    EXPECT_EQ(firstDestroyed, 0);

    auto second = ndk::SharedRefBase::make<CountedDefault>(&secondDestroyed);
    EXPECT_TRUE(IZelNfc::setDefaultImpl(second));
    EXPECT_EQ(firstDestroyed, 1);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(IZelNfc::getDefaultImpl(), second);

    installPlainFallback();
    EXPECT_EQ(secondDestroyed, 0) << "the test still holds it";
    EXPECT_EQ(second.use_count(), 1);
}

TEST_F(DefaultImplSlot, InstallingTheInstalledFallbackAgainKeepsItsReferences) {
    int destroyed = 0;
    auto installed = ndk::SharedRefBase::make<CountedDefault>(&destroyed);
    ASSERT_TRUE(IZelNfc::setDefaultImpl(installed));
    const long before = installed.use_count();
    EXPECT_TRUE(IZelNfc::setDefaultImpl(installed));
    EXPECT_EQ(installed.use_count(), before);
    EXPECT_EQ(IZelNfc::getDefaultImpl(), installed);

    // Also when the slot itself is the argument and its only owner.
    std::weak_ptr<CountedDefault> watch = installed;
    installed.reset();
    EXPECT_TRUE(IZelNfc::setDefaultImpl(IZelNfc::getDefaultImpl()));
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_EQ(destroyed, 0);

    installPlainFallback();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
