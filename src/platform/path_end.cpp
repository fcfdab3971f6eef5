#include "platform/path_end.h"

namespace {
bool is_separator(char c, bool windows_style) { return c == '/' || (windows_style && c == '\\'); }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the component that starts at `at` ends: at its separator, or at the path's end.
std::size_t component_end(const char* path, std::size_t at)
{
    while (path[at] != '\0' && !is_separator(path[at], 1))
        at++;
    return at;
}

// The length of "C:" or "C:\" at `at`, or 0 when no drive starts there.
std::size_t drive_root_length(const char* path, std::size_t at)
{
    if (!is_drive_letter(path[at]) || path[at + 1] != ':')
        return 0;
    return is_separator(path[at + 2], 1) ? 3 : 2;
}

// The length of "server\share\" at `at` (or of as much of it as there is).
std::size_t share_root_length(const char* path, std::size_t at)
{
    std::size_t end = component_end(path, at);
    if (path[end] == '\0')
        return end - at;
    end = component_end(path, end + 1);
    return (path[end] != '\0' ? end + 1 : end) - at;
}

// The length of the part of a Windows path that names a root and must keep its separator.
std::size_t windows_root_length(const char* path)
{
    if (std::size_t drive = drive_root_length(path, 0); drive > 0)
        return drive;
    if (!is_separator(path[0], 1))
        return 0;
    if (!is_separator(path[1], 1))
        return 1; // the root of the current drive
    // "\\?\" and "\\.\" lead to a drive or to "UNC\server\share\"; "\\" alone leads to a share.
    if ((path[2] == '?' || path[2] == '.') && is_separator(path[3], 1)) {
        constexpr std::size_t prefix = 4;
        if (std::size_t drive = drive_root_length(path, prefix); drive > 0)
            return prefix + drive;
        const char* unc = path + prefix;
        if ((unc[0] == 'U' || unc[0] == 'u') && (unc[1] == 'N' || unc[1] == 'n') && (unc[2] == 'C' || unc[2] == 'c') &&
            is_separator(unc[3], 1))
            return prefix + 4 + share_root_length(path, prefix + 4);
        return prefix;
    }
    return 2 + share_root_length(path, 2);
}
} // namespace

std::size_t path_length_without_trailing_separators(const char* path, bool windows_style)
{
    if (path == nullptr)
        return 0;
    std::size_t length = 0;
    while (path[length] != '\0')
        length++;
    std::size_t root = windows_style ? windows_root_length(path) : (path[0] == '/' ? 1 : 0);
    while (length > root && is_separator(path[length - 1], windows_style))
        length--;
    return length;
}
