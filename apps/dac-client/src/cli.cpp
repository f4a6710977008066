/*
 * Turns a DAC client's arguments into the values of one command, or into a usage error tagged with
 * the command it concerns. Each call of `parse` or `help` builds its own `CommandLine`, whose
 * constructor defines every command and ties its options to argument members of the same object.
 * Parsing checks the first word, lets CLI11 fill in the members, refuses leftovers, and for play
 * applies the rules between options last. An empty command name in an error or in the help stands
 * for the program's overview. Nothing here opens a connection or a file, or prints.
 */
#include "cli.h"

#include <quorvane_cli/cli.h>

#include <CLI/CLI.hpp>

#include <limits>
#include <string>
#include <vector>

namespace quorvane_dac_client::cli {

namespace {

using Unexpected = std::unexpected<UsageError>;

// Built from `patterns::ALL`, so the help of --pattern and the refusal of an unknown name both
// follow that list.
std::string pattern_names()
{
    std::vector<std::string> names;
    for (patterns::Pattern pattern : patterns::ALL)
        names.emplace_back(patterns::name(pattern));
    return quorvane_cli::listed(names);
}

// The --rate option's help, with every pattern's default.
std::string rate_help()
{
    std::string text = "point rate in points per second (default: " + std::to_string(FILE_RATE)
        + " for a file; for a pattern, its\npoints " + std::to_string(patterns::FRAME_RATE)
        + " times a second, so that each frame of the emulator holds it whole:\n";
    // The first pattern is told by comparing with `ALL[0]`, and every later one gets the comma
    // before it. The newline in the text above is carried on in the help's description column.
    for (patterns::Pattern pattern : patterns::ALL) {
        text += std::string(pattern == patterns::ALL[0] ? "" : ", ")
            + std::string(patterns::name(pattern)) + " "
            + std::to_string(patterns::default_rate(pattern));
    }
    return text + ")";
}

// Only checks the name. The callback of --pattern looks it up again to store the pattern, and
// because CLI11 validates before it calls back, that second lookup finds one.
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

// The command line as CLI11 sees it, bound to the values it fills in.
class CommandLine {
public:
    CommandLine()
        : m_app("Checks a network laser DAC, or an emulator of one, from a terminal.",
            std::string(PROGRAM))
    {
        quorvane_cli::lay_out_help(m_app, 29, "Options",
            {
                { "discover", "list the DACs that announce themselves on UDP port 7654" },
                { "ping", "measure the round trip of the DAC's ping command" },
                { "play", "stream a test pattern or an ILDA file to the DAC" },
                { "help", "show this help, or a command's" },
            });
        // Zero commands are allowed so that a missing one is refused below in the program's words.
        // The maximum of one matters for "help ping": once help is taken, CLI11 no longer treats
        // "ping" as a command, and it becomes help's COMMAND.
        m_app.require_subcommand(0, 1);
        // Keeps CLI11 from throwing on unknown arguments; `parse` collects and refuses them
        // itself.
        m_app.allow_extras();
        m_app.footer("Run 'dac-client COMMAND --help' for a command's options.");
        add_discover();
        add_ping();
        add_play();
        add_help();
    }

    // The options hold references to this object's members, and the command pointers lead into its
    // `m_app`. A copy would go on writing to the original.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    [[nodiscard]] std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args)
    {
        // Must come first, since `front` on an empty span is undefined.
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
            // The command counts as parsed before CLI11 raises the call for help, so "ping --help"
            // names ping, while a lone "--help" names nothing and asks for the overview.
            return HelpArgs { current() ? current()->get_name() : "" };
        } catch (const CLI::ParseError& error) {
            return Unexpected(usage_error(error));
        }
        CLI::App* command = current();
        // Guards the uses of `command` below, as CLI11 is content with no command at all.
        if (!command)
            return Unexpected({ "", "no command given" });
        // Help takes no options: its mistakes are the overview's.
        const std::string name = command == m_help ? "" : command->get_name();
        // CLI11 returns what follows a "--" after the command's last positional to the top level;
        // it is the command's all the same.
        auto extra = quorvane_cli::first_extra(*command);
        // `true` because what reaches the top level came after a "--": "ping HOST -- --count" is
        // refused as an unexpected argument, not as an unknown option.
        if (!extra)
            extra = quorvane_cli::first_extra(m_app, true);
        if (extra)
            return Unexpected({ name, quorvane_cli::usage_message(*extra) });
        if (command == m_discover)
            return m_discover_args;
        if (command == m_ping)
            return m_ping_args;
        if (command == m_play)
            return checked_play();
        // Checked here rather than by a validator, so that "help laser" gets the same "unknown
        // command" wording as "laser" alone.
        if (!m_help_topic.empty() && !find(m_help_topic))
            return Unexpected({ "", "unknown command '" + m_help_topic + "'" });
        return HelpArgs { m_help_topic };
    }

