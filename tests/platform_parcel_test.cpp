/*
 * Checks the AParcel functions by writing values or hand-laid words into a parcel, moving its
 * position back and reading them again. The fixture owns one parcel that writers and readers share
 * along with its position, so a test rewinds between the two phases. Strings and byte arrays come
 * back through Sink, whose record shows what length the reader asked for and whether it asked at
 * all. Many tests walk a table of cases and swap in a fresh parcel for each. Two rules recur: a
 * refused read leaves the position where it was, and malformed bytes are refused before the
 * allocator is called.
 */
#include "support/live_counts.h"
#include "support/test_service.h"

#include <android/binder_parcel.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Receives what an AParcel_read{String,ByteArray} hands its allocator, and
// counts the calls, so that a test can prove a read never asked for memory.
struct Sink {
    // False makes the allocator refuse. It then returns before storing a buffer, though the call
    // is still counted.
    bool accept = true;
    // Makes the allocator agree but hand back no memory, a different answer from refusing. Readers
    // must cope with both.
    bool giveNullBuffer = false;
    int calls = 0;
    // The length as the reader passed it: -1 for a null value, and for a string the byte count
    // plus one for the NUL.
    int32_t lengthAsked = 0;
    std::vector<char> storage;

    // Static so that it can be passed as a plain function pointer. The data argument carries the
    // Sink back in, so callers must pass a Sink's address there.
    static bool allocateString(void* data, int32_t length, char** buffer) {
        return static_cast<Sink*>(data)->allocate(length, buffer);
    }
    static bool allocateBytes(void* data, int32_t length, int8_t** buffer) {
        // Starts as null because allocate leaves its output alone when it refuses. The caller's
        // buffer is then set to null rather than to an indeterminate pointer.
        char* raw = nullptr;
        bool accepted = static_cast<Sink*>(data)->allocate(length, &raw);
        *buffer = reinterpret_cast<int8_t*>(raw);
        return accepted;
    }
    // The call and its length are recorded before any answer is chosen, so a refused request still
    // shows up in the counts.
    bool allocate(int32_t length, char** buffer) {
        ++calls;
        lengthAsked = length;
        if (!accept) return false;
        // A negative length announces a null value, which has no bytes to store. Accepting it with
        // a null buffer is the normal answer.
        if (giveNullBuffer || length < 0) {
            *buffer = nullptr;
        } else {
            // The fill is neither zero nor test data, so a byte that the read fails to write stays
            // visible. This is what lets a test prove that the read itself stored the closing NUL.
            storage.assign(static_cast<size_t>(length), '\x55');
            *buffer = storage.data();
        }
        return true;
    }
    // The string as read: the allocator was told the length with its NUL.
    std::string text() const { return std::string(storage.data(), storage.size() - 1); }
};

// Gives each test an empty parcel and frees it afterwards. A test that deletes the parcel must at
// once store a new one or null in parcel_, or TearDown would delete it a second time.
class ParcelTest : public LiveCountsTest {
protected:
    // The base class is set up before the parcel is created and, in TearDown, torn down after the
    // parcel is gone, so the parcel's whole life lies inside the base fixture's.
    void SetUp() override {
        LiveCountsTest::SetUp();
        parcel_ = AParcel_create();
        ASSERT_NE(parcel_, nullptr);
    }
    void TearDown() override {
        AParcel_delete(parcel_);
        LiveCountsTest::TearDown();
    }

    // Appends raw little-endian words, to lay out parcels no writer makes.
    void writeWords(std::initializer_list<uint32_t> words) {
        // A failed ASSERT returns from this helper alone. The test is marked as failed but carries
        // on after the call.
        for (uint32_t w : words) ASSERT_EQ(AParcel_writeInt32(parcel_, static_cast<int32_t>(w)), STATUS_OK);
    }
    // Collects the contents by reading words from the start until a read fails, then puts the
    // position back. A tail shorter than four bytes would be left out, so it suits parcels whose
    // size is a multiple of four. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> out;
        const int32_t saved = AParcel_getDataPosition(parcel_);
        EXPECT_EQ(AParcel_setDataPosition(parcel_, 0), STATUS_OK);
        int32_t word = 0;
        while (AParcel_readInt32(parcel_, &word) == STATUS_OK) {
            uint8_t b[4];
            std::memcpy(b, &word, 4);
            out.insert(out.end(), b, b + 4);
        }
        EXPECT_EQ(AParcel_setDataPosition(parcel_, saved), STATUS_OK);
        return out;
    }
    void rewind() { ASSERT_EQ(AParcel_setDataPosition(parcel_, 0), STATUS_OK); }

    AParcel* parcel_ = nullptr;
};

