// The object layer's parcel helpers: the allocators that size std::string
// and std::vector targets for the platform's reads, and the length limit of
// the writes.

#include "support/live_counts.h"

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Checks the allocators first by direct calls with chosen lengths, then through real parcels, and
// last the predicate that limits counts. Strings and arrays differ at zero: a string length
// includes its NUL, so zero is refused, while an array length of zero is a valid empty array. A
// negative length stands for null, and a refusal must leave both the target and the buffer pointer
// as they were. The parcel tests write and read through one shared position, so each rewinds it
// before reading.
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

// ---------------------------------------------------------------------------
// String allocator

TEST(StringAllocator, RefusesZeroAndNullLengthsLeavingStringAndBuffer) {
    // Even empty text is offered as length 1, which leaves 0 with no meaning. The minimum is here
    // because taking 1 from it overflows, so a length must be refused before the NUL is
    // subtracted.
    for (int32_t length : {0, -1, kInt32Min}) {
        SCOPED_TRACE(length);
        std::string target = "kept";
        char sentinel = 'x';
        // Starting at a real address rather than null shows a refusal that stores anything in the
        // buffer, null included.
        char* buffer = &sentinel;
        EXPECT_FALSE(ndk::AParcel_stdStringAllocator(&target, length, &buffer));
        EXPECT_EQ(target, "kept");
        EXPECT_EQ(buffer, &sentinel);
    }
}

TEST(StringAllocator, SizesTheStringToTheLengthLessItsNul) {
    struct Case {
        const char* name;
        std::string before;
        int32_t length;  // with the NUL
    };
    // Length 11 must give 10 characters, 4 must give 3, and 1 must give an empty string.
    const Case cases[] = {
        {"empty text into empty", "", 1},
        {"empty text into longer", "a longer text than needed", 1},
        {"grows", "ab", 11},
        {"shrinks", "a longer text than needed", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = c.before;
        char* buffer = nullptr;
        ASSERT_TRUE(ndk::AParcel_stdStringAllocator(&target, c.length, &buffer));
        EXPECT_EQ(target.size(), static_cast<size_t>(c.length - 1));
        // Growing can move the characters, so the pointer handed back must be the one valid after
        // the resize.
        EXPECT_EQ(buffer, target.data());
    }
}

// ---------------------------------------------------------------------------
// Vector allocators: the template for any element type and the byte-array
// one with the platform's exact function type.

static_assert(std::is_same_v<decltype(&ndk::AParcel_stdByteVectorAllocator),
                             AParcel_byteArrayAllocator>);

template <typename T>
struct TemplateAllocator {
    using Element = T;
    static bool allocate(std::vector<T>* vec, int32_t length, T** buffer) {
        return ndk::AParcel_stdVectorAllocator<T>(vec, length, buffer);
    }
};

struct ByteAllocator {
    using Element = uint8_t;
    static bool allocate(std::vector<uint8_t>* vec, int32_t length, uint8_t** buffer) {
        // The pointer goes through a local of the platform's element type, because a uint8_t*
        // object may not be accessed as an int8_t*. Starting from the caller's value and copying
        // back afterwards keeps the caller's pointer intact when the length is refused.
        int8_t* bytes = reinterpret_cast<int8_t*>(*buffer);
        bool accepted = ndk::AParcel_stdByteVectorAllocator(vec, length, &bytes);
        *buffer = reinterpret_cast<uint8_t*>(bytes);
        return accepted;
    }
};

template <typename Allocator>
class VectorAllocator : public ::testing::Test {};

using Allocators = ::testing::Types<TemplateAllocator<uint8_t>, TemplateAllocator<int32_t>,
                                    TemplateAllocator<int64_t>, ByteAllocator>;
// Named explicitly: the macro's name-generator argument left out is an
// extension that clang warns about.
struct AllocatorNames {
    template <typename T>
    static std::string GetName(int index) {
        // GoogleTest passes the position in the Allocators list, so the names must keep that
        // order, and a type added there needs a name here or the index runs past the array.
        static const char* const kNames[] = {"Uint8", "Int32", "Int64", "Byte"};
        return kNames[index];
    }
};
TYPED_TEST_SUITE(VectorAllocator, Allocators, AllocatorNames);

TYPED_TEST(VectorAllocator, AcceptsZeroAsAnEmptyArray) {
    using T = typename TypeParam::Element;
    std::vector<T> target = {1, 2, 3};
    T* buffer = nullptr;
    ASSERT_TRUE(TypeParam::allocate(&target, 0, &buffer));
    EXPECT_TRUE(target.empty());
    // An empty vector's data() may or may not be null, so the test compares with data() instead of
    // expecting either.
    EXPECT_EQ(buffer, target.data());
}

TYPED_TEST(VectorAllocator, RefusesNullLeavingVectorAndBuffer) {
    using T = typename TypeParam::Element;
    // Zero is missing from these lengths because for arrays it is accepted.
    for (int32_t length : {-1, kInt32Min}) {
        SCOPED_TRACE(length);
        std::vector<T> target = {1, 2, 3};
        T sentinel = 9;
        T* buffer = &sentinel;
        EXPECT_FALSE(TypeParam::allocate(&target, length, &buffer));
        EXPECT_EQ(target, (std::vector<T>{1, 2, 3}));
        EXPECT_EQ(buffer, &sentinel);
    }
}

TYPED_TEST(VectorAllocator, ShrinksKeepingItsCapacity) {
    using T = typename TypeParam::Element;
    std::vector<T> target(10, 7);
    const size_t capacity = target.capacity();
    T* buffer = nullptr;
    ASSERT_TRUE(TypeParam::allocate(&target, 3, &buffer));
    EXPECT_EQ(target, (std::vector<T>{7, 7, 7}));
    // A vector made smaller by resize keeps its storage, so a target reused for several reads need
    // not allocate again.
    EXPECT_EQ(target.capacity(), capacity);
    EXPECT_EQ(buffer, target.data());
}

TYPED_TEST(VectorAllocator, GrowsWithZeroes) {
    using T = typename TypeParam::Element;
    std::vector<T> target = {5};
    T* buffer = nullptr;
    ASSERT_TRUE(TypeParam::allocate(&target, 4, &buffer));
    // The old element stays in front and the three added ones are value-initialized to zero.
    EXPECT_EQ(target, (std::vector<T>{5, 0, 0, 0}));
    EXPECT_EQ(buffer, target.data());
}

// ---------------------------------------------------------------------------
// Through a parcel

using ParcelHelpers = LiveCountsTest;

// Stands in for the string allocator and notes the length it was offered.
struct LengthSpy {
    int32_t offered = 0;
    std::string text;
};
bool spyAllocator(void* data, int32_t length, char** buffer) {
    // The read hands this pointer through untyped, so the caller must pass a LengthSpy.
    auto* spy = static_cast<LengthSpy*>(data);
    // Noted before delegating, so the length is recorded even if the allocator refuses it.
    spy->offered = length;
    return ndk::AParcel_stdStringAllocator(&spy->text, length, buffer);
}

TEST_F(ParcelHelpers, ReadingIntoLongerTextLeavesExactlyTheTextRead) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), std::string("ab")), STATUS_OK);
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // Longer than the text read, so a leftover tail would show: the offered length is 3 and the
    // string must shrink to 2.
    std::string target = "a much longer text than the one in the parcel";
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &target), STATUS_OK);
    EXPECT_EQ(target, "ab");
    EXPECT_EQ(target.size(), 2u);
}

