/*
 * Checks two questions about paths on Windows: whether path_names_windows_device finds a reserved
 * device name or a colon, and whether path_has_windows_trimmed_segment finds a segment ending in a
 * dot or blank. Tables for the first go through check_rows, which tries each name in two forms;
 * the second has a table of its own. Results are compared with exactly 1 or 0, and both functions
 * must accept a null pointer and answer 0.
 */
#include "platform/device_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// The label is kept apart from the name because many names hold blanks or bytes that do not print
// well in a failure message.
struct row {
    std::string label;
    std::string name; // a request target as decoded, starting with "/"
    int expected;
};

// Every row is checked as the dispatcher hands it over ("." before the target) and bare.
void check_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        // "/CON" is tried as "./CON" and as "/CON", so the result may not depend on the leading
        // dot. The list holds temporary strings that live until the loop ends, which keeps c_str()
        // valid inside it.
        for (const std::string& path : {"." + r.name, r.name}) {
            SCOPED_TRACE(r.label + ": " + path);
            EXPECT_EQ(path_names_windows_device(path.c_str()), r.expected);
        }
    }
}
} // namespace

// The dollar sign belongs to the names CONIN$, CONOUT$ and CLOCK$; without it they are ordinary
// names, as OrdinaryNames checks.
TEST(WindowsDeviceName, ReservedNamesInAnyCase)
{
    check_rows({
        {"CON", "/CON", 1},
        {"con", "/con", 1},
        {"Con", "/Con", 1},
        {"PRN", "/PRN", 1},
        {"prn", "/prn", 1},
        {"AUX", "/AUX", 1},
        {"aux", "/aux", 1},
        {"aUx", "/aUx", 1},
        {"NUL", "/NUL", 1},
        {"nul", "/nul", 1},
        {"COM1", "/COM1", 1},
        {"com1", "/com1", 1},
        {"Com5", "/Com5", 1},
        {"COM9", "/COM9", 1},
        {"LPT1", "/LPT1", 1},
        {"lpt4", "/lpt4", 1},
        {"LPT9", "/LPT9", 1},
        {"CONIN$", "/CONIN$", 1},
        {"conin$", "/conin$", 1},
        {"CONOUT$", "/CONOUT$", 1},
        {"ConOut$", "/ConOut$", 1},
        {"CLOCK$", "/CLOCK$", 1},
        {"clock$", "/clock$", 1},
    });
}

// Builds the 18 names from COM1 to COM9 and lpt1 to lpt9, each with an extension. The digit 0 is
// left out because com0 and LPT0 are expected to be ordinary.
TEST(WindowsDeviceName, EveryNumberedPort)
{
    for (const char* prefix : {"COM", "lpt"}) {
        for (char digit = '1'; digit <= '9'; digit++) {
            std::string name = std::string("/") + prefix + digit + ".txt";
            SCOPED_TRACE(name);
            EXPECT_EQ(path_names_windows_device(name.c_str()), 1);
        }
    }
}

// Windows also takes superscript one, two and three as port digits; in UTF-8 they are C2 B9, C2 B2
// and C2 B3. They are not neighbours, so a check for the span B2 to B9 would wrongly accept B4 and
// B5. The digit must also end the name, hence 0 for two superscripts. One literal is split before
// its "1" because a hex escape takes in every hex digit that follows it.
TEST(WindowsDeviceName, SuperscriptDigits)
{
    check_rows({
        {"COM superscript one", "/COM\xC2\xB9", 1},
        {"com superscript two", "/com\xC2\xB2", 1},
        {"Com superscript three", "/Com\xC2\xB3", 1},
        {"LPT superscript one", "/LPT\xC2\xB9", 1},
        {"lpt superscript two", "/lpt\xC2\xB2", 1},
        {"LPT superscript three", "/LPT\xC2\xB3", 1},
        {"COM superscript one with an extension", "/COM\xC2\xB9.txt", 1},
        {"lpt superscript three with an extension", "/lpt\xC2\xB3.html", 1},
        {"COM superscript zero (U+2070)", "/COM\xE2\x81\xB0", 0},
        {"COM superscript four (U+2074)", "/COM\xE2\x81\xB4", 0},
        {"COM acute accent (C2 B4)", "/COM\xC2\xB4", 0},
        {"COM micro sign (C2 B5)", "/COM\xC2\xB5", 0},
        {"COM lead byte alone", "/COM\xC2", 0},
        {"COM lead byte before a dot", "/COM\xC2.txt", 0},
        {"CON superscript one", "/CON\xC2\xB9", 0},
        {"COM two superscripts", "/COM\xC2\xB9\xC2\xB9", 0},
        {"COM superscript one and a digit", "/COM\xC2\xB9" "1", 0},
    });
}

