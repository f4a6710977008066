/*
 * Holds the command line of the client against tables of examples: argument lists go through
 * `parse`, and help texts are searched for the lines they must contain. `parse` gives either the
 * arguments of a command or a `UsageError`, and both are compared as whole values, so a changed
 * default, range or wording shows up as a failed row. No command is run and no network is touched.
 * The rows are independent of one another, and the row's name or command is traced so that a
 * failure tells which one it was.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane_dac_client::cli {
namespace {

// The arguments are views, and the rows build them from string literals, so the static table can
// keep them without owning the text.
struct Accepted {
    const char* name;
    std::vector<std::string_view> args;
    Arguments expected;
};

TEST(CommandLine, AcceptsEachCommandWithItsOptions)
{
    // Expected result of the row that gives all options together. `pattern` stays unset, because
    // --pattern and --file exclude each other.
    PlayArgs everything;
    everything.host = "dac.local";
    everything.file = "show.ild";
    everything.repeat = 3;
    everything.seconds = 2.5;
    everything.loops = 4;
    everything.rate = 100000;
    everything.capacity = 1000;
    everything.low_mark = 100;
    everything.timeout = 30;
    everything.estop_after = 1.5;
    PlayArgs circle;
    circle.host = "127.0.0.1";
    circle.pattern = patterns::Pattern::Circle;
    // With the host alone set, the other fields keep what `PlayArgs` starts with. The row proves
    // that `parse` leaves those defaults alone; it does not pin down their values.
    PlayArgs defaults;
    defaults.host = "h";

    // The rows mix both spellings of a value, `--count=3` and `--count 3`, and put options before
    // and after the host. After `--`, a word that starts with a dash is a host, as `-odd` shows.
    // Ping rows give host, count, interval and timeout in that order.
    static const std::vector<Accepted> rows {
        { "overview", { "--help" }, HelpArgs {} },
        { "help for a command", { "help", "play" }, HelpArgs { "play" } },
        { "--help after a command", { "ping", "--help" }, HelpArgs { "ping" } },
        { "--help beats a missing host", { "play", "-h" }, HelpArgs { "play" } },
        { "discover with defaults", { "discover" }, DiscoverArgs {} },
        { "discover for half a second", { "discover", "--seconds", "0.5" }, DiscoverArgs { 0.5 } },
        { "ping with defaults", { "ping", "127.0.0.1" }, PingArgs { "127.0.0.1", 10, 0.1, 2.0 } },
        { "ping with options first",
            { "ping", "--count=3", "--interval", "0", "h", "--timeout", "0.5" },
            PingArgs { "h", 3, 0.0, 0.5 } },
        { "play with defaults", { "play", "h" }, defaults },
        { "play a pattern", { "play", "127.0.0.1", "--pattern", "circle" }, circle },
        { "play with every option",
            { "play", "--file", "show.ild", "--repeat=3", "dac.local", "--seconds", "2.5",
                "--loops", "4", "--rate", "100000", "--capacity", "1000", "--low-mark", "100",
                "--timeout=30", "--estop-after", "1.5" },
            everything },
        { "a host after --", { "ping", "--", "-odd" }, PingArgs { "-odd", 10, 0.1, 2.0 } },
        { "an option given twice takes the last value",
            { "ping", "h", "--count", "3", "--count=5" }, PingArgs { "h", 5, 0.1, 2.0 } },
        { "help for the help command", { "help", "help" }, HelpArgs { "help" } },
    };
    for (const Accepted& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse(row.args);
        // Leaves the test at the first refused row, since the next line may read the result only
        // when there is one; the rows after it are then not tried.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, row.expected);
    }
}

// An expected error has two parts: the command whose usage applies, and the message. The command
// is empty where none was recognised, as for `dance`, and also for `help dance`.
struct Refused {
    const char* name;
    std::vector<std::string_view> args;
    UsageError expected;
};

TEST(CommandLine, RefusesWhatItCannotUseSayingWhy)
{
    // Several rows sit right at a limit: 4294967296 is the first rate that 32 bits cannot hold,
    // and a low mark of 100 with a capacity of 100 is refused because it must lie strictly below.
    // The range belongs to the command as well as the option: --seconds ends at 86400 for
    // `discover` but at 31536000 for `play`. A word after an option is its value even with a
    // leading dash, so `--rate -5` is a bad number and not an unknown option. `--file ""` has a
    // value that is empty, whereas `--file=` counts as having none.
    static const std::vector<Refused> rows {
        { "nothing", {}, { "", "no command given" } },
        { "unknown command", { "dance" }, { "", "unknown command 'dance'" } },
        { "help for an unknown command", { "help", "dance" }, { "", "unknown command 'dance'" } },
        { "unknown option", { "ping", "h", "--colour" }, { "ping", "unknown option '--colour'" } },
        { "missing value", { "ping", "h", "--count" },
            { "ping", "option '--count' needs a value" } },
        { "count not a number", { "ping", "h", "--count", "ten" },
            { "ping", "option '--count': expected a whole number from 1 to 1000000, got 'ten'" } },
        { "count zero", { "ping", "h", "--count=0" },
            { "ping", "option '--count': expected a whole number from 1 to 1000000, got '0'" } },
        { "negative rate", { "play", "h", "--rate", "-5" },
            { "play", "option '--rate': expected a whole number from 1 to 4294967295, got '-5'" } },
        { "rate beyond 32 bits", { "play", "h", "--rate", "4294967296" },
            { "play",
                "option '--rate': expected a whole number from 1 to 4294967295, got "
                "'4294967296'" } },
        { "capacity too small", { "play", "h", "--capacity", "1" },
            { "play", "option '--capacity': expected a whole number from 2 to 65535, got '1'" } },
        { "seconds zero", { "play", "h", "--seconds", "0" },
            { "play",
                "option '--seconds': expected a number of seconds from 0.001 to 31536000, got "
                "'0'" } },
        { "seconds in exponent form", { "discover", "--seconds", "1e3" },
            { "discover",
                "option '--seconds': expected a number of seconds from 0.001 to 86400, got "
                "'1e3'" } },
        { "interval negative", { "ping", "h", "--interval", "-1" },
            { "ping",
                "option '--interval': expected a number of seconds from 0 to 60, got '-1'" } },
        { "timeout zero", { "play", "h", "--timeout", "0" },
            { "play",
                "option '--timeout': expected a number of seconds from 0.001 to 3600, got '0'" } },
        { "unknown pattern", { "play", "h", "--pattern", "star" },
            { "play",
                "option '--pattern': unknown pattern 'star' (square, circle, bars or grid)" } },
        { "pattern and file", { "play", "h", "--pattern", "grid", "--file", "a.ild" },
            { "play", "--pattern and --file cannot be used together" } },
        { "repeat without a file", { "play", "h", "--repeat", "2" },
            { "play", "--repeat applies to the frames of a --file only" } },
        { "low mark at the capacity", { "play", "h", "--capacity", "100", "--low-mark", "100" },
            { "play", "--low-mark must be below --capacity" } },
        { "an emergency stop no sooner than the end",
            { "play", "h", "--seconds", "2", "--estop-after", "2" },
            { "play", "--estop-after must be less than --seconds" } },
        { "an emergency stop before playback", { "play", "h", "--estop-after", "-1" },
            { "play",
                "option '--estop-after': expected a number of seconds from 0 to 31536000, got "
                "'-1'" } },
        { "missing host", { "play" }, { "play", "missing HOST" } },
        { "two hosts", { "ping", "a", "b" }, { "ping", "unexpected argument 'b'" } },
        { "discover takes no host", { "discover", "h" },
            { "discover", "unexpected argument 'h'" } },
        { "unknown option with a value", { "ping", "h", "--colour=red" },
            { "ping", "unknown option '--colour'" } },
        { "an option after -- past the host", { "ping", "h", "--", "--count" },
            { "ping", "unexpected argument '--count'" } },
        { "an empty file name", { "play", "h", "--file", "" },
            { "play", "option '--file': expected a file name" } },
        { "no value after =", { "play", "h", "--file=" },
            { "play", "option '--file' needs a value" } },
        { "an option before the command", { "--count", "3", "ping", "h" },
            { "", "unknown command '--count'" } },
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse(row.args);
        // An accepted command line has no error to read, so the test has to stop here before the
        // comparison.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.expected);
    }
}

TEST(CommandLine, EveryCommandHasItsOwnHelp)
{
    // The empty command name asks for the general help, which lists the commands.
    const std::string overview = help("");
    EXPECT_TRUE(overview.starts_with("Usage: dac-client COMMAND [OPTIONS]\n"));
    for (std::string_view command : { "discover", "ping", "play" }) {
        SCOPED_TRACE(command);
        const std::string text = help(command);
        // The space after the name makes it match as a whole word; a longer name beginning with
        // the same letters would not pass.
        EXPECT_TRUE(text.starts_with("Usage: dac-client " + std::string(command) + " ")) << text;
        EXPECT_NE(overview.find("  " + std::string(command) + " "), std::string::npos);
    }
}

// One command's help as it should look; the text expected for an option runs through the space
// after its value name, so `--seconds N` cannot match `--seconds NAME`.
struct Described {
    const char* command;
    // The start of each option's line, in order.
    std::vector<std::string> options;
};

TEST(CommandLine, EachHelpListsEveryOptionOfItsCommandOnce)
{
    static const std::vector<Described> rows {
        { "discover", { "  --seconds N " } },
        { "ping", { "  --count N ", "  --interval SECONDS ", "  --timeout SECONDS " } },
        { "play",
            { "  --pattern NAME ", "  --file PATH ", "  --repeat N ", "  --seconds N ",
                "  --loops N ", "  --estop-after S ", "  --rate N ", "  --capacity N ",
                "  --low-mark N ", "  --timeout N " } },
    };
    for (const Described& row : rows) {
        SCOPED_TRACE(row.command);
        const std::string text = help(row.command);
        // Where the search for the next option starts. It moves forward with each option found,
        // and that is what checks the order of the lines.
        std::size_t at = 0;
        for (const std::string& option : row.options) {
            // The leading newline ties the match to the start of a line, so an option mentioned
            // inside the description of another one does not count.
            const std::size_t found = text.find("\n" + option, at);
            // Must end the test on a miss: `found + 1` would wrap round to 0, and the next search
            // would start again from the top.
            ASSERT_NE(found, std::string::npos) << option << " in\n" << text;
            EXPECT_EQ(text.find("\n" + option, found + 1), std::string::npos) << option;
            at = found;
        }
        // Every command takes --help; its help does not list it.
        EXPECT_EQ(text.find("--help"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExit status: 0 "), std::string::npos) << text;
    }
}

}
}
