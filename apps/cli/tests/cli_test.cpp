// The command-line helpers that every program shares: what each check accepts and how it refuses,
// CLI11's errors in the programs' words, and the help's layout.

#include <quorvane_cli/cli.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_cli {
namespace {

// One row per text put to one validator. The validator is called directly, with no app around it,
// so the refusal lacks the "option '--count': " prefix that `usage_message` adds.
struct CheckCase {
    const char* name;
    CLI::Validator check;
    std::string text;
    // Empty when the text is accepted.
    std::string refusal;
};

TEST(Checks, AcceptWhatTheySayAndRefuseTheRestSayingWhatWasExpected)
{
    // The rows sit on both sides of each limit and cover each way a parse can fail: a wrong first
    // character, a tail left over, an overflow, an empty text. The two rows with
    // 18446744073709551616 are one past the largest 64-bit value, so they fail by overflow and not
    // by the range test.
    const std::vector<CheckCase> cases = {
        { "the least whole number", whole(0, 65535), "0", "" },
        { "the most whole number", whole(0, 65535), "65535", "" },
        { "leading zeros", whole(0, 65535), "007", "" },
        { "a whole number past the most", whole(0, 65535), "65536",
            "expected a whole number from 0 to 65535, got '65536'" },
        { "a whole number below the least", whole(1, 10), "0",
            "expected a whole number from 1 to 10, got '0'" },
        { "a negative whole number", whole(0, 65535), "-1",
            "expected a whole number from 0 to 65535, got '-1'" },
        { "a plus sign", whole(0, 65535), "+1",
            "expected a whole number from 0 to 65535, got '+1'" },
        { "a space", whole(0, 65535), " 1", "expected a whole number from 0 to 65535, got ' 1'" },
        { "a fraction", whole(0, 65535), "1.0",
            "expected a whole number from 0 to 65535, got '1.0'" },
        { "hexadecimal", whole(0, 65535), "0x10",
            "expected a whole number from 0 to 65535, got '0x10'" },
        { "past 64 bits", whole(0, 18446744073709551615u), "18446744073709551616",
            "expected a whole number from 0 to 18446744073709551615, got "
            "'18446744073709551616'" },
        { "no whole number", whole(0, 65535), "",
            "expected a whole number from 0 to 65535, got ''" },
        { "the largest count 64 bits hold", at_least(1), "18446744073709551615", "" },
        { "a count below the least", at_least(1), "0",
            "expected a whole number of at least 1, got '0'" },
        { "a count past 64 bits", at_least(1), "18446744073709551616",
            "expected a whole number of at least 1, got '18446744073709551616'" },
        { "the least number of seconds", seconds(0.001, 3600), "0.001", "" },
        { "seconds without a leading zero", seconds(0.001, 3600), ".5", "" },
        { "whole seconds", seconds(0.001, 3600), "3600", "" },
        { "seconds below the least", seconds(0.001, 3600), "0.0009",
            "expected a number of seconds from 0.001 to 3600, got '0.0009'" },
        { "seconds in exponent form", seconds(0.001, 86400), "1e3",
            "expected a number of seconds from 0.001 to 86400, got '1e3'" },
        { "seconds without end", seconds(0, 31536000), "inf",
            "expected a number of seconds from 0 to 31536000, got 'inf'" },
        { "seconds that are no number", seconds(0, 60), "nan",
            "expected a number of seconds from 0 to 60, got 'nan'" },
        { "a negative number", number(-1, 1), "-0.5", "" },
        { "a number past the most", number(0.05, 10), "10.5",
            "expected a number from 0.05 to 10, got '10.5'" },
        { "a number in words", number(1, 200), "fast",
            "expected a number from 1 to 200, got 'fast'" },
        { "a number with a unit", number(1, 200), "30k",
            "expected a number from 1 to 200, got '30k'" },
        { "a listed name", one_of({ "exact", "beam" }), "beam", "" },
        { "a name in another case", one_of({ "exact", "beam" }), "Beam",
            "expected exact or beam, got 'Beam'" },
        { "no name", one_of({ "underflow", "buffer-full", "invalid" }), "",
            "expected underflow, buffer-full or invalid, got ''" },
        { "something", not_empty("a folder"), "out", "" },
        { "nothing", not_empty("a folder"), "", "expected a folder" },
        { "a MAC address", mac_address(), "02-00-5e-10-ab-cd", "" },
        { "a MAC address cut short", mac_address(), "12:34:56:78:9A",
            "expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got '12:34:56:78:9A'" },
    };
    for (const CheckCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A validator receives a string that it may rewrite, so it gets a copy and the row stays
        // as written.
        std::string text = row.text;
        EXPECT_EQ(row.check(text), row.refusal);
    }
}

TEST(Trimmed, PrintsAValueAsShortAsSixDecimalsAllowInTheNotationTheChecksRead)
{
    // Each text follows from printing six decimals and then dropping zeros: 1234.5678901 gives
    // "1234.567890" and then "1234.56789", and 0.01f widened to a double gives "0.010000" and then
    // "0.01".
    static const struct {
        double value;
        const char* text;
    } rows[] = {
        { 0.001, "0.001" },
        { 0.05, "0.05" },
        { 0.7, "0.7" },
        { 30, "30" },
        { 0, "0" },
        { -2.5, "-2.5" },
        // No exponent, however large.
        { 31536000, "31536000" },
        { 4611686018427387904.0, "4611686018427387904" },
        // Rounded to six decimals.
        { 1234.5678901, "1234.56789" },
        // A float's nearest double, 0.0099999998, prints as the float was written.
        { 0.01f, "0.01" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(trimmed(row.value), row.text);
    }
    // With the limit as both least and most, `parse_number` accepts only the very same double.
    // This proves that a limit printed in a refusal, typed back by the user, is accepted. A
    // refused text gives an empty optional, which never equals the limit.
    for (const double limit : { 0.001, 0.05, 0.7, 31536000.0 })
        EXPECT_EQ(parse_number(trimmed(limit), limit, limit), limit) << limit;
}

// Covers the sizes at which the separator changes: nothing, one name with no separator, two with "
// or " alone, and more with commas before it.
TEST(Listed, JoinsNamesAsASentenceDoes)
{
    EXPECT_EQ(listed({}), "");
    EXPECT_EQ(listed({ "exact" }), "exact");
    EXPECT_EQ(listed({ "exact", "beam" }), "exact or beam");
    EXPECT_EQ(listed({ "square", "circle", "bars", "grid" }), "square, circle, bars or grid");
}

// A program of one option, as the emulator programs are built.
struct Program {
    // The option added in the constructor keeps a reference to `count`, so a `Program` has to stay
    // where it was built and must not be copied.
    CLI::App app { "Does one thing.", "program" };
    std::uint64_t count { 1 };

    Program()
    {
        // Laid out before the option is added, as `lay_out_help` expects, with --help in the same
        // group as --count.
        lay_out_help(app, 20, "Options");
        configure(app.add_option("--count", count, "how many"), "N", "Options")
            ->check(whole(1, 10));
    }

    std::optional<Exit> parse(std::vector<std::string> arguments)
    {
        // CLI11 skips the first element of `argv` as the program's name. It has to go in before
        // the pointers are gathered, because inserting moves the strings that they point into.
        arguments.insert(arguments.begin(), "program");
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        // The qualified name is needed: a plain `parse` would find this member function. `argv`
        // has no closing null, so its length is told by the count alone.
        return quorvane_cli::parse(app, static_cast<int>(argv.size()), argv.data());
    }
};

TEST(Parse, TakesTheLastOfARepeatedOptionAndEverythingBeforeADoubleDash)
{
    // The first row shows that `count` keeps its initial 1 when the option is absent. In the last
    // row "--" stays among the leftovers, and `first_extra` steps over it and finds nothing to
    // refuse.
    static const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::uint64_t count;
    } rows[] = {
        { "nothing", {}, 1 },
        { "a value", { "--count", "3" }, 3 },
        { "a value after =", { "--count=3" }, 3 },
        { "given twice", { "--count", "3", "--count=5" }, 5 },
        { "a double dash last", { "--count", "4", "--" }, 4 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new program for each row, so that no count or parse state is carried over from the row
        // before.
        Program program;
        const auto exit = program.parse(row.arguments);
        // The streamed text is evaluated only if the expectation fails, which is when `exit` does
        // hold a value.
        EXPECT_FALSE(exit.has_value()) << exit->text;
        EXPECT_EQ(program.count, row.count);
    }
}

TEST(Parse, RefusesInTheProgramsWordsAndPointsToTheHelp)
{
    // The first two rows go through CLI11's exceptions, the others through `first_extra`.
    // "--window=big" loses its value in the message, and "--count", an option this program does
    // have, counts as an argument once "--" has come before it.
    static const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    } rows[] = {
        { "a value refused", { "--count", "0" },
            "option '--count': expected a whole number from 1 to 10, got '0'" },
        { "no value", { "--count" }, "option '--count' needs a value" },
        { "an option of another program", { "--window=big" }, "unknown option '--window'" },
        { "a short option of another program", { "-w" }, "unknown option '-w'" },
        { "an argument", { "extra" }, "unexpected argument 'extra'" },
        { "an option after a double dash", { "--", "--count" }, "unexpected argument '--count'" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Program program;
        const auto exit = program.parse(row.arguments);
        // An assertion rather than an expectation, because the lines below dereference `exit`.
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, STATUS_USAGE);
        EXPECT_EQ(exit->text, "program: " + std::string(row.message) + "\nTry 'program --help'.\n");
    }
}

TEST(Parse, AnswersHelpWithTheHelp)
{
    Program program;
    // The valid --count before it shows that help ends the run even when the rest of the line is
    // in order.
    const auto exit = program.parse({ "--count", "3", "--help" });
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, STATUS_OK);
    // Compares with the app's own help, so the layout itself is left to the `HelpLayout` tests.
    EXPECT_EQ(exit->text, program.app.help());
}

