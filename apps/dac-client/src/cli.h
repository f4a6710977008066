#pragma once

// The command line: subcommands, their options, and the help texts.

#include "patterns.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane_dac_client::cli {

inline constexpr std::string_view PROGRAM = "dac-client";
// The point rate of a file played without --rate; a pattern has its own (`patterns::default_rate`).
inline constexpr std::uint32_t FILE_RATE = 30000;

struct HelpArgs {
    // The command whose help is wanted; the overview when empty.
    std::string topic;
    friend bool operator==(const HelpArgs&, const HelpArgs&) = default;
};

struct DiscoverArgs {
    double seconds { 2.0 };
    friend bool operator==(const DiscoverArgs&, const DiscoverArgs&) = default;
};

struct PingArgs {
    std::string host;
    std::uint32_t count { 10 };
    double interval { 0.1 };
    // How long the DAC has to answer each command, in seconds.
    double timeout { 2.0 };
    friend bool operator==(const PingArgs&, const PingArgs&) = default;
};

struct PlayArgs {
    std::string host;
    // Neither a pattern nor a file means the square.
    std::optional<patterns::Pattern> pattern;
    std::optional<std::string> file;
    std::uint32_t repeat { 1 };
    std::optional<double> seconds;
    std::optional<std::uint64_t> loops;
    // Seconds of playback after which an emergency stop is sent and held.
    std::optional<double> estop_after;
    // Without it, the pattern's default rate or `FILE_RATE`.
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> capacity;
    std::optional<std::uint16_t> low_mark;
    double timeout { 2.0 };
    friend bool operator==(const PlayArgs&, const PlayArgs&) = default;
};

using Arguments = std::variant<HelpArgs, DiscoverArgs, PingArgs, PlayArgs>;

struct UsageError {
    // The subcommand whose usage was wrong, empty when there was none.
    std::string command;
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

// Parses the arguments after the program's name, with CLI11. Options may come before or after
// HOST, as "--name value" or "--name=value", the last of a repeated option counting; "--" ends
// the options.
[[nodiscard]] std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args);

// The help text of a command, or the overview for an empty or unknown one, as CLI11 lays it out.
[[nodiscard]] std::string help(std::string_view command);

}
