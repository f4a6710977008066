/*
 * Turns the command line into the settings the visualiser starts with, or into an exit holding
 * help or a usage error. Option callbacks write straight into an Options value while the parser
 * runs; the emulator's own options land in separate description, rig and fault objects. After a
 * successful parse those are combined into the list of DACs and their start faults, which are
 * moved into the same Options value. Times, speeds and sizes given in the user's units are
 * converted to the simulation's units as they are stored.
 */
#include "options.h"

#include "dac_setup.h"
#include "description_options.h"
#include "fault_options.h"
#include "rig_options.h"

#include <CLI/CLI.hpp>

#include <string>
#include <utility>

namespace visualiser {

namespace {

namespace cli = quorvane_cli;
namespace options = quorvane_dac_emulator::options;

constexpr const char* PROGRAM = "visualiser";
constexpr const char* DESCRIPTION
    = "An emulated network laser DAC that draws what its projector would show.";
const std::string WINDOW_GROUP = "The window";
const std::string BEAM_GROUP = "The beam view";

}

// Registers options that keep references into `parsed`, so `parsed` must stay in place until the
// parser has run. The default shown in each help text is read from the field here, at
// registration, so the fields must hold their defaults before this call.
void add_view_options(CLI::App& app, Options& parsed)
{
    cli::configure(app.add_option_function<std::string>(
                       "--view",
                       [&parsed](const std::string& name) {
                           // The check below admits two names, so a name other than beam can be
                           // taken as exact.
                           parsed.view = name == "beam" ? View::Beam : View::Exact;
                       },
                       "the view the window starts in: exact, the lines between the\n"
                       "points (the default), or beam, what a projector would show;\n"
                       "V switches"),
        "VIEW", WINDOW_GROUP)
        ->check(cli::one_of({ "exact", "beam" }));

    // The three scanner and colour options bind to these fields directly, without a callback,
    // because the command line uses the same units as the simulation.
    beam::Settings& simulation = parsed.beam.simulation;
    cli::configure(app.add_option("--scanner-kpps", simulation.scanner_kpps,
                       "the scanners' speed: the point rate, in thousands a second, at\n"
                       "which they draw the 8-degree test pattern cleanly (default: "
                           + cli::trimmed(simulation.scanner_kpps) + ")"),
        "K", BEAM_GROUP)
        ->check(cli::number(beam::MIN_SCANNER_KPPS, beam::MAX_SCANNER_KPPS));
    cli::configure(app.add_option("--scanner-damping", simulation.damping,
                       "the scanners' damping ratio: below 1 they overshoot and ring,\n"
                       "from 1 up they creep to each point (default: "
                           + cli::trimmed(simulation.damping) + ")"),
        "Z", BEAM_GROUP)
        ->check(cli::number(beam::MIN_DAMPING, beam::MAX_DAMPING));
    cli::configure(app.add_option("--colour-delay", simulation.colour_delay,
                       "points by which the colour comes after the position, as laser\n"
                       "software delays it to meet the lagging scanners (default: "
                           + std::to_string(simulation.colour_delay) + ")"),
        "N", BEAM_GROUP)
        ->check(cli::whole(0, beam::MAX_COLOUR_DELAY));
    // The option is in milliseconds and the field in seconds: 40 is stored as 0.04. The default
    // and both limits are multiplied by 1e3 so that the help and the check speak milliseconds too.
    cli::configure(
        app.add_option_function<double>(
            "--persistence-ms",
            [&parsed](double milliseconds) { parsed.beam.persistence = milliseconds / 1e3; },
            "how long light stays on screen: the afterglow fades to 37% in this\n"
            "many milliseconds (default: "
                + cli::trimmed(parsed.beam.persistence * 1e3) + ")"),
        "MS", BEAM_GROUP)
        ->check(cli::number(beam::MIN_PERSISTENCE * 1e3, beam::MAX_PERSISTENCE * 1e3));
    cli::configure(app.add_option("--exposure", parsed.beam.exposure,
                       "how bright light shows: at the default a lit path ten picture\n"
                       "widths long, traced over and over, shows at half brightness;\n"
                       "[ and ] halve and double it (default: "
                           + cli::trimmed(parsed.beam.exposure) + ")"),
        "E", BEAM_GROUP)
        ->check(cli::number(MIN_EXPOSURE, MAX_EXPOSURE));

    // The callbacks below capture this reference, which leads to the object inside `parsed`; they
    // therefore stay valid after this function has returned, for as long as `parsed` lives.
    beam::WarningSettings& warnings = parsed.beam.warnings;
    cli::configure(
        app.add_option_function<double>(
            "--max-dwell-ms",
            [&warnings](double milliseconds) { warnings.max_dwell = milliseconds / 1e3; },
            "a dwell warning: the lit beam slower than --min-scan-speed for\n"
            "longer than this many milliseconds (default: "
                + cli::trimmed(warnings.max_dwell * 1e3) + ")"),
        "MS", BEAM_GROUP)
        ->check(cli::number(beam::MAX_DWELL_LOW * 1e3, beam::MAX_DWELL_HIGH * 1e3));
    // Widths a second become DAC units a second: 2 is stored as twice FULL_SCALE. The limits are
    // divided by FULL_SCALE for the same reason.
    cli::configure(
        app.add_option_function<double>(
            "--min-scan-speed",
            [&warnings](double widths) { warnings.min_scan_speed = widths * beam::FULL_SCALE; },
            "the slowest the lit beam scans without dwelling, in widths of\n"
            "the full scale a second (default: "
                + cli::trimmed(warnings.min_scan_speed / beam::FULL_SCALE) + ")"),
        "W", BEAM_GROUP)
        ->check(cli::number(beam::MIN_SCAN_SPEED_LOW / beam::FULL_SCALE,
            beam::MIN_SCAN_SPEED_HIGH / beam::FULL_SCALE));
    // A percentage becomes a length in DAC units: 5 is stored as 0.05 of FULL_SCALE, and 0 stays
    // 0.
    cli::configure(
        app.add_option_function<double>(
            "--min-figure-size",
            [&warnings](
                double percent) { warnings.min_figure_size = percent / 100.0 * beam::FULL_SCALE; },
            "a small-figure warning: all that is lit over a tenth of a second\n"
            "within this percentage of the full scale each way; 0 for none\n"
            "(default: "
                + cli::trimmed(warnings.min_figure_size / beam::FULL_SCALE * 100.0) + ")"),
        "PERCENT", BEAM_GROUP)
        ->check(cli::number(0.0, 100.0));
}

std::variant<Options, Exit> parse_options(int argc, const char* const* argv)
{
    Options parsed;
    CLI::App app(DESCRIPTION, PROGRAM);
    cli::lay_out_help(app, 30, options::GROUP);
    app.footer("Keys in the window: H or F1 lists them.");
    quorvane_dac_emulator::Description description;
    options::add_description_options(app, description);
    options::Rig rig;
    options::add_rig_options(app, rig);
    options::FaultOptions faults;
    options::add_fault_options(app, faults);
    add_view_options(app, parsed);
    // Help and malformed options end here, before any DAC setup is worked out.
    if (auto exit = cli::parse(app, argc, argv))
        return *std::move(exit);
    // Must follow the parse, which fills the description, the rig and the faults this reads.
    // Options that are each valid can still be refused together; the text then becomes a usage
    // error.
    auto setup = options::dac_setup(app, description, rig, faults);
    if (const auto* refused = std::get_if<std::string>(&setup))
        return cli::usage_error(PROGRAM, *refused);
    // Each move empties one member of the setup and leaves the other whole, so both can be taken
    // from the same variant.
    parsed.dacs = std::move(std::get<options::DacSetup>(setup).dacs);
    parsed.start_faults = std::move(std::get<options::DacSetup>(setup).start_faults);
    return parsed;
}

}
