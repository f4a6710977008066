#include "options.h"

#include "description_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

namespace visualiser {

namespace {

namespace options = quorvane_dac_emulator::options;

constexpr const char* PROGRAM = "visualiser";
constexpr const char* DESCRIPTION
    = "An emulated network laser DAC that draws what its projector would show.";
const std::string WINDOW_GROUP = "The window";
const std::string BEAM_GROUP = "The beam view";

// Checked as text, before CLI11 converts it, as the description's options are.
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

// "0.7", "30", "0.05": as short as the value allows.
std::string trimmed(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

CLI::Validator decimal(double least, double most)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_decimal(text, least, most))
                return {};
            return "expected a number from " + trimmed(least) + " to " + trimmed(most) + ", got '"
                + text + "'";
        },
        "number");
}

CLI::Validator view_name()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text == "exact" || text == "beam")
                return {};
            return "expected exact or beam, got '" + text + "'";
        },
        "view");
}

}

void add_view_options(CLI::App& app, Options& parsed)
{
    options::configure(app.add_option_function<std::string>(
                           "--view",
                           [&parsed](const std::string& name) {
                               parsed.view = name == "beam" ? View::Beam : View::Exact;
                           },
                           "the view the window starts in: exact, the lines between the\n"
                           "points (the default), or beam, what a projector would show;\n"
                           "V switches"),
        "VIEW", WINDOW_GROUP)
        ->check(view_name());

    beam::Settings& simulation = parsed.beam.simulation;
    options::configure(app.add_option("--scanner-kpps", simulation.scanner_kpps,
                           "the scanners' speed: the point rate, in thousands a second, at\n"
                           "which they draw the 8-degree test pattern cleanly (default: "
                               + trimmed(simulation.scanner_kpps) + ")"),
        "K", BEAM_GROUP)
        ->check(decimal(beam::MIN_SCANNER_KPPS, beam::MAX_SCANNER_KPPS));
    options::configure(app.add_option("--scanner-damping", simulation.damping,
                           "the scanners' damping ratio: below 1 they overshoot and ring,\n"
                           "from 1 up they creep to each point (default: "
                               + trimmed(simulation.damping) + ")"),
        "Z", BEAM_GROUP)
        ->check(decimal(beam::MIN_DAMPING, beam::MAX_DAMPING));
    options::configure(app.add_option("--colour-delay", simulation.colour_delay,
                           "points by which the colour comes after the position, as laser\n"
                           "software delays it to meet the lagging scanners (default: "
                               + std::to_string(simulation.colour_delay) + ")"),
        "N", BEAM_GROUP)
        ->check(options::whole(0, beam::MAX_COLOUR_DELAY));
    options::configure(
        app.add_option_function<double>(
            "--persistence-ms",
            [&parsed](double milliseconds) { parsed.beam.persistence = milliseconds / 1e3; },
            "how long light stays on screen: the afterglow fades to 37% in this\n"
            "many milliseconds (default: "
                + trimmed(parsed.beam.persistence * 1e3) + ")"),
        "MS", BEAM_GROUP)
        ->check(decimal(beam::MIN_PERSISTENCE * 1e3, beam::MAX_PERSISTENCE * 1e3));
    options::configure(app.add_option("--exposure", parsed.beam.exposure,
                           "how bright light shows: at the default a lit path ten picture\n"
                           "widths long, traced over and over, shows at half brightness;\n"
                           "[ and ] halve and double it (default: "
                               + trimmed(parsed.beam.exposure) + ")"),
        "E", BEAM_GROUP)
        ->check(decimal(MIN_EXPOSURE, MAX_EXPOSURE));
}

std::variant<Options, Exit> parse_options(int argc, const char* const* argv)
{
    Options parsed;
    CLI::App app(DESCRIPTION, PROGRAM);
    app.formatter(options::help_layout(30));
    // In the first group, where it goes without saying, so that it makes no group of its own.
    app.set_help_flag("-h,--help", "show this help")->group(std::string(options::GROUP));
    app.footer("Keys in the window: H or F1 lists them.");
    options::add_description_options(app, parsed.description);
    add_view_options(app, parsed);

    const options::Parsed command_line = options::parse(app, argc, argv);
    if (command_line.help)
        return Exit { STATUS_OK, app.help() };
    if (command_line.usage_error)
        return Exit { STATUS_USAGE, options::usage_error_text(PROGRAM, *command_line.usage_error) };
    return parsed;
}

}
