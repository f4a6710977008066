#pragma once

// The command-line options that describe the emulated DAC, the same for every program built on the
// emulator: one per field of the `Description`, each defaulting to the description's own value.

#include <quorvane_dac_emulator/dac_emulator.h>

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_dac_emulator::options {

// The group the description's options are listed under in a program's help.
inline constexpr std::string_view GROUP = "The emulated DAC";

// "12:34:56:78:9A:BC" (or with dashes), either case; nothing for anything else.
[[nodiscard]] std::optional<quorvane::dac::MacAddress> parse_mac_address(std::string_view text);

// Option values are checked as text, before CLI11 converts them, so that every refusal says what
// was expected: "expected a whole number from 1 to 65535, got '0'".
[[nodiscard]] CLI::Validator whole(std::uint64_t least, std::uint64_t most);
[[nodiscard]] CLI::Validator seconds(double least, double most);

// An option given twice takes its last value, as usual on command lines.
CLI::Option* configure(CLI::Option* option, std::string_view value_name, std::string_view group);

// Adds --mac, --hardware-revision, --software-revision, --capacity, --max-rate, --frame-rate,
// --broadcast-address and --broadcaster-port to `app`; each writes its field of `description`,
// whose values beforehand are the defaults the help shows. Values the emulator cannot serve (a
// capacity of 0, a frame rate of 0 or above 1000) are refused as usage errors.
void add_description_options(CLI::App& app, Description& description);

// The help laid out as the client tool lays out its own: the usage line, what the program does,
// the options in groups one blank line apart (-h and --help go without saying), the footer.
[[nodiscard]] std::shared_ptr<CLI::Formatter> help_layout(std::size_t column_width);

// Parses `argv` with `app`, which takes no positional arguments. A usage error comes back in the
// client tool's words: "option '--capacity': expected a whole number from 1 to 65535, got '0'",
// "option '--record' needs a value", "unknown option '--window'".
struct Parsed {
    bool help { false };
    std::optional<std::string> usage_error;
};
[[nodiscard]] Parsed parse(CLI::App& app, int argc, const char* const* argv);

// "PROGRAM: MESSAGE" and the line that points to the help, for a usage error.
[[nodiscard]] std::string usage_error_text(std::string_view program, std::string_view message);

// For a program whose only options are these: parses `argv` into `description`. Returns the exit
// status when the program is to end at once, after printing its help (0) or the usage error (2).
[[nodiscard]] std::optional<int> parse_description_options(int argc, const char* const* argv,
    const std::string& program, const std::string& about, Description& description);

}