TEST_F(ParcelHelpers, EmptyStringTravelsAsLengthZeroAndArrivesAsAllocatorLengthOne) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), std::string()), STATUS_OK);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    // Starts at the null marker, so a zero can only have come from the parcel.
    int32_t length = -1;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &length), STATUS_OK);
    EXPECT_EQ(length, 0);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    LengthSpy spy;
    spy.text = "kept until read";
    ASSERT_EQ(AParcel_readString(parcel.get(), &spy, spyAllocator), STATUS_OK);
    // The wire length 0 plus the NUL makes 1, which the allocator turns back into a string of size
    // 0.
    EXPECT_EQ(spy.offered, 1);
    EXPECT_EQ(spy.text, "");
}

TEST_F(ParcelHelpers, EmptyByteVectorTravelsAsCountZeroNotAsNull) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(ndk::AParcel_writeData(parcel.get(), std::vector<uint8_t>()), STATUS_OK);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    int32_t count = -1;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &count), STATUS_OK);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::vector<uint8_t> target = {1, 2};
    ASSERT_EQ(ndk::AParcel_readData(parcel.get(), &target), STATUS_OK);
    EXPECT_TRUE(target.empty());
}

TEST_F(ParcelHelpers, NullValuesAreRefusedAndLeaveTheTarget) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeString(parcel.get(), nullptr, -1), STATUS_OK);
    // Remembered so that the array read starts at its own field, wherever the refused string read
    // leaves the position.
    const int32_t arrayAt = AParcel_getDataPosition(parcel.get());
    ASSERT_EQ(AParcel_writeByteArray(parcel.get(), nullptr, -1), STATUS_OK);

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    std::string text = "kept";
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &text), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(text, "kept");

    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), arrayAt), STATUS_OK);
    std::vector<uint8_t> bytes = {1, 2};
    EXPECT_EQ(ndk::AParcel_readData(parcel.get(), &bytes), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// The length limit of writes. Writing past it for real takes 2 GiB; that
// test lives in large_allocation_test.cpp.

TEST(LengthLimit, CountsUpToInt32MaxFit) {
    struct Case {
        const char* name;
        size_t count;
        bool fits;
    };
    // The limit is 2147483647. One more no longer fits an int32, and 2^32 - 1 cut to 32 bits would
    // be -1, turning a huge array into a null one.
    std::vector<Case> cases = {
        {"zero", 0, true},
        {"2^31 - 1", (size_t{1} << 31) - 1, true},
        {"2^31", size_t{1} << 31, false},
        {"2^32 - 1", size_t{0xffffffff}, false},
        {"SIZE_MAX", std::numeric_limits<size_t>::max(), false},
    };
    // Counts that wrap to a small int32 once cut to 32 bits, where size_t
    // has more than 32.
    constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
    // With a 32-bit size_t the casts below would wrap to 0 and 5, which do fit, and the expected
    // refusals would fail.
    if (kTwoTo32 <= std::numeric_limits<size_t>::max()) {
        cases.push_back({"2^32", static_cast<size_t>(kTwoTo32), false});
        cases.push_back({"2^32 + 5", static_cast<size_t>(kTwoTo32 + 5), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ndk::AParcel_fitsLength(c.count), c.fits);
    }
}

}  // namespace