// Writes one long run of values and reads them in the same order. Nothing in the test repositions
// between reads, so a reader that consumed too much or too little would upset the values after it.
TEST_F(ParcelTest, EveryKindOfValueRoundTrips) {
    test_service::Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    // The explicit length is needed because construction from a bare literal would stop at the
    // embedded NUL. The nine bytes are five for the part up to the e, one space and three for the
    // euro sign.
    const std::string text("na\0me \xE2\x82\xAC", 9);  // embedded NUL and a euro sign
    const int8_t array[] = {1, -2, 3, -4, 5};
    AStatus* sent = AStatus_fromServiceSpecificErrorWithMessage(7, "seven");

    ASSERT_EQ(AParcel_writeInt32(parcel_, INT32_MIN), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(parcel_, INT64_MIN + 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeBool(parcel_, true), STATUS_OK);
    ASSERT_EQ(AParcel_writeBool(parcel_, false), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel_, text.data(), static_cast<int32_t>(text.size())), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel_, "", 0), STATUS_OK);
    // A null string is written as a null pointer with length -1, and must stay distinct from the
    // empty string before it. The arrays below make the same distinction between 0 and -1.
    ASSERT_EQ(AParcel_writeString(parcel_, nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel_, array, 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel_, nullptr, 0), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel_, nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeStatusHeader(parcel_, sent), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel_, INT32_MAX), STATUS_OK);
    const int32_t size = AParcel_getDataSize(parcel_);
    EXPECT_EQ(size % 4, 0);
    // Writing leaves the position at the end of what was written, hence equal to the size here.
    EXPECT_EQ(AParcel_getDataPosition(parcel_), size);
    rewind();

    int32_t i32 = 0;
    int64_t i64 = 0;
    bool flag = false;
    ASSERT_EQ(AParcel_readInt32(parcel_, &i32), STATUS_OK);
    EXPECT_EQ(i32, INT32_MIN);
    ASSERT_EQ(AParcel_readInt64(parcel_, &i64), STATUS_OK);
    EXPECT_EQ(i64, INT64_MIN + 3);
    ASSERT_EQ(AParcel_readBool(parcel_, &flag), STATUS_OK);
    EXPECT_TRUE(flag);
    ASSERT_EQ(AParcel_readBool(parcel_, &flag), STATUS_OK);
    EXPECT_FALSE(flag);

    Sink s1, s2, s3;
    ASSERT_EQ(AParcel_readString(parcel_, &s1, Sink::allocateString), STATUS_OK);
    // Nine bytes of text plus the NUL. For the empty string the same sum gives 1, so even that
    // needs a buffer.
    EXPECT_EQ(s1.lengthAsked, 10);
    EXPECT_EQ(s1.text(), text);
    EXPECT_EQ(s1.storage.back(), '\0');
    ASSERT_EQ(AParcel_readString(parcel_, &s2, Sink::allocateString), STATUS_OK);
    EXPECT_EQ(s2.lengthAsked, 1);
    EXPECT_EQ(s2.text(), "");
    ASSERT_EQ(AParcel_readString(parcel_, &s3, Sink::allocateString), STATUS_OK);
    // The allocator is told about a null string too, with -1, which lets the receiver choose
    // whether null is acceptable.
    EXPECT_EQ(s3.lengthAsked, -1);

    Sink a1, a2, a3;
    ASSERT_EQ(AParcel_readByteArray(parcel_, &a1, Sink::allocateBytes), STATUS_OK);
    // An array has no terminator, so the length asked for is the element count itself. This is an
    // ASSERT because the memcmp below relies on five bytes being there.
    ASSERT_EQ(a1.lengthAsked, 5);
    EXPECT_EQ(std::memcmp(a1.storage.data(), array, 5), 0);
    ASSERT_EQ(AParcel_readByteArray(parcel_, &a2, Sink::allocateBytes), STATUS_OK);
    EXPECT_EQ(a2.lengthAsked, 0);
    ASSERT_EQ(AParcel_readByteArray(parcel_, &a3, Sink::allocateBytes), STATUS_OK);
    EXPECT_EQ(a3.lengthAsked, -1);

    AIBinder* readBinder = nullptr;
    ASSERT_EQ(AParcel_readStrongBinder(parcel_, &readBinder), STATUS_OK);
    EXPECT_EQ(readBinder, binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);  // ours, the parcel's, the read one
    // A successful read hands over a reference of its own, which the reader must release. The
    // count falls from 3 to 2.
    AIBinder_decStrong(readBinder);
    // Starts as a non-null pointer so that the check below proves the read stored null, rather
    // than left the variable alone.
    AIBinder* nullBinder = binder;
    ASSERT_EQ(AParcel_readStrongBinder(parcel_, &nullBinder), STATUS_OK);
    EXPECT_EQ(nullBinder, nullptr);

    AStatus* received = nullptr;
    ASSERT_EQ(AParcel_readStatusHeader(parcel_, &received), STATUS_OK);
    EXPECT_EQ(AStatus_getExceptionCode(received), EX_SERVICE_SPECIFIC);
    EXPECT_EQ(AStatus_getServiceSpecificError(received), 7);
    EXPECT_STREQ(AStatus_getMessage(received), "seven");
    AStatus_delete(received);

    ASSERT_EQ(AParcel_readInt32(parcel_, &i32), STATUS_OK);
    EXPECT_EQ(i32, INT32_MAX);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), size);
    // With the position exactly at the end, a further read reports missing data.
    EXPECT_EQ(AParcel_readInt32(parcel_, &i32), STATUS_NOT_ENOUGH_DATA);

    AStatus_delete(sent);
    // Gives up the test's own reference, so the one held by the parcel is the last. Deleting the
    // parcel must then destroy the binder.
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 0);  // the parcel still holds it
    AParcel_delete(parcel_);
    // Keeps TearDown from deleting the same parcel again.
    parcel_ = nullptr;
    EXPECT_EQ(probe.destroyed, 1);
}

