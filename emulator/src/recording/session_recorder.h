#pragma once

// A recorder of hand-offs given directly, rather than taken from a stream: what a recorder of a
// stream is made from, and how the library's own tests and benchmarks record a processor alone.

#include "tap.h"

#include <quorvane_dac_emulator/recorder.h>

#include <filesystem>
#include <string>

namespace quorvane_dac_emulator::recording {

// As the recorder of a stream whose client is `client`, whose hand-offs are `taps` and whose DAC
// is `dac`.
[[nodiscard]] SessionRecorder record_hand_offs(std::filesystem::path folder, std::string client,
    const tap::Taps& taps, Warn warn, DacIdentity dac = {});

}
