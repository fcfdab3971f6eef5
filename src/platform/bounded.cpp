#include "platform/bounded.h"

#include <cstring>

std::size_t bounded_length(const char* text, std::size_t max)
{
    // memchr reads no further than max either, and many bytes at a time: the heads and records of
    // every answer are measured with this.
    const void* end = std::memchr(text, '\0', max);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : max;
}

std::size_t copy_bounded(char* dst, const char* src, std::size_t size)
{
    std::size_t src_len = std::strlen(src);
    if (size == 0)
        return src_len;
    std::size_t n = src_len < size - 1 ? src_len : size - 1;
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return src_len;
}

std::size_t append_bounded(char* dst, const char* src, std::size_t size)
{
    std::size_t src_len = std::strlen(src);
    std::size_t have = bounded_length(dst, size);
    if (have == size)
        return size + src_len;
    std::size_t room = size - have - 1;
    std::size_t n = src_len < room ? src_len : room;
    std::memmove(dst + have, src, n);
    dst[have + n] = '\0';
    return have + src_len;
}

std::size_t append_decimal(char* dst, long long value, std::size_t size)
{
    char text[21]; /* "-9223372036854775808" (20) + NUL */
    char* p = text + sizeof text;
    *--p = '\0';
    // The magnitude unsigned, so that the most negative value has one too.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return append_bounded(dst, p, size);
}