// Pins the exact bytes. A string takes its length word plus its bytes and NUL rounded up to four:
// "abc" needs 3 + 1 = 4 and gets no padding, while "abcd" needs 5 and takes 8. The array has no
// NUL, so its 5 bytes take 8 with three of padding. A null string is the length word -1 with
// nothing after it.
TEST_F(ParcelTest, LayoutIsLittleEndianAndPaddedToFourBytes) {
    ASSERT_EQ(AParcel_writeInt32(parcel_, 0x01020304), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel_, "abc", 3), STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel_, "abcd", 4), STATUS_OK);
    ASSERT_EQ(AParcel_writeByteArray(parcel_, reinterpret_cast<const int8_t*>("\x09\x08\x07\x06\x05"), 5),
              STATUS_OK);
    ASSERT_EQ(AParcel_writeString(parcel_, nullptr, -1), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, nullptr), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt64(parcel_, 0x1122334455667788), STATUS_OK);
    const std::vector<uint8_t> expected = {
        0x04, 0x03, 0x02, 0x01,                                   // int32
        3, 0, 0, 0, 'a', 'b', 'c', 0,                             // string fits with its NUL
        4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0,               // NUL spills into padding
        5, 0, 0, 0, 9, 8, 7, 6, 5, 0, 0, 0,                       // byte array
        0xff, 0xff, 0xff, 0xff,                                   // null string
        'n', 'u', 'l', 'l', 0, 0, 0, 0,                           // null binder object
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,           // int64
    };
    EXPECT_EQ(bytes(), expected);
}

TEST_F(ParcelTest, WritesGoAtThePositionAndFillAGapWithZeros) {
    writeWords({1, 2, 3});
    // Overwriting the middle word must leave the size at 12 and the third word untouched.
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 4), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel_, 9), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel_), 12);
    // Position 20 lies eight bytes past the end. The write there extends the parcel to 24, and
    // bytes 12 to 19 must read as zeros.
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 20), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel_, 5), STATUS_OK);
    EXPECT_EQ(AParcel_getDataSize(parcel_), 24);
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(bytes(), expected);
}

TEST_F(ParcelTest, DataPositionRules) {
    writeWords({7});
    // A negative position is refused and the old one, 4 after a single word, stays in force.
    EXPECT_EQ(AParcel_setDataPosition(parcel_, -1), STATUS_BAD_VALUE);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 4);
    // A position past the end is allowed. Every kind of read from there must report missing data,
    // leave the allocator uncalled and keep the position at 1000.
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 1000), STATUS_OK);
    int32_t i32 = 0;
    int64_t i64 = 0;
    bool flag = false;
    AIBinder* binder = nullptr;
    AStatus* status = nullptr;
    Sink sink;
    EXPECT_EQ(AParcel_readInt32(parcel_, &i32), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readInt64(parcel_, &i64), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readBool(parcel_, &flag), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readString(parcel_, &sink, Sink::allocateString), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readByteArray(parcel_, &sink, Sink::allocateBytes), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readStrongBinder(parcel_, &binder), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(AParcel_readStatusHeader(parcel_, &status), STATUS_NOT_ENOUGH_DATA);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 1000);
}

