/*
 * Carries out the three subcommands, each of which takes parsed arguments, writes results to `out`
 * and complaints to `err`, and returns an exit status. `run_ping` and `run_play` resolve the host,
 * connect through the local `connect`, then hand the open connection to `ping::run` or
 * `player::play`. `run_play` first loads the points and settles rate, capacity and low mark, so
 * that bad input is refused before the DAC is connected to. Both share one `Interruption`, armed
 * once for the connect and again for the work itself, with its `requested` flag never cleared
 * here.
 */
#include "commands.h"

#include "clock.h"
#include "connection.h"
#include "describe.h"
#include "discovery.h"
#include "patterns.h"
#include "ping.h"
#include "player.h"

#include <quorvane_ilda/reader.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace quorvane_dac_client {

namespace {

// How long `play` listens for the DAC's announcement to learn its capacity: it comes once a second.
constexpr Duration ANNOUNCEMENT_WAIT = std::chrono::milliseconds(1500);
// Used when neither --capacity nor an announcement gives one; the low mark then defaults to 1800 /
// 4 = 450 points.
constexpr std::uint16_t DEFAULT_CAPACITY = 1800;

// Fractions of a tick are cut off, not rounded. The value must be finite and within the range of
// `Duration`, as the cast checks neither.
Duration seconds(double value)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// %g keeps six significant digits and drops trailing zeros, so 2.0 reads "2" and 0.25 reads
// "0.25"; the longest such text fits the buffer easily.
std::string seconds_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Marks the span in which Ctrl-C asks the running command to stop instead of ending the process.
class Armed {
public:
    explicit Armed(Interruption& interruption)
        : m_interruption(interruption)
    {
        // The destructor undoes this on every way out of the scope. The flag is no counter: were
        // two of these nested, the end of the inner one would disarm the outer as well.
        m_interruption.armed.store(true, std::memory_order_relaxed);
    }
    // A copy would disarm at its own destruction, while the original still counts on being armed.
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() { m_interruption.armed.store(false, std::memory_order_relaxed); }

private:
    Interruption& m_interruption;
};

// Writes only the prefix, such as "dac-client: play: ", and returns the stream; the caller adds
// the message and the newline.
std::ostream& complain(std::ostream& err, std::string_view command)
{
    return err << cli::PROGRAM << ": " << command << ": ";
}

// Connects to the DAC with Ctrl-C armed: it cuts the connect or the wait for the greeting short.
io::Result<Connection> connect(net::Ipv4Address ip, Duration timeout, Interruption& interruption)
{
    // Disarms again on return, so callers need an `Armed` of their own for what follows.
    const Armed armed(interruption);
    // The timeout applies to the connect and to the greeting separately: with 2 s, the call can
    // take up to about 4 s.
    return Connection::open({ ip, DAC_PORT }, timeout, &interruption.requested);
}

// Reports a connection that failed, or that Ctrl-C cut short, which is no failure: it ends the
// run as asked, with a line that says so.
int connection_failed(
    const io::Error& error, std::string_view command, std::ostream& out, std::ostream& err)
{
    if (error.kind == io::ErrorKind::Interrupted) {
        out << error.message << "\n";
        return STATUS_OK;
    }
    complain(err, command) << error.message << "\n";
    return STATUS_FAILURE;
}

struct Program {
    std::string title;
    std::vector<std::vector<protocol::DacPoint>> frames;
    // Without --rate.
    std::uint32_t default_rate { cli::FILE_RATE };
};

// A file wins over a pattern when both are given. Oddities in a file that can still be played are
// reported on `err` without failing the load; an unreadable file or one without frames is an
// error.
io::Result<Program> load(const cli::PlayArgs& args, std::ostream& err)
{
    if (!args.file) {
        const patterns::Pattern pattern = args.pattern.value_or(patterns::Pattern::Square);
        auto points = patterns::points(pattern);
        // Taken now because the points are moved into the program below.
        const std::size_t count = points.size();
        Program program { "the " + std::string(patterns::name(pattern)) + " pattern ("
                + std::to_string(count) + " points)",
            {}, patterns::default_rate(pattern) };
        program.frames.push_back(std::move(points));
        return program;
    }
    auto file = quorvane_ilda::read_file(*args.file);
    if (!file)
        return std::unexpected(file.error());
    if (file->frames.empty())
        return io::fail(io::ErrorKind::InvalidData, *args.file + ": no frames to play");
    if (const std::size_t count = file->out_of_palette_points; count > 0) {
        complain(err, "play") << *args.file << ": " << count
                              << (count == 1 ? " point has a colour index"
                                             : " points have colour indexes")
                              << " beyond the palette; drawn white\n";
    }
    if (const std::size_t count = file->last_point_mismatches; count > 0) {
        complain(err, "play")
            << *args.file << ": " << count
            << (count == 1 ? " frame marks its" : " frames mark their")
            << " last point elsewhere than its record count says; the count is used\n";
    }
    std::size_t points = 0;
    Program program;
    program.frames.reserve(file->frames.size());
    for (quorvane_ilda::Frame& frame : file->frames) {
        // Must come before the move, which takes the points out of the frame.
        points += frame.points.size();
        program.frames.push_back(std::move(frame.points));
    }
    program.title = *args.file + " (" + std::to_string(program.frames.size())
        + (program.frames.size() == 1 ? " frame, " : " frames, ") + std::to_string(points)
        + " points)";
    return program;
}

}

