/*
 * Checks the order of directory entries, first pair by pair and then over a whole list. Each check
 * takes two routes: listing_order compares names directly, while listing_order_keyed uses keys
 * made beforehand by listing_key_of. Both must agree: the way up first, directories before files,
 * then names compared without ASCII case, with the bytes deciding a tie. A change to one route
 * therefore has to be matched in the other.
 */
#include "content/listing_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
// Reduces a comparison result to -1, 0 or 1, because the tables fix only its direction and not its
// size: 5 gives 1 - 0 = 1, and -5 gives 0 - 1 = -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}
} // namespace

TEST(ListingOrder, PairsOfEntries)
{
    // Some rows tell close rules apart. "_" is 0x5F, between "Z" (0x5A) and "z" (0x7A), so "_x"
    // comes before "Z" only when letters fold to lower case. In "0123456G" against "0123456f" the
    // folded g comes after f, although the byte G is lower. Names equal after folding are decided
    // by their first differing byte: F before f at the sixteenth byte outweighs the later a
    // against A.
    struct row {
        const char* label;
        const char* a;
        int a_is_directory;
        const char* b;
        int b_is_directory;
        int expected; // -1: a first, 0: the same entry, 1: b first
    } rows[] = {
        {"the way up before a directory", "..", 1, "a", 1, -1},
        {"the way up before a file", "..", 1, "a", 0, -1},
        {"the way up before a name that sorts lower", "..", 1, "!", 1, -1},
        {"the way up before a directory named with dots", "..", 1, "...", 1, -1},
        {"a directory before a file", "zeta", 1, "alpha", 0, -1},
        {"a directory before a file of a lower name", "b", 1, "A", 0, -1},
        {"files by name", "apple.txt", 0, "banana.txt", 0, -1},
        {"directories by name", "img", 1, "docs", 1, 1},
        {"case does not count first", "Banana", 0, "apple", 0, 1},
        {"capitals among lower case", "a", 0, "B", 0, -1},
        {"equal without case: capitals first by byte", "README", 0, "readme", 0, -1},
        {"equal without case: one capital decides", "readMe", 0, "readme", 0, -1},
        {"a shorter name first", "a", 0, "ab", 0, -1},
        {"a name before its longer form with a capital", "ab", 0, "AbC", 0, -1},
        {"a digit before a letter", "1.txt", 0, "a.txt", 0, -1},
        {"digits by their bytes, not their value", "10.txt", 0, "9.txt", 0, -1},
        {"an underscore before the letters, which compare as lower case", "_x", 0, "Z", 0, -1},
        {"a blank before a letter", "a b", 0, "ab", 0, -1},
        {"a dot name among the others", ".hidden", 0, "a", 0, -1},
        {"UTF-8 after ASCII", "\xC3\xA9t\xC3\xA9", 0, "z", 0, 1},
        {"UTF-8 by its bytes, not folded", "\xC3\x89", 0, "\xC3\xA9", 0, -1},
        {"the same file", "a.txt", 0, "a.txt", 0, 0},
        {"the same directory", "img", 1, "img", 1, 0},
        {"a directory and a file of one name", "same", 1, "same", 0, -1},
        {"names of 16 bytes differing in the last", "0123456789abcdeF", 0, "0123456789abcdeg", 0, -1},
        {"names of 8 bytes differing in the last", "0123456G", 0, "0123456f", 0, 1},
        {"a name of 16 bytes before its longer form", "0123456789abcdef", 0, "0123456789abcdef0", 0, -1},
        {"long names differing after 16 bytes", "0123456789abcdef-b", 0, "0123456789ABCDEF-a", 0, 1},
        {"long names differing only in case after 16 bytes", "0123456789abcdef-A", 0, "0123456789abcdef-a", 0,
         -1},
        {"long names differing in case before and after 16 bytes", "0123456789abcdeF-a", 0, "0123456789abcdef-A",
         0, -1},
        {"the same long name", "0123456789abcdef-same", 0, "0123456789abcdef-same", 0, 0},
        {"a UTF-8 byte within the first 16", "0123456789abcd\xC3\xA9", 0, "0123456789abcdz", 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(sign(listing_order(r.a, r.a_is_directory, r.b, r.b_is_directory)), r.expected);
        // Sorting relies on swapped arguments giving the opposite sign. For equal entries -0 is
        // still 0, so those rows hold both ways.
        EXPECT_EQ(sign(listing_order(r.b, r.b_is_directory, r.a, r.a_is_directory)), -r.expected)
            << "the other way round";
        // The keys taken once for a sort must give each comparison the same sign.
        listing_key key_a = listing_key_of(r.a, r.a_is_directory);
        listing_key key_b = listing_key_of(r.b, r.b_is_directory);
        // The keyed call takes the names as well as the keys, so each key must be passed with the
        // name it was made from.
        EXPECT_EQ(sign(listing_order_keyed(&key_a, r.a, &key_b, r.b)), r.expected) << "by the keys";
        EXPECT_EQ(sign(listing_order_keyed(&key_b, r.b, &key_a, r.a)), -r.expected)
            << "by the keys, the other way round";
    }
}

TEST(ListingOrder, SortsAWholeDirectory)
{
    struct entry {
        std::string name;
        int is_directory;
    };
    std::vector<entry> entries = {
        {"b.txt", 0}, {"Zoo", 1}, {"A.txt", 0}, {"..", 1}, {"a.txt", 0}, {"img", 1},
        {"_notes", 0}, {"Docs", 1}, {"10.txt", 0}, {"9.txt", 0}, {"\xC3\xA9.txt", 0}, {"B.txt", 0},
    };
    // "A.txt" and "a.txt" tie after folding, and 0x41 comes before 0x61. No two entries compare
    // equal, so std::sort, which is not stable, can give only this one result.
    std::vector<std::string> expected = {"..", "Docs", "img", "Zoo", "10.txt", "9.txt", "_notes",
                                         "A.txt", "a.txt", "B.txt", "b.txt", "\xC3\xA9.txt"};
    // Sorting a copy leaves the entries in their mixed order for the second pass.
    std::vector<entry> by_names = entries;
    std::sort(by_names.begin(), by_names.end(), [](const entry& x, const entry& y) {
        // The test must be strictly below 0: std::sort requires that an entry is not less than
        // itself.
        return listing_order(x.name.c_str(), x.is_directory, y.name.c_str(), y.is_directory) < 0;
    });
    std::vector<std::string> got;
    for (const entry& e : by_names)
        got.push_back(e.name);
    EXPECT_EQ(got, expected);

    // Keeping the key beside its entry makes the two move together when the sort swaps elements.
    struct keyed_entry {
        entry e;
        listing_key key;
    };
    std::vector<keyed_entry> by_keys;
    for (const entry& e : entries)
        by_keys.push_back({e, listing_key_of(e.name.c_str(), e.is_directory)});
    std::sort(by_keys.begin(), by_keys.end(), [](const keyed_entry& x, const keyed_entry& y) {
        return listing_order_keyed(&x.key, x.e.name.c_str(), &y.key, y.e.name.c_str()) < 0;
    });
    got.clear();
    for (const keyed_entry& k : by_keys)
        got.push_back(k.e.name);
    EXPECT_EQ(got, expected) << "by the keys";
}
