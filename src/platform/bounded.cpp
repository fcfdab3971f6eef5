#include "platform/bounded.h"

#include <cstring>

std::size_t bounded_length(const char* text, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && text[n] != '\0')
        n++;
    return n;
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
