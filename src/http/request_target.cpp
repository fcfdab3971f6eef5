#include "http/request_target.h"

#include <cstddef>

namespace {
// The length of `prefix` when `text` starts with it in any ASCII case; 0 otherwise.
std::size_t starts_with_folded(const char* text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i] != '\0'; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return 0;
    }
    return i;
}
} // namespace

const char* target_path(const char* target)
{
    std::size_t scheme = starts_with_folded(target, "http://");
    if (scheme == 0)
        scheme = starts_with_folded(target, "https://");
    if (scheme == 0)
        return target;
    // The server has one site, so the host is passed over unread.
    const char* p = target + scheme;
    while (*p != '\0' && *p != '/' && *p != '?' && *p != ' ')
        p++;
    return *p == '/' ? p : "/";
}

int path_has_dot_segment(const char* path)
{
    const char* p = path;
    for (;;) {
        int dots = 0, others = 0;
        for (; *p != '\0' && *p != '/' && *p != '\\'; p++) {
            if (*p == '.')
                dots++;
            else if (*p != ' ')
                others++;
        }
        if (dots >= 2 && others == 0)
            return 1;
        if (*p == '\0')
            return 0;
        p++;
    }
}

int can_begin_request_line(unsigned char c)
{
    if (c == '\r' || c == '\n')
        return 1;
    return c >= 0x20 && c < 0x7F;
}

int target_refusal(const target_facts& facts)
{
    // What did not fit is not known whole: no other answer may be taken from its start.
    if (facts.line_cut || facts.decoded == decode_too_long)
        return 414;
    if (facts.empty || facts.raw_nul || facts.decoded == decode_nul)
        return 400;
    return 0;
}
