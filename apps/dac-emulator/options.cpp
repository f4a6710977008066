/*
 * Turns the command line into an `Options` the program can run with, or into an `Exit` holding the
 * text and status to end with. `parse` first registers the options with CLI11, and each callback
 * only stores its value in a local struct when `cli::parse` runs. The rules that join two options
 * follow, because they need to know what was given anywhere on the line. The description, rig and
 * fault options are gathered into structs of their own and become the list of DACs in one step
 * through `dac_setup`. The first rule broken ends the parsing with its usage error.
 */
#include "options.h"

#include "dac_setup.h"
#include "description_options.h"
#include "fault_options.h"
#include "rig_options.h"

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

namespace dac_emulator {

namespace {

namespace cli = quorvane_cli;
namespace options = quorvane_dac_emulator::options;
namespace net = quorvane_base::net;

constexpr const char* PROGRAM = "dac-emulator";

constexpr const char* DESCRIPTION
    = R"(An emulated network laser DAC without a window, for running laser-show software against in
CI. It announces itself on UDP port 7654, serves one client at a time on TCP port 7765, prints
"Connected to ADDRESS:PORT!" and "Stream shutdown." as each client comes and goes, and a summary
line when each session ends. With --record it keeps every session in a folder of its own:
DIR/NNNN-ADDRESS-PORT/ (or NNNN-ADDRESS-PORT-2 and so on where that name is taken) with frames.ild
(every played frame, ILDA format 5), frames.csv (each played frame's time, points, buffer
fullness and rate), report.json (what the session did), report.html (the same for a browser,
with the frames drawn) and, with --trace, trace.jsonl (every command and its answer);
DIR/index.html lists the sessions. With --dacs or --address it runs a rig of DACs, each on an
address of its own, each line naming its DAC, and records each DAC's sessions in a folder named
by its address: DIR/127.0.0.2/NNNN-ADDRESS-PORT/.)";

constexpr const char* FOOTER
    = R"(SIGINT and SIGTERM end the open session, finish its files and end the program within a second.

Exit status: 0 when it ended as asked (--sessions, --seconds, SIGINT or SIGTERM), 1 on a failure
(a port in use, an address not of this machine, a recording folder or JUnit file that cannot be
written, a golden recording or scenario that cannot be read, a control address that cannot be
bound, a listening socket that fails), 2 on a usage error, 3 when a session showed what --fail-on
names or played other points than --expect's.)";

// "PORT" on loopback, or "ADDRESS:PORT".
std::optional<net::SocketAddressV4> control_address(const std::string& text)
{
    // A colon alone decides the form, so ":8080" is handed to the address parser and not taken for
    // a bare port.
    if (text.find(':') == std::string::npos) {
        const auto port = cli::parse_whole(text, 0, 65535);
        if (!port)
            return std::nullopt;
        return net::SocketAddressV4 { net::Ipv4Address::LOCALHOST,
            static_cast<std::uint16_t>(*port) };
    }
    return net::SocketAddressV4::parse(text);
}

}