// The name compared is what stands before the segment's first dot, less its trailing blanks:
// "con.tar.gz" gives "con" and "lpt1 . .txt" gives "lpt1". Cutting at the last dot instead would
// leave "con.tar" and miss the device.
TEST(WindowsDeviceName, AnyExtensionAndTrailingBlanks)
{
    check_rows({
        {"com1.txt", "/com1.txt", 1},
        {"aux.txt", "/aux.txt", 1},
        {"nul.txt", "/nul.txt", 1},
        {"PRN.HTML", "/PRN.HTML", 1},
        {"con.tar.gz", "/con.tar.gz", 1},
        {"clock$.x", "/clock$.x", 1},
        {"trailing dot", "/con.", 1},
        {"trailing dots", "/con...", 1},
        {"trailing blank", "/con ", 1},
        {"trailing blanks", "/nul   ", 1},
        {"blank before the extension", "/aux .txt", 1},
        {"blanks and dots", "/lpt1 . .txt", 1},
        {"dot alone as the extension of COM1", "/COM1.", 1},
        {"empty extension then more", "/aux..txt", 1},
    });
}

// Each segment counts, not just the last, and a backslash separates as a slash does, since Windows
// accepts both. "/con/file.txt" is therefore a hit although its file name is ordinary.
TEST(WindowsDeviceName, InAnyDirectoryWithEitherSeparator)
{
    check_rows({
        {"in a directory", "/sub/aux.html", 1},
        {"two directories down", "/a/b/com3.log", 1},
        {"as a directory", "/con/file.txt", 1},
        {"as a middle directory", "/a/nul/b.txt", 1},
        {"after a double slash", "//aux", 1},
        {"with a trailing slash", "/prn/", 1},
        {"backslash before it", "/sub\\aux.html", 1},
        {"backslash after it", "/aux\\file.txt", 1},
        {"backslashes only", "\\a\\b\\lpt2", 1},
        {"mixed separators", "/a\\b/CONOUT$.txt", 1},
        {"directory with an extension", "/com1.d/x.txt", 1},
        {"trailing blank then a separator", "/con /x", 1},
    });
}

// One colon anywhere is enough, whatever surrounds it. That covers device names written with their
// colon, drive letters and NTFS streams such as "index.html::$DATA" with a single rule, at the
// price of also catching "a:b.txt".
TEST(WindowsDeviceName, AnyColon)
{
    check_rows({
        {"COM1 with its colon", "/COM1:", 1},
        {"AUX with its colon", "/AUX:", 1},
        {"a colon inside a name", "/a:b.txt", 1},
        {"a drive letter", "/C:/Windows/win.ini", 1},
        {"a drive letter after a slash", "/Z:", 1},
        {"an alternate data stream", "/index.html::$DATA", 1},
        {"a named stream", "/a.txt:secret", 1},
        {"a colon at the end", "/file:", 1},
        {"a colon alone", "/:", 1},
        {"a colon in a directory", "/d:x/a.txt", 1},
    });
    EXPECT_EQ(path_names_windows_device(":"), 1);
}

