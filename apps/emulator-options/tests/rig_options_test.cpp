/*
 * Checks the path from a command line to the list of DACs, along with the MAC address arithmetic
 * on its own. The helper parses the description and rig options together, applies the usage check
 * and only then expands the rig, so a test sees either DACs or an error. Tables of cases cover
 * addresses, broadcast addresses and refusals; the arithmetic test calls mac_plus directly.
 */
#include "description_options.h"
#include "rig_options.h"

#include <quorvane_cli/cli.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::options {
namespace {

namespace dac = quorvane::dac;
namespace net = quorvane_base::net;

// Holds one or the other: with `error` set, `dacs` is empty.
struct Parsed {
    std::vector<RigDac> dacs;
    std::optional<std::string> error;
};

Parsed parse_arguments(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "program");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    Description description;
    Rig rig;
    CLI::App app("about", "program");
    add_description_options(app, description);
    add_rig_options(app, rig);
    // A value refused by an option's own check ends here, before the rig is looked at as a whole.
    if (auto exit = quorvane_cli::parse(app, static_cast<int>(argv.size()), argv.data()))
        return Parsed { {}, exit->text };
    // Must come before rig_dacs, which expands a rig without checking it.
    if (auto error = rig_usage_error(rig))
        return Parsed { {}, *error };
    // Asks the parser whether the option was given, because the parsed address alone cannot tell a
    // default from the same value typed by the user.
    return Parsed { rig_dacs(description, rig, app.count("--broadcast-address") > 0), {} };
}

net::Ipv4Address address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return net::Ipv4Address { { a, b, c, d } };
}

// The MAC address is given so that the test can see it come through unchanged: a lone DAC gets no
// offset, and its empty origin shows that no rig option named its address.
TEST(RigOptions, WithoutThemThereIsOneDacOnEveryInterfaceAsDescribed)
{
    const Parsed parsed = parse_arguments({ "--mac", "02:00:00:00:00:07" });
    ASSERT_FALSE(parsed.error) << *parsed.error;
    ASSERT_EQ(parsed.dacs.size(), 1u);
    EXPECT_EQ(parsed.dacs[0].description.address, net::Ipv4Address::UNSPECIFIED);
    EXPECT_EQ(parsed.dacs[0].description.broadcast_ip, net::Ipv4Address::BROADCAST);
    EXPECT_EQ(parsed.dacs[0].description.mac_address,
        dac::MacAddress({ 0x02, 0x00, 0x00, 0x00, 0x00, 0x07 }));
    EXPECT_EQ(parsed.dacs[0].origin, "");
}

// `addresses` and `broadcast_ips` are matched by index and need the same length. Both are left
// empty for the row of 250 DACs, which the test checks by size and last address instead.
struct RigCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<net::Ipv4Address> addresses;
    std::vector<net::Ipv4Address> broadcast_ips;
    std::string origin;
};