TEST(UsageMessage, NamesAMissingPositional)
{
    CLI::App app("about", "program");
    std::string host;
    app.add_option("HOST", host)->required();
    try {
        // This overload takes the arguments without a program name. With none given, only the
        // missing positional can make it throw.
        app.parse(std::vector<std::string> {});
        FAIL() << "parsed without HOST";
    } catch (const CLI::ParseError& error) {
        // The handler catches by reference, which keeps the `RequiredError` type that
        // `usage_message` looks for; a copy as `ParseError` would lose it and return CLI11's own
        // text.
        EXPECT_EQ(usage_message(error), "missing HOST");
    }
}

TEST(UsageErrorText, PointsToTheHelpOfTheProgramOrOfItsCommand)
{
    EXPECT_EQ(usage_error_text("dac-emulator", "unknown option '--window'"),
        "dac-emulator: unknown option '--window'\nTry 'dac-emulator --help'.\n");
    // The command stands after a colon in the message but after a space in the hint, where it is
    // part of a line to be typed.
    EXPECT_EQ(usage_error_text("dac-client", "missing HOST", "ping"),
        "dac-client: ping: missing HOST\nTry 'dac-client ping --help'.\n");
}

TEST(HelpLayout, TellsPositionalsInTheUsageLineAndGroupsTheOptionsWithoutHelp)
{
    CLI::App app("Runs against HOST.", "program");
    lay_out_help(app, 16, "Options");
    app.footer("Exit status: 0.");
    std::string host;
    std::uint64_t count = 0;
    bool quiet = false;
    // A required positional shows as HOST in the usage line; an optional one would stand in
    // brackets.
    app.add_option("HOST", host)->required();
    configure(app.add_option("--count", count, "how many"), "N", "Options");
    app.add_flag("--quiet", quiet, "say nothing")->group("Output");

    // "  --count N" is 11 characters long and is padded to the column width of 16. HOST has no
    // line of its own, --help appears nowhere, and the groups come in the order in which their
    // options were added.
    EXPECT_EQ(app.help(),
        "Usage: program HOST [OPTIONS]\n"
        "\n"
        "Runs against HOST.\n"
        "\n"
        "Options:\n"
        "  --count N     how many\n"
        "\n"
        "Output:\n"
        "  --quiet       say nothing\n"
        "\n"
        "Exit status: 0.\n");
}

TEST(HelpLayout, ListsCommandsByTheirSummaries)
{
    CLI::App app("Does two things.", "program");
    // Only "first" has a summary, so the expected text shows both the summary and the fallback to
    // the description.
    lay_out_help(app, 16, "Options", { { "first", "the first thing" } });
    for (const char* name : { "first", "second" }) {
        CLI::App* command = app.add_subcommand(name, std::string("Does the ") + name + " thing.");
        // The parent's formatter draws the list of commands, so the summaries belong in the
        // parent's call and not in this one.
        lay_out_help(*command, 16, "Options");
        command->group("Commands");
    }

    EXPECT_EQ(app.help(),
        "Usage: program COMMAND [OPTIONS]\n"
        "\n"
        "Does two things.\n"
        "\n"
        "Commands:\n"
        "  first         the first thing\n"
        "  second        Does the second thing.\n");
    // The argument is put before the command's name. --help is this command's only option, so
    // there is neither " [OPTIONS]" nor a group after the description.
    EXPECT_EQ(app.get_subcommand("second")->help("program"),
        "Usage: program second\n\nDoes the second thing.\n");
}

}
}
