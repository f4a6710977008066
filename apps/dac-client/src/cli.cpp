#include "cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

namespace quorvane_dac_client::cli {

namespace {

using Unexpected = std::unexpected<UsageError>;

// Option values are checked as text, before CLI11 converts them, so that every refusal says what
// was expected in this tool's own words.

template <typename T> std::optional<T> parse_whole(std::string_view text, T least, T most)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc {} || stop != end || value < least || value > most)
        return std::nullopt;
    return static_cast<T>(value);
}

std::optional<double> parse_decimal(std::string_view text, double least, double most)
{
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || error != std::errc {} || stop != end || !std::isfinite(value)
        || value < least || value > most)
        return std::nullopt;
    return value;
}

std::string trimmed(double value)
{
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.')
        text.pop_back();
    return text;
}

template <typename T> CLI::Validator whole(T least, T most)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_whole<T>(text, least, most))
                return {};
            return "expected a whole number from " + std::to_string(least) + " to "
                + std::to_string(most) + ", got '" + text + "'";
        },
        "whole number");
}

CLI::Validator seconds(double least, double most)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_decimal(text, least, most))
                return {};
            return "expected a number of seconds from " + trimmed(least) + " to " + trimmed(most)
                + ", got '" + text + "'";
        },
        "seconds");
}

std::string pattern_names()
{
    std::string names;
    for (patterns::Pattern pattern : patterns::ALL) {
        if (!names.empty())
            names += pattern == patterns::ALL[std::size(patterns::ALL) - 1] ? " or " : ", ";
        names += patterns::name(pattern);
    }
    return names;
}

CLI::Validator pattern_name()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (patterns::from_name(text))
                return {};
            return "unknown pattern '" + text + "' (" + pattern_names() + ")";
        },
        "pattern");
}

CLI::Validator file_name()
{
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "expected a file name" : ""; },
        "file name");
}

// CLI11's help, laid out as this tool's always was: the usage line first with HOST before the
// options, then what the command does, the options in groups one blank line apart, and the
// footer.
class HelpLayout final : public CLI::Formatter {
public:
    // `summaries` gives each command its line in the overview; its own help describes it at
    // length.
    explicit HelpLayout(std::size_t column_width, std::map<std::string, std::string> summaries = {})
        : m_summaries(std::move(summaries))
    {
        column_width_ = column_width;
    }

    std::string make_help(
        const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        std::string text = make_usage(app, name) + "\n" + make_description(app);
        if (const std::string groups = make_groups(app, mode); !groups.empty())
            text += "\n" + groups;
        text += make_subcommands(app, mode);
        if (const std::string footer = make_footer(app); !footer.empty())
            text += "\n" + footer;
        return text;
    }

    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        return "Usage: " + name + synopsis(app) + "\n";
    }

    // HOST and COMMAND are told in the usage line, and -h and --help, which every command takes,
    // go without saying.
    std::string make_group(std::string group, bool is_positional,
        std::vector<const CLI::Option*> options) const override
    {
        std::string lines;
        for (const CLI::Option* option : options) {
            if (!is_positional && !option->check_lname("help"))
                lines += make_option(option, false);
        }
        return lines.empty() ? "" : group + ":\n" + lines;
    }

    std::string make_subcommand(const CLI::App* command) const override
    {
        std::ostringstream line;
        const auto summary = m_summaries.find(command->get_name());
        CLI::detail::format_help(line, command->get_name() + synopsis(command),
            summary == m_summaries.end() ? command->get_description() : summary->second,
            column_width_);
        return line.str();
    }

private:
    // " HOST [OPTIONS]", " COMMAND [OPTIONS]", " [COMMAND]" and the like.
    std::string synopsis(const CLI::App* app) const
    {
        std::string text;
        if (!app->get_subcommands({}).empty())
            text += " COMMAND";
        for (const CLI::Option* option :
            app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            text += " " + make_option_usage(option);
        const auto options = app->get_options(
            [app](const CLI::Option* o) { return o->nonpositional() && o != app->get_help_ptr(); });
        if (!options.empty() || !app->get_subcommands({}).empty())
            text += " [OPTIONS]";
        return text;
    }

    std::map<std::string, std::string> m_summaries;
};

