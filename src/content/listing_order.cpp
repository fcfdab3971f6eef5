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

// Compares the two names as unsigned bytes, ASCII capitals taken as lower case when fold_case.
int compare_names(const char* a, const char* b, int fold_case)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; x++, y++) {
        unsigned char cx = fold_case ? folded(*x) : *x;
        unsigned char cy = fold_case ? folded(*y) : *y;
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (cx == '\0')
            return 0;
    }
}
} // namespace

int listing_order(const char* a, int a_is_directory, const char* b, int b_is_directory)
{
    int group_a = group_of(a, a_is_directory);
    int group_b = group_of(b, b_is_directory);
    if (group_a != group_b)
        return group_a < group_b ? -1 : 1;
    int without_case = compare_names(a, b, 1);
    return without_case != 0 ? without_case : compare_names(a, b, 0);
}
