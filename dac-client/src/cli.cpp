/*
 * Turns the client's arguments into an Arguments value or a UsageError, and holds the help texts.
 * parse looks at the first argument and hands the rest to the parser of that command. That parser
 * fills a local result through a table of Option handlers, which walk calls as it meets each
 * option. Only after walk has succeeded are a wish for help, conflicts between options and the
 * host looked at, in that order. Nothing here prints or keeps state between calls: a problem
 * travels back as the command's name and a message.
 */
#include "cli.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace quorvane_dac_client::cli {

namespace {

using Unexpected = std::unexpected<UsageError>;

// Parses into 64 bits first and compares with the limits before narrowing to T. With T 16 bits
// wide and most 65535, "65536" is therefore refused instead of wrapping to 0. T has to be an
// unsigned type no wider than 64 bits for the comparisons to hold.
template <typename T> std::optional<T> parse_whole(std::string_view text, T least, T most)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first character that is no digit: "12x" yields 12 with stop
    // at the x, so only stop == end proves that the whole text was a number. A minus sign is
    // refused as well, since the target is unsigned.
    if (text.empty() || error != std::errc {} || stop != end || value < least || value > most)
        return std::nullopt;
    return static_cast<T>(value);
}

// Accepts plain decimals such as "0.25". The fixed format leaves exponents unread, so "1e3" stops
// at the e and is refused for its leftover characters.
std::optional<double> parse_decimal(std::string_view text, double least, double most)
{
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // from_chars also understands "inf" and "nan". A NaN would pass both range comparisons,
    // because each of them is false for it, so the finite check has to stay.
    if (text.empty() || error != std::errc {} || stop != end || !std::isfinite(value)
        || value < least || value > most)
        return std::nullopt;
    return value;
}

// One option of a command: its name and what to do with its value. A handler returns an error
// message for a value it cannot take.
struct Option {
    // Compared exactly, so it includes the leading dashes.
    std::string_view name;
    // An empty optional means that the value was taken; a string means failure. The handlers in
    // the tables below write through references to a parser's locals, so an Option must not
    // outlive the parser call that built it.
    std::function<std::optional<std::string>(std::string_view)> take;
};

// Builds an option whose value is a whole number from least to most, both included. Callers spell
// out T, because it cannot be deduced from a lambda passed as the store function.
template <typename T>
Option whole(std::string_view name, T least, T most, std::function<void(T)> store)
{
    // Captures by copy, since the handler runs long after the parameters of this function are
    // gone.
    return Option { name, [=](std::string_view text) -> std::optional<std::string> {
                       auto value = parse_whole<T>(text, least, most);
                       if (!value) {
                           return "expected a whole number from " + std::to_string(least) + " to "
                               + std::to_string(most) + ", got '" + std::string(text) + "'";
                       }
                       // Reached for values in range only, so the store functions need no checks
                       // of their own.
                       store(*value);
                       return std::nullopt;
                   } };
}

