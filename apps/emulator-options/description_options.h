#pragma once

// The command-line options that describe the emulated DAC, the same for every program built on the
// emulator: one per field of the `Description`, each defaulting to the description's own value.

#include <quorvane_dac_emulator/dac_emulator.h>

#include <CLI/CLI.hpp>

#include <string_view>

namespace quorvane_dac_emulator::options {

// The group the description's options are listed under in a program's help, first of all.
inline constexpr std::string_view GROUP = "The emulated DAC";

// Adds --mac, --hardware-revision, --software-revision, --capacity, --max-rate, --frame-rate,
// --broadcast-address and --broadcaster-port to `app`; each writes its field of `description`,
// whose values beforehand are the defaults the help shows. Values the emulator cannot serve (a
// capacity of 0, a frame rate of 0 or above 1000) are refused as usage errors.
void add_description_options(CLI::App& app, Description& description);

// Refuses what `quorvane_base::net::Ipv4Address::parse` does not read, in the programs' words.
[[nodiscard]] CLI::Validator ipv4_address();

}
