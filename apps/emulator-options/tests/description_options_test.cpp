/*
 * Checks how the description options fill a Description and how bad values are refused. Each test
 * hands its arguments to one helper, which parses them into a fresh Description and returns it
 * with the parser's exit, if there was one. Accepted command lines are judged by the resulting
 * fields, refused ones by the complete error text.
 */
#include "description_options.h"

#include <quorvane_cli/cli.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::options {
namespace {

namespace dac = quorvane::dac;
namespace net = quorvane_base::net;

// An empty `exit` means that parsing succeeded; otherwise its text is what the tests compare or
// print.
struct Outcome {
    Description description;
    std::optional<quorvane_cli::Exit> exit;
};

Outcome parse_arguments(std::vector<std::string> arguments)
{
    // The program name takes the place of argv[0]. It has to go in before the pointers below are
    // collected, because inserting moves the strings and would leave earlier pointers dangling.
    arguments.insert(arguments.begin(), "program");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    Outcome outcome;
    CLI::App app("about", "program");
    add_description_options(app, outcome.description);
    outcome.exit = quorvane_cli::parse(app, static_cast<int>(argv.size()), argv.data());
    return outcome;
}

// The MAC address is compared with a default-constructed Description, so its value is not fixed
// here, while the numbers below are: changing one of those defaults means changing this test.
TEST(DescriptionOptions, LeaveTheDefaultsAsTheyAreWhenNoneIsGiven)
{
    const Outcome outcome = parse_arguments({});
    EXPECT_FALSE(outcome.exit.has_value());
    const Description defaults;
    EXPECT_EQ(outcome.description.mac_address, defaults.mac_address);
    EXPECT_EQ(outcome.description.buffer_capacity, 1800);
    EXPECT_EQ(outcome.description.max_point_rate, 100000u);
    EXPECT_EQ(outcome.description.frame_rate, 60u);
    EXPECT_EQ(outcome.description.broadcast_ip, net::Ipv4Address::BROADCAST);
    EXPECT_EQ(outcome.description.broadcaster_port, 9001);
}

// Uses values at the ends of the ranges where it can: 65535 for a 16-bit revision, 4294967295 for
// the 32-bit rate, 1000 for the frame rate and 0 for the port. The MAC address mixes upper and
// lower case and uses hyphens. The capacity comes first as a separate argument and then in the `=`
// form.
TEST(DescriptionOptions, SetEveryFieldOfTheDescription)
{
    const Outcome outcome = parse_arguments(
        { "--mac", "02-00-00-AB-cd-EF", "--hardware-revision", "7", "--software-revision", "65535",
            "--capacity", "1", "--max-rate", "4294967295", "--frame-rate", "1000",
            "--broadcast-address", "127.0.0.1", "--broadcaster-port", "0", "--capacity=20000" });
    // The streamed text is evaluated only when the assertion fails, which is when `exit` holds a
    // value to dereference.
    ASSERT_FALSE(outcome.exit.has_value()) << outcome.exit->text;
    const Description& d = outcome.description;
    EXPECT_EQ(d.mac_address, dac::MacAddress({ 0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF }));
    EXPECT_EQ(d.hw_revision, 7);
    EXPECT_EQ(d.sw_revision, 65535);
    // Given twice: the last one counts.
    EXPECT_EQ(d.buffer_capacity, 20000);
    EXPECT_EQ(d.max_point_rate, 4294967295u);
    EXPECT_EQ(d.frame_rate, 1000u);
    EXPECT_EQ(d.broadcast_ip, net::Ipv4Address::LOCALHOST);
    EXPECT_EQ(d.broadcaster_port, 0);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

// The numeric rows step just outside a limit: 0 and 65536 for a capacity of 1 to 65535, or 1001
// for a frame rate of at most 1000.
TEST(DescriptionOptions, RefuseWhatTheEmulatorCannotServeInTheClientToolsWords)
{
    static const std::vector<RefusalCase> cases = {
        { "no buffer", { "--capacity", "0" },
            "option '--capacity': expected a whole number from 1 to 65535, got '0'" },
        { "a buffer past 16 bits", { "--capacity", "65536" },
            "option '--capacity': expected a whole number from 1 to 65535, got '65536'" },
        { "no frames", { "--frame-rate", "0" },
            "option '--frame-rate': expected a whole number from 1 to 1000, got '0'" },
        { "frames shorter than a millisecond", { "--frame-rate", "1001" },
            "option '--frame-rate': expected a whole number from 1 to 1000, got '1001'" },
        { "a rate past 32 bits", { "--max-rate", "4294967296" },
            "option '--max-rate': expected a whole number from 0 to 4294967295, got '4294967296'" },
        { "a negative revision", { "--hardware-revision", "-1" },
            "option '--hardware-revision': expected a whole number from 0 to 65535, got '-1'" },
        { "a MAC address cut short", { "--mac", "12:34:56:78:9A" },
            "option '--mac': expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got "
            "'12:34:56:78:9A'" },
        { "a MAC address of mixed separators", { "--mac", "12:34-56:78:9A:BC" },
            "option '--mac': expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got "
            "'12:34-56:78:9A:BC'" },
        { "no IPv4 address", { "--broadcast-address", "localhost" },
            "option '--broadcast-address': expected an IPv4 address such as 127.0.0.1, got "
            "'localhost'" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = parse_arguments(row.arguments);
        // Has to be an ASSERT, which leaves the test on failure, since the next check dereferences
        // `exit`.
        ASSERT_TRUE(outcome.exit.has_value());
        // Compares the whole text, so the program name, the message and the closing hint are all
        // fixed.
        EXPECT_EQ(outcome.exit->text,
            "program: " + std::string(row.message) + "\nTry 'program --help'.\n");
    }
}

}
}
