/*
 * Turns command-line text into accepted values or into a refusal in one fixed wording. The numeric
 * validators test text with `parse_whole` or `parse_number`, and the decimal ones print their
 * limits through `trimmed`, so a limit named in a refusal is in a notation the check reads. CLI11
 * runs the validators while it parses; `parse` then turns what CLI11 throws, or an argument it
 * left over, into an `Exit`. The caller does the printing and the exiting. Formatter and help flag
 * belong to one app at a time, so `lay_out_help` has to be called for each app and command.
 */
#include <quorvane_cli/cli.h>

#include <quorvane/dac.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

namespace quorvane_cli {

namespace {

// Shared by `seconds` and `number`, which differ only in `what` and `name`. The lambda copies the
// limits and `what`, because CLI11 calls it long after this function has returned. An empty result
// means accepted; any other text is the refusal.
CLI::Validator number_in_range(double least, double most, std::string what, std::string name)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_number(text, least, most))
                return {};
            return "expected " + what + " from " + trimmed(least) + " to " + trimmed(most)
                + ", got '" + text + "'";
        },
        std::move(name));
}

// Replaces the parts of CLI11's formatter that order the sections and build the usage line, and
// leaves the lines of the single options to the base class.
class HelpLayout final : public CLI::Formatter {
public:
    HelpLayout(std::size_t column_width, std::map<std::string, std::string> summaries)
        : m_summaries(std::move(summaries))
    {
        column_width_ = column_width;
    }

    std::string make_help(
        const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        std::string text = make_usage(app, name) + "\n" + make_description(app);
        // The blank line is added only when some group has text, so a command whose sole option is
        // --help ends after its description.
        if (const std::string groups = make_groups(app, mode); !groups.empty())
            text += "\n" + groups;
        // No newline is added here: CLI11 starts the list of commands with a blank line of its
        // own.
        text += make_subcommands(app, mode);
        if (const std::string footer = make_footer(app); !footer.empty())
            text += "\n" + footer;
        return text;
    }

    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        return "Usage: " + name + synopsis(app) + "\n";
    }

    // The positionals are told in the usage line.
    std::string make_group(std::string group, bool is_positional,
        std::vector<const CLI::Option*> options) const override
    {
        std::string lines;
        for (const CLI::Option* option : options) {
            // The help flag is recognised by its long name, since this method is not handed the
            // app it could ask for the flag.
            if (!is_positional && !option->check_lname("help"))
                lines += make_option(option, false);
        }
        // A group left with no lines loses its heading too, as happens to a group that holds only
        // --help.
        return lines.empty() ? "" : group + ":\n" + lines;
    }

    std::string make_subcommand(const CLI::App* command) const override
    {
        std::ostringstream line;
        const auto summary = m_summaries.find(command->get_name());
        // `format_help` pads the name to the column and indents the further lines of a multi-line
        // description to it. A command without a summary falls back to its full description.
        CLI::detail::format_help(line, command->get_name() + synopsis(command),
            summary == m_summaries.end() ? command->get_description() : summary->second,
            column_width_);
        return line.str();
    }

private:
    // " HOST [OPTIONS]", " COMMAND [OPTIONS]", " [COMMAND]" and the like.
    std::string synopsis(const CLI::App* app) const
    {
        std::string text;
        // The empty filter makes CLI11 return every command defined; without an argument the call
        // would return only those already parsed.
        if (!app->get_subcommands({}).empty())
            text += " COMMAND";
        for (const CLI::Option* option :
            app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            text += " " + make_option_usage(option);
        // The help flag is not counted, so " [OPTIONS]" appears only if there is something else to
        // choose, or if there are commands that may have options.
        const auto options = app->get_options(
            [app](const CLI::Option* o) { return o->nonpositional() && o != app->get_help_ptr(); });
        if (!options.empty() || !app->get_subcommands({}).empty())
            text += " [OPTIONS]";
        return text;
    }

    std::map<std::string, std::string> m_summaries;
};

}

// `from_chars` takes no space or plus sign, and no minus sign for an unsigned type. "1.0" stops at
// the point, so `stop` is not `end`; a number past 64 bits sets `error`. On failure `value` stays
// 0, which may lie within the limits, so the error has to be tested as well as the range.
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

// With the fixed format "1e3" stops after the 1 and is refused for its tail. `from_chars` does
// read "inf" and "nan", and a NaN compares false with both limits, so without `isfinite` it would
// pass the range test.
std::optional<double> parse_number(std::string_view text, double least, double most)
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
    // Room for the longest: a sign, 309 digits, the point and six decimals.
    char text[320];
    const char* end
        = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed, 6).ptr;
    std::string_view digits(text, end);
    // Six decimals are printed every time, so there is always a point and stripping zeros cannot
    // reach the whole part: 30 becomes "30.000000", then "30.", then "30".
    digits = digits.substr(0, digits.find_last_not_of('0') + 1);
    if (digits.ends_with('.'))
        digits.remove_suffix(1);
    return std::string(digits);
}