// Formats a limit for an error message. std::to_string gives six decimals: 0.001 becomes
// "0.001000" and is cut to "0.001", while 86400 becomes "86400.000000", then "86400." and finally
// "86400".
std::string trimmed(double value)
{
    std::string text = std::to_string(value);
    // The decimal point ends the search for zeros, which is what keeps the zeros of a whole number
    // like 3600.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

// The counterpart of whole for fractions. Its message speaks of seconds, so it suits durations
// only.
Option decimal(std::string_view name, double least, double most, std::function<void(double)> store)
{
    return Option { name, [=](std::string_view text) -> std::optional<std::string> {
                       auto value = parse_decimal(text, least, most);
                       if (!value) {
                           return "expected a number of seconds from " + trimmed(least) + " to "
                               + trimmed(most) + ", got '" + std::string(text) + "'";
                       }
                       store(*value);
                       return std::nullopt;
                   } };
}

// Walks the arguments of one command, handing options to their handlers and collecting the
// positional arguments.
std::expected<std::vector<std::string_view>, UsageError> walk(std::string_view command,
    std::span<const std::string_view> args, const std::vector<Option>& options, bool& wants_help)
{
    // The views point into the caller's argument text; the command parsers copy what they keep.
    std::vector<std::string_view> positional;
    bool options_ended = false;
    for (std::size_t n = 0; n < args.size(); ++n) {
        std::string_view arg = args[n];
        // An empty argument and a lone "-" count as positional. After "--" everything does, so a
        // host that starts with a dash can still be given.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Goes on instead of returning, so the remaining options are still checked: "--help
        // --bogus" is an error, not a request for help.
        if (arg == "--help" || arg == "-h") {
            wants_help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Splits at the first equals sign only: "--file=a=b" gives the name "--file" and the value
        // "a=b". With "--file=" the value is present but empty, so the next argument is not taken
        // in its place.
        if (auto equals = arg.find('='); equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const Option* option = nullptr;
        for (const Option& candidate : options) {
            if (candidate.name == name)
                option = &candidate;
        }
        if (!option)
            return Unexpected(
                { std::string(command), "unknown option '" + std::string(name) + "'" });
        if (!value) {
            if (n + 1 == args.size()) {
                return Unexpected(
                    { std::string(command), "option '" + std::string(name) + "' needs a value" });
            }
            // Takes the next argument whatever it looks like: "--file --help" names a file called
            // "--help". Advancing n keeps the value from being read again as an argument of its
            // own.
            value = args[++n];
        }
        // The handler stores the value at once, so when an option is repeated the last value wins,
        // and an error leaves the earlier ones stored in a result that the parser then drops.
        if (auto problem = option->take(*value))
            return Unexpected(
                { std::string(command), "option '" + std::string(name) + "': " + *problem });
    }
    return positional;
}

// Takes options only; the first positional argument is reported as unexpected.
std::expected<Arguments, UsageError> parse_discover(std::span<const std::string_view> args)
{
    DiscoverArgs parsed;
    bool wants_help = false;
    const std::vector<Option> options {
        decimal("--seconds", 0.001, 86400, [&](double v) { parsed.seconds = v; }),
    };
    auto positional = walk("discover", args, options, wants_help);
    if (!positional)
        return Unexpected(positional.error());
    // Asked before the positional arguments are judged, so "discover --help extra" shows the help.
    if (wants_help)
        return HelpArgs { "discover" };
    if (!positional->empty())
        return Unexpected(
            { "discover", "unexpected argument '" + std::string(positional->front()) + "'" });
    return parsed;
}

// Shared by the commands that need exactly one host. With too many arguments it names the first
// surplus one: for "a b c" that is 'b'. The name is not resolved here.
std::expected<std::string, UsageError> one_host(
    std::string_view command, const std::vector<std::string_view>& positional)
{
    if (positional.empty())
        return Unexpected({ std::string(command), "missing HOST" });
    if (positional.size() > 1) {
        return Unexpected(
            { std::string(command), "unexpected argument '" + std::string(positional[1]) + "'" });
    }
    return std::string(positional.front());
}

// Everything but the host is optional and keeps the default from PingArgs when it is not given.
std::expected<Arguments, UsageError> parse_ping(std::span<const std::string_view> args)
{
    PingArgs parsed;
    bool wants_help = false;
    // The interval may be 0, for no pause at all, while the timeout has to be at least a
    // millisecond.
    const std::vector<Option> options {
        whole<std::uint32_t>("--count", 1, 1000000, [&](std::uint32_t v) { parsed.count = v; }),
        decimal("--interval", 0, 60, [&](double v) { parsed.interval = v; }),
        decimal("--timeout", 0.001, 3600, [&](double v) { parsed.timeout = v; }),
    };
    auto positional = walk("ping", args, options, wants_help);
    if (!positional)
        return Unexpected(positional.error());
    // Must come before one_host, or "ping --help" would fail for its missing HOST.
    if (wants_help)
        return HelpArgs { "ping" };
    auto host = one_host("ping", *positional);
    if (!host)
        return Unexpected(host.error());
    parsed.host = *host;
    return parsed;
}

// Besides the single options, this checks the combinations that no handler can judge alone. It
// does so after walk, so the order in which the options were typed makes no difference.
std::expected<Arguments, UsageError> parse_play(std::span<const std::string_view> args)
{
    PlayArgs parsed;
    bool wants_help = false;
    std::string pattern_names;
    // Builds the list for the error message from patterns::ALL, with " or " before the last name
    // and commas before the others, as in "a, b or c". A pattern added to ALL shows up here by
    // itself, but not in the text that help returns.
    for (patterns::Pattern pattern : patterns::ALL) {
        if (!pattern_names.empty())
            pattern_names += pattern == patterns::ALL[std::size(patterns::ALL) - 1] ? " or " : ", ";
        pattern_names += patterns::name(pattern);
    }
    const std::vector<Option> options {
        Option { "--pattern",
            [&](std::string_view text) -> std::optional<std::string> {
                // An unknown name leaves the field empty, which is how the next line detects it.
                parsed.pattern = patterns::from_name(text);
                if (!parsed.pattern)
                    return "unknown pattern '" + std::string(text) + "' (" + pattern_names + ")";
                return std::nullopt;
            } },
        Option { "--file",
            [&](std::string_view text) -> std::optional<std::string> {
                // Catches "--file=" here, where the message can still name the option.
                if (text.empty())
                    return std::string("expected a file name");
                parsed.file = std::string(text);
                return std::nullopt;
            } },
        whole<std::uint32_t>("--repeat", 1, 65535, [&](std::uint32_t v) { parsed.repeat = v; }),
        decimal("--seconds", 0.001, 31536000, [&](double v) { parsed.seconds = v; }),
        whole<std::uint64_t>("--loops", 1, std::numeric_limits<std::uint32_t>::max(),
            [&](std::uint64_t v) { parsed.loops = v; }),
        whole<std::uint32_t>("--rate", 1, std::numeric_limits<std::uint32_t>::max(),
            [&](std::uint32_t v) { parsed.rate = v; }),
        whole<std::uint16_t>("--capacity", 2, 65535, [&](std::uint16_t v) { parsed.capacity = v; }),
        whole<std::uint16_t>("--low-mark", 0, 65535, [&](std::uint16_t v) { parsed.low_mark = v; }),
        decimal("--timeout", 0.001, 3600, [&](double v) { parsed.timeout = v; }),
    };
    auto positional = walk("play", args, options, wants_help);
    if (!positional)
        return Unexpected(positional.error());
    if (wants_help)
        return HelpArgs { "play" };
    if (parsed.pattern && parsed.file)
        return Unexpected({ "play", "--pattern and --file cannot be used together" });
    // Compares with the value and not with whether the option was given, so "--repeat 1" without a
    // file is accepted.
    if (parsed.repeat != 1 && !parsed.file)
        return Unexpected({ "play", "--repeat applies to the frames of a --file only" });
    // Checked only when both are given, since otherwise the other value is not known yet. With a
    // capacity of 2, a low mark of 1 passes and 2 is refused.
    if (parsed.capacity && parsed.low_mark && *parsed.low_mark >= *parsed.capacity)
        return Unexpected({ "play", "--low-mark must be below --capacity" });
    auto host = one_host("play", *positional);
    if (!host)
        return Unexpected(host.error());
    parsed.host = *host;
    return parsed;
}

}

// Expects the command as the first element, so the program's own name must already be removed.
// Errors found here carry an empty command name, as they belong to no command; those from the
// command parsers carry theirs.
std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args)
{
    if (args.empty())
        return Unexpected({ "", "no command given" });
    const std::string_view command = args.front();
    const auto rest = args.subspan(1);
    // Whatever follows is ignored, and the empty topic stands for the general help.
    if (command == "--help" || command == "-h")
        return HelpArgs {};
    if (command == "help") {
        if (rest.size() > 1)
            return Unexpected({ "", "unexpected argument '" + std::string(rest[1]) + "'" });
        // An empty topic passes the check below, so "help" alone asks for the general text. Any
        // other topic has to be one of the three commands, and a new command must be added to this
        // list as well as to the dispatch below.
        HelpArgs parsed { rest.empty() ? "" : std::string(rest.front()) };
        if (!parsed.topic.empty() && parsed.topic != "discover" && parsed.topic != "ping"
            && parsed.topic != "play")
            return Unexpected({ "", "unknown command '" + parsed.topic + "'" });
        return parsed;
    }
    if (command == "discover")
        return parse_discover(rest);
    if (command == "ping")
        return parse_ping(rest);
    if (command == "play")
        return parse_play(rest);
    return Unexpected({ "", "unknown command '" + std::string(command) + "'" });
}

// Returns the text for one of the three command names, and the general text for anything else, the
// empty string included. Option names and defaults are written out by hand in these texts, so a
// change to an option table above has to be repeated here.
std::string help(std::string_view command)
{
    if (command == "discover") {
        return R"(Usage: dac-client discover [--seconds N]

Listens on UDP port 7654 for the DACs that announce themselves and prints each one once: its
address, MAC address, revisions, buffer capacity, maximum point rate and status. Datagrams that
are not a DAC's announcement are reported on standard error and skipped.

Options:
  --seconds N    how long to listen (default: 2; decimals allowed)

Exit status: 0 when at least one DAC was heard, 1 when none was or listening failed, 2 on a usage
error.
)";
    }
    if (command == "ping") {
        return R"(Usage: dac-client ping HOST [--count N] [--interval SECONDS] [--timeout SECONDS]

Connects to the DAC at HOST (TCP port 7765), reads its greeting, sends ping commands one after
the other and prints the round trip of each, then the median and the 99th percentile.

Options:
  --count N           how many pings (default: 10)
  --interval SECONDS  pause between pings (default: 0.1; a DAC may drop a client that is silent
                      for a second)
  --timeout SECONDS   how long the DAC has to answer each ping, all 22 bytes of the answer
                      (default: 2)

Ctrl-C ends the run at once, even while an answer is awaited, and prints the summary.

Exit status: 0 when every ping was answered, 1 otherwise, 2 on a usage error.
)";
    }
    if (command == "play") {
        return R"(Usage: dac-client play HOST [OPTIONS]

Connects to the DAC at HOST (TCP port 7765), prepares it, fills its point buffer, begins playback
once the buffer is primed and keeps it filled, then stops the DAC and reports what happened:
points sent, responses by kind, round trips, and how often the buffer ran low. Ctrl-C stops
early and cleanly: at once, even while an answer is awaited, then the stop command is sent and
its answer awaited for half a second at most. Only as many points are sent as the last response
says fit, so the DAC never has to drop any.

What to play (the square if neither is given):
  --pattern NAME  square, circle, bars or grid
  --file PATH     an ILDA file (.ild): frames of formats 0, 1, 4 and 5, palettes, colour tables
  --repeat N      play each frame of the file N times in a row (default: 1)

How long (until Ctrl-C if neither is given; whichever comes first if both are):
  --seconds N     stop after N seconds of playback (decimals allowed)
  --loops N       stop after playing the whole pattern or file N times

How fast and how full:
  --rate N        point rate in points per second (default: 30000)
  --capacity N    the DAC's buffer capacity in points; without it, the capacity that the DAC
                  broadcasts, or 1800 if no broadcast from HOST is heard within 1.5 seconds
  --low-mark N    count how often the buffer fell below N points (default: a quarter of the
                  capacity); also sent as the begin command's low-water mark

How long to wait:
  --timeout N     how long the DAC has to answer each command, all 22 bytes of the answer, in
                  seconds (default: 2); with --seconds the whole run ends within N seconds
                  more than those

Exit status: 0 when the run ended as asked or by Ctrl-C, 1 on a failure (the file, the network,
or the DAC's answers), 2 on a usage error.
)";
    }
    // Also the answer for a name that matches no command: this function has no error to return,
    // and parse has already refused unknown topics.
    return R"(Usage: dac-client COMMAND [OPTIONS]

Checks a network laser DAC, or an emulator of one, from a terminal.

Commands:
  discover [--seconds N]     list the DACs that announce themselves on UDP port 7654
  ping HOST [--count N]      measure the round trip of the DAC's ping command
  play HOST [OPTIONS]        stream a test pattern or an ILDA file to the DAC
  help [COMMAND]             show this help, or a command's

Run 'dac-client COMMAND --help' for a command's options.
)";
}

}
