#pragma once

// What both emulator programs make of their shared options once the command line is parsed: the
// DACs to start and the faults each starts under.

#include "fault_options.h"
#include "rig_options.h"

#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/faults.h>

#include <CLI/CLI.hpp>

#include <string>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::options {

struct DacSetup {
    std::vector<RigDac> dacs;
    // Each DAC's fault events at start, in the order of `dacs`.
    std::vector<std::vector<FaultEvent>> start_faults;
};

// The DACs of `rig` as `description` describes them, with their start faults from `faults`, once
// `app` (which took the options of all three) has parsed; or a usage error's message.
[[nodiscard]] std::variant<DacSetup, std::string> dac_setup(const CLI::App& app,
    const Description& description, const Rig& rig, const FaultOptions& faults);

}
