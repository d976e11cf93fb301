// The bounds one session's handle table keeps on what it holds of its
// peer's: the bytes of the imported binders' descriptors, and the references
// pinned for frames the peer has not acknowledged. The table is driven
// directly, as a session drives it, with a transport whose remote binders
// are released the way a session releases them.

#include "support/live_counts.h"

#include "base/limits.h"
#include "binder.h"
#include "remote_binders.h"
#include "socket/handle_table.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using binder_host::Binder;
using binder_host::HandleTable;
using binder_host::kMaxDescriptorLength;
using binder_host::kMaxImportedDescriptorBytes;
using binder_host::kMaxPinnedPerSession;
using binder_host::Parcel;
using binder_host::RemoteBinder;
using binder_host::RemoteEntry;
using binder_host::Transport;
using binder_host::wire::Fault;
using binder_host::wire::ReleaseEntry;

// The transport of the table's remote binders. A remote binder's last
// reference makes the table forget its import, as Session::release does;
// while `deferring` the release waits instead (it is on its way while
// the binder is already dying), until runDeferred().
class ReleasingTransport : public Transport {
public:
    explicit ReleasingTransport(HandleTable& table) : table_(table) {}

    binder_status_t transact(Target, transaction_code_t, binder_flags_t, const Parcel&,
                             Parcel*) override {
        return STATUS_DEAD_OBJECT;
    }
    binder_status_t ping(Target) override { return STATUS_DEAD_OBJECT; }
    binder_status_t dump(Target, int, const char**, uint32_t) override {
        return STATUS_DEAD_OBJECT;
    }
    bool isAlive() const override { return true; }
    void release(Target target, Binder* remote) override {
        if (deferring) {
            deferred_.emplace_back(target, remote);
        } else {
            forget(target, remote);
        }
    }

    void runDeferred() {
        std::vector<std::pair<Target, Binder*>> releases;
        releases.swap(deferred_);
        for (const auto& [target, remote] : releases) forget(target, remote);
    }

    bool deferring = false;

private:
    void forget(Target target, Binder* remote) {
        RemoteEntry removed{nullptr, 0};
        if (table_.forgetImport(target, static_cast<RemoteBinder*>(remote), &removed)) {
            remote->decWeak();
        }
    }

    HandleTable& table_;
    std::vector<std::pair<Target, Binder*>> deferred_;
};

class HandleTableTest : public LiveCountsTest {
protected:
    void TearDown() override {
        for (Binder* b : held_) b->decStrong();
        transport_->runDeferred();
        HandleTable::Contents left = table_.takeAll();
        binder_host::dropReferences(left.references);
        binder_host::notifyDeath(left.imports);
        LiveCountsTest::TearDown();
    }

    // The peer's binder `handle`, imported with a descriptor of `length`
    // bytes: the remote binder, whose reference TearDown drops, or null when
    // the table refuses it.
    RemoteBinder* import(uint64_t handle, size_t length) {
        const HandleTable::Imported imported =
                table_.importBinder(handle, std::string(length, 'd'), false, transport_);
        EXPECT_EQ(imported.replaced.binder, nullptr);
        if (imported.binder != nullptr) held_.push_back(imported.binder);
        return static_cast<RemoteBinder*>(imported.binder);
    }

    // Our reference on `remote` dropped, as a parcel drops it.
    void dropHeld(RemoteBinder* remote) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (*it == remote) {
                held_.erase(it);
                remote->decStrong();
                return;
            }
        }
        ADD_FAILURE() << "no reference held on " << remote;
    }

    HandleTable table_;
    std::shared_ptr<ReleasingTransport> transport_ = std::make_shared<ReleasingTransport>(table_);
    std::vector<Binder*> held_;  // one strong reference each
};

// ---- The descriptors of imports ---------------------------------------------

class ImportedDescriptorBound : public HandleTableTest,
                                public ::testing::WithParamInterface<size_t> {};