// Registers, parses, then checks, in that order. Values in the local structs mean nothing until
// `cli::parse` has come back without an `Exit`.
std::variant<Options, Exit> parse(int argc, const char* const* argv)
{
    // The callbacks below capture this and other locals by reference, so a struct they fill has to
    // stay in scope, and in place, until `cli::parse` has run.
    Options parsed;
    CLI::App app(DESCRIPTION, PROGRAM);
    cli::lay_out_help(app, 30, options::GROUP);
    app.footer(FOOTER);

    quorvane_dac_emulator::Description description;
    options::add_description_options(app, description);
    options::Rig rig;
    options::add_rig_options(app, rig);

    const std::string recording = "Recording";
    // The callback runs only when the option is given, so an empty `record` means no recording was
    // asked for. The check keeps an empty name from passing as a folder.
    cli::configure(app.add_option_function<std::string>(
                       "--record", [&parsed](const std::string& folder) { parsed.record = folder; },
                       "keep every session in a folder of its own in DIR"),
        "DIR", recording)
        ->check(cli::not_empty("a folder"));
    app.add_flag("--trace", parsed.trace, "with --record, every command and its answer too")
        ->group(recording);

    const std::string ending = "When to end";
    // No limit is an empty optional, not 0, which the check refuses.
    cli::configure(app.add_option_function<std::uint64_t>(
                       "--sessions", [&parsed](std::uint64_t count) { parsed.sessions = count; },
                       "once N sessions have ended"),
        "N", ending)
        ->check(cli::at_least(1));
    cli::configure(app.add_option_function<double>(
                       "--seconds", [&parsed](double seconds) { parsed.seconds = seconds; },
                       "after S seconds (decimals allowed)"),
        "S", ending)
        ->check(cli::seconds(0.001, 31536000));

    // Gathered as names and turned into flags after parsing. The delimiter splits
    // "underflow,invalid" into two entries, and the check sees each of them, so an unknown name
    // never reaches the loop that sets the flags.
    std::vector<std::string> fail_on;
    app.add_option("--fail-on", fail_on,
           "exit with status 3 when a session showed any of these, comma-separated:\n"
           "underflow (the buffer ran short before the client's last data),\n"
           "buffer-full, invalid (answers), not-recorded (any part of a session)")
        ->option_text("LIST")
        ->delimiter(',')
        ->group("For CI")
        ->check(cli::one_of({ "underflow", "buffer-full", "invalid", "not-recorded" }));

    // Kept apart from `parsed.expect` until parsing is over: a tolerance may come before
    // `--expect` on the line, or without it, and `parsed.expect` must hold a value only when there
    // is a golden recording.
    Expect expect;
    cli::configure(app.add_option_function<std::string>(
                       "--expect", [&expect](const std::string& golden) { expect.golden = golden; },
                       "with --record, exit with status 3 when a session's played points differ\n"
                       "from those of GOLDEN (a frames.ild, or a recorded session's folder;\n"
                       "for a rig, also a folder per DAC named by its address)"),
        "GOLDEN", "For CI")
        ->check(cli::not_empty("a file or folder"));
    // Read as 64 bits so that a number too large, such as 70000, meets the range check as it was
    // typed instead of being cut to 16 bits first.
    cli::configure(app.add_option_function<std::uint64_t>(
                       "--tolerance",
                       [&expect](std::uint64_t units) {
                           // CLI11 runs an option's checks before its callback, so the value is
                           // within 0 to 65535 here and the cast loses nothing. Widening the check
                           // would need a wider field too.
                           expect.tolerance = static_cast<std::uint16_t>(units);
                       },
                       "with --expect, how far x and y may differ, in DAC units (default 0)"),
        "D", "For CI")
        ->check(cli::whole(0, 65535));
    cli::configure(app.add_option_function<std::uint64_t>(
                       "--colour-tolerance",
                       [&expect](std::uint64_t steps) {
                           // Exact for the same reason: the check holds the value to 0 to 255.
                           expect.colour_tolerance = static_cast<std::uint8_t>(steps);
                       },
                       "with --expect, how far each 8-bit colour may differ (default 0)"),
        "C", "For CI")
        ->check(cli::whole(0, 255));
    cli::configure(app.add_option_function<std::string>(
                       "--junit", [&parsed](const std::string& file) { parsed.junit = file; },
                       "write JUnit results to FILE, one test case per session, after each"),
        "FILE", "For CI")
        ->check(cli::not_empty("a file"));

    options::FaultOptions faults;
    options::add_fault_options(app, faults);
    const std::string control = "Faults and control";
    cli::configure(app.add_option_function<std::string>(
                       "--scenario", [&parsed](const std::string& file) { parsed.scenario = file; },
                       "apply the fault events of FILE, a JSON list, as their times come"),
        "FILE", control)
        ->check(cli::not_empty("a file"));
    // The text goes through `control_address` twice: in the validator, which can refuse it with a
    // message, and then here to store the result. Both have to use the same function, or a text
    // could pass the check and still leave `control` empty, as if the option had not been given.
    cli::configure(
        app.add_option_function<std::string>(
            "--control",
            [&parsed](const std::string& text) { parsed.control = control_address(text); },
            "serve the control API (HTTP, JSON) on ADDRESS:PORT, or PORT on\n"
            "127.0.0.1; port 0 for any free one"),
        "ADDRESS:PORT", control)
        ->check(CLI::Validator(
            [](std::string& text) {
                // A CLI11 validator returns its error message, and an empty one accepts the text.
                return control_address(text)
                    ? std::string()
                    : "expected ADDRESS:PORT or PORT, as in 127.0.0.1:8080, got '" + text + "'";
            },
            ""));

    // A value here ends the program early, for help as much as for an error; the `Exit` carries
    // the status that tells them apart.
    if (auto exit = cli::parse(app, argc, argv))
        return *std::move(exit);
    // The validators above see one option at a time, so pairs of options are checked from here on,
    // whatever their order on the line.
    if (parsed.trace && !parsed.record)
        return cli::usage_error(PROGRAM, "--trace needs --record");
    // Needs the three structs filled, so it cannot move above the parsing. A string in the result
    // is the reason for a refusal and becomes the usage error's text.
    auto setup = options::dac_setup(app, description, rig, faults);
    if (const auto* refused = std::get_if<std::string>(&setup))
        return cli::usage_error(PROGRAM, *refused);
    // The two moves take different members of the same `DacSetup`, so the second still finds its
    // own intact. The lists belong together: the fault events at an index are those of the DAC at
    // that index.
    parsed.dacs = std::move(std::get<options::DacSetup>(setup).dacs);
    parsed.start_faults = std::move(std::get<options::DacSetup>(setup).start_faults);
    // Asks whether the options were given, not what they hold: `--tolerance 0` equals the default
    // and would otherwise go unnoticed without `--expect`.
    const bool tolerance_given
        = app.count("--tolerance") > 0 || app.count("--colour-tolerance") > 0;
    if (expect.golden.empty() && tolerance_given)
        return cli::usage_error(PROGRAM, "--tolerance and --colour-tolerance need --expect");
    // The option's check refuses an empty name, so an empty path here can only mean that
    // `--expect` was not given.
    if (!expect.golden.empty()) {
        if (!parsed.record)
            return cli::usage_error(PROGRAM, "--expect needs --record");
        parsed.expect = expect;
    }
    // Each name can only turn its flag on, so order and repeats do not matter:
    // "invalid,underflow,invalid" sets two flags and leaves the other two off. A name added to the
    // option's check needs a line here as well, or it would be accepted and do nothing.
    for (const std::string& name : fail_on) {
        parsed.fail_on.underflow |= name == "underflow";
        parsed.fail_on.buffer_full |= name == "buffer-full";
        parsed.fail_on.invalid |= name == "invalid";
        parsed.fail_on.not_recorded |= name == "not-recorded";
    }
    // Has to follow the loop, which is what sets the flag.
    if (parsed.fail_on.not_recorded && !parsed.record)
        return cli::usage_error(PROGRAM, "--fail-on not-recorded needs --record");
    return parsed;
}

}