// A status header starts with a word that could be read on its own, so its reader has to put the
// position back when the rest is missing. The lambdas capture nothing, which is what lets them
// convert to the function pointer in Case.
TEST_F(ParcelTest, ShortReadsFailWithoutMovingThePosition) {
    writeWords({7});  // four bytes: too few for each of these
    struct Case {
        const char* name;
        binder_status_t (*read)(const AParcel*);
    };
    const Case cases[] = {
        {"int64", [](const AParcel* p) { int64_t v; return AParcel_readInt64(p, &v); }},
        {"binder", [](const AParcel* p) { AIBinder* b; return AParcel_readStrongBinder(p, &b); }},
        {"status header", [](const AParcel* p) { AStatus* s; return AParcel_readStatusHeader(p, &s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rewind();
        EXPECT_EQ(c.read(parcel_), STATUS_NOT_ENOUGH_DATA);
        EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
    }
}

// A length field followed by `after` words of 0x61616161 ("aaaa").
struct LengthCase {
    const char* name;
    int32_t length;
    // Number of filler words after the length field, so the data that really exists is four times
    // this: 2 gives 8 bytes.
    int words;
    binder_status_t expected;
};

// Two filler words hold 8 bytes, so length 9 runs past them, and length 8 fits its text but leaves
// no byte for the NUL. For INT32_MAX, adding one for the NUL does not fit in an int32_t, so the
// bounds check must not wrap. Length -1 has no entry because it is the valid mark of a null
// string.
const LengthCase kLyingLengths[] = {
    {"longest possible length", INT32_MAX, 1, STATUS_NOT_ENOUGH_DATA},
    {"one byte more than there is", 9, 2, STATUS_NOT_ENOUGH_DATA},
    {"no room for the terminator", 8, 2, STATUS_NOT_ENOUGH_DATA},
    {"below minus one", -2, 4, STATUS_BAD_VALUE},
    {"most negative", INT32_MIN, 4, STATUS_BAD_VALUE},
};

TEST_F(ParcelTest, LyingStringLengthsNeverReachTheAllocator) {
    for (const LengthCase& c : kLyingLengths) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty parcel, because leftover bytes would count as data behind the
        // false length.
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        ASSERT_EQ(AParcel_writeInt32(parcel_, c.length), STATUS_OK);
        for (int i = 0; i < c.words; ++i) writeWords({0x61616161});
        rewind();
        Sink sink;
        EXPECT_EQ(AParcel_readString(parcel_, &sink, Sink::allocateString), c.expected);
        // The length must be judged against the bytes present before memory is requested, or a few
        // bytes of input could demand a huge buffer.
        EXPECT_EQ(sink.calls, 0);
        EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
    }
}

TEST_F(ParcelTest, LyingArrayLengthsNeverReachTheAllocator) {
    // There is no case of 8 bytes in two words, as there is for strings: an array needs no
    // terminator, so that count is valid. ArrayThatFillsTheParcelExactlyIsRead covers it.
    const LengthCase cases[] = {
        {"longest possible count", INT32_MAX, 1, STATUS_NOT_ENOUGH_DATA},
        {"one byte more than there is", 9, 2, STATUS_NOT_ENOUGH_DATA},
        {"below minus one", -2, 4, STATUS_BAD_VALUE},
        {"most negative", INT32_MIN, 4, STATUS_BAD_VALUE},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        ASSERT_EQ(AParcel_writeInt32(parcel_, c.length), STATUS_OK);
        for (int i = 0; i < c.words; ++i) writeWords({0x61616161});
        rewind();
        Sink sink;
        EXPECT_EQ(AParcel_readByteArray(parcel_, &sink, Sink::allocateBytes), c.expected);
        EXPECT_EQ(sink.calls, 0);
        EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
    }
}

TEST_F(ParcelTest, ArrayThatFillsTheParcelExactlyIsRead) {
    // Each word is stored lowest byte first, so these two give the bytes 1 to 8 in order. The
    // count word and the array fill 4 + 8 = 12 bytes, which is where the read must end.
    writeWords({8, 0x04030201, 0x08070605});
    rewind();
    Sink sink;
    ASSERT_EQ(AParcel_readByteArray(parcel_, &sink, Sink::allocateBytes), STATUS_OK);
    EXPECT_EQ(sink.lengthAsked, 8);
    EXPECT_EQ(sink.storage[7], 8);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 12);
}

// The length is honest and there are bytes enough, but the one right after the text is 'z' rather
// than NUL. That alone must refuse the read, before the allocator is called.
TEST_F(ParcelTest, StringWithoutItsTerminatorIsRefused) {
    writeWords({4, 0x64636261, 0x7a7a7a7a});  // "abcd" then "zzzz" where the NUL belongs
    rewind();
    Sink sink;
    EXPECT_EQ(AParcel_readString(parcel_, &sink, Sink::allocateString), STATUS_BAD_VALUE);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
}

struct AllocatorCase {
    const char* name;
    bool nullValue;
    bool accept;
    bool giveNullBuffer;
    binder_status_t expected;
};

// Refusing a null value gives STATUS_UNEXPECTED_NULL, while refusing memory for a real value, or
// accepting without supplying any, gives STATUS_NO_MEMORY. Both the string and the array test run
// this table.
const AllocatorCase kAllocatorCases[] = {
    {"null value accepted", true, true, false, STATUS_OK},
    {"null value refused", true, false, false, STATUS_UNEXPECTED_NULL},
    {"value refused", false, false, false, STATUS_NO_MEMORY},
    {"value accepted without a buffer", false, true, true, STATUS_NO_MEMORY},
};

TEST_F(ParcelTest, AllocatorAnswersDecideTheStringRead) {
    for (const AllocatorCase& c : kAllocatorCases) {
        SCOPED_TRACE(c.name);
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        ASSERT_EQ(AParcel_writeString(parcel_, c.nullValue ? nullptr : "hi", c.nullValue ? -1 : 2),
                  STATUS_OK);
        rewind();
        Sink sink;
        sink.accept = c.accept;
        sink.giveNullBuffer = c.giveNullBuffer;
        EXPECT_EQ(AParcel_readString(parcel_, &sink, Sink::allocateString), c.expected);
        // Unlike the tests with false lengths, the data here is valid, so the allocator must be
        // asked exactly once, null value or not.
        EXPECT_EQ(sink.calls, 1);
        // The one case that succeeds reads a null string, which is just its length word, so the
        // position moves to 4. A refusal by the allocator must put the position back to 0.
        EXPECT_EQ(AParcel_getDataPosition(parcel_), c.expected == STATUS_OK ? 4 : 0);
    }
}

TEST_F(ParcelTest, AllocatorAnswersDecideTheArrayRead) {
    const int8_t two[] = {1, 2};
    for (const AllocatorCase& c : kAllocatorCases) {
        SCOPED_TRACE(c.name);
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        ASSERT_EQ(AParcel_writeByteArray(parcel_, c.nullValue ? nullptr : two, c.nullValue ? -1 : 2),
                  STATUS_OK);
        rewind();
        Sink sink;
        sink.accept = c.accept;
        sink.giveNullBuffer = c.giveNullBuffer;
        EXPECT_EQ(AParcel_readByteArray(parcel_, &sink, Sink::allocateBytes), c.expected);
        EXPECT_EQ(sink.calls, 1);
    }
    // An empty array needs no buffer.
    AParcel_delete(parcel_);
    parcel_ = AParcel_create();
    ASSERT_EQ(AParcel_writeByteArray(parcel_, nullptr, 0), STATUS_OK);
    rewind();
    Sink empty;
    // A null buffer with a real value fails in the table above, but with count 0 there is nothing
    // to copy, so the read must succeed.
    empty.giveNullBuffer = true;
    EXPECT_EQ(AParcel_readByteArray(parcel_, &empty, Sink::allocateBytes), STATUS_OK);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 4);
}

struct Utf8Case {
    const char* name;
    // A std::string rather than a C string, so that a case can hold an embedded NUL with its true
    // length.
    std::string bytes;
    bool valid;
};

