// The order of a directory listing's entries, the same on every system.
#pragma once

#include <cstdint>

// Compares two entries by name (UTF-8) and kind (is_directory 1 for a directory): ".." comes first,
// then the directories, then the files; within a group by name with the ASCII letters compared
// without case (as lower case), then, for names equal so, by their bytes. Negative when a comes
// first, 0 for the same name and kind, positive when b comes first.
int listing_order(const char* a, int a_is_directory, const char* b, int b_is_directory);

// What listing_order reads of an entry, taken once for the many comparisons of a sort: its group
// and its name's first 16 bytes as compared (capitals as lower case, zeros after the name's end).
struct listing_key {
    int group;            // 0 for the way up, 1 for a directory, 2 for a file
    std::uint64_t first;  // bytes 0-7, the first in the highest byte
    std::uint64_t second; // bytes 8-15, likewise
};

// The key of the entry named `name` (UTF-8) of the given kind.
listing_key listing_key_of(const char* name, int is_directory);

// listing_order of the entries named a and b, of keys key_a and key_b: the same sign, reading the
// names only where the keys are equal.
int listing_order_keyed(const listing_key* key_a, const char* a, const listing_key* key_b, const char* b);
