#include "description_options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace quorvane_dac_emulator::options {

namespace dac = quorvane::dac;
namespace net = quorvane_base::net;

namespace {

// A frame period shorter than a millisecond would be a sleep of nothing.
constexpr std::uint32_t MOST_FRAMES_PER_SECOND = 1000;

std::optional<std::uint64_t> parse_whole(
    std::string_view text, std::uint64_t least, std::uint64_t most)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc {} || stop != end || value < least || value > most)
        return std::nullopt;
    return value;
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

std::string mac_text(const dac::MacAddress& mac)
{
    const auto bytes = mac.to_array();
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
        bytes[3], bytes[4], bytes[5]);
    return text;
}

// On a line of its own when the help's line would grow too long.
std::string with_default(std::string text, const std::string& value)
{
    const std::string shown = "(default: " + value + ")";
    return text + (text.size() + 1 + shown.size() > 68 ? "\n" : " ") + shown;
}

class HelpLayout final : public CLI::Formatter {
public:
    explicit HelpLayout(std::size_t column_width) { column_width_ = column_width; }

    std::string make_help(
        const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        std::string text = make_usage(app, name) + "\n" + make_description(app);
        if (const std::string groups = make_groups(app, mode); !groups.empty())
            text += "\n" + groups;
        if (const std::string footer = make_footer(app); !footer.empty())
            text += "\n" + footer;
        return text;
    }

    std::string make_usage(const CLI::App*, std::string name) const override
    {
        return "Usage: " + name + " [OPTIONS]\n";
    }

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
};

}

std::optional<dac::MacAddress> parse_mac_address(std::string_view text)
{
    std::array<std::uint8_t, 6> bytes {};
    if (text.size() != 17)
        return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::string_view pair = text.substr(n * 3, 2);
        if (n > 0 && text[n * 3 - 1] != separator)
            return std::nullopt;
        auto [end, error] = std::from_chars(pair.data(), pair.data() + pair.size(), bytes[n], 16);
        if (error != std::errc {} || end != pair.data() + pair.size())
            return std::nullopt;
    }
    return dac::MacAddress(bytes);
}

CLI::Validator whole(std::uint64_t least, std::uint64_t most)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_whole(text, least, most))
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

CLI::Option* configure(CLI::Option* option, std::string_view value_name, std::string_view group)
{
    return option->option_text(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group(std::string(group));
}

void add_description_options(CLI::App& app, Description& description)
{
    configure(app.add_option_function<std::string>(
                  "--mac",
                  [&description](const std::string& text) {
                      description.mac_address = *parse_mac_address(text);
                  },
                  with_default("the MAC address it announces", mac_text(description.mac_address))),
        "MAC", GROUP)
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (parse_mac_address(text))
                    return {};
                return "expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got '" + text
                    + "'";
            },
            "MAC address"));
    configure(app.add_option("--hardware-revision", description.hw_revision,
                  with_default("the hardware revision it announces",
                      std::to_string(description.hw_revision))),
        "N", GROUP)
        ->check(whole(0, 65535));
    configure(app.add_option("--software-revision", description.sw_revision,
                  with_default("the software revision it announces",
                      std::to_string(description.sw_revision))),
        "N", GROUP)
        ->check(whole(0, 65535));
    configure(app.add_option("--capacity", description.buffer_capacity,
                  with_default("its point buffer's capacity in points",
                      std::to_string(description.buffer_capacity))),
        "N", GROUP)
        ->check(whole(1, 65535));
    configure(app.add_option("--max-rate", description.max_point_rate,
                  with_default("the highest point rate it announces, in points a second",
                      std::to_string(description.max_point_rate))),
        "N", GROUP)
        ->check(whole(0, 4294967295u));
    configure(app.add_option("--frame-rate", description.frame_rate,
                  with_default("frames a second its played points are cut into, 1 to "
                          + std::to_string(MOST_FRAMES_PER_SECOND),
                      std::to_string(description.frame_rate))),
        "N", GROUP)
        ->check(whole(1, MOST_FRAMES_PER_SECOND));
    configure(app.add_option_function<std::string>(
                  "--broadcast-address",
                  [&description](const std::string& text) {
                      description.broadcast_ip = *net::Ipv4Address::parse(text);
                  },
                  with_default("where its announcements go, to UDP port 7654",
                      description.broadcast_ip.to_string())),
        "ADDRESS", GROUP)
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                if (net::Ipv4Address::parse(text))
                    return {};
                return "expected an IPv4 address such as 127.0.0.1, got '" + text + "'";
            },
            "IPv4 address"));
    configure(app.add_option("--broadcaster-port", description.broadcaster_port,
                  with_default("the local UDP port its announcements are sent from",
                      std::to_string(description.broadcaster_port))),
        "PORT", GROUP)
        ->check(whole(0, 65535));
}

std::shared_ptr<CLI::Formatter> help_layout(std::size_t column_width)
{
    return std::make_shared<HelpLayout>(column_width);
}

Parsed parse(CLI::App& app, int argc, const char* const* argv)
{
    // Arguments no option took are refused below, in this tool's words rather than CLI11's.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return Parsed { .help = true, .usage_error = std::nullopt };
    } catch (const CLI::ParseError& error) {
        // CLI11 names the option first: "--capacity: ...".
        const std::string what = error.what();
        const std::string option = what.substr(0, what.find(": "));
        std::string message = what;
        if (dynamic_cast<const CLI::ValidationError*>(&error))
            message = "option '" + option + "': " + what.substr(option.size() + 2);
        else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error))
            message = "option '" + option + "' needs a value";
        return Parsed { .help = false, .usage_error = message };
    }
    for (const std::string& extra : app.remaining()) {
        return Parsed { .help = false,
            .usage_error = extra.starts_with("-")
                ? "unknown option '" + extra.substr(0, extra.find('=')) + "'"
                : "unexpected argument '" + extra + "'" };
    }
    return Parsed {};
}

std::string usage_error_text(std::string_view program, std::string_view message)
{
    return std::string(program) + ": " + std::string(message) + "\nTry '" + std::string(program)
        + " --help'.\n";
}

std::optional<int> parse_description_options(int argc, const char* const* argv,
    const std::string& program, const std::string& about, Description& description)
{
    CLI::App app(about, program);
    app.formatter(help_layout(30));
    app.set_help_flag("-h,--help", "show this help")->group(std::string(GROUP));
    add_description_options(app, description);
    const Parsed parsed = parse(app, argc, argv);
    if (parsed.help) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    if (parsed.usage_error) {
        std::fputs(usage_error_text(program, *parsed.usage_error).c_str(), stderr);
        return 2;
    }
    return std::nullopt;
}

}