// The invalid cases sit at the edges of the encoding. F4 8F BF BF is U+10FFFF, the last code
// point, and F4 90 80 80 would be U+110000. ED A0 80 and ED BF BF are the surrogates U+D800 and
// U+DFFF. The overlong forms spell small values in too many bytes: C1 BF is U+007F, which fits in
// one. In the long cases "\xFF" stays a separate literal because a hex escape would swallow a
// following 'a' as another digit.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "plain text", true},
    {"two-byte", "\xC3\xA9", true},
    {"three-byte", "\xE2\x82\xAC", true},
    {"four-byte", "\xF0\x9F\x98\x80", true},
    {"last code point", "\xF4\x8F\xBF\xBF", true},
    {"embedded NUL", std::string("a\0b", 3), true},
    {"overlong two-byte", "\xC0\x80", false},
    {"overlong two-byte high", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x80\xAF", false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
    {"high surrogate", "\xED\xA0\x80", false},
    {"low surrogate", "\xED\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"lead byte F5", "\xF5\x80\x80\x80", false},
    {"lead byte FF", "\xFF", false},
    {"lone continuation", "\x80", false},
    {"truncated three-byte", "\xE2\x82", false},
    {"truncated at the end of long ascii", "0123456789abcdef\xE2\x82", false},
    {"continuation missing", "\xE2\x28\xA1", false},
    {"bad byte after an ascii run", "01234567\xFF", false},
    // Long ASCII runs are checked many bytes at a time: a bad byte in any
    // word of such a step, or just after one, is still found.
    {"ascii of 40 bytes", std::string(40, 'a'), true},
    {"bad byte in the first word of 32", "\xFF" + std::string(39, 'a'), false},
    {"bad byte in the last word of 32", std::string(31, 'a') + "\xFF" + std::string(8, 'a'), false},
    {"bad byte right after 32", std::string(32, 'a') + "\xFF" + std::string(7, 'a'), false},
    {"bad byte after 64", std::string(64, 'a') + "\xFF", false},
    {"three-byte inside 32", std::string(20, 'a') + "\xE2\x82\xAC" + std::string(20, 'a'), true},
    {"surrogate inside 32", std::string(20, 'a') + "\xED\xA0\x80" + std::string(20, 'a'), false},
    {"truncated at the end of 32 ascii", std::string(32, 'a') + "\xE2\x82", false},
};

// Runs each case twice, once through the string writer and once through bytes laid out by hand.
// The second pass is needed because the writer refuses bad text, so it could never produce the
// input that tests the reader.
TEST_F(ParcelTest, OnlyWellFormedUtf8IsWrittenOrRead) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const int32_t length = static_cast<int32_t>(c.bytes.size());
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        EXPECT_EQ(AParcel_writeString(parcel_, c.bytes.data(), length),
                  c.valid ? STATUS_OK : STATUS_BAD_VALUE);
        if (!c.valid) {
            // The text has to be checked before anything is stored: a refused string must not
            // leave even its length word behind.
            EXPECT_EQ(AParcel_getDataSize(parcel_), 0);
        }

        // The same bytes laid out by hand must be refused on the way in too.
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        std::vector<int8_t> raw(c.bytes.begin(), c.bytes.end());
        raw.push_back(0);
        // An array's count word has the same form as a string's length word, and its bytes are not
        // checked as text, so this passes for a string up to the terminator.
        ASSERT_EQ(AParcel_writeByteArray(parcel_, raw.data(), length), STATUS_OK);  // count == length
        // Goes to the byte right after the text, which need not be a multiple of four. For a text
        // of one byte this is 5, and the zero word written there puts the NUL at byte 5.
        ASSERT_EQ(AParcel_setDataPosition(parcel_, 4 + length), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(parcel_, 0), STATUS_OK);  // NUL and padding
        rewind();
        Sink sink;
        EXPECT_EQ(AParcel_readString(parcel_, &sink, Sink::allocateString),
                  c.valid ? STATUS_OK : STATUS_BAD_VALUE);
        if (c.valid) {
            EXPECT_EQ(sink.text(), c.bytes);
        } else {
            // Bad text must be found in the parcel's own bytes, before the receiver is asked for a
            // buffer.
            EXPECT_EQ(sink.calls, 0);
        }
    }
}

// Each refused write must leave the parcel as it was. The INT32_MAX cases pass a source of a byte
// or two, so the size has to be rejected before any copying starts. A null string is valid with -1
// alone, whereas a null array may also have count 0, as the round trip shows.
TEST_F(ParcelTest, WriteArgumentsAreChecked) {
    const int8_t data[] = {1};
    struct Case {
        const char* name;
        // Takes the array as a parameter because a lambda with a capture could not convert to this
        // function pointer.
        binder_status_t (*write)(AParcel*, const int8_t*);
        binder_status_t expected;
    };
    const Case cases[] = {
        {"null string with a length",
         [](AParcel* p, const int8_t*) { return AParcel_writeString(p, nullptr, 3); },
         STATUS_UNEXPECTED_NULL},
        {"null string with length zero",
         [](AParcel* p, const int8_t*) { return AParcel_writeString(p, nullptr, 0); },
         STATUS_UNEXPECTED_NULL},
        {"string with a negative length",
         [](AParcel* p, const int8_t*) { return AParcel_writeString(p, "a", -1); }, STATUS_BAD_VALUE},
        {"string longer than any parcel",
         [](AParcel* p, const int8_t*) { return AParcel_writeString(p, "a", INT32_MAX); },
         STATUS_NO_MEMORY},
        {"null array with a count",
         [](AParcel* p, const int8_t*) { return AParcel_writeByteArray(p, nullptr, 2); },
         STATUS_UNEXPECTED_NULL},
        {"array count below minus one",
         [](AParcel* p, const int8_t* d) { return AParcel_writeByteArray(p, d, -2); }, STATUS_BAD_VALUE},
        {"array longer than any parcel",
         [](AParcel* p, const int8_t* d) { return AParcel_writeByteArray(p, d, INT32_MAX); },
         STATUS_NO_MEMORY},
        {"status header of a null status",
         [](AParcel* p, const int8_t*) { return AParcel_writeStatusHeader(p, nullptr); },
         STATUS_UNEXPECTED_NULL},
    };
    // One word goes in first, so size and position are both 4 and a failed write that reset or
    // advanced either would show.
    writeWords({1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(parcel_, data), c.expected);
        EXPECT_EQ(AParcel_getDataSize(parcel_), 4);
        EXPECT_EQ(AParcel_getDataPosition(parcel_), 4);
    }
}

