// The visualiser's command line: what each of the window's options sets, the words of every
// refusal, and the description's options beside them.

#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace visualiser {
namespace {

// Checks parse_options from the outside, as the program's main would call it. Each test passes its
// words to this helper, which puts the program's name in front and hands over a count and an array
// of C strings. The result is either Options, when the window is to start, or Exit, with a status
// and the text to print. Tests assert which of the two came back before reading it, because
// std::get throws on the wrong one. No state passes from one test to the next.
std::variant<Options, Exit> parse(std::vector<std::string> arguments)
{
    // Goes in before any pointer is taken: inserting moves the strings and may reallocate the
    // vector, which would leave earlier c_str() pointers dangling.
    arguments.insert(arguments.begin(), "visualiser");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    // Unlike main's argv, this array has no null pointer at its end, so the count alone bounds it.
    // The pointers lead into `arguments`, which is gone once this returns.
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// The beam figures are mostly compared with the named constants, so changing a default doesn't
// fail here; the help test spells out the printed numbers and does notice.
TEST(Options, DefaultsWithoutArguments)
{
    auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.view, View::Exact);
    EXPECT_EQ(options.beam.simulation.scanner_kpps, beam::DEFAULT_SCANNER_KPPS);
    EXPECT_EQ(options.beam.simulation.damping, beam::DEFAULT_DAMPING);
    EXPECT_EQ(options.beam.simulation.colour_delay, 0U);
    EXPECT_EQ(options.beam.persistence, beam::DEFAULT_PERSISTENCE);
    EXPECT_EQ(options.beam.exposure, beam::DEFAULT_EXPOSURE);
    EXPECT_EQ(options.beam.warnings.max_dwell, beam::DEFAULT_MAX_DWELL);
    EXPECT_EQ(options.beam.warnings.min_scan_speed, beam::DEFAULT_MIN_SCAN_SPEED);
    EXPECT_EQ(options.beam.warnings.min_figure_size, beam::DEFAULT_MIN_FIGURE_SIZE);
    // One DAC, on every interface.
    ASSERT_EQ(options.dacs.size(), 1U);
    EXPECT_EQ(options.dacs[0].origin, "");
    EXPECT_EQ(
        options.dacs[0].description.frame_rate, quorvane_dac_emulator::Description {}.frame_rate);
}

// Mixes the two spellings, `--name value` and `--name=value`.
TEST(Options, EachOptionSetsItsSetting)
{
    auto parsed = parse({ "--view", "beam", "--scanner-kpps=12.5", "--scanner-damping", "1",
        "--colour-delay", "7", "--persistence-ms", "250", "--exposure=0.5", "--max-dwell-ms", "2",
        "--min-scan-speed", "2.5", "--min-figure-size=4", "--frame-rate", "30" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.view, View::Beam);
    // Exact comparison is fine here: 12.5 has an exact binary form and is stored in the unit it
    // was given in.
    EXPECT_EQ(options.beam.simulation.scanner_kpps, 12.5);
    EXPECT_EQ(options.beam.simulation.damping, 1.0);
    EXPECT_EQ(options.beam.simulation.colour_delay, 7U);
    // Given in milliseconds, held in seconds: 250 becomes 0.25. The conversion may round, so the
    // comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(options.beam.persistence, 0.25);
    EXPECT_EQ(options.beam.exposure, 0.5f);
    EXPECT_DOUBLE_EQ(options.beam.warnings.max_dwell, 0.002);
    // The option counts in full scales, the setting in the beam's own units, so 2.5 is multiplied
    // by FULL_SCALE.
    EXPECT_DOUBLE_EQ(options.beam.warnings.min_scan_speed, 2.5 * beam::FULL_SCALE);
    // A percentage of the full scale: 4 becomes 0.04 of it.
    EXPECT_DOUBLE_EQ(options.beam.warnings.min_figure_size, 0.04 * beam::FULL_SCALE);
    // The description's options go with them.
    EXPECT_EQ(options.dacs.at(0).description.frame_rate, 30U);

    // The last of a repeated option counts.
    parsed = parse(
        { "--view", "beam", "--view", "exact", "--colour-delay", "3", "--colour-delay", "0" });
    // `parsed` now holds the second command line, so the values are fetched afresh instead of
    // through `options`, which was bound to the first.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    // Exact and 0 are also the defaults, but a parser that kept the first of a repeated option
    // would give beam and 3 here.
    EXPECT_EQ(std::get<Options>(parsed).view, View::Exact);
    EXPECT_EQ(std::get<Options>(parsed).beam.simulation.colour_delay, 0U);
}

// A table of command lines that must be refused. To cover a new refusal, add a row; the loop below
// supplies the text common to all of them.
TEST(Options, RefusalsSayWhatWasExpected)
{
    static const struct {
        const char* name;
        std::vector<std::string> args;
        // Only the part that differs: the program's name in front and the hint about --help behind
        // are added when comparing.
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
        { "dwell too short", { "--max-dwell-ms", "0.001" },
            "option '--max-dwell-ms': expected a number from 0.01 to 1000, got '0.001'" },
        { "scan speed too low", { "--min-scan-speed", "0" },
            "option '--min-scan-speed': expected a number from 0.1 to 1000, got '0'" },
        { "figure size over the whole scale", { "--min-figure-size", "101" },
            "option '--min-figure-size': expected a number from 0 to 100, got '101'" },
        { "missing value", { "--exposure" }, "option '--exposure' needs a value" },
        { "unknown option", { "--window=big" }, "unknown option '--window'" },
        { "stray argument", { "beam" }, "unexpected argument 'beam'" },
        { "a description's option", { "--capacity", "0" },
            "option '--capacity': expected a whole number from 1 to 65535, got '0'" },
        { "no DACs", { "--dacs", "0" },
            "option '--dacs': expected a whole number from 1 to 250, got '0'" },
        { "more DACs than a rig takes", { "--dacs", "251" },
            "option '--dacs': expected a whole number from 1 to 250, got '251'" },
        { "a count and addresses", { "--dacs", "2", "--address", "127.0.0.1" },
            "give either --dacs or --address, not both" },
        { "an address twice", { "--address", "127.0.0.2", "--address", "127.0.0.2" },
            "--address 127.0.0.2 is given twice" },
        { "no address", { "--address", "localhost" },
            "option '--address': expected an IPv4 address such as 127.0.0.1, got 'localhost'" },
        { "a start fault for a DAC not of the rig",
            { "--dacs", "2", "--dac-option", "3:clock-ppm=10" },
            "--dac-option '3:clock-ppm=10': expected a DAC from 1 to 2, got '3'" },
        { "a jitter above the latency", { "--latency-ms", "5", "--jitter-ms", "6" },
            "DAC 1: a jitter of 6 ms needs a latency of at least as much, not 5 ms" },
    };
    for (const auto& row : cases) {
        // Names the row in a failure message, since every row fails on the same lines.
        SCOPED_TRACE(row.name);
        // `parse` takes its vector by value, so the program's name goes into a copy and the table
        // stays as written.
        auto parsed = parse(row.args);
        // A row that is wrongly accepted ends the whole test, so the rows after it aren't tried.
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
        EXPECT_EQ(std::get<Exit>(parsed).status, STATUS_USAGE);
        // The whole text is compared, newlines included. The stray argument, for one, must give
        // "visualiser: unexpected argument 'beam'", then the hint on a line of its own.
        EXPECT_EQ(std::get<Exit>(parsed).text,
            "visualiser: " + row.message + "\nTry 'visualiser --help'.\n");
    }
}

// The rig's DACs in the order the tiles show them, each saying which option gave its address.
TEST(Options, TheRigOptionsGiveADacForEachTile)
{
    auto parsed = parse({ "--dacs", "3", "--frame-rate", "30" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& dacs = std::get<Options>(parsed).dacs;
    ASSERT_EQ(dacs.size(), 3U);
    for (std::size_t k = 0; k < dacs.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(dacs[k].description.address.to_string(), "127.0.0." + std::to_string(k + 1));
        EXPECT_EQ(dacs[k].description.frame_rate, 30U);
        // The origin repeats the option with its count, whereas for a given address, below, it is
        // the option's name alone.
        EXPECT_EQ(dacs[k].origin, "--dacs 3");
    }

    parsed = parse({ "--address", "127.0.0.9", "--address", "127.0.0.5" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& given = std::get<Options>(parsed).dacs;
    ASSERT_EQ(given.size(), 2U);
    // The higher address was given first and stays first: the order is that of the command line,
    // not sorted.
    EXPECT_EQ(given[0].description.address.to_string(), "127.0.0.9");
    EXPECT_EQ(given[1].description.address.to_string(), "127.0.0.5");
    EXPECT_EQ(given[1].origin, "--address");
}

// The faults each tile's DAC starts under: those for every DAC, then its own.
TEST(Options, StartFaultsForEveryDacAndForOne)
{
    namespace qde = quorvane_dac_emulator;
    auto parsed
        = parse({ "--dacs", "2", "--clock-ppm", "-250", "--dac-option", "2:latency-ms=150" });
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const auto& faults = std::get<Options>(parsed).start_faults;
    ASSERT_EQ(faults.size(), 2U);
    // The first DAC gets only the fault meant for all of them.
    EXPECT_EQ(faults[0], std::vector<qde::FaultEvent> { qde::ClockDrift { -250 } });
    // DACs are numbered from 1 on the command line, so `2:` lands at index 1. Vector equality also
    // fixes the order, shared fault first. The outer parentheses keep the macro from splitting its
    // argument at the comma between the braces.
    EXPECT_EQ(faults[1],
        (std::vector<qde::FaultEvent> { qde::ClockDrift { -250 }, qde::Latency { 150, 0 } }));
}

TEST(Options, HelpNamesEveryOptionWithItsDefault)
{
    // The valid --exposure ahead of --help must not show up as the default: the text still has to
    // say 10, not 2.
    auto parsed = parse({ "--exposure", "2", "--help" });
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    EXPECT_EQ(std::get<Exit>(parsed).status, STATUS_OK);
    const std::string& help = std::get<Exit>(parsed).text;
    EXPECT_TRUE(help.starts_with("Usage: visualiser [OPTIONS]\n")) << help;
    // Each string is looked for on its own, anywhere in the text, so the help's layout and order
    // can change without failing this.
    for (const char* expected : { "The emulated DAC:", "--capacity N", "The window:", "--view VIEW",
             "--dacs N", "--address ADDRESS", "The beam view:", "--scanner-kpps K", "(default: 30)",
             "--scanner-damping Z", "(default: 0.7)", "--colour-delay N", "(default: 0)",
             "--persistence-ms MS", "(default: 40)", "--exposure E", "(default: 10)",
             "--max-dwell-ms MS", "(default: 0.5)", "--min-scan-speed W",
             "--min-figure-size PERCENT" })
        EXPECT_NE(help.find(expected), std::string::npos) << expected << " in\n" << help;
}

}
}
