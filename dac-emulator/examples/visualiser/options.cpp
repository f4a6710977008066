/*
 * Parses the visualiser's own command line and words its help and refusals. `parse_options` and
 * `help_text` each build a fresh `CommandLine`, whose constructor has `add_view_options` bind the
 * options to the `Options` it owns. A value passes its text check first, then is converted and
 * stored, and `CommandLine::parse` turns the outcome into the options, a request for help or a
 * usage error. Nothing is printed here; the caller gets the text.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace visualiser {

namespace {

const std::string WINDOW_GROUP = "The window";
const std::string BEAM_GROUP = "The beam view";

// Option values are checked as text, before CLI11 converts them, so that every refusal says what
// was expected in the program's own words.

std::optional<std::uint64_t> parse_whole(
    std::string_view text, std::uint64_t least, std::uint64_t most)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed, so `12x` is refused, as are `-1` and `+1`, since
    // `from_chars` reads no minus into an unsigned type and never a plus. A number too big for 64
    // bits comes back as an error rather than wrapped.
    if (text.empty() || error != std::errc {} || stop != end || value < least || value > most)
        return std::nullopt;
    return value;
}

std::optional<double> parse_decimal(std::string_view text, double least, double most)
{
    double value = 0;
    const char* end = text.data() + text.size();
    // The fixed format stops at an exponent, so `1e3` is refused for its unread `e3`. `nan` and
    // `inf` do parse, and NaN would slip past both range comparisons, which is why `isfinite` is
    // tested as well.
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || error != std::errc {} || stop != end || !std::isfinite(value)
        || value < least || value > most)
        return std::nullopt;
    return value;
}

std::string trimmed(double value)
{
    // `%g` keeps six significant digits and drops trailing zeros, so 30.0 reads `30` and 0.50
    // reads `0.5` in help and messages.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

CLI::Validator whole(std::uint64_t least, std::uint64_t most)
{
    // The bounds are captured by value because the validator is kept by the option and runs long
    // after this call has returned. An empty result accepts the text; anything else becomes the
    // message of a `ValidationError`.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_whole(text, least, most))
                return {};
            return "expected a whole number from " + std::to_string(least) + " to "
                + std::to_string(most) + ", got '" + text + "'";
        },
        "whole number");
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

// An option given twice takes its last value, as usual on command lines.
CLI::Option* configure(CLI::Option* option, std::string_view value_name, const std::string& group)
{
    // The option text replaces the type and default CLI11 would print beside the name, so the
    // descriptions in `add_view_options` spell out their defaults themselves.
    return option->option_text(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group(group);
}

// The help laid out as the client tool lays out its own: the usage line, what the program does,
// the options in groups one blank line apart (-h and --help go without saying).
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
        // The help option is recognised by its long name and left out. A group left with no lines
        // returns nothing, so its heading disappears too.
        std::string lines;
        for (const CLI::Option* option : options) {
            if (!is_positional && !option->check_lname("help"))
                lines += make_option(option, false);
        }
        return lines.empty() ? "" : group + ":\n" + lines;
    }
};

class CommandLine {
public:
    CommandLine()
        : m_app("An emulated network laser DAC that draws what its projector would show.",
            std::string(PROGRAM))
    {
        // Both members exist by the time this body runs, so `add_view_options` reads the defaults
        // from an initialised `m_options` even though it is declared after `m_app`.
        m_app.formatter(std::make_shared<HelpLayout>(25));
        m_app.set_help_flag("-h,--help", "show this help")->group(WINDOW_GROUP);
        // Arguments no option took are refused below, in this program's words rather than CLI11's.
        m_app.allow_extras();
        m_app.footer("Keys in the window: H or F1 lists them.");
        add_view_options(m_app, m_options);
    }

    // The options in `m_app` refer to this object's `m_options`, so a copy would go on writing
    // into the original. Deleting the copy also rules out a move.
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Expects the arguments without the program's name, which would otherwise be refused as an
    // unexpected argument.
    [[nodiscard]] ParsedOptions parse(std::span<const std::string_view> args)
    {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        try {
            m_app.parse(std::move(reversed));
        } catch (const CLI::CallForHelp&) {
            return HelpRequested {};
        } catch (const CLI::ParseError& error) {
            // CLI11 names the option first: "--exposure: ...".
            const std::string what = error.what();
            // For `--exposure: expected a number ...` the name is the first 10 characters and the
            // message starts at 12, past the colon and space. A mismatch in the number of values
            // keeps only the name, and other errors pass through whole.
            const std::string option = what.substr(0, what.find(": "));
            if (dynamic_cast<const CLI::ValidationError*>(&error))
                return UsageError { "option '" + option + "': " + what.substr(option.size() + 2) };
            if (dynamic_cast<const CLI::ArgumentMismatch*>(&error))
                return UsageError { "option '" + option + "' needs a value" };
            return UsageError { what };
        }
        // The first leftover decides the answer, so the options are returned only when there is
        // none. `--colour=3` is reported as `--colour`, while a lone `-` counts as an argument. A
        // bad value for a known option is reported ahead of these, because it throws before this
        // loop.
        for (const std::string& extra : m_app.remaining()) {
            if (extra.starts_with("-") && extra != "-" && extra != "--")
                return UsageError { "unknown option '" + extra.substr(0, extra.find('=')) + "'" };
            return UsageError { "unexpected argument '" + extra + "'" };
        }
        return m_options;
    }

    [[nodiscard]] std::string help() const { return m_app.help(); }

private:
    CLI::App m_app;
    Options m_options;
};

}

void add_view_options(CLI::App& app, Options& options)
{
    configure(app.add_option_function<std::string>(
                  "--view",
                  [&options](const std::string& name) {
                      // The check has already refused other names, so whatever is not `beam` here
                      // is `exact`.
                      options.view = name == "beam" ? View::Beam : View::Exact;
                  },
                  "the view the window starts in: exact, the lines between the points\n"
                  "(the default), or beam, what a projector would show; V switches"),
        "VIEW", WINDOW_GROUP)
        ->check(view_name());

    // CLI11 writes through references into `options`, which must outlive the parsing of `app`. The
    // defaults quoted in the help are the values held at this moment, so they have to be set
    // beforehand.
    beam::Settings& simulation = options.beam.simulation;
    configure(app.add_option("--scanner-kpps", simulation.scanner_kpps,
                  "the scanners' speed: the point rate, in thousands a second, at which\n"
                  "they draw the 8-degree test pattern cleanly (default: "
                      + trimmed(simulation.scanner_kpps) + ")"),
        "K", BEAM_GROUP)
        ->check(decimal(beam::MIN_SCANNER_KPPS, beam::MAX_SCANNER_KPPS));
    configure(app.add_option("--scanner-damping", simulation.damping,
                  "the scanners' damping ratio: below 1 they overshoot and ring, from 1\n"
                  "up they creep to each point (default: "
                      + trimmed(simulation.damping) + ")"),
        "Z", BEAM_GROUP)
        ->check(decimal(beam::MIN_DAMPING, beam::MAX_DAMPING));
    configure(app.add_option("--colour-delay", simulation.colour_delay,
                  "points by which the colour comes after the position, as laser\n"
                  "software delays it to meet the lagging scanners (default: "
                      + std::to_string(simulation.colour_delay) + ")"),
        "N", BEAM_GROUP)
        ->check(whole(0, beam::MAX_COLOUR_DELAY));
    // Given in milliseconds but stored in seconds, so 50 becomes 0.05. The default and both bounds
    // are scaled by 1e3 to match what the user types.
    configure(
        app.add_option_function<double>(
            "--persistence-ms",
            [&options](double milliseconds) { options.beam.persistence = milliseconds / 1e3; },
            "how long light stays on screen: the afterglow fades to 37% in this\n"
            "many milliseconds (default: "
                + trimmed(options.beam.persistence * 1e3) + ")"),
        "MS", BEAM_GROUP)
        ->check(decimal(beam::MIN_PERSISTENCE * 1e3, beam::MAX_PERSISTENCE * 1e3));
    configure(app.add_option("--exposure", options.beam.exposure,
                  "how bright light shows: a lit path ten picture widths long, traced\n"
                  "over and over, shows at half brightness at the default; twice the\n"
                  "exposure shows half as much light as bright (default: "
                      + trimmed(options.beam.exposure) + "; [ and ] change it)"),
        "E", BEAM_GROUP)
        ->check(decimal(MIN_EXPOSURE, MAX_EXPOSURE));
}

ParsedOptions parse_options(std::span<const std::string_view> args)
{
    return CommandLine().parse(args);
}

std::string help_text()
{
    // No arguments are parsed here, so the text quotes the built-in defaults whatever the command
    // line said.
    return CommandLine().help();
}

}
