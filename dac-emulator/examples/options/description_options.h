#pragma once

// The command-line options that describe the emulated DAC, the same for every program built on the
// emulator: one per field of the `Description`, each defaulting to the description's own value.

#include "dac_emulator.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane_dac_emulator::options {

// "12:34:56:78:9A:BC" (or with dashes), either case; nothing for anything else.
[[nodiscard]] std::optional<dac::MacAddress> parse_mac_address(std::string_view text);

// Adds --mac, --hardware-revision, --software-revision, --capacity, --max-rate, --frame-rate,
// --broadcast-address and --broadcaster-port to `app`; each writes its field of `description`,
// which should hold the defaults beforehand. Values the emulator cannot serve (a capacity of 0, a
// frame rate of 0 or above 1000) are refused as usage errors.
void add_description_options(CLI::App& app, Description& description);

// For a program whose only options are these: parses `argv` into `description`. Returns the exit
// status when the program is to end at once, after printing its help (0) or the usage error (2).
[[nodiscard]] std::optional<int> parse_description_options(int argc, const char* const* argv,
    const std::string& program, const std::string& about, Description& description);

}
