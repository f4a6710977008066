#pragma once

#include "options.h"

namespace dac_emulator {

// Runs the emulator as `options` ask until they say to end, or until SIGINT or SIGTERM; returns the
// exit status. Call it before any other thread is started: it blocks those two signals so that
// every later thread inherits that, and waits for them itself.
[[nodiscard]] int run(const Options& options);

}
