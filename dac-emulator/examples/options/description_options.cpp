/*
 * Binds the options describing the emulated DAC to the fields of a caller's `Description`, so that
 * parsing the command line fills it in directly. Plain numbers are range-checked by CLI11, while
 * the MAC and broadcast addresses go through callbacks that parse the text and throw a
 * `ValidationError` when it does not fit. That error leaves `app.parse` like any other parse
 * error, so a caller needs only one handler for both kinds.
 */
#include "description_options.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string>

namespace quorvane_dac_emulator::options {

namespace {

// A frame period shorter than a millisecond would be a sleep of nothing.
constexpr std::uint32_t MOST_FRAMES_PER_SECOND = 1000;

std::string mac_text(const dac::MacAddress& mac)
{
    const auto bytes = mac.to_array();
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
        bytes[3], bytes[4], bytes[5]);
    return text;
}

}

std::optional<dac::MacAddress> parse_mac_address(std::string_view text)
{
    std::array<std::uint8_t, 6> bytes {};
    // The exact length comes first because the indexing below relies on it: the last pair starts
    // at 15 and ends at 17.
    if (text.size() != 17)
        return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    // Pair `n` starts at `n * 3`, with its separator just before it. For `12:34-56:78:9A:BC` the
    // first separator is a colon, so the dash at index 5 is refused when `n` is 2.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::string_view pair = text.substr(n * 3, 2);
        if (n > 0 && text[n * 3 - 1] != separator)
            return std::nullopt;
        // Two hexadecimal digits cannot overflow a byte. `from_chars` takes no sign, space or `0x`
        // for an unsigned type, and the end check refuses a half-read pair such as `1G`.
        auto [end, error] = std::from_chars(pair.data(), pair.data() + pair.size(), bytes[n], 16);
        if (error != std::errc {} || end != pair.data() + pair.size())
            return std::nullopt;
    }
    return dac::MacAddress(bytes);
}

void add_description_options(CLI::App& app, Description& description)
{
    // The callbacks keep a reference to `description`, which must therefore outlive the parsing of
    // `app`. With no variable bound to the option, its default for the help has to be given as
    // text.
    app.add_option_function<std::string>(
           "--mac",
           [&description](const std::string& text) {
               auto mac = parse_mac_address(text);
               if (!mac)
                   throw CLI::ValidationError("--mac",
                       "expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got '" + text
                           + "'");
               description.mac_address = *mac;
           },
           "MAC address the DAC announces")
        ->type_name("MAC")
        ->default_str(mac_text(description.mac_address));
    app.add_option("--hardware-revision", description.hw_revision,
           "hardware revision the DAC announces (0 to 65535)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--software-revision", description.sw_revision,
           "software revision the DAC announces (0 to 65535)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--capacity", description.buffer_capacity,
           "capacity of the DAC's point buffer, in points (1 to 65535)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535).description(""));
    // The bounds are 64-bit because 4294967295 does not fit in an `int`.
    app.add_option("--max-rate", description.max_point_rate,
           "maximum point rate the DAC announces, in points per second")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(std::uint64_t { 0 }, std::uint64_t { 4294967295u }).description(""));
    app.add_option("--frame-rate", description.frame_rate,
           "frames per second into which played points are cut (1 to 1000)")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(std::uint32_t { 1 }, MOST_FRAMES_PER_SECOND).description(""));
    app.add_option_function<std::string>(
           "--broadcast-address",
           [&description](const std::string& text) {
               auto address = net::Ipv4Address::parse(text);
               if (!address)
                   throw CLI::ValidationError("--broadcast-address",
                       "expected an IPv4 address such as 127.0.0.1, got '" + text + "'");
               description.broadcast_ip = *address;
           },
           "where the DAC's announcements go, UDP port 7654")
        ->type_name("ADDRESS")
        ->default_str(description.broadcast_ip.to_string());
    app.add_option("--broadcaster-port", description.broadcaster_port,
           "local UDP port the announcements are sent from")
        ->type_name("PORT")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535).description(""));
}

std::optional<int> parse_description_options(int argc, const char* const* argv,
    const std::string& program, const std::string& about, Description& description)
{
    CLI::App app(about, program);
    add_description_options(app, description);
    try {
        // Help is caught ahead of `ParseError`, its base class, so that it goes to standard output
        // with status 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", program.c_str(),
            error.what(), program.c_str());
        return 2;
    }
    return std::nullopt;
}

}