TEST_F(ParcelTest, NullArgumentsAreRefused) {
    // These variables stay unset because every call that receives them is expected to fail, and no
    // check looks at their values.
    int32_t i32;
    int64_t i64;
    bool flag;
    AIBinder* binder;
    AStatus* status;
    Sink sink;
    AStatus* ok = AStatus_newOk();
    EXPECT_EQ(AParcel_writeInt32(nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeInt64(nullptr, 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeBool(nullptr, true), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeString(nullptr, "a", 1), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeByteArray(nullptr, nullptr, 0), STATUS_UNEXPECTED_NULL);
    // A null binder is a legal value to write, so the error here can come from the null parcel
    // alone.
    EXPECT_EQ(AParcel_writeStrongBinder(nullptr, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_writeStatusHeader(nullptr, ok), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_setDataPosition(nullptr, 0), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt32(nullptr, &i32), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt64(nullptr, &i64), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readBool(nullptr, &flag), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStrongBinder(nullptr, &binder), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(nullptr, &status), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(nullptr, &sink, Sink::allocateString), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readByteArray(nullptr, &sink, Sink::allocateBytes), STATUS_UNEXPECTED_NULL);

    // Sixteen bytes are enough for the fixed-size values, and 1 followed by 2 even forms a valid
    // one-byte string. The errors below therefore come from the null argument and not from the
    // data.
    writeWords({1, 2, 3, 4});
    rewind();
    EXPECT_EQ(AParcel_readInt32(parcel_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readInt64(parcel_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readBool(parcel_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStrongBinder(parcel_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(parcel_, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readString(parcel_, &sink, nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readByteArray(parcel_, &sink, nullptr), STATUS_UNEXPECTED_NULL);
    // One check covers all the calls above, since none of them may move the position.
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
    // These two return a plain number rather than a status, so a null parcel is reported as 0.
    EXPECT_EQ(AParcel_getDataSize(nullptr), 0);
    EXPECT_EQ(AParcel_getDataPosition(nullptr), 0);
    AParcel_delete(nullptr);
    AStatus_delete(ok);
}

// The words at 8 are byte for byte what writing a null binder produces, yet they must not be read
// as one. The parcel therefore has to know where objects were really written, and cannot recognise
// them by content.
TEST_F(ParcelTest, BytesThatLookLikeABinderObjectAreNotOne) {
    writeWords({0x72646e62 /* "bndr" */, 0, 0x6c6c756e /* "null" */, 0});
    for (int32_t at : {0, 8}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(AParcel_setDataPosition(parcel_, at), STATUS_OK);
        // A marker address that is never dereferenced. Finding it unchanged afterwards shows that
        // a refused read does not touch its output.
        AIBinder* binder = reinterpret_cast<AIBinder*>(0x1);
        EXPECT_EQ(AParcel_readStrongBinder(parcel_, &binder), STATUS_BAD_TYPE);
        EXPECT_EQ(binder, reinterpret_cast<AIBinder*>(0x1));
        EXPECT_EQ(AParcel_getDataPosition(parcel_), at);
    }
}

TEST_F(ParcelTest, BinderIsOnlyReadWhereItWasWritten) {
    test_service::Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    // Moves the object to bytes 4 to 11. The eight bytes from position 2 cover 2 to 9 and those
    // from 0 cover 0 to 7, so both attempts overlap the object without starting at its first byte.
    writeWords({1});
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, binder), STATUS_OK);
    AIBinder* read = nullptr;
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 2), STATUS_OK);  // inside it
    EXPECT_EQ(AParcel_readStrongBinder(parcel_, &read), STATUS_BAD_TYPE);
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 0), STATUS_OK);  // overlapping it
    EXPECT_EQ(AParcel_readStrongBinder(parcel_, &read), STATUS_BAD_TYPE);
    EXPECT_EQ(read, nullptr);
    // The test's reference and the parcel's: the refused reads must not have taken one.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(binder);
    AParcel_delete(parcel_);
    parcel_ = nullptr;
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(ParcelTest, OverwritingABinderObjectDropsItsReference) {
    test_service::Probe probe;
    AIBinder* binder = test_service::newProbeBinder(&probe);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, binder), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, binder), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    // Half over the first object.
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 4), STATUS_OK);
    // The two objects lie at 0 to 7 and 8 to 15. This word covers 4 to 7, so the first object is
    // damaged and its reference released, while the second must stay readable at 8.
    ASSERT_EQ(AParcel_writeInt32(parcel_, 0), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder* read = nullptr;
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 0), STATUS_OK);
    EXPECT_EQ(AParcel_readStrongBinder(parcel_, &read), STATUS_BAD_TYPE);
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 8), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(parcel_, &read), STATUS_OK);
    EXPECT_EQ(read, binder);
    AIBinder_decStrong(read);
    // Rewriting the remaining object with the same binder keeps it alive.
    AIBinder_decStrong(binder);
    ASSERT_EQ(AParcel_setDataPosition(parcel_, 8), STATUS_OK);
    // The new reference has to be taken before the old one is dropped. In the other order the
    // count would go from 1 to 0 and destroy the binder halfway through the write.
    ASSERT_EQ(AParcel_writeStrongBinder(parcel_, binder), STATUS_OK);
    EXPECT_EQ(probe.destroyed, 0);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    AParcel_delete(parcel_);
    parcel_ = nullptr;
    EXPECT_EQ(probe.destroyed, 1);
}