int run_discover(const cli::DiscoverArgs& args, std::ostream& out, std::ostream& err)
{
    auto heard = discovery::discover(seconds(args.seconds), out, err);
    if (!heard) {
        complain(err, "discover") << "cannot listen on UDP port " << DISCOVERY_PORT << ": "
                                  << heard.error().message << "\n";
        return STATUS_FAILURE;
    }
    // Silence is a failure too, so that a script can tell from the exit status whether a DAC was
    // heard.
    if (*heard == 0) {
        complain(err, "discover") << "no DAC heard on UDP port " << DISCOVERY_PORT << " in "
                                  << seconds_text(args.seconds) << " s\n";
        return STATUS_FAILURE;
    }
    return STATUS_OK;
}

int run_ping(
    const cli::PingArgs& args, std::ostream& out, std::ostream& err, Interruption& interruption)
{
    auto ip = resolve(args.host);
    if (!ip) {
        complain(err, "ping") << ip.error().message << "\n";
        return STATUS_FAILURE;
    }
    auto connection = connect(*ip, seconds(args.timeout), interruption);
    if (!connection)
        return connection_failed(connection.error(), "ping", out, err);
    const std::string peer = connection->peer().to_string();
    const protocol::DacResponse& greeting = connection->greeting();
    out << "connected to " << peer << ", greeted with " << describe_response(greeting.response)
        << " (" << describe_state(greeting.dac_status) << ")\n";

    SteadyClock clock;
    // `connect` disarmed when it returned. A Ctrl-C it caught too late to act on still shows in
    // `requested`.
    const Armed armed(interruption);
    const ping::Options options { args.count, seconds(args.interval), seconds(args.timeout) };
    auto outcome = ping::run(*connection, clock, options, interruption.requested,
        [&](std::uint32_t sequence, const protocol::DacResponse& response, Duration round_trip) {
            out << "22 bytes from " << peer << ": seq=" << sequence << " "
                << describe_response(response.response) << " time=" << format_ms(round_trip) << "\n"
                << std::flush;
        });

    // The summary comes before the error check, so a run that broke off still reports the pings
    // answered until then.
    out << "--- " << peer << " ---\n";
    const std::size_t answered = outcome.round_trips.size();
    out << answered << (answered == 1 ? " ping" : " pings") << " answered";
    if (outcome.refused > 0)
        out << ", " << outcome.refused << " of them not with ACK";
    if (auto summary = summarise(outcome.round_trips)) {
        out << "; round trip median " << format_ms(summary->median) << ", p99 "
            << format_ms(summary->p99) << " (min " << format_ms(summary->min) << ", max "
            << format_ms(summary->max) << ")";
    }
    out << "\n";
    if (outcome.error) {
        complain(err, "ping") << outcome.error->message << "\n";
        return STATUS_FAILURE;
    }
    // One refusal is enough: with 10 answers, 1 of them not ACK, the status is a failure although
    // no error occurred.
    return outcome.refused == 0 ? STATUS_OK : STATUS_FAILURE;
}

