/*
 * Pins down the bounded string helpers at the edges of their size argument: text that fits, text
 * that is cut, a full buffer, a size of zero and a missing terminator. The copying and appending
 * calls return the length the uncut text would have had, so a result of size or more means
 * something was lost. Tables of rows drive the larger tests.
 */
#include "platform/bounded.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

TEST(CopyBounded, CopiesCutsAndReportsSourceLength)
{
    struct row {
        const char* label;
        const char* src;
        std::size_t size;
        const char* expected;
    } rows[] = {
        {"fits", "abc", 8, "abc"},
        {"exactly one short", "abcdefg", 8, "abcdefg"},
        {"cut at size - 1", "abcdefgh", 8, "abcdefg"},
        {"size 1 gives empty", "abc", 1, ""},
        {"empty source", "", 4, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char dst[16];
        // The fill is not a terminator, so the byte at r.size changes only if the copy runs over.
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(copy_bounded(dst, r.src, r.size), std::strlen(r.src));
        EXPECT_STREQ(dst, r.expected);
        EXPECT_EQ(dst[r.size], 'x') << "no byte written past size";
    }
}

TEST(CopyBounded, SizeZeroWritesNothing)
{
    char dst[4] = {'x', 'x', 'x', 'x'};
    // With no room at all, not even a terminator may be written, yet the source length still comes
    // back.
    EXPECT_EQ(copy_bounded(dst, "abc", 0), 3u);
    EXPECT_EQ(dst[0], 'x');
}

TEST(AppendBounded, AppendsCutsAndReportsFullLength)
{
    struct row {
        const char* label;
        const char* start;
        const char* src;
        std::size_t size;
        const char* expected;
        // Length of start plus length of src, whatever was cut: 5 + 5 = 10 in the "cut" row,
        // though 8 bytes hold only 7 characters.
        std::size_t result;
    } rows[] = {
        {"fits", "ab", "cd", 8, "abcd", 4},
        {"cut", "abcde", "fghij", 8, "abcdefg", 10},
        {"already full", "abcdefg", "x", 8, "abcdefg", 8},
        {"empty destination", "", "xyz", 8, "xyz", 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char dst[16];
        std::memset(dst, 'x', sizeof dst);
        std::strcpy(dst, r.start);
        EXPECT_EQ(append_bounded(dst, r.src, r.size), r.result);
        EXPECT_STREQ(dst, r.expected);
    }
}

TEST(AppendBounded, UnterminatedDestinationIsLeftAlone)
{
    char dst[4] = {'a', 'b', 'c', 'd'};
    // No terminator lies within the 4 bytes, so the destination counts as 4 long and nothing is
    // appended.
    EXPECT_EQ(append_bounded(dst, "xy", 4), 4u + 2u);
    EXPECT_EQ(std::memcmp(dst, "abcd", 4), 0);
}

TEST(AppendDecimal, WritesAsPrintfDoesAndCutsAtSize)
{
    struct row {
        const char* label;
        const char* before;
        long long value;
        std::size_t size;
        const char* expected;
        std::size_t returned;
    } rows[] = {
        {"zero", "", 0, 16, "0", 1},
        {"after text", "n=", 416, 16, "n=416", 5},
        {"negative", "", -7, 16, "-7", 2},
        {"largest", "", LLONG_MAX, 32, "9223372036854775807", 19},
        {"most negative", "", LLONG_MIN, 32, "-9223372036854775808", 20},
        {"cut at size - 1", "ab", 12345, 5, "ab12", 7},
        {"full already", "abc", 9, 4, "abc", 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char dst[40];
        std::memset(dst, 'x', sizeof dst);
        // The + 1 brings the terminator along, which marks where the number is to be appended.
        std::memcpy(dst, r.before, std::strlen(r.before) + 1);
        EXPECT_EQ(append_decimal(dst, r.value, r.size), r.returned);
        EXPECT_STREQ(dst, r.expected);
        EXPECT_EQ(dst[r.size], 'x') << "no byte written past size";
    }
}

TEST(BoundedLength, StopsAtTerminatorOrMax)
{
    EXPECT_EQ(bounded_length("abc", 10), 3u);
    EXPECT_EQ(bounded_length("abcdef", 4), 4u);
    // There is no fourth byte to read, so the count has to stop at max.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(bounded_length(unterminated, 3), 3u);
    EXPECT_EQ(bounded_length("", 5), 0u);
}
