/*
 * Matches a header line's name without regard to ASCII case and points into that same line at its
 * value.
 */
#include "http/header_line.h"

#include <cstddef>

namespace {
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

const char* header_value(const char* line, const char* name)
{
    std::size_t i = 0;
    for (; name[i] != '\0'; i++) {
        // A line shorter than the name stops here, as its NUL differs.
        if (ascii_lower(line[i]) != ascii_lower(name[i]))
            return nullptr;
    }
    if (line[i] != ':')
        return nullptr;
    const char* value = line + i + 1;
    while (*value == ' ' || *value == '\t')
        value++;
    return value;
}
