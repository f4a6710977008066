// The visualiser's command line: what each option sets, and the words of every refusal.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace visualiser {
namespace {

// Taking a vector by value lets a test write its arguments as a braced list, empty for none, and
// keeps them alive while parse_options reads its span over them.
ParsedOptions parse(std::vector<std::string_view> args)
{
    return parse_options(args);
}

// The expected values are the beam view's own constants, so this test follows a change of default
// there, while the help test below spells the numbers out and has to be edited with it.
TEST(Options, DefaultsWithoutArguments)
{
    ParsedOptions parsed = parse({});
    // An ASSERT, because std::get on another alternative would throw instead of showing a plain
    // failure.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.view, View::Exact);
    EXPECT_EQ(options.beam.simulation.scanner_kpps, beam::DEFAULT_SCANNER_KPPS);
    EXPECT_EQ(options.beam.simulation.damping, beam::DEFAULT_DAMPING);
    EXPECT_EQ(options.beam.simulation.colour_delay, 0U);
    EXPECT_EQ(options.beam.persistence, beam::DEFAULT_PERSISTENCE);
    EXPECT_EQ(options.beam.exposure, beam::DEFAULT_EXPOSURE);
}

// Mixes both spellings, "--name value" and "--name=value", in one command line and gives each
// option a value of its own.
TEST(Options, EachOptionSetsItsSetting)
{
    ParsedOptions parsed = parse({ "--view", "beam", "--scanner-kpps=12.5", "--scanner-damping",
        "1", "--colour-delay", "7", "--persistence-ms", "250", "--exposure=0.5" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.view, View::Beam);
    EXPECT_EQ(options.beam.simulation.scanner_kpps, 12.5);
    EXPECT_EQ(options.beam.simulation.damping, 1.0);
    EXPECT_EQ(options.beam.simulation.colour_delay, 7U);
    // Milliseconds on the command line become seconds in the settings: 250 / 1000 = 0.25. The
    // comparison leaves room for rounding in that conversion; 12.5 and 0.5 are exact in binary and
    // can be compared with EXPECT_EQ.
    EXPECT_DOUBLE_EQ(options.beam.persistence, 0.25);
    EXPECT_EQ(options.beam.exposure, 0.5f);

    // The last of a repeated option counts.
    parsed = parse(
        { "--view", "beam", "--view", "exact", "--colour-delay", "3", "--colour-delay", "0" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    // The earlier values leave no trace: beam then exact ends at Exact, and 3 then 0 ends at 0.
    EXPECT_EQ(std::get<Options>(parsed).view, View::Exact);
    EXPECT_EQ(std::get<Options>(parsed).beam.simulation.colour_delay, 0U);
}

// The messages are compared whole, so a changed limit or wording has to be changed here too. A
// value that is no number gets the same message as one out of range, and the text is quoted as
// typed: 'fast', 'inf', '-1'. An unknown option is named without its value, so "--window=big" is
// reported as '--window'.
TEST(Options, RefusalsSayWhatWasExpected)
{
    static const struct {
        const char* name;
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        { "unknown view", { "--view", "laser" },
            "option '--view': expected exact or beam, got 'laser'" },
        { "rating too low", { "--scanner-kpps", "0" },
            "option '--scanner-kpps': expected a number from 1 to 200, got '0'" },
        { "rating too high", { "--scanner-kpps=250" },
            "option '--scanner-kpps': expected a number from 1 to 200, got '250'" },
        { "rating not a number", { "--scanner-kpps", "fast" },
            "option '--scanner-kpps': expected a number from 1 to 200, got 'fast'" },
        { "damping too low", { "--scanner-damping", "0.01" },
            "option '--scanner-damping': expected a number from 0.05 to 10, got '0.01'" },
        { "negative colour delay", { "--colour-delay", "-1" },
            "option '--colour-delay': expected a whole number from 0 to 1000, got '-1'" },
        { "fractional colour delay", { "--colour-delay", "2.5" },
            "option '--colour-delay': expected a whole number from 0 to 1000, got '2.5'" },
        { "persistence too short", { "--persistence-ms", "0.5" },
            "option '--persistence-ms': expected a number from 1 to 10000, got '0.5'" },
        { "exposure of nothing", { "--exposure", "0" },
            "option '--exposure': expected a number from 0.01 to 10000, got '0'" },
        { "exposure not finite", { "--exposure", "inf" },
            "option '--exposure': expected a number from 0.01 to 10000, got 'inf'" },
        { "missing value", { "--exposure" }, "option '--exposure' needs a value" },
        { "unknown option", { "--window=big" }, "unknown option '--window'" },
        { "stray argument", { "beam" }, "unexpected argument 'beam'" },
    };
    for (const auto& row : cases) {
        // Names the row in a failure's output, as the rows share the same checks.
        SCOPED_TRACE(row.name);
        ParsedOptions parsed = parse(row.args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
        EXPECT_EQ(std::get<UsageError>(parsed).message, row.message);
    }
}

TEST(Options, HelpNamesEveryOptionWithItsDefault)
{
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({ "--help" })));
    // Help wins over settings: a valid option before "-h" does not turn the result into Options.
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({ "--exposure", "2", "-h" })));
    const std::string help = help_text();
    EXPECT_TRUE(help.starts_with("Usage: visualiser [OPTIONS]\n")) << help;
    // The closing bracket in "(default: 0)" keeps it from matching "(default: 0.7)". The
    // exposure's fragment ends in a semicolon instead, because its help text goes on inside the
    // brackets.
    for (const char* expected : { "--view VIEW", "--scanner-kpps K", "(default: 30)",
             "--scanner-damping Z", "(default: 0.7)", "--colour-delay N", "(default: 0)",
             "--persistence-ms MS", "(default: 40)", "--exposure E", "(default: 10;" })
        EXPECT_NE(help.find(expected), std::string::npos) << expected << " in\n" << help;
}

}
}