int run_play(
    const cli::PlayArgs& args, std::ostream& out, std::ostream& err, Interruption& interruption)
{
    auto program = load(args, err);
    if (!program) {
        complain(err, "play") << program.error().message << "\n";
        return STATUS_FAILURE;
    }
    auto ip = resolve(args.host);
    if (!ip) {
        complain(err, "play") << ip.error().message << "\n";
        return STATUS_FAILURE;
    }

    player::Options options;
    options.point_rate = args.rate.value_or(program->default_rate);
    options.timeout = seconds(args.timeout);
    std::string capacity_source = "as given";
    // A given capacity skips the wait for an announcement, and with it the comparison of the rate
    // with the DAC's maximum.
    if (args.capacity) {
        options.capacity = *args.capacity;
    } else {
        auto announcement = discovery::wait_for_announcement(*ip, ANNOUNCEMENT_WAIT);
        // The outer test fails when listening itself failed, the inner one when nothing was heard
        // in time. Both lead to the default capacity, and only the first has an error message to
        // add.
        if (announcement && *announcement) {
            const protocol::DacBroadcast& broadcast = (*announcement)->broadcast;
            if (broadcast.buffer_capacity < 2) {
                complain(err, "play")
                    << "the DAC announces a buffer capacity of " << broadcast.buffer_capacity
                    << " points, too small to stream\n";
                return STATUS_FAILURE;
            }
            // With a maximum of 20000, --rate 30000 is refused here, while a default of 30000 is
            // lowered to 20000 below. A rate equal to the maximum passes.
            if (args.rate && *args.rate > broadcast.max_point_rate) {
                complain(err, "play")
                    << "--rate " << *args.rate << " is above the DAC's maximum of "
                    << broadcast.max_point_rate << " points per second\n";
                return STATUS_FAILURE;
            }
            // A default is a wish, not an order: a slower DAC plays at its own maximum.
            if (!args.rate)
                options.point_rate = std::min(options.point_rate, broadcast.max_point_rate);
            options.capacity = broadcast.buffer_capacity;
            capacity_source = "as announced";
        } else {
            options.capacity = DEFAULT_CAPACITY;
            capacity_source = "the default";
            complain(err, "play") << "no announcement from " << ip->to_string() << " heard"
                                  << (announcement ? "" : " (" + announcement.error().message + ")")
                                  << "; assuming a buffer capacity of " << DEFAULT_CAPACITY
                                  << " points\n";
        }
    }
    // The division rounds down, so a capacity of 2 or 3 gives a low mark of 0. A quarter is below
    // every capacity except 0.
    options.low_mark = args.low_mark.value_or(static_cast<std::uint16_t>(options.capacity / 4));
    if (options.low_mark >= options.capacity) {
        complain(err, "play") << "--low-mark " << options.low_mark
                              << " is not below the buffer capacity of " << options.capacity
                              << "\n";
        return STATUS_FAILURE;
    }
    if (args.seconds)
        options.duration = seconds(*args.seconds);
    if (args.estop_after)
        options.emergency_stop_after = seconds(*args.estop_after);

    // Left until all settings have passed, since a DAC serves one client at a time and a run that
    // is bound to be refused should not occupy it.
    auto connection = connect(*ip, options.timeout, interruption);
    if (!connection)
        return connection_failed(connection.error(), "play", out, err);
    out << "playing " << program->title << " on " << connection->peer().to_string() << " at "
        << options.point_rate << " points per second, buffer capacity " << options.capacity << " ("
        << capacity_source << ")\n"
        << std::flush;

    // Takes the frames out of `program`, whose title has been printed by now.
    player::Show show(std::move(program->frames), args.repeat, args.loops);
    SteadyClock clock;
    player::Report report;
    {
        // The block ends the armed span with playback, so Ctrl-C while the report is printed ends
        // the process as usual.
        const Armed armed(interruption);
        report = player::play(*connection, clock, show, options, interruption.requested);
    }
    // Printed even when playback failed, so what was played before the error is still reported.
    out << player::describe(report, options);
    if (report.error) {
        complain(err, "play") << report.error->message << "\n";
        return STATUS_FAILURE;
    }
    return STATUS_OK;
}

}