// An option given twice takes its last value, as usual on command lines.
CLI::Option* configure(CLI::Option* option, std::string_view value_name, std::string group)
{
    return option->option_text(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group(std::move(group));
}

// The command line as CLI11 sees it, bound to the values it fills in.
class CommandLine {
public:
    CommandLine()
        : m_app("Checks a network laser DAC, or an emulator of one, from a terminal.",
            std::string(PROGRAM))
    {
        m_app.formatter(std::make_shared<HelpLayout>(29,
            std::map<std::string, std::string> {
                { "discover", "list the DACs that announce themselves on UDP port 7654" },
                { "ping", "measure the round trip of the DAC's ping command" },
                { "play", "stream a test pattern or an ILDA file to the DAC" },
                { "help", "show this help, or a command's" },
            }));
        m_app.set_help_flag("-h,--help", "show this help");
        m_app.require_subcommand(0, 1);
        m_app.allow_extras();
        m_app.footer("Run 'dac-client COMMAND --help' for a command's options.");
        add_discover();
        add_ping();
        add_play();
        add_help();
    }

    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    [[nodiscard]] std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args)
    {
        if (args.empty())
            return Unexpected({ "", "no command given" });
        // The command comes first; only --help may stand in its place.
        if (const std::string_view first = args.front();
            !find(first) && first != "--help" && first != "-h")
            return Unexpected({ "", "unknown command '" + std::string(first) + "'" });
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            m_app.parse(std::move(reversed));
        } catch (const CLI::CallForHelp&) {
            return HelpArgs { current() ? current()->get_name() : "" };
        } catch (const CLI::ParseError& error) {
            return Unexpected(usage_error(error));
        }
        CLI::App* command = current();
        if (!command)
            return Unexpected({ "", "no command given" });
        // Help takes no options: its mistakes are the overview's.
        const std::string name = command == m_help ? "" : command->get_name();
        // CLI11 returns what follows a "--" after the command's last positional to the top level;
        // it is the command's all the same.
        auto extra = first_extra(*command, false);
        if (!extra)
            extra = first_extra(m_app, true);
        if (extra) {
            return Unexpected({ name,
                extra->after_options
                    ? "unexpected argument '" + extra->text + "'"
                    : "unknown option '" + extra->text.substr(0, extra->text.find('=')) + "'" });
        }
        if (command == m_discover)
            return m_discover_args;
        if (command == m_ping)
            return m_ping_args;
        if (command == m_play)
            return checked_play();
        if (!m_help_topic.empty() && !find(m_help_topic))
            return Unexpected({ "", "unknown command '" + m_help_topic + "'" });
        return HelpArgs { m_help_topic };
    }

    [[nodiscard]] std::string help(std::string_view command) const
    {
        if (const CLI::App* sub = find(command))
            return sub->help(std::string(PROGRAM));
        return m_app.help();
    }

