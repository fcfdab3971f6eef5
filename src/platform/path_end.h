// The end of a path as the user typed it: trailing separators that name the same folder. Pure text
// work, the same on every system; process.h tells which style of path the system writes.
#pragma once
#include <cstddef>

// The length of `path` with its trailing separators taken off, keeping the one that makes a root:
// "/" in the POSIX style; in the Windows style ("\" and "/" both separate) "\", "C:\",
// "\\server\share\", "\\?\C:\" and "\\?\UNC\server\share\". 0 for none.
std::size_t path_length_without_trailing_separators(const char* path, bool windows_style);