std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (n > 0)
            text += n + 1 == names.size() ? " or " : ", ";
        text += names[n];
    }
    return text;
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

CLI::Validator at_least(std::uint64_t least)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (parse_whole(text, least, std::numeric_limits<std::uint64_t>::max()))
                return {};
            return "expected a whole number of at least " + std::to_string(least) + ", got '" + text
                + "'";
        },
        "whole number");
}

CLI::Validator seconds(double least, double most)
{
    return number_in_range(least, most, "a number of seconds", "seconds");
}

CLI::Validator number(double least, double most)
{
    return number_in_range(least, most, "a number", "number");
}

CLI::Validator one_of(std::vector<std::string> names)
{
    // Built before `names` is moved into the lambda below, which leaves the parameter without its
    // contents.
    const std::string expected = listed(names);
    return CLI::Validator(
        [names = std::move(names), expected](std::string& text) -> std::string {
            for (const std::string& name : names) {
                if (text == name)
                    return {};
            }
            return "expected " + expected + ", got '" + text + "'";
        },
        "name");
}

CLI::Validator not_empty(std::string expected)
{
    const std::string message = "expected " + expected;
    return CLI::Validator(
        [message](std::string& text) -> std::string { return text.empty() ? message : ""; },
        std::move(expected));
}

CLI::Validator mac_address()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto parsed = quorvane::dac::MacAddress::parse(text);
            return parsed ? "" : parsed.error().message;
        },
        "MAC address");
}

// Returns the option so that the caller can chain `check` onto it. The value name set here is what
// the help prints after the option, in place of CLI11's own type and default.
CLI::Option* configure(CLI::Option* option, std::string_view value_name, std::string_view group)
{
    return option->option_text(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group(std::string(group));
}

void lay_out_help(CLI::App& app, std::size_t column_width, std::string_view first_group,
    std::map<std::string, std::string> summaries)
{
    app.formatter(std::make_shared<HelpLayout>(column_width, std::move(summaries)));
    // CLI11 lists groups in the order in which their first options were added, so calling this
    // before adding options puts `first_group` at the top.
    app.set_help_flag("-h,--help", "show this help")->group(std::string(first_group));
}

// The exception's dynamic type picks the wording. For "--count: expected ..." the text before ": "
// is the option, and its 7 characters plus 2 are skipped to reach the reason. A mismatch keeps the
// option alone, a missing argument keeps the first word, and other errors pass unchanged.
std::string usage_message(const CLI::ParseError& error)
{
    // CLI11 names the option first: "--count: ...", "HOST is required".
    const std::string what = error.what();
    const std::string option = what.substr(0, what.find(": "));
    if (dynamic_cast<const CLI::ValidationError*>(&error))
        return "option '" + option + "': " + what.substr(option.size() + 2);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error))
        return "option '" + option + "' needs a value";
    if (dynamic_cast<const CLI::RequiredError*>(&error))
        return "missing " + what.substr(0, what.find(' '));
    return what;
}

// "--" itself is never reported; it only changes how what follows is judged. After it "--count" is
// an argument, before it an unknown option.
std::optional<Extra> first_extra(const CLI::App& app, bool options_ended)
{
    for (const std::string& extra : app.remaining()) {
        if (extra == "--") {
            options_ended = true;
            continue;
        }
        return Extra { extra, options_ended || !extra.starts_with("-") };
    }
    return std::nullopt;
}

std::string usage_message(const Extra& extra)
{
    if (extra.after_options)
        return "unexpected argument '" + extra.text + "'";
    // Without an "=" `find` gives `npos`, and `substr` then keeps the whole text.
    return "unknown option '" + extra.text.substr(0, extra.text.find('=')) + "'";
}

std::string usage_error_text(
    std::string_view program, std::string_view message, std::string_view command)
{
    const std::string prefix
        = std::string(program) + (command.empty() ? "" : " " + std::string(command));
    return std::string(program) + ": " + (command.empty() ? "" : std::string(command) + ": ")
        + std::string(message) + "\nTry '" + prefix + " --help'.\n";
}

Exit usage_error(std::string_view program, std::string_view message)
{
    return Exit { STATUS_USAGE, usage_error_text(program, message) };
}

std::optional<Exit> parse(CLI::App& app, int argc, const char* const* argv)
{
    // Arguments no option took are refused below, in the programs' words rather than CLI11's.
    app.allow_extras();
    try {
        // `CallForHelp` derives from `ParseError`, so its handler must stay first, or a request
        // for help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return Exit { STATUS_OK, app.help() };
    } catch (const CLI::ParseError& error) {
        return usage_error(app.get_name(), usage_message(error));
    }
    // Leftovers are looked at only once CLI11 has raised nothing, so a call for help wins over an
    // unknown option beside it.
    if (const auto extra = first_extra(app))
        return usage_error(app.get_name(), usage_message(*extra));
    return std::nullopt;
}

}
