#pragma once

// What a sanitizer build of the visualiser program needs in its environment when a test runs it.

#include <quorvane_test_support/process.h>

namespace e2e {

inline void add_sanitizer_options([[maybe_unused]] Environment& environment)
{
#if defined(__SANITIZE_THREAD__)
    environment.set("TSAN_OPTIONS",
        environment.get("TSAN_OPTIONS") + ":suppressions=" VISUALISER_TSAN_SUPPRESSIONS);
#endif
#if defined(__SANITIZE_ADDRESS__)
    // By the program's end SDL has unloaded the GL driver and kept its D-Bus connection, whose
    // memory LeakSanitizer finds and cannot attribute. Leaks are checked in process instead: the
    // model's by the model tests, the window's by the raster tests, which pin those libraries.
    environment.set("ASAN_OPTIONS", environment.get("ASAN_OPTIONS") + ":detect_leaks=0");
#endif
}

}