    // An empty or unknown name finds no command and yields the overview. The program's name is
    // passed along so that a command's usage line starts with it.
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
            R"(Listens on UDP port 7654 for the DACs that announce themselves and prints each one once, on a
line of its own: its MAC address, the address it announces itself from (where it takes clients),
revisions, buffer capacity, maximum point rate and status. Datagrams that are not a DAC's
announcement are reported on standard error and skipped.)",
            17);
        // Bound straight to the member, which keeps its initial value when the option is absent.
        // The default named in the help is plain text, so the two have to be changed together; the
        // same goes for the options of ping and for --repeat and --timeout of play.
        quorvane_cli::configure(m_discover->add_option("--seconds", m_discover_args.seconds,
                                    "how long to listen (default: 2; decimals allowed)"),
            "N", "Options")
            ->check(quorvane_cli::seconds(0.001, 86400));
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
        // The one positional of ping. `configure` is not used for it, because positionals are
        // shown only in the usage line.
        add_host(m_ping, m_ping_args.host);
        quorvane_cli::configure(
            m_ping->add_option("--count", m_ping_args.count, "how many pings (default: 10)"), "N",
            "Options")
            ->check(quorvane_cli::whole(1, 1000000));
        quorvane_cli::configure(
            m_ping->add_option("--interval", m_ping_args.interval,
                "pause between pings (default: 0.1; a DAC may drop a client that is silent\n"
                "for a second)"),
            "SECONDS", "Options")
            ->check(quorvane_cli::seconds(0, 60));
        quorvane_cli::configure(
            m_ping->add_option("--timeout", m_ping_args.timeout,
                "how long the DAC has to take the connection, and to answer each ping, all 22\n"
                "bytes of the answer (default: 2)"),
            "SECONDS", "Options")
            ->check(quorvane_cli::seconds(0.001, 3600));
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
            20, "What to play (the square if neither is given)");
        add_host(m_play, m_play_args.host);
        // The callbacks below run during a later parse, after this function has returned. They
        // capture `args` by reference, which is sound because it names a member and not a local.
        PlayArgs& args = m_play_args;

        // Must match the group handed to `command` above to the letter, as CLI11 groups options by
        // equal text and --help is already in that group.
        const std::string what = "What to play (the square if neither is given)";
        // A callback runs only if the option was given, so the optional member stays empty
        // otherwise. `checked_play` relies on this to tell an absent option from a given one, here
        // and for the other options set by a callback.
        quorvane_cli::configure(
            m_play->add_option_function<std::string>(
                "--pattern",
                [&args](const std::string& name) { args.pattern = patterns::from_name(name); },
                pattern_names()),
            "NAME", what)
            ->check(pattern_name());
        quorvane_cli::configure(
            m_play->add_option_function<std::string>(
                "--file", [&args](const std::string& path) { args.file = path; },
                "an ILDA file (.ild): frames of formats 0, 1, 4 and 5, palettes, colour "
                "tables"),
            "PATH", what)
            ->check(quorvane_cli::not_empty("a file name"));
        quorvane_cli::configure(m_play->add_option("--repeat", args.repeat,
                                    "play each frame of the file N times in a row (default: 1)"),
            "N", what)
            ->check(quorvane_cli::whole(1, 65535));

        const std::string how_long
            = "How long (until Ctrl-C if neither is given; whichever comes first if both are)";
        quorvane_cli::configure(m_play->add_option_function<double>(
                                    "--seconds", [&args](double value) { args.seconds = value; },
                                    "stop after N seconds of playback (decimals allowed)"),
            "N", how_long)
            ->check(quorvane_cli::seconds(0.001, 31536000));
        quorvane_cli::configure(m_play->add_option_function<std::uint64_t>(
                                    "--loops", [&args](std::uint64_t value) { args.loops = value; },
                                    "stop after playing the whole pattern or file N times"),
            "N", how_long)
            ->check(quorvane_cli::whole(1, std::numeric_limits<std::uint32_t>::max()));

        quorvane_cli::configure(
            m_play->add_option_function<double>(
                "--estop-after", [&args](double value) { args.estop_after = value; },
                "send an emergency stop after S seconds of playback, then keep the connection\n"
                "with pings until --seconds are up or Ctrl-C, clear the emergency stop and end"),
            "S", how_long)
            ->check(quorvane_cli::seconds(0, 31536000));

        const std::string how_fast = "How fast and how full";
        // The limit is the largest value of the callback's 32-bit parameter, so a number the check
        // lets through also converts. --capacity and --low-mark do the same with 65535 and 16
        // bits.
        quorvane_cli::configure(
            m_play->add_option_function<std::uint32_t>(
                "--rate", [&args](std::uint32_t value) { args.rate = value; }, rate_help()),
            "N", how_fast)
            ->check(quorvane_cli::whole(1, std::numeric_limits<std::uint32_t>::max()));
        quorvane_cli::configure(
            m_play->add_option_function<std::uint16_t>(
                "--capacity", [&args](std::uint16_t value) { args.capacity = value; },
                "the DAC's buffer capacity in points; without it, the capacity that the DAC\n"
                "broadcasts, or 1800 if no broadcast from HOST is heard within 1.5 seconds"),
            "N", how_fast)
            ->check(quorvane_cli::whole(2, 65535));
        // Zero is allowed here. That the mark lies below the capacity cannot be checked for one
        // option alone and is left to `checked_play`.
        quorvane_cli::configure(
            m_play->add_option_function<std::uint16_t>(
                "--low-mark", [&args](std::uint16_t value) { args.low_mark = value; },
                "count how often the buffer fell below N points (default: a quarter of the\n"
                "capacity); also sent as the begin command's low-water mark"),
            "N", how_fast)
            ->check(quorvane_cli::whole(0, 65535));

        quorvane_cli::configure(
            m_play->add_option("--timeout", args.timeout,
                "how long the DAC has to take the connection, and to answer each command, all\n"
                "22 bytes of the answer, in seconds (default: 2); with --seconds the whole run\n"
                "ends within N seconds more than those"),
            "N", "How long to wait")
            ->check(quorvane_cli::seconds(0.001, 3600));

        m_play->footer(
            R"(Exit status: 0 when the run ended as asked or by Ctrl-C, 1 on a failure (the file, the network,
or the DAC's answers), 2 on a usage error.)");
    }

    void add_help()
    {
        m_help = command("help", "Shows the overview of the commands, or the help of COMMAND.", 29);
        // Not required, so the usage line shows it in brackets, and a bare "help" leaves the topic
        // empty, which means the overview.
        m_help->add_option("COMMAND", m_help_topic);
        // CLI11 hands the parent's footer to a command when it is created. This clears it, so that
        // the hint about COMMAND --help does not appear under help's own text; the other commands
        // replace it with theirs.
        m_help->footer("");
    }

    // `first_group` is the group of the command's first option: --help joins it, so that it
    // makes no group of its own.
    CLI::App* command(std::string name, std::string description, std::size_t column_width,
        std::string first_group = "Options")
    {
        // The new command starts with the parent's formatter; the call after this one gives it a
        // column width of its own.
        CLI::App* command = m_app.add_subcommand(std::move(name), std::move(description));
        quorvane_cli::lay_out_help(*command, column_width, first_group);
        command->group("Commands");
        // Unknown arguments then stay with the command instead of raising an error, and `parse`
        // can name the command when it refuses them.
        command->allow_extras();
        return command;
    }

    static void add_host(CLI::App* command, std::string& host)
    {
        // Leaving it out makes CLI11 raise `RequiredError`, which becomes "missing HOST".
        command->add_option("HOST", host)->required();
    }

    [[nodiscard]] CLI::App* find(std::string_view name) const
    {
        // Needs all four pointers set, so it may be called only after the constructor has added
        // every command. A new command has to join this list and the one in `current`, and needs a
        // branch in `parse`.
        for (CLI::App* command : { m_discover, m_ping, m_play, m_help }) {
            if (command->get_name() == name)
                return command;
        }
        return nullptr;
    }

    // The command given, if any.
    [[nodiscard]] CLI::App* current() const
    {
        // At most one can be parsed, given the limit of one command, so the order of the list does
        // not matter.
        for (CLI::App* command : { m_discover, m_ping, m_play, m_help }) {
            if (command->parsed())
                return command;
        }
        return nullptr;
    }

    // Works after CLI11 has thrown, because the app keeps which command it had reached. Mistakes
    // made with help, or before any command, get the empty name and so point to the overview.
    [[nodiscard]] UsageError usage_error(const CLI::ParseError& error)
    {
        CLI::App* command = current();
        return { command && command != m_help ? command->get_name() : "",
            quorvane_cli::usage_message(error) };
    }

    [[nodiscard]] std::expected<Arguments, UsageError> checked_play() const
    {
        const PlayArgs& args = m_play_args;
        if (args.pattern && args.file)
            return Unexpected({ "play", "--pattern and --file cannot be used together" });
        // Compares with the default, so "--repeat 1" passes without a file: it changes nothing.
        if (args.repeat != 1 && !args.file)
            return Unexpected({ "play", "--repeat applies to the frames of a --file only" });
        // Equal is refused too: with a capacity of 1800 the highest mark is 1799. If only one of
        // them is given there is nothing to compare with yet.
        if (args.capacity && args.low_mark && *args.low_mark >= *args.capacity)
            return Unexpected({ "play", "--low-mark must be below --capacity" });
        // The emergency stop has to come before the run ends, so 5 and 5 is refused. Without
        // --seconds there is no upper bound to hold it to.
        if (args.estop_after && args.seconds && *args.estop_after >= *args.seconds)
            return Unexpected({ "play", "--estop-after must be less than --seconds" });
        return args;
    }

    CLI::App m_app;
    // These point to commands that `m_app` owns, and live as long as it does.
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

// `args` must not include the program's own name, since the first element is taken for the
// command.
std::expected<Arguments, UsageError> parse(std::span<const std::string_view> args)
{
    return CommandLine().parse(args);
}

std::string help(std::string_view command)
{
    // A new object has no parsed command. That matters for the overview, because CLI11 would
    // otherwise answer with the help of the command last parsed.
    return CommandLine().help(command);
}

}