struct HeaderCase {
    const char* name;
    // Builds a new status for the case, which the test owns and must delete.
    AStatus* (*make)();
    binder_exception_t exception;
    int32_t serviceSpecific;
    // A status without a message is expected to report an empty string, not a null pointer.
    const char* message;
};

TEST_F(ParcelTest, StatusHeaderRoundTripsEachKindOfStatus) {
    const HeaderCase cases[] = {
        {"ok", [] { return AStatus_newOk(); }, EX_NONE, 0, ""},
        {"exception", [] { return AStatus_fromExceptionCode(EX_UNSUPPORTED_OPERATION); },
         EX_UNSUPPORTED_OPERATION, 0, ""},
        {"exception with message",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "st\xC3\xA4te"); },
         EX_ILLEGAL_STATE, 0, "st\xC3\xA4te"},
        {"service specific", [] { return AStatus_fromServiceSpecificError(-5); }, EX_SERVICE_SPECIFIC,
         -5, ""},
        {"service specific with message",
         [] { return AStatus_fromServiceSpecificErrorWithMessage(12, "twelve"); }, EX_SERVICE_SPECIFIC,
         12, "twelve"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        AStatus* sent = c.make();
        ASSERT_EQ(AParcel_writeStatusHeader(parcel_, sent), STATUS_OK);
        // A marker behind the header: reading it back correctly proves that the header reader
        // consumed exactly its own bytes, whatever the length of the message.
        writeWords({0xabcd});
        rewind();
        AStatus* received = nullptr;
        ASSERT_EQ(AParcel_readStatusHeader(parcel_, &received), STATUS_OK);
        EXPECT_EQ(AStatus_isOk(received), c.exception == EX_NONE);
        EXPECT_EQ(AStatus_getExceptionCode(received), c.exception);
        EXPECT_EQ(AStatus_getServiceSpecificError(received), c.serviceSpecific);
        EXPECT_STREQ(AStatus_getMessage(received), c.message);
        int32_t after = 0;
        ASSERT_EQ(AParcel_readInt32(parcel_, &after), STATUS_OK);
        EXPECT_EQ(after, 0xabcd);
        AStatus_delete(received);
        AStatus_delete(sent);
    }
}

TEST_F(ParcelTest, TransactionFailureNeverTravelsInAStatusHeader) {
    AStatus* failed = AStatus_fromStatus(STATUS_DEAD_OBJECT);
    // The write returns the failure that the status carries instead of encoding it, and the parcel
    // stays empty.
    EXPECT_EQ(AParcel_writeStatusHeader(parcel_, failed), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AParcel_getDataSize(parcel_), 0);
    AStatus_delete(failed);

    // Apart from its exception code this is a well-formed header, with -1 as the length of a null
    // message, so the code itself must cause the refusal.
    writeWords({static_cast<uint32_t>(EX_TRANSACTION_FAILED), 0, 0xffffffff});
    rewind();
    AStatus* received = nullptr;
    EXPECT_EQ(AParcel_readStatusHeader(parcel_, &received), STATUS_BAD_VALUE);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
}

// The headers are laid out as exception code, a zero word and the message as a string, so the
// message must obey the string rules: length 100 with four bytes left is missing data, and
// 0xfffffffe is -2. In the last case the byte FF is followed by a proper NUL, which leaves the
// encoding as its one fault.
TEST_F(ParcelTest, MalformedStatusHeadersAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        binder_status_t expected;
    };
    const Case cases[] = {
        {"message missing", {static_cast<uint32_t>(EX_SECURITY), 0}, STATUS_NOT_ENOUGH_DATA},
        {"message longer than the data", {static_cast<uint32_t>(EX_SECURITY), 0, 100, 0}, STATUS_NOT_ENOUGH_DATA},
        {"message length below minus one", {static_cast<uint32_t>(EX_SECURITY), 0, 0xfffffffe}, STATUS_BAD_VALUE},
        {"message not UTF-8", {static_cast<uint32_t>(EX_SECURITY), 0, 1, 0x000000ff}, STATUS_BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        for (uint32_t w : c.words) writeWords({w});
        rewind();
        AStatus* received = nullptr;
        EXPECT_EQ(AParcel_readStatusHeader(parcel_, &received), c.expected);
        EXPECT_EQ(received, nullptr);
        EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
    }
}

