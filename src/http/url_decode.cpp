/*
 * Decodes a request path in one pass, checking for room before each byte it writes.
 */
#include "http/url_decode.h"

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
} // namespace

decode_result url_decode_path(const char* src, char* dst, std::size_t size)
{
    decode_result result = decode_ok;
    std::size_t written = 0;
    while (*src != '\0' && *src != ' ' && *src != '?') {
        // Keeps the last byte for the NUL; a size of 0 would wrap around here.
        if (written == size - 1) {
            result = decode_too_long;
            break;
        }
        int high = src[0] == '%' ? hex_value(src[1]) : -1;
        // The second digit is read only after a valid first, so "%" at the text's end is not
        // overrun. "%2F" gives 2 * 16 + 15 = 47, a "/".
        int low = high >= 0 ? hex_value(src[2]) : -1;
        if (low >= 0) {
            dst[written++] = static_cast<char>(high * 16 + low);
            if (high == 0 && low == 0)
                result = decode_nul;
            src += 3;
        } else {
            dst[written++] = *src++;
        }
    }
    dst[written] = '\0';
    return result;
}
