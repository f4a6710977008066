#pragma once

// The faults each DAC starts under, from the command line: --clock-ppm, --latency-ms and
// --jitter-ms for every DAC, --dac-option K:NAME=VALUE for DAC K of the rig alone.

#include <quorvane_dac_emulator/faults.h>

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::options {

// The start faults of one DAC, or of every DAC; nothing where the command line said nothing.
struct StartFaults {
    std::optional<double> clock_ppm;
    std::optional<double> latency_ms;
    std::optional<double> jitter_ms;
};

struct FaultOptions {
    StartFaults every;
    // --dac-option's texts, read once the rig's size is known.
    std::vector<std::string> per_dac;
};

// Adds the options to `app`, in their own group.
void add_fault_options(CLI::App& app, FaultOptions& options);

// Each of the `dacs` DACs' events to apply at start, in the rig's order; or a usage error's message
// ("--dac-option '5:clock-ppm=10': expected a DAC from 1 to 4, got '5'").
[[nodiscard]] std::variant<std::vector<std::vector<quorvane_dac_emulator::FaultEvent>>, std::string>
start_faults(const FaultOptions& options, std::size_t dacs);

}
