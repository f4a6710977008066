#pragma once

// The fuzzers' assertion: a property that does not hold aborts, which libFuzzer reports as a
// crash and keeps the input for.

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            fuzz::check_failed(__FILE__, __LINE__, #condition);                                    \
    } while (false)
