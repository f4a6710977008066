#pragma once

// What every program here does alike on its command line, over CLI11: option values checked as
// text before CLI11 converts them, so that every refusal says what was expected in the programs'
// own words ("expected a whole number from 1 to 65535, got '0'"); CLI11's errors in the same
// words; and the help laid out alike.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_cli {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_USAGE = 2;

// A whole number in decimal digits alone, from `least` to `most`.
[[nodiscard]] std::optional<std::uint64_t> parse_whole(
    std::string_view text, std::uint64_t least, std::uint64_t most);
// A finite number in plain decimal notation ("0.5", "-2", no exponent), from `least` to `most`.
[[nodiscard]] std::optional<double> parse_number(std::string_view text, double least, double most);

// "0.001", "30", "31536000": a value in the notation that `parse_number` reads, to six decimals at
// most and without trailing zeros.
[[nodiscard]] std::string trimmed(double value);

// "square, circle, bars or grid".
[[nodiscard]] std::string listed(const std::vector<std::string>& names);

[[nodiscard]] CLI::Validator whole(std::uint64_t least, std::uint64_t most);
// A count with no limit of its own but 64 bits: "expected a whole number of at least 1, got '0'".
[[nodiscard]] CLI::Validator at_least(std::uint64_t least);
// "expected a number of seconds from 0.001 to 3600, got '0'".
[[nodiscard]] CLI::Validator seconds(double least, double most);
// "expected a number from 0.05 to 10, got '0.01'".
[[nodiscard]] CLI::Validator number(double least, double most);
// "expected exact or beam, got 'laser'".
[[nodiscard]] CLI::Validator one_of(std::vector<std::string> names);
// Refuses an empty value: "expected a file name" for `expected` "a file name".
[[nodiscard]] CLI::Validator not_empty(std::string expected);
// A MAC address as `quorvane::dac::MacAddress::parse` reads it, refused in its words.
[[nodiscard]] CLI::Validator mac_address();

// Names the option's value in the help and puts the option in `group`. An option given twice
// takes its last value, as usual on command lines.
CLI::Option* configure(CLI::Option* option, std::string_view value_name, std::string_view group);

// Lays out `app`'s help as every program here does: the usage line with the positionals before
// the options (" HOST [OPTIONS]"), what the program or command does, the options in groups one
// blank line apart, the commands, the footer. -h and --help, which every program and command
// takes, go without saying: they stand in `first_group`, the group of the first option, so that
// they make no group of their own. `summaries` gives each command its line among the commands,
// where its own help describes it at length.
void lay_out_help(CLI::App& app, std::size_t column_width, std::string_view first_group,
    std::map<std::string, std::string> summaries = {});

// A CLI11 parse error in the programs' words: "option '--count': expected a whole number from 1
// to 1000000, got 'ten'", "option '--count' needs a value", "missing HOST".
[[nodiscard]] std::string usage_message(const CLI::ParseError& error);

// An argument that no option or positional took, with `allow_extras`.
struct Extra {
    std::string text;
    // Whether it stood among the positionals: after "--", or not in the form of an option.
    bool after_options;
};

// The first argument that no option or positional of `app` took. CLI11 keeps "--" among them,
// before the arguments that came after it; `options_ended` says that one came before these.
[[nodiscard]] std::optional<Extra> first_extra(const CLI::App& app, bool options_ended = false);
// "unexpected argument 'extra'", or "unknown option '--window'" for "--window=big".
[[nodiscard]] std::string usage_message(const Extra& extra);

// "PROGRAM: MESSAGE" and the line that points to the help, for a usage error; with a command,
// "PROGRAM: COMMAND: MESSAGE" and that command's help.
[[nodiscard]] std::string usage_error_text(
    std::string_view program, std::string_view message, std::string_view command = {});

// The program ends before it starts: with its help (status 0, for standard output) or with a
// usage error (status 2, for standard error).
struct Exit {
    int status { STATUS_OK };
    std::string text;
};

[[nodiscard]] Exit usage_error(std::string_view program, std::string_view message);

// Parses `argv` with `app`, which takes no positional arguments. Nothing when the program is to
// go on; its help, or its usage error in the programs' words, when it is to end at once.
[[nodiscard]] std::optional<Exit> parse(CLI::App& app, int argc, const char* const* argv);

}
