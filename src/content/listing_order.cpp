#include "content/listing_order.h"

namespace {
// 0 for the way up, 1 for a directory, 2 for a file.
int group_of(const char* name, int is_directory)
{
    if (name[0] == '.' && name[1] == '.' && name[2] == '\0')
        return 0;
    return is_directory ? 1 : 2;
}

unsigned char folded(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Compares the two names as unsigned bytes with ASCII capitals taken as lower case, and where they
// are equal so, by their bytes as they are.
int compare_names(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    int by_bytes = 0; // the first difference of the bytes themselves, for names equal without case
    for (;; x++, y++) {
        // Names of one directory share long beginnings: equal bytes need no folding.
        if (*x == *y) {
            if (*x == '\0')
                return by_bytes;
            continue;
        }
        unsigned char cx = folded(*x);
        unsigned char cy = folded(*y);
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (by_bytes == 0)
            by_bytes = *x < *y ? -1 : 1;
    }
}
} // namespace

int listing_order(const char* a, int a_is_directory, const char* b, int b_is_directory)
{
    int group_a = group_of(a, a_is_directory);
    int group_b = group_of(b, b_is_directory);
    if (group_a != group_b)
        return group_a < group_b ? -1 : 1;
    return compare_names(a, b);
}

listing_key listing_key_of(const char* name, int is_directory)
{
    listing_key key{group_of(name, is_directory), 0, 0};
    const auto* c = reinterpret_cast<const unsigned char*>(name);
    // Each half takes 8 bytes: the name's, then zeros, which sort before any byte as the name's end does.
    for (int i = 0; i < 16; i++) {
        std::uint64_t& half = i < 8 ? key.first : key.second;
        half <<= 8;
        if (*c != '\0')
            half |= folded(*c++);
    }
    return key;
}

int listing_order_keyed(const listing_key* key_a, const char* a, const listing_key* key_b, const char* b)
{
    if (key_a->group != key_b->group)
        return key_a->group < key_b->group ? -1 : 1;
    if (key_a->first != key_b->first)
        return key_a->first < key_b->first ? -1 : 1;
    if (key_a->second != key_b->second)
        return key_a->second < key_b->second ? -1 : 1;
    return compare_names(a, b);
}