private:
    void add_discover()
    {
        m_discover = command("discover",
            R"(Listens on UDP port 7654 for the DACs that announce themselves and prints each one once: its
address, MAC address, revisions, buffer capacity, maximum point rate and status. Datagrams that
are not a DAC's announcement are reported on standard error and skipped.)",
            17);
        configure(m_discover->add_option("--seconds", m_discover_args.seconds,
                      "how long to listen (default: 2; decimals allowed)"),
            "N", "Options")
            ->check(seconds(0.001, 86400));
        m_discover->footer(
            R"(Exit status: 0 when at least one DAC was heard, 1 when none was or listening failed, 2 on a usage
error.)");
    }

    void add_ping()
    {
        m_ping = command("ping",
            R"(Connects to the DAC at HOST (TCP port 7765), reads its greeting, sends ping commands one after
the other and prints the round trip of each, then the median and the 99th percentile.)",
            22);
        add_host(m_ping, m_ping_args.host);
        configure(m_ping->add_option("--count", m_ping_args.count, "how many pings (default: 10)"),
            "N", "Options")
            ->check(whole<std::uint32_t>(1, 1000000));
        configure(m_ping->add_option("--interval", m_ping_args.interval,
                      "pause between pings (default: 0.1; a DAC may drop a client that is silent\n"
                      "for a second)"),
            "SECONDS", "Options")
            ->check(seconds(0, 60));
        configure(m_ping->add_option("--timeout", m_ping_args.timeout,
                      "how long the DAC has to answer each ping, all 22 bytes of the answer\n"
                      "(default: 2)"),
            "SECONDS", "Options")
            ->check(seconds(0.001, 3600));
        m_ping->footer(
            R"(Ctrl-C ends the run at once, even while an answer is awaited, and prints the summary.

Exit status: 0 when every ping was answered, 1 otherwise, 2 on a usage error.)");
    }

    void add_play()
    {
        m_play = command("play",
            R"(Connects to the DAC at HOST (TCP port 7765), prepares it, fills its point buffer, begins playback
once the buffer is primed and keeps it filled, then stops the DAC and reports what happened:
points sent, responses by kind, round trips, and how often the buffer ran low. Ctrl-C stops
early and cleanly: at once, even while an answer is awaited, then the stop command is sent and
its answer awaited for half a second at most. Only as many points are sent as the last response
says fit, so the DAC never has to drop any.)",
            18, "What to play (the square if neither is given)");
        add_host(m_play, m_play_args.host);
        PlayArgs& args = m_play_args;

        const std::string what = "What to play (the square if neither is given)";
        configure(
            m_play->add_option_function<std::string>(
                "--pattern",
                [&args](const std::string& name) { args.pattern = patterns::from_name(name); },
                pattern_names()),
            "NAME", what)
            ->check(pattern_name());
        configure(m_play->add_option_function<std::string>(
                      "--file", [&args](const std::string& path) { args.file = path; },
                      "an ILDA file (.ild): frames of formats 0, 1, 4 and 5, palettes, colour "
                      "tables"),
            "PATH", what)
            ->check(file_name());
        configure(m_play->add_option("--repeat", args.repeat,
                      "play each frame of the file N times in a row (default: 1)"),
            "N", what)
            ->check(whole<std::uint32_t>(1, 65535));

        const std::string how_long
            = "How long (until Ctrl-C if neither is given; whichever comes first if both are)";
        configure(m_play->add_option_function<double>(
                      "--seconds", [&args](double value) { args.seconds = value; },
                      "stop after N seconds of playback (decimals allowed)"),
            "N", how_long)
            ->check(seconds(0.001, 31536000));
        configure(m_play->add_option_function<std::uint64_t>(
                      "--loops", [&args](std::uint64_t value) { args.loops = value; },
                      "stop after playing the whole pattern or file N times"),
            "N", how_long)
            ->check(whole<std::uint64_t>(1, std::numeric_limits<std::uint32_t>::max()));

        const std::string how_fast = "How fast and how full";
        configure(m_play->add_option(
                      "--rate", args.rate, "point rate in points per second (default: 30000)"),
            "N", how_fast)
            ->check(whole<std::uint32_t>(1, std::numeric_limits<std::uint32_t>::max()));
        configure(m_play->add_option_function<std::uint16_t>(
                      "--capacity", [&args](std::uint16_t value) { args.capacity = value; },
                      "the DAC's buffer capacity in points; without it, the capacity that the DAC\n"
                      "broadcasts, or 1800 if no broadcast from HOST is heard within 1.5 seconds"),
            "N", how_fast)
            ->check(whole<std::uint16_t>(2, 65535));
        configure(m_play->add_option_function<std::uint16_t>(
                      "--low-mark", [&args](std::uint16_t value) { args.low_mark = value; },
                      "count how often the buffer fell below N points (default: a quarter of the\n"
                      "capacity); also sent as the begin command's low-water mark"),
            "N", how_fast)
            ->check(whole<std::uint16_t>(0, 65535));

        configure(
            m_play->add_option("--timeout", args.timeout,
                "how long the DAC has to answer each command, all 22 bytes of the answer, in\n"
                "seconds (default: 2); with --seconds the whole run ends within N seconds\n"
                "more than those"),
            "N", "How long to wait")
            ->check(seconds(0.001, 3600));

        m_play->footer(
            R"(Exit status: 0 when the run ended as asked or by Ctrl-C, 1 on a failure (the file, the network,
or the DAC's answers), 2 on a usage error.)");
    }

    void add_help()
    {
        m_help = command("help", "Shows the overview of the commands, or the help of COMMAND.", 29);
        m_help->add_option("COMMAND", m_help_topic);
        m_help->footer("");
    }

    // `first_group` is the group of the command's first option: --help joins it, so that it
    // makes no group of its own.
    CLI::App* command(std::string name, std::string description, std::size_t column_width,
        std::string first_group = "Options")
    {
        CLI::App* command = m_app.add_subcommand(std::move(name), std::move(description));
        command->formatter(std::make_shared<HelpLayout>(column_width));
        command->group("Commands");
        command->get_help_ptr()->group(std::move(first_group));
        command->allow_extras();
        return command;
    }

    static void add_host(CLI::App* command, std::string& host)
    {
        command->add_option("HOST", host)->required();
    }

    [[nodiscard]] CLI::App* find(std::string_view name) const
    {
        for (CLI::App* command : { m_discover, m_ping, m_play, m_help }) {
            if (command->get_name() == name)
                return command;
        }
        return nullptr;
    }

    // The command given, if any.
    [[nodiscard]] CLI::App* current() const
    {
        for (CLI::App* command : { m_discover, m_ping, m_play, m_help }) {
            if (command->parsed())
                return command;
        }
        return nullptr;
    }

    struct Extra {
        std::string text;
        // Whether it stood among the positionals: after "--", or not in the form of an option.
        bool after_options;
    };

    // The first argument that no option or positional of `app` took. CLI11 keeps "--" among
    // them, before the arguments that came after it.
    static std::optional<Extra> first_extra(const CLI::App& app, bool options_ended)
    {
        for (const std::string& extra : app.remaining()) {
            if (extra == "--") {
                options_ended = true;
                continue;
            }
            return Extra { extra, options_ended || !extra.starts_with("-") };
        }
        return std::nullopt;
    }

    [[nodiscard]] UsageError usage_error(const CLI::ParseError& error)
    {
        CLI::App* command = current();
        const std::string name = command && command != m_help ? command->get_name() : "";
        // CLI11 names the option first: "--count: ...", "HOST is required".
        const std::string what = error.what();
        const std::string option = what.substr(0, what.find(": "));
        if (dynamic_cast<const CLI::ValidationError*>(&error))
            return { name, "option '" + option + "': " + what.substr(option.size() + 2) };
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error))
            return { name, "option '" + option + "' needs a value" };
        if (dynamic_cast<const CLI::RequiredError*>(&error))
            return { name, "missing " + what.substr(0, what.find(' ')) };
        return { name, what };
    }

    [[nodiscard]] std::expected<Arguments, UsageError> checked_play() const
    {
        const PlayArgs& args = m_play_args;
        if (args.pattern && args.file)
            return Unexpected({ "play", "--pattern and --file cannot be used together" });
        if (args.repeat != 1 && !args.file)
            return Unexpected({ "play", "--repeat applies to the frames of a --file only" });
        if (args.capacity && args.low_mark && *args.low_mark >= *args.capacity)
            return Unexpected({ "play", "--low-mark must be below --capacity" });
        return args;
    }

    CLI::App m_app;
    CLI::App* m_discover { nullptr };
    CLI::App* m_ping { nullptr };
    CLI::App* m_play { nullptr };
    CLI::App* m_help { nullptr };
    DiscoverArgs m_discover_args;
    PingArgs m_ping_args;
    PlayArgs m_play_args;
    std::string m_help_topic;
};

}

std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args)
{
    return CommandLine().parse(args);
}

std::string help(std::string_view command)
{
    return CommandLine().help(command);
}

}