TEST(RigOptions, GiveEachDacItsAddressAndTheBroadcastAddressThatSuitsIt)
{
    const auto loopback = net::Ipv4Address::LOOPBACK_BROADCAST;
    const auto everyone = net::Ipv4Address::BROADCAST;
    static const std::vector<RigCase> cases = {
        { "--dacs", { "--dacs", "3" },
            { address(127, 0, 0, 1), address(127, 0, 0, 2), address(127, 0, 0, 3) },
            { loopback, loopback, loopback }, "--dacs 3" },
        { "the most DACs", { "--dacs", "250" }, {}, {}, "--dacs 250" },
        { "addresses in their order, of loopback and a LAN",
            { "--address", "192.168.1.201", "--address", "127.0.0.9" },
            { address(192, 168, 1, 201), address(127, 0, 0, 9) }, { everyone, loopback },
            "--address" },
        { "a broadcast address given is everyone's",
            { "--dacs", "2", "--broadcast-address", "127.0.0.1" },
            { address(127, 0, 0, 1), address(127, 0, 0, 2) },
            { net::Ipv4Address::LOCALHOST, net::Ipv4Address::LOCALHOST }, "--dacs 2" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Parsed parsed = parse_arguments(row.arguments);
        ASSERT_FALSE(parsed.error) << *parsed.error;
        // An empty list stands for the 250-DAC row. The loop over addresses further down then runs
        // zero times, leaving the origin as the remaining check.
        if (row.addresses.empty()) {
            ASSERT_EQ(parsed.dacs.size(), 250u);
            EXPECT_EQ(parsed.dacs.back().description.address, address(127, 0, 0, 250));
        } else {
            // An ASSERT, so that the indexing below cannot run past the end of `dacs`.
            ASSERT_EQ(parsed.dacs.size(), row.addresses.size());
        }
        for (std::size_t k = 0; k < row.addresses.size(); ++k) {
            EXPECT_EQ(parsed.dacs[k].description.address, row.addresses[k]);
            EXPECT_EQ(parsed.dacs[k].description.broadcast_ip, row.broadcast_ips[k]);
        }
        for (const RigDac& each : parsed.dacs)
            EXPECT_EQ(each.origin, row.origin);
    }
}

// The MAC address ends in FF so that the second DAC already needs a carry: 9A:FF, then 9B:00, then
// 9B:01. The capacity and frame rate show that the other fields are copied to every DAC.
TEST(RigOptions, GiveDacKTheMacAddressPlusKMinusOneAndEveryOtherOptionAsGiven)
{
    const Parsed parsed = parse_arguments({ "--dacs", "3", "--mac", "12:34:56:78:9A:FF",
        "--capacity", "4000", "--frame-rate", "30" });
    ASSERT_FALSE(parsed.error) << *parsed.error;
    ASSERT_EQ(parsed.dacs.size(), 3u);
    const std::vector<dac::MacAddress> macs
        = { dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xFF }),
              dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9B, 0x00 }),
              dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9B, 0x01 }) };
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(parsed.dacs[k].description.mac_address, macs[k]);
        EXPECT_EQ(parsed.dacs[k].description.buffer_capacity, 4000);
        EXPECT_EQ(parsed.dacs[k].description.frame_rate, 30u);
    }
}

// The rows take the carry in steps: an offset of 0 changes nothing, FF:FE plus 2 carries through
// two bytes into a third, and 0x10 plus 249 is 265, or 0x109, giving 01:09. The last row overflows
// all six bytes and comes back to zero. 249 is also the largest offset that a full rig of 250 DACs
// uses.
TEST(RigOptions, AddToTheMacAddressAsA48BitNumberThatWraps)
{
    struct Case {
        dac::MacAddress mac;
        std::uint64_t offset;
        dac::MacAddress sum;
    };
    static const Case cases[] = {
        { dac::MacAddress({ 0, 0, 0, 0, 0, 1 }), 0, dac::MacAddress({ 0, 0, 0, 0, 0, 1 }) },
        { dac::MacAddress({ 0, 0, 0, 0, 0xFF, 0xFE }), 2, dac::MacAddress({ 0, 0, 0, 1, 0, 0 }) },
        { dac::MacAddress({ 0, 0, 0, 0, 0, 0x10 }), 249, dac::MacAddress({ 0, 0, 0, 0, 1, 9 }) },
        { dac::MacAddress({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }), 1,
            dac::MacAddress({ 0, 0, 0, 0, 0, 0 }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.mac) + " + " + std::to_string(c.offset));
        EXPECT_EQ(mac_plus(c.mac, c.offset), c.sum);
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

TEST(RigOptions, RefuseARigThatCannotBe)
{
    std::vector<std::string> too_many;
    for (int k = 1; k <= 251; ++k) {
        too_many.push_back("--address");
        too_many.push_back("127.0.1." + std::to_string(k % 256));
    }
    static const std::vector<RefusedCase> cases = {
        { "no DACs", { "--dacs", "0" }, "--dacs" },
        { "251 DACs", { "--dacs", "251" }, "--dacs" },
        { "both", { "--dacs", "2", "--address", "127.0.0.5" },
            "give either --dacs or --address, not both" },
        { "twice", { "--address", "127.0.0.5", "--address", "127.0.0.5" },
            "--address 127.0.0.5 is given twice" },
        { "no address", { "--address", "localhost" }, "expected an IPv4 address" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Parsed parsed = parse_arguments(row.arguments);
        ASSERT_TRUE(parsed.error);
        // Looks for a part of the message, because the rows fail at different stages: a bad count
        // or address is refused by the parser, which puts its own words around the message, while
        // a conflict or a repeated address is reported by rig_usage_error.
        EXPECT_NE(parsed.error->find(row.message), std::string::npos) << *parsed.error;
    }
    const Parsed parsed = parse_arguments(too_many);
    ASSERT_TRUE(parsed.error);
    // Here the whole text can be compared, since the helper returns the message of rig_usage_error
    // as it is.
    EXPECT_EQ(*parsed.error, "--address given 251 times, for at most 250 DACs");
}

}
}
