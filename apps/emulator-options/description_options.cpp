/*
 * Ties command-line options to the fields of a DAC's description, each with a help text that shows
 * the field's value at registration and a check that runs before anything is stored. Numbers are
 * written straight into their fields, while the MAC and broadcast addresses go through a callback
 * that parses the checked text again. Fields and callbacks refer to the caller's description,
 * which must therefore outlive the parsing.
 */
#include "description_options.h"

#include <quorvane_cli/cli.h>

#include <string>

namespace quorvane_dac_emulator::options {

namespace {

namespace cli = quorvane_cli;
namespace net = quorvane_base::net;

// A frame period shorter than a millisecond would be a sleep of nothing.
constexpr std::uint32_t MOST_FRAMES_PER_SECOND = 1000;

// On a line of its own when the help's line would grow too long.
std::string with_default(std::string text, const std::string& value)
{
    // A text of 40 characters with "(default: 1000)" comes to 40 + 1 + 15 = 56 and stays on one
    // line; one of 60 comes to 76, past 68, and breaks.
    const std::string shown = "(default: " + value + ")";
    return text + (text.size() + 1 + shown.size() > 68 ? "\n" : " ") + shown;
}

}

CLI::Validator ipv4_address()
{
    // CLI11 takes an empty string from a validator as acceptance and any other as the error
    // message.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (net::Ipv4Address::parse(text))
                return {};
            return "expected an IPv4 address such as 127.0.0.1, got '" + text + "'";
        },
        "IPv4 address");
}

void add_description_options(CLI::App& app, Description& description)
{
    cli::configure(
        app.add_option_function<std::string>(
            "--mac",
            [&description](const std::string& text) {
                // Dereferenced without a test, so the check below must refuse whatever this parse
                // cannot read.
                description.mac_address = *quorvane::dac::MacAddress::parse(text);
            },
            with_default("the MAC address it announces", to_string(description.mac_address))),
        "MAC", GROUP)
        ->check(cli::mac_address());
    cli::configure(app.add_option("--hardware-revision", description.hw_revision,
                       with_default("the hardware revision it announces",
                           std::to_string(description.hw_revision))),
        "N", GROUP)
        ->check(cli::whole(0, 65535));
    cli::configure(app.add_option("--software-revision", description.sw_revision,
                       with_default("the software revision it announces",
                           std::to_string(description.sw_revision))),
        "N", GROUP)
        ->check(cli::whole(0, 65535));
    cli::configure(app.add_option("--capacity", description.buffer_capacity,
                       with_default("its point buffer's capacity in points",
                           std::to_string(description.buffer_capacity))),
        "N", GROUP)
        ->check(cli::whole(1, 65535));
    // The upper limit is the largest 32-bit unsigned value.
    cli::configure(app.add_option("--max-rate", description.max_point_rate,
                       with_default("the highest point rate it announces, in points a second",
                           std::to_string(description.max_point_rate))),
        "N", GROUP)
        ->check(cli::whole(0, 4294967295u));
    // Help text and check take the limit from the same constant, so they cannot drift apart.
    cli::configure(app.add_option("--frame-rate", description.frame_rate,
                       with_default("frames a second its played points are cut into, 1 to "
                               + std::to_string(MOST_FRAMES_PER_SECOND),
                           std::to_string(description.frame_rate))),
        "N", GROUP)
        ->check(cli::whole(1, MOST_FRAMES_PER_SECOND));
    cli::configure(app.add_option_function<std::string>(
                       "--broadcast-address",
                       [&description](const std::string& text) {
                           // Holds a value here, because the check has already run the same parse
                           // on the text.
                           description.broadcast_ip = *net::Ipv4Address::parse(text);
                       },
                       with_default("where its announcements go, to UDP port 7654",
                           description.broadcast_ip.to_string())),
        "ADDRESS", GROUP)
        ->check(ipv4_address());
    // Port 0 is allowed: binding to it leaves the choice of a free port to the system.
    cli::configure(app.add_option("--broadcaster-port", description.broadcaster_port,
                       with_default("the local UDP port its announcements are sent from",
                           std::to_string(description.broadcaster_port))),
        "PORT", GROUP)
        ->check(cli::whole(0, 65535));
}

}
