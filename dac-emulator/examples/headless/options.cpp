/*
 * Turns the command line into either a filled `Options` or an `Exit` holding a status and the text
 * to show; it neither prints nor ends the process itself. The options that describe the DAC write
 * straight into `options.description`, while values such as `--record` land in locals first. Once
 * CLI11 has accepted the whole line, `parse` checks that `--trace` has its `--record` and copies
 * over the locals whose option was given.
 */
#include "options.h"

#include "description_options.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace dac_emulator {

namespace {

constexpr const char* DESCRIPTION
    = R"(An emulated network laser DAC without a window, for running laser-show software against in
CI. It announces itself on UDP port 7654, serves one client at a time on TCP port 7765, prints
"Connected to ADDRESS!" and "Stream shutdown." as each client comes and goes, and a summary line
when each session ends. With --record it keeps every session in a folder of its own:
DIR/NNNN-ADDRESS-PORT/ with frames.ild (every played frame, ILDA format 5), report.json (what the
session did) and, with --trace, trace.jsonl (every command and its answer).
)";

constexpr const char* FOOTER = R"(
Exit status: 0 when it ended as asked (--sessions, --seconds, SIGINT or SIGTERM), 1 on a failure
(a port in use, a recording folder that cannot be written), 2 on a usage error, 3 when a session
showed what --fail-on names.)";

Exit usage_error(const std::string& message)
{
    return Exit { STATUS_USAGE,
        "dac-emulator: " + message + "\nRun 'dac-emulator --help' for the options.\n" };
}

}

std::variant<Options, Exit> parse(int argc, const char* const* argv)
{
    Options options;
    CLI::App app(DESCRIPTION, "dac-emulator");
    app.footer(FOOTER);
    app.get_formatter()->column_width(34);

    quorvane_dac_emulator::options::add_description_options(app, options.description);

    std::string record;
    auto* record_option
        = app.add_option("--record", record, "keep every session in a folder of its own in DIR")
              ->type_name("DIR")
              ->check(CLI::Validator(
                  [](std::string& text) { return text.empty() ? "expected a folder" : ""; }, ""));
    app.add_flag("--trace", options.trace, "with --record: also every command and its answer");
    std::uint64_t sessions = 0;
    auto* sessions_option
        = app.add_option("--sessions", sessions, "end once N sessions have ended")
              ->type_name("N")
              ->check(CLI::Range(std::uint64_t { 1 }, std::uint64_t { 1 } << 62).description(""));
    double seconds = 0;
    auto* seconds_option = app.add_option("--seconds", seconds, "end after S seconds")
                               ->type_name("S")
                               ->check(CLI::Range(0.001, 31536000.0).description(""));
    // The comma splits one argument into several names, each checked on its own: `--fail-on
    // underflow,invalid` gives two entries.
    std::vector<std::string> fail_on;
    app.add_option("--fail-on", fail_on,
           "exit with 3 if a session had any of: underflow, buffer-full, invalid")
        ->type_name("LIST")
        ->delimiter(',')
        ->check(CLI::IsMember({ "underflow", "buffer-full", "invalid" }).description(""));

    try {
        // `CallForHelp` derives from `ParseError`, so it has to be caught first, or asking for
        // help would come back as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return Exit { STATUS_OK, app.help() };
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    if (options.trace && record_option->count() == 0)
        return usage_error("--trace needs --record");

    // The option's count, not its value, tells whether it was given: without `--sessions` the
    // local is 0, and copying that would overwrite what `options.sessions` starts with.
    if (record_option->count() > 0)
        options.record = record;
    if (sessions_option->count() > 0)
        options.sessions = sessions;
    if (seconds_option->count() > 0)
        options.seconds = seconds;
    // The flags accumulate through `|=`, so a repeated name changes nothing and a later name does
    // not clear an earlier one.
    for (const std::string& name : fail_on) {
        options.fail_on.underflow |= name == "underflow";
        options.fail_on.buffer_full |= name == "buffer-full";
        options.fail_on.invalid |= name == "invalid";
    }
    return options;
}

}
