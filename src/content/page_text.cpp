/*
 * Both functions turn each source byte into a piece of output and pass it to one shared helper.
 * The first piece that does not fit ends the loop, so the result is a terminated prefix.
 */
#include "content/page_text.h"

#include <cstring>

namespace {
// Appends `piece` (n bytes) at *pos if it fits whole before the terminator; 0 when it did not.
int put(char* dst, std::size_t size, std::size_t* pos, const char* piece, std::size_t n)
{
    // Needs size of at least 1, or size - 1 wraps round; with size 6, a 5-byte piece fits at
    // position 0 but not at 1.
    if (*pos + n > size - 1)
        return 0;
    std::memcpy(dst + *pos, piece, n);
    *pos += n;
    return 1;
}

int unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}
} // namespace

void html_escape(const char* src, char* dst, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t pos = 0;
    for (; *src != '\0'; src++) {
        const char* piece;
        std::size_t n;
        switch (*src) {
        case '&': piece = "&amp;"; n = 5; break;
        case '<': piece = "&lt;"; n = 4; break;
        case '>': piece = "&gt;"; n = 4; break;
        case '"': piece = "&quot;"; n = 6; break;
        default: piece = src; n = 1; break;
        }
        if (!put(dst, size, &pos, piece, n))
            break;
    }
    dst[pos] = '\0';
}

void encode_link(const char* src, char* dst, std::size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0)
        return;
    std::size_t pos = 0;
    // Browsers read a link starting with two slashes as a host name, so //a//b becomes /a//b.
    if (*src == '/') {
        while (src[1] == '/')
            src++;
    }
    for (; *src != '\0'; src++) {
        // A negative char would index outside hex.
        auto c = static_cast<unsigned char>(*src);
        char escape[3] = {'%', hex[c >> 4], hex[c & 15]};
        int fitted = unreserved(c) ? put(dst, size, &pos, src, 1) : put(dst, size, &pos, escape, 3);
        if (!fitted)
            break;
    }
    dst[pos] = '\0';
}
