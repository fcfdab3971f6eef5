/*
 * Checks how much of a path is left once its trailing separators are taken off, under Windows and
 * POSIX rules. The function returns a length and the helper cuts the path to it, so the tables can
 * show plain text. The style is an argument, so both tables run on either system.
 */
#include "platform/path_end.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// The path must not be null, because std::string cannot be built from a null pointer; the null
// case calls the length function directly.
std::string without_trailing_separators(const char* path, int windows_style)
{
    return std::string(path, path_length_without_trailing_separators(path, windows_style));
}

struct row {
    const char* label;
    const char* path;
    const char* expected;
};
} // namespace

TEST(PathEnd, WindowsStyleTakesOffTrailingSeparatorsAndKeepsRoots)
{
    // A root keeps its own separator, since without it the path would mean something else: "C:" is
    // the current folder on that drive, not its root. So "C:" with three backslashes, 5
    // characters, is cut to 3. "C:site\" has no separator after the colon, hence no such root, and
    // loses its last one. For shares the root runs through the separator after the share name,
    // also behind a long-path prefix.
    const row rows[] = {
        {"no separator at the end", "Z:\\site", "Z:\\site"},
        {"a backslash (tab completion adds it)", "Z:\\site\\", "Z:\\site"},
        {"a slash", "Z:/site/", "Z:/site"},
        {"two backslashes", "Z:\\site\\\\", "Z:\\site"},
        {"mixed separators", "Z:\\site/\\/", "Z:\\site"},
        {"a deeper folder", "C:\\srv\\www\\site\\", "C:\\srv\\www\\site"},
        {"a separator inside stays", "C:\\a\\\\b", "C:\\a\\\\b"},
        {"a drive root stays", "C:\\", "C:\\"},
        {"a drive root with a slash stays", "c:/", "c:/"},
        {"a drive root loses the separators past its own", "C:\\\\\\", "C:\\"},
        {"a drive without a separator", "C:", "C:"},
        {"a folder relative to a drive", "C:site\\", "C:site"},
        {"a relative folder", "site\\", "site"},
        {"a relative folder with slashes", "a/b//", "a/b"},
        {"the root of the current drive stays", "\\", "\\"},
        {"two separators alone begin a share name, which stays", "/\\", "/\\"},
        {"a share keeps its root", "\\\\server\\share\\", "\\\\server\\share\\"},
        {"a share loses the separators past its root", "\\\\server\\share\\\\", "\\\\server\\share\\"},
        {"a folder on a share", "\\\\server\\share\\site\\", "\\\\server\\share\\site"},
        {"a long-path drive root stays", "\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"a long-path folder", "\\\\?\\C:\\site\\", "\\\\?\\C:\\site"},
        {"a long-path share keeps its root", "\\\\?\\UNC\\server\\share\\", "\\\\?\\UNC\\server\\share\\"},
        {"a long-path share folder", "\\\\?\\UNC\\server\\share\\site\\\\", "\\\\?\\UNC\\server\\share\\site"},
        {"the current folder", ".\\", "."},
        {"the parent folder", "..\\", ".."},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(without_trailing_separators(r.path, 1), r.expected);
    }
}

TEST(PathEnd, PosixStyleTakesOffTrailingSlashesOnly)
{
    // Only the slash separates here, and the only root is the first slash: "///" is cut to length
    // 1. "C:/" gets no drive treatment and becomes "C:".
    const row rows[] = {
        {"no slash at the end", "site", "site"},
        {"one slash", "site/", "site"},
        {"two slashes", "site//", "site"},
        {"an absolute folder", "/srv/site///", "/srv/site"},
        {"a slash inside stays", "a//b", "a//b"},
        {"the root stays", "/", "/"},
        {"the root loses the slashes past its own", "///", "/"},
        {"a backslash is part of a name", "site\\", "site\\"},
        {"a drive-like name is a relative name", "C:/", "C:"},
        {"the current folder", "./", "."},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(without_trailing_separators(r.path, 0), r.expected);
    }
}

TEST(PathEnd, NoneHasNoLength)
{
    // A null path counts as length 0 in both styles, the same as an empty one.
    EXPECT_EQ(path_length_without_trailing_separators(nullptr, 0), 0u);
    EXPECT_EQ(path_length_without_trailing_separators(nullptr, 1), 0u);
}
