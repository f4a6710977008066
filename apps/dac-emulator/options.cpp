#include "options.h"

#include "description_options.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace dac_emulator {

namespace {

namespace options = quorvane_dac_emulator::options;

constexpr const char* PROGRAM = "dac-emulator";

constexpr const char* DESCRIPTION
    = R"(An emulated network laser DAC without a window, for running laser-show software against in
CI. It announces itself on UDP port 7654, serves one client at a time on TCP port 7765, prints
"Connected to ADDRESS!" and "Stream shutdown." as each client comes and goes, and a summary line
when each session ends. With --record it keeps every session in a folder of its own:
DIR/NNNN-ADDRESS-PORT/ with frames.ild (every played frame, ILDA format 5), report.json (what the
session did) and, with --trace, trace.jsonl (every command and its answer).)";

constexpr const char* FOOTER
    = R"(SIGINT and SIGTERM end the open session, finish its files and end the program.

Exit status: 0 when it ended as asked (--sessions, --seconds, SIGINT or SIGTERM), 1 on a failure
(a port in use, a recording folder that cannot be written, a listening socket that fails), 2 on a
usage error, 3 when a session showed what --fail-on names.)";

const std::vector<std::string> FAILURES { "underflow", "buffer-full", "invalid" };

CLI::Validator failure_name()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            for (const std::string& name : FAILURES) {
                if (text == name)
                    return {};
            }
            return "expected underflow, buffer-full or invalid, got '" + text + "'";
        },
        "failure");
}

CLI::Validator folder_name()
{
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "expected a folder" : ""; },
        "folder");
}

Exit usage_error(const std::string& message)
{
    return Exit { STATUS_USAGE, options::usage_error_text(PROGRAM, message) };
}

}

std::variant<Options, Exit> parse(int argc, const char* const* argv)
{
    Options parsed;
    CLI::App app(DESCRIPTION, PROGRAM);
    app.formatter(options::help_layout(30));
    // In the first group, where it goes without saying, so that it makes no group of its own.
    app.set_help_flag("-h,--help", "show this help")->group(std::string(options::GROUP));
    app.footer(FOOTER);

    options::add_description_options(app, parsed.description);

    const std::string recording = "Recording";
    options::configure(
        app.add_option_function<std::string>(
            "--record", [&parsed](const std::string& folder) { parsed.record = folder; },
            "keep every session in a folder of its own in DIR"),
        "DIR", recording)
        ->check(folder_name());
    app.add_flag("--trace", parsed.trace, "with --record, every command and its answer too")
        ->group(recording);

    const std::string ending = "When to end";
    options::configure(
        app.add_option_function<std::uint64_t>(
            "--sessions", [&parsed](std::uint64_t count) { parsed.sessions = count; },
            "once N sessions have ended"),
        "N", ending)
        ->check(options::whole(1, std::uint64_t { 1 } << 62));
    options::configure(app.add_option_function<double>(
                           "--seconds", [&parsed](double seconds) { parsed.seconds = seconds; },
                           "after S seconds (decimals allowed)"),
        "S", ending)
        ->check(options::seconds(0.001, 31536000));

    std::vector<std::string> fail_on;
    app.add_option("--fail-on", fail_on,
           "exit with status 3 when a session showed any of these, comma-separated:\n"
           "underflow (a frame found the buffer short), buffer-full, invalid (answers)")
        ->option_text("LIST")
        ->delimiter(',')
        ->group("For CI")
        ->check(failure_name());

    const options::Parsed command_line = options::parse(app, argc, argv);
    if (command_line.help)
        return Exit { STATUS_OK, app.help() };
    if (command_line.usage_error)
        return usage_error(*command_line.usage_error);
    if (parsed.trace && !parsed.record)
        return usage_error("--trace needs --record");
    for (const std::string& name : fail_on) {
        parsed.fail_on.underflow |= name == "underflow";
        parsed.fail_on.buffer_full |= name == "buffer-full";
        parsed.fail_on.invalid |= name == "invalid";
    }
    return parsed;
}

}