// Near misses that a looser comparison would catch. A prefix match would hit "console.txt" and
// "com10", a search inside the name "annul.txt", and a look at the extension "file.aux". In
// "/.con" the part before the first dot is empty, so it is no device either.
TEST(WindowsDeviceName, OrdinaryNames)
{
    check_rows({
        {"root", "/", 0},
        {"a file", "/index.html", 0},
        {"console.txt", "/console.txt", 0},
        {"com10", "/com10", 0},
        {"COM10.txt", "/COM10.txt", 0},
        {"com0", "/com0", 0},
        {"LPT0.txt", "/LPT0.txt", 0},
        {"lpt", "/lpt", 0},
        {"com", "/com", 0},
        {"auxiliary.html", "/auxiliary.html", 0},
        {"null.txt", "/null.txt", 0},
        {"nul inside a name", "/annul.txt", 0},
        {"prn behind a prefix", "/xprn", 0},
        {"con after a leading dot", "/.con", 0},
        {"aux as an extension", "/file.aux", 0},
        {"nul as a second extension", "/a.nul.txt", 0},
        {"conin without its dollar", "/conin", 0},
        {"conout without its dollar", "/conout.txt", 0},
        {"clock without its dollar", "/clock", 0},
        {"conin$ with a letter after it", "/coNIn$x", 0},
        {"com1 with a letter", "/com1x", 0},
        {"com with a blank before its digit", "/com 1", 0},
        {"com with a letter digit", "/comA", 0},
        {"a dot segment", "/./a.txt", 0},
        {"a name with blanks", "/a b.txt", 0},
        {"non-ASCII name", "/Gr\xC3\xBC\xC3\x9F" "e.txt", 0},
        {"device name inside a directory name", "/consoles/aux2/x", 0},
        {"backslash inside ordinary names", "/a\\b\\c.txt", 0},
    });
    // Called directly because check_rows would turn the empty name into "." for one of its two
    // tries, and a std::string cannot carry a null pointer.
    EXPECT_EQ(path_names_windows_device(""), 0);
    EXPECT_EQ(path_names_windows_device(nullptr), 0);
}

// Windows strips a trailing dot or blank from a name, so such a segment would reach another file.
TEST(WindowsTrimmedSegment, TrailingDotsAndBlanks)
{
    // The segments "." and ".." are exempt although they end in a dot, since they are path steps
    // and not names; three dots are not exempt. An empty segment, from a doubled or final slash,
    // has no last character to test. Only the end of a segment matters, so a leading or inner
    // blank gives 0.
    struct trimmed_row {
        const char* label;
        const char* path;
        int expected;
    } rows[] = {
        {"a file name ending in a dot", ".//page.html.", 1},
        {"a file name ending in a blank", ".//page.html ", 1},
        {"a directory ending in a dot", ".//dir./", 1},
        {"a directory ending in a dot, no slash", ".//dir.", 1},
        {"a directory ending in a blank inside the path", ".//dir /page.html", 1},
        {"two trailing dots", ".//page..", 1},
        {"three dots", ".//...", 1},
        {"a dot and a blank", ".//a. ", 1},
        {"a blank alone", ".// ", 1},
        {"a segment ending in a dot before a backslash", ".//dir.\\page.html", 1},
        {"a name without an extension", ".//readme", 0},
        {"an extension", ".//page.html", 0},
        {"a blank inside a name", ".//a b.txt", 0},
        {"a leading blank", ".// a", 0},
        {"a leading dot", ".//.hidden", 0},
        {"a directory path ending in a slash", ".//docs/", 0},
        {"the path's own first dot", "./", 0},
        {"a dot segment", ".//./a.txt", 0},
        {"a dot-dot segment", ".//../a.txt", 0},
        {"empty segments", ".///a//b", 0},
        {"the empty path", "", 0},
        {"a name ending in a non-ASCII letter", ".//caf\xC3\xA9", 0},
    };
    for (const trimmed_row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(path_has_windows_trimmed_segment(r.path), r.expected);
    }
    // A null path gives the same answer as the empty one in the table.
    EXPECT_EQ(path_has_windows_trimmed_segment(nullptr), 0);
}
