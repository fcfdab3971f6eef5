#include "platform/device_name.h"

#include <cstddef>

namespace {
const char* const plain_devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
const char* const numbered_devices[] = {"COM", "LPT"};
// The second bytes of the UTF-8 forms of the superscript digits 1, 2 and 3 (C2 B9, C2 B2, C2 B3).
const unsigned char superscript_lead = 0xC2;
const unsigned char superscript_second[] = {0xB9, 0xB2, 0xB3};

char upper_ascii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the `length` bytes at `name` start with `upper` (upper-case ASCII), letters in any case.
bool starts_with_folded(const char* name, std::size_t length, const char* upper, std::size_t* matched)
{
    std::size_t i = 0;
    for (; upper[i] != '\0'; i++)
        if (i >= length || upper_ascii(name[i]) != upper[i])
            return false;
    *matched = i;
    return true;
}

// Whether a base name (already cut and trimmed) is one of the reserved device names.
bool base_is_device(const char* base, std::size_t length)
{
    std::size_t matched = 0;
    for (const char* name : plain_devices)
        if (starts_with_folded(base, length, name, &matched) && matched == length)
            return true;
    for (const char* prefix : numbered_devices) {
        if (!starts_with_folded(base, length, prefix, &matched))
            continue;
        const char* rest = base + matched;
        std::size_t rest_length = length - matched;
        if (rest_length == 1 && rest[0] >= '1' && rest[0] <= '9')
            return true;
        if (rest_length == 2 && static_cast<unsigned char>(rest[0]) == superscript_lead)
            for (unsigned char second : superscript_second)
                if (static_cast<unsigned char>(rest[1]) == second)
                    return true;
    }
    return false;
}

// Whether the segment of `length` bytes at `segment` names a device.
bool segment_is_device(const char* segment, std::size_t length)
{
    std::size_t base = 0;
    while (base < length && segment[base] != '.' && segment[base] != ':')
        base++;
    // No dot is left before the cut, so of the trailing blanks and dots only blanks remain to go.
    while (base > 0 && segment[base - 1] == ' ')
        base--;
    return base_is_device(segment, base);
}
} // namespace

bool path_names_windows_device(const char* path)
{
    if (path == nullptr)
        return false;
    const char* segment = path;
    for (const char* p = path;; p++) {
        if (*p == ':')
            return true;
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (segment_is_device(segment, static_cast<std::size_t>(p - segment)))
                return true;
            if (*p == '\0')
                return false;
            segment = p + 1;
        }
    }
}

bool path_has_windows_trimmed_segment(const char* path)
{
    if (path == nullptr)
        return false;
    const char* segment = path;
    for (const char* p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            std::size_t length = static_cast<std::size_t>(p - segment);
            int dots = (length == 1 && segment[0] == '.') || (length == 2 && segment[0] == '.' && segment[1] == '.');
            if (length > 0 && !dots && (p[-1] == '.' || p[-1] == ' '))
                return true;
            if (*p == '\0')
                return false;
            segment = p + 1;
        }
    }
}
