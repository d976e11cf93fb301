// A parcel over storage it does not own: a view of bytes a peer wrote into
// memory both share, and storage offered for a reply written in place.
// Neither is ever written through against its rules or freed by the parcel.

#include "parcel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using binder_host::BorrowedBytes;
using binder_host::Parcel;

// Counts the ends of the views it was given to.
struct Owner final : BorrowedBytes {
    explicit Owner(int* ended) : ended_(ended) {}
    ~Owner() override { ++*ended_; }
    int* ended_;
};

// The length a string's allocator is given counts its NUL.
bool toString(void* data, int32_t length, char** buffer) {
    auto* s = static_cast<std::string*>(data);
    if (length < 1) return false;
    s->resize(static_cast<size_t>(length - 1));
    *buffer = s->data();
    return true;
}

bool toVector(void* data, int32_t length, int8_t** buffer) {
    auto* v = static_cast<std::vector<int8_t>*>(data);
    if (length < 0) return false;
    v->resize(static_cast<size_t>(length));
    *buffer = v->data();
    return true;
}

// A parcel's bytes with an int32, a string and a byte array.
std::vector<uint8_t> sampleBytes() {
    Parcel p;
    EXPECT_EQ(p.writeInt32(7), STATUS_OK);
    EXPECT_EQ(p.writeString("peer", 4), STATUS_OK);
    const std::vector<int8_t> bytes(5000, 3);
    EXPECT_EQ(p.writeByteArray(bytes.data(), static_cast<int32_t>(bytes.size())), STATUS_OK);
    return std::vector<uint8_t>(p.data(), p.data() + p.dataSize());
}

TEST(ParcelBorrowedStorage, AViewOfAPeersBytesIsReadInPlaceAndNeverWrittenThrough) {
    std::vector<uint8_t> shared = sampleBytes();
    const std::vector<uint8_t> original = shared;
    int ended = 0;
    Parcel view{Parcel::Internal{}};
    ASSERT_TRUE(view.readyToView());
    view.viewPeerBytes(shared.data(), static_cast<int32_t>(shared.size()),
                       std::make_unique<Owner>(&ended));
    EXPECT_EQ(view.data(), shared.data());

    int32_t n = 0;
    std::string text;
    std::vector<int8_t> array;
    ASSERT_EQ(view.readInt32(&n), STATUS_OK);
    ASSERT_EQ(view.readString(&text, toString), STATUS_OK);
    ASSERT_EQ(view.readByteArray(&array, toVector), STATUS_OK);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(text, "peer");
    EXPECT_EQ(array, std::vector<int8_t>(5000, 3));

    // A string view outlives a rewrite of the peer's bytes: it was copied
    // out before it was checked.
    ASSERT_EQ(view.setDataPosition(4), STATUS_OK);
    std::optional<std::string_view> seen;
    ASSERT_EQ(view.readStringView(&seen), STATUS_OK);
    shared[8] = 'X';
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, "peer");
    shared = original;

    // A write goes to storage of the parcel's own, with the bytes so far,
    // and ends the view.
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(view.setDataPosition(0), STATUS_OK);
    ASSERT_EQ(view.writeInt32(9), STATUS_OK);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(shared, original);
    EXPECT_NE(view.data(), shared.data());
    EXPECT_EQ(view.dataSize(), static_cast<int32_t>(shared.size()));
    EXPECT_EQ(std::memcmp(view.data() + 4, shared.data() + 4, shared.size() - 4), 0);

    // Cleared, a view lets go of the bytes; and so does a parcel's end.
    view.viewPeerBytes(shared.data(), static_cast<int32_t>(shared.size()),
                       std::make_unique<Owner>(&ended));
    view.clear();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(view.dataSize(), 0);
    EXPECT_NE(view.data(), shared.data());
    {
        Parcel kept;
        ASSERT_TRUE(kept.readyToView());
        kept.viewPeerBytes(shared.data(), static_cast<int32_t>(shared.size()),
                           std::make_unique<Owner>(&ended));
        EXPECT_EQ(ended, 2);
    }
    EXPECT_EQ(ended, 3);
}

TEST(ParcelBorrowedStorage, AParcelGrowsIntoOfferedStorageThenPastItIntoItsOwn) {
    struct Case {
        const char* what;
        size_t bytes;
        bool inOffered;
    };
    const size_t offered = 16 * 1024;
    const Case cases[] = {
            {"small: stays in the inline storage", 16, false},
            {"past the inline storage: in the offered", 8 * 1024, true},
            {"past the offered storage: its own", 40 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards on both sides of the offered storage show any write past it.
        std::vector<uint8_t> storage(offered + 128, 0xee);
        uint8_t* const room = storage.data() + 64;
        Parcel reply;
        reply.offerStorage(room, static_cast<int32_t>(offered));
        std::vector<int8_t> payload(c.bytes);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<int8_t>(i * 31);
        ASSERT_EQ(reply.writeInt32(1), STATUS_OK);
        ASSERT_EQ(reply.writeByteArray(payload.data(), static_cast<int32_t>(payload.size())),
                  STATUS_OK);
        EXPECT_EQ(reply.usesStorage(room), c.inOffered);
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(storage[i], 0xee);
            ASSERT_EQ(storage[64 + offered + i], 0xee);
        }
        ASSERT_EQ(reply.setDataPosition(0), STATUS_OK);
        int32_t first = 0;
        std::vector<int8_t> back;
        ASSERT_EQ(reply.readInt32(&first), STATUS_OK);
        ASSERT_EQ(reply.readByteArray(&back, toVector), STATUS_OK);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(back, payload);
        // The parcel's end frees none of the offered storage (the sanitizers
        // would see it).
    }
}

}  // namespace