TEST_F(ParcelTest, GrowsPastItsInlineBufferIntact) {
    std::vector<int8_t> big(5000);
    // Keeps the low eight bits of i * 31, so neighbouring bytes differ and the pattern repeats
    // after 256. Bytes lost or shifted while the parcel grows would then show in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int8_t>(i * 31);
    writeWords({42});
    ASSERT_EQ(AParcel_writeByteArray(parcel_, big.data(), static_cast<int32_t>(big.size())), STATUS_OK);
    rewind();
    int32_t first = 0;
    ASSERT_EQ(AParcel_readInt32(parcel_, &first), STATUS_OK);
    EXPECT_EQ(first, 42);
    Sink sink;
    ASSERT_EQ(AParcel_readByteArray(parcel_, &sink, Sink::allocateBytes), STATUS_OK);
    // Must stop the test on a mismatch, because the memcmp below reads big.size() bytes from both
    // buffers.
    ASSERT_EQ(sink.storage.size(), big.size());
    EXPECT_EQ(std::memcmp(sink.storage.data(), big.data(), big.size()), 0);
}

// Replays tests/data/malformed_parcels.txt; its header says the format.
TEST_F(ParcelTest, MalformedParcelsFromTheDataFile) {
    std::string path = __FILE__;
    // Finds the data next to this source file, so the source tree must be reachable when the test
    // runs. If __FILE__ has no slash, npos + 1 wraps to 0 and the path becomes relative to the
    // working directory.
    path = path.substr(0, path.find_last_of('/') + 1) + "data/malformed_parcels.txt";
    std::ifstream file(path);
    ASSERT_TRUE(file.is_open()) << path;

    // The status names that the data file may use. A name not listed here fails the test, so a new
    // one needs an entry first.
    const std::map<std::string, binder_status_t> statuses = {
        {"STATUS_OK", STATUS_OK},
        {"STATUS_NOT_ENOUGH_DATA", STATUS_NOT_ENOUGH_DATA},
        {"STATUS_BAD_VALUE", STATUS_BAD_VALUE},
        {"STATUS_BAD_TYPE", STATUS_BAD_TYPE},
    };
    using Reader = binder_status_t (*)(const AParcel*, Sink*);
    // Maps the first field of a line to the read to try. All entries share one signature, and
    // those of fixed size ignore the Sink.
    const std::map<std::string, Reader> readers = {
        {"int32", [](const AParcel* p, Sink*) { int32_t v; return AParcel_readInt32(p, &v); }},
        {"int64", [](const AParcel* p, Sink*) { int64_t v; return AParcel_readInt64(p, &v); }},
        {"bool", [](const AParcel* p, Sink*) { bool v; return AParcel_readBool(p, &v); }},
        {"string", [](const AParcel* p, Sink* s) { return AParcel_readString(p, s, Sink::allocateString); }},
        {"bytes", [](const AParcel* p, Sink* s) { return AParcel_readByteArray(p, s, Sink::allocateBytes); }},
        {"binder",
         [](const AParcel* p, Sink*) {
             // Starts as null so that the release below does not act on an indeterminate pointer
             // when the read fails. After a successful read it gives back the reference received.
             AIBinder* b = nullptr;
             binder_status_t status = AParcel_readStrongBinder(p, &b);
             AIBinder_decStrong(b);
             return status;
         }},
        {"status",
         [](const AParcel* p, Sink*) {
             AStatus* st = nullptr;
             binder_status_t status = AParcel_readStatusHeader(p, &st);
             AStatus_delete(st);
             return status;
         }},
    };

    int replayed = 0;
    std::string line;
    // Counts every line, skipped ones included, so the number in a failure message matches the
    // file.
    for (int number = 1; std::getline(file, line); ++number) {
        // Cuts off a comment. Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string reader, expected;
        // Nothing is left on a blank or comment line, so it is passed over and not counted as
        // replayed.
        if (!(fields >> reader)) continue;
        SCOPED_TRACE("line " + std::to_string(number) + ": " + line);
        ASSERT_TRUE(fields >> expected);
        // Checked before the lookups below, because at() would throw on an unknown name.
        ASSERT_EQ(readers.count(reader), 1u);
        ASSERT_EQ(statuses.count(expected), 1u);

        AParcel_delete(parcel_);
        parcel_ = AParcel_create();
        std::string word;
        while (fields >> word) {
            // Each word is eight hex digits naming four bytes in parcel order, two digits a byte.
            // "01000000" gives 01 00 00 00, which is the int32 1 on a little-endian machine, so
            // the file shows the bytes as they lie in the parcel.
            ASSERT_EQ(word.size(), 8u);
            uint8_t b[4];
            for (int i = 0; i < 4; ++i) {
                b[i] = static_cast<uint8_t>(std::strtoul(word.substr(2 * i, 2).c_str(), nullptr, 16));
            }
            int32_t value;
            // Copying keeps the bytes in the order given in the file, where assembling the value
            // by arithmetic would have to choose one.
            std::memcpy(&value, b, 4);
            ASSERT_EQ(AParcel_writeInt32(parcel_, value), STATUS_OK);
        }
        rewind();
        Sink sink;
        const binder_status_t status = readers.at(reader)(parcel_, &sink);
        EXPECT_EQ(status, statuses.at(expected));
        // A line that expects a failure also checks the two general rules: the position is back at
        // 0 and no memory was requested.
        if (status != STATUS_OK) {
            EXPECT_EQ(AParcel_getDataPosition(parcel_), 0);
            EXPECT_EQ(sink.calls, 0);
        }
        ++replayed;
    }
    // Without this, a data file with no usable lines would pass with nothing tested.
    EXPECT_GT(replayed, 0);
}

}  // namespace