// Imports of one descriptor length fill the bound to the byte; past it a new
// handle is refused, even with a descriptor of one byte, while a binder the
// table already has is still handed out. A released import gives its bytes
// back.
TEST_P(ImportedDescriptorBound, NewHandlesAreRefusedPastTheBytesKept) {
    const size_t length = GetParam();
    const size_t fitting = kMaxImportedDescriptorBytes / length;
    const size_t left = kMaxImportedDescriptorBytes - fitting * length;
    std::vector<RemoteBinder*> imported;
    for (uint64_t handle = 1; handle <= fitting; ++handle) {
        RemoteBinder* b = import(handle, length);
        ASSERT_NE(b, nullptr) << "import " << handle << " of " << fitting;
        imported.push_back(b);
    }
    uint64_t next = fitting + 1;
    if (left > 0) {
        EXPECT_EQ(import(next++, left + 1), nullptr) << "one byte past the bound";
        EXPECT_NE(import(next++, left), nullptr) << "the bound itself";
    }
    EXPECT_EQ(import(next++, 1), nullptr);
    EXPECT_EQ(import(next++, length), nullptr);

    // The same binder again: the live one, counted once more, costs nothing.
    EXPECT_EQ(import(1, length), imported.front());
    dropHeld(imported.front());

    // Its last reference gone, its bytes are free for one new import.
    dropHeld(imported.front());
    EXPECT_NE(import(next++, length), nullptr);
    EXPECT_EQ(import(next++, 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(DescriptorLengths, ImportedDescriptorBound,
                         ::testing::Values(size_t{kMaxDescriptorLength}, size_t{1000},
                                           size_t{333}),
                         [](const ::testing::TestParamInfo<size_t>& each) {
                             return "Length" + std::to_string(each.param);
                         });

// A dying import replaced by a fresh one for its handle counts its bytes once:
// the fresh one takes them over, and the dying one's release, which comes
// after, gives nothing back a second time.
TEST_F(HandleTableTest, AReplacedImportsBytesAreCountedOnce) {
    const size_t fitting = kMaxImportedDescriptorBytes / kMaxDescriptorLength;
    std::vector<RemoteBinder*> imported;
    for (uint64_t handle = 1; handle <= fitting; ++handle) {
        RemoteBinder* b = import(handle, kMaxDescriptorLength);
        ASSERT_NE(b, nullptr);
        imported.push_back(b);
    }
    // Handle 1 dies; its release is on its way.
    transport_->deferring = true;
    dropHeld(imported.front());
    transport_->deferring = false;
    const HandleTable::Imported again = table_.importBinder(
            1, std::string(kMaxDescriptorLength, 'd'), false, transport_);
    if (again.binder != nullptr) held_.push_back(again.binder);
    EXPECT_EQ(again.replaced.binder, imported.front());
    transport_->runDeferred();
    if (again.replaced.binder != nullptr) again.replaced.binder->decWeak();
    ASSERT_NE(again.binder, nullptr) << "the dying import's bytes were kept";
    // The table still holds the bound's worth.
    EXPECT_EQ(import(fitting + 1, 1), nullptr) << "the replaced import's bytes came back twice";
}

// ---- Pins ---------------------------------------------------------------------

// `count` new strong references on `remote`, as a frame going out holds them.
std::vector<Binder*> references(RemoteBinder* remote, size_t count) {
    for (size_t i = 0; i < count; ++i) remote->incStrong();
    return std::vector<Binder*>(count, remote);
}

std::vector<uint8_t> acquired(uint64_t handle, uint32_t count) {
    const ReleaseEntry entry{handle, count, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    return std::vector<uint8_t>(bytes, bytes + sizeof entry);
}

// References pinned for the peer, of any of its binders, stop at the bound:
// a frame whose references would pass it is refused whole and its
// references dropped; each Acquired makes room again.
TEST_F(HandleTableTest, PinsStopAtTheBoundUntilThePeerAcquires) {
    RemoteBinder* a = import(10, 8);
    RemoteBinder* b = import(11, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const uint32_t half = kMaxPinnedPerSession / 2;
    std::vector<Binder*> frame = references(a, half);
    ASSERT_TRUE(table_.pin(frame));
    EXPECT_TRUE(frame.empty());
    frame = references(b, kMaxPinnedPerSession - half - 1);
    ASSERT_TRUE(table_.pin(frame));
    frame = references(a, 1);
    ASSERT_TRUE(table_.pin(frame)) << "the bound itself";
    EXPECT_EQ(a->strongCount(), static_cast<int32_t>(1 + half + 1));
    EXPECT_EQ(b->strongCount(), static_cast<int32_t>(kMaxPinnedPerSession - half));

    // Past it, for either binder: nothing kept.
    for (RemoteBinder* remote : {a, b}) {
        const int32_t before = remote->strongCount();
        frame = references(remote, 1);
        EXPECT_FALSE(table_.pin(frame));
        EXPECT_TRUE(frame.empty());
        EXPECT_EQ(remote->strongCount(), before) << "a refused pin kept its reference";
    }

    // The peer takes one of a's: room for one, not for a frame of two.
    const std::vector<uint8_t> one = acquired(10, 1);
    ASSERT_EQ(table_.applyAcquired(one.data(), one.size()), Fault::None);
    EXPECT_EQ(a->strongCount(), static_cast<int32_t>(1 + half));
    frame = references(b, 2);
    EXPECT_FALSE(table_.pin(frame));
    EXPECT_EQ(b->strongCount(), static_cast<int32_t>(kMaxPinnedPerSession - half));
    frame = references(b, 1);
    EXPECT_TRUE(table_.pin(frame));

    // Everything acquired: a whole bound's worth fits again.
    const std::vector<uint8_t> allOfA = acquired(10, half);
    const std::vector<uint8_t> allOfB = acquired(11, kMaxPinnedPerSession - half);
    ASSERT_EQ(table_.applyAcquired(allOfA.data(), allOfA.size()), Fault::None);
    ASSERT_EQ(table_.applyAcquired(allOfB.data(), allOfB.size()), Fault::None);
    EXPECT_EQ(a->strongCount(), 1);
    EXPECT_EQ(b->strongCount(), 1);
    frame = references(a, kMaxPinnedPerSession);
    EXPECT_TRUE(table_.pin(frame));
}

}  // namespace
