// Invariant checks of the fuzz targets: a broken invariant prints what broke and aborts, which
// libFuzzer reports as a crash and saves the input for.
#pragma once
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "\n*** invariant broken at %s:%d: %s\n    (%s)\n", __FILE__,     \
                         __LINE__, what, #cond);                                                   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
