// A fuzzer's property check: report the failed condition and abort, which
// libFuzzer records as a crash with its input.
#ifndef DRALVO_FUZZ_REQUIRE_H
#define DRALVO_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

#define REQUIRE(cond)                                                          \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__,     \
                         __LINE__, #cond);                                     \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

#endif
