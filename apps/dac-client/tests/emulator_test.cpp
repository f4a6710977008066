// The client against the real emulator, inside a private network namespace with only loopback.

#include "child_process.h"
#include "commands.h"
#include "connection.h"
#include "create.h"
#include "ilda_builder.h"
#include "patterns.h"
#include "player.h"

#include <gtest/gtest.h>
#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quorvane_dac_client {
namespace {

using quorvane::tests::wait_until;
using tests::Child;
namespace emulator = quorvane_dac_emulator;
namespace ilda = quorvane_ilda;
using ilda::tests::IldaBuilder;
using namespace std::chrono_literals;

using network_support::in_private_network_namespace;
using quorvane::tests::must;

// The emulator as the application runs it, with its window replaced by a thread that takes every
// frame of every client and keeps the points played.
class RunningEmulator {
public:
    // On return the emulator is announcing itself once a second and a thread is accepting clients,
    // so a test may connect at once.
    explicit RunningEmulator(emulator::Description description = {})
    {
        if (!in_private_network_namespace())
            description.broadcast_ip = net::Ipv4Address::LOCALHOST;
        auto [broadcaster, listener] = must(emulator::create(description));
        m_broadcaster.emplace(must(std::move(broadcaster).spawn()));
        must(m_broadcaster->spawn_once_per_second_timer());
        // Started last, when the members the thread uses are all constructed, including those
        // declared after it. The lambda owns the listener and is `mutable` because accepting needs
        // it non-const.
        m_accepting = std::thread(
            [this, listener = std::move(listener)]() mutable { accept_loop(listener); });
    }

    // The accept thread holds `this`, so the object has to stay where it was built.
    RunningEmulator(const RunningEmulator&) = delete;
    RunningEmulator& operator=(const RunningEmulator&) = delete;

    ~RunningEmulator()
    {
        // The accept thread is blocked in `accept`: one more client wakes it to see the flag.
        m_stopping = true;
        (void)net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT });
        // The thread uses the members through `this`, so it has to end before they are destroyed.
        // It looks at the flag between clients, which means that a client still connected would
        // hold up this join.
        m_accepting.join();
    }

    // Points of all clients so far in the order played, with the division into frames removed. It
    // returns a copy, so the caller can compare it while the thread goes on adding.
    std::vector<protocol::DacPoint> played()
    {
        std::lock_guard lock(m_mutex);
        std::vector<protocol::DacPoint> points;
        for (const auto& frame : m_frames)
            points.insert(points.end(), frame.begin(), frame.end());
        return points;
    }

    // The frames played with points, each as it was cut.
    std::vector<std::vector<protocol::DacPoint>> frames()
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

    // Counts clients whose stream has closed. The count rises after the last frame of a stream has
    // been stored, so a test that waits for 1 can then read everything that client had played.
    std::size_t streams_ended()
    {
        std::lock_guard lock(m_mutex);
        return m_streams_ended;
    }

    // The statistics of the latest client's session, null before the first client.
    std::shared_ptr<const emulator::SessionStatistics> latest_session()
    {
        std::lock_guard lock(m_mutex);
        return m_latest_session;
    }

private:
    // Serves one client at a time until the destructor sets the flag or accepting fails; a second
    // client has to wait until the first stream closes.
    void accept_loop(emulator::listener::Listener& listener)
    {
        while (!m_stopping) {
            auto accepted = listener.accept();
            // The flag is checked again after `accept`, because the client just taken may be the
            // destructor's wake-up call; that one is dropped and counted nowhere.
            if (!accepted || m_stopping)
                return;
            const auto output = accepted->output();
            {
                std::lock_guard lock(m_mutex);
                // Published before the first frame is taken, so that a test can follow the session
                // while it is still playing.
                m_latest_session = accepted->statistics();
            }
            for (bool closed = false; !closed;) {
                // Waits up to a second. A result that is neither a frame nor `Closed` means
                // nothing came in time, and the loop simply asks again.
                auto next = output.next_frame(1s);
                if (auto* frame = std::get_if<emulator::Frame>(&next)) {
                    // Locked per frame and not around the wait above, or a test reading the points
                    // would be stuck until the next frame came.
                    std::lock_guard lock(m_mutex);
                    // Frames without points are dropped, so the number of frames kept is the
                    // number that drew something.
                    if (frame->size() > 0)
                        m_frames.emplace_back(frame->begin(), frame->end());
                } else {
                    closed = std::holds_alternative<emulator::Closed>(next);
                }
            }
            std::lock_guard lock(m_mutex);
            ++m_streams_ended;
        }
    }

    // Optional because the handle exists only once the constructor body has created and spawned
    // the broadcaster.
    std::optional<emulator::broadcaster::Handle> m_broadcaster;
    std::thread m_accepting;
    // Written by the destroying thread and read by the accept thread without the mutex, hence
    // atomic.
    std::atomic<bool> m_stopping { false };
    // Guards the three members below, which the accept thread writes and the tests read.
    std::mutex m_mutex;
    std::vector<std::vector<protocol::DacPoint>> m_frames;
    std::size_t m_streams_ended { 0 };
    // Shared ownership lets a test read the final counts after the session itself is over.
    std::shared_ptr<const emulator::SessionStatistics> m_latest_session;
};

// The points a show sends, `count` of them.
std::vector<protocol::DacPoint> cycle(
    const std::vector<protocol::DacPoint>& pattern, std::size_t count)
{
    std::vector<protocol::DacPoint> points;
    // Starts again at the first point after the last: a pattern of 3 points and a count of 5 give
    // points 0, 1, 2, 0, 1. The pattern must not be empty unless the count is 0.
    for (std::size_t n = 0; n < count; ++n)
        points.push_back(pattern[n % pattern.size()]);
    return points;
}

struct Streaming {
    const char* name;
    std::uint32_t rate;
    std::uint16_t capacity;
};

// Plays for 1.5 seconds, far longer than one buffer lasts: at 30000 points a second that is about
// 45000 points through a buffer of 1800, so the client has to keep refilling without once
// overfilling.
TEST(PlayAgainstTheEmulator, SteadyStreamingNeverFillsTheBufferNorIsRefused)
{
    static const std::vector<Streaming> rows {
        { "default rate", 30000, 1800 },
        { "the emulator's maximum rate", 100000, 1800 },
        { "a smaller buffer than the DAC's", 12000, 600 },
    };
    const auto pattern = patterns::points(patterns::Pattern::Bars);
    for (const Streaming& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the connection, so that the connection is destroyed first. The
        // emulator's destructor waits for its accept thread, which leaves a client only when the
        // stream closes.
        RunningEmulator dac;
        auto connection = must(Connection::open({ net::Ipv4Address::LOCALHOST, DAC_PORT }));
        // One frame, shown once per loop, with no limit on the loops: the duration alone ends the
        // show, which is why the ending is `TimeUp`.
        player::Show show({ pattern }, 1, std::nullopt);
        // The low mark is a quarter of the capacity, 450 for 1800 and 150 for 600.
        const player::Options options { .point_rate = row.rate,
            .capacity = row.capacity,
            .low_mark = static_cast<std::uint16_t>(row.capacity / 4),
            .duration = 1500ms };
        SteadyClock clock;
        const std::atomic<bool> interrupted { false };
        const player::Report report = player::play(connection, clock, show, options, interrupted);

        EXPECT_EQ(report.ending, player::Ending::TimeUp);
        EXPECT_FALSE(report.error) << report.error->message;
        EXPECT_EQ(report.buffer_full, 0U);
        EXPECT_EQ(report.invalid, 0U);
        EXPECT_EQ(report.ack, report.commands);
        // More than one buffer's worth was sent, so the run did include refilling and not just the
        // first fill.
        EXPECT_GT(report.points_sent, row.capacity);
        // What the emulator played is what was sent, in order, up to the stop.
        const auto played = dac.played();
        // Without this check, an emulator that played nothing would pass the comparison below with
        // two empty lists.
        ASSERT_GT(played.size(), 0U);
        // Fewer points may have been played than sent: the connection is still open here, and
        // nothing waits for the stream to end.
        ASSERT_LE(played.size(), report.points_sent);
        EXPECT_EQ(played, cycle(pattern, played.size()));
    }
}

TEST(PlayAgainstTheEmulator, LoopsArePlayedToTheLastPoint)
{
    RunningEmulator dac;
    const auto pattern = patterns::points(patterns::Pattern::Grid);
    // Declared outside the block so that it outlives the connection, which has to close before the
    // emulator's stream can end.
    player::Report report;
    {
        auto connection = must(Connection::open({ net::Ipv4Address::LOCALHOST, DAC_PORT }));
        // Five loops and no duration: the show ends by running out of points, so the report must
        // say `Finished` and nothing may be cut off at the end.
        player::Show show({ pattern }, 1, 5);
        const player::Options options {
            .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
        };
        SteadyClock clock;
        const std::atomic<bool> interrupted { false };
        report = player::play(connection, clock, show, options, interrupted);
    }
    // Once the connection is closed and the stream has ended, every frame it played has been taken.
    ASSERT_TRUE(wait_until([&] { return dac.streams_ended() == 1; }, 5s));

    EXPECT_EQ(report.ending, player::Ending::Finished);
    EXPECT_FALSE(report.error) << report.error->message;
    EXPECT_EQ(report.points_sent, 5 * pattern.size());
    EXPECT_EQ(report.buffer_full, 0U);
    EXPECT_EQ(report.invalid, 0U);
    EXPECT_EQ(dac.played(), cycle(pattern, 5 * pattern.size()));
}

// What a user of the command would see: the exit status and the text of both output streams.
struct PlayRun {
    int status;
    std::string out;
    std::string err;
};

// `dac-client play 127.0.0.1 --pattern PATTERN --loops LOOPS`, in process.
PlayRun play_pattern(patterns::Pattern pattern, std::uint64_t loops)
{
    // Rate, capacity and low mark are left unset, so the command has to work them out itself, from
    // the pattern and the DAC's announcement.
    cli::PlayArgs args;
    args.host = "127.0.0.1";
    args.pattern = pattern;
    args.loops = loops;
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    const int status = run_play(args, out, err, interruption);
    return { status, out.str(), err.str() };
}

TEST(PlayAgainstTheEmulator, TheCommandReportsWhatHappened)
{
    emulator::Description description;
    // A capacity given here and nowhere on the command line: the 1000 in the output can only have
    // come from the announcement.
    description.buffer_capacity = 1000;
    RunningEmulator dac(description);
    const PlayRun run = play_pattern(patterns::Pattern::Circle, 20);
    EXPECT_EQ(run.status, STATUS_OK) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string& text = run.out;
    // The rate of 9900 is 60 patterns a second, which makes 165 points for the circle; 20 loops
    // are then 3300 points, about a third of a second of playback.
    const std::size_t points = patterns::points(patterns::Pattern::Circle).size();
    EXPECT_TRUE(text.starts_with("playing the circle pattern (" + std::to_string(points)
        + " points) on 127.0.0.1:7765 at 9900 points per second, buffer capacity 1000 (as "
          "announced)\n"))
        << text;
    EXPECT_NE(text.find(" points per second (finished)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("points sent: " + std::to_string(20 * points) + " in "), std::string::npos)
        << text;
    EXPECT_NE(
        text.find("20 whole loops; the DAC reports " + std::to_string(20 * points) + " played\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" ACK, 0 BUFFER_FULL, 0 INVALID\n"), std::string::npos) << text;
    // The default low mark is a quarter of the announced capacity: 250 of 1000.
    EXPECT_NE(text.find("buffer: capacity 1000, below 250 points "), std::string::npos) << text;
}

// At a rate of 60 patterns a second, one frame of the emulator takes exactly one pattern, so each
// frame must equal the pattern from its first point to its last.
TEST(PlayAgainstTheEmulator, EveryFrameHoldsAPatternWholeAtItsDefaultRate)
{
    for (patterns::Pattern pattern : patterns::ALL) {
        SCOPED_TRACE(std::string(patterns::name(pattern)));
        const auto points = patterns::points(pattern);
        // As many loops as the buffer takes before the begin, so that no frame can find it short
        // however late the client is.
        emulator::Description description;
        description.buffer_capacity = 4000;
        // The largest number of whole loops that stays below the capacity. For the circle's 165
        // points, 3999 / 165 gives 24 loops, or 3960 points.
        const std::size_t loops = (description.buffer_capacity - 1) / points.size();
        // With a single loop there would be no boundary between two patterns to check.
        ASSERT_GE(loops, 2U);
        // A new emulator for each pattern, so that its frames and its count of ended streams start
        // from nothing.
        RunningEmulator dac(description);
        const PlayRun run = play_pattern(pattern, loops);
        EXPECT_EQ(run.status, STATUS_OK) << run.err;
        ASSERT_TRUE(wait_until([&] { return dac.streams_ended() == 1; }, 5s));

        // The emulator's window draws 60 frames a second.
        EXPECT_NE(
            run.out.find(" at " + std::to_string(points.size() * 60) + " points per second, "),
            std::string::npos)
            << run.out;
        const auto frames = dac.frames();
        // One frame per loop. This relies on empty frames having been left out, as the emulator
        // may cut some before the first point or after the last.
        EXPECT_EQ(frames.size(), loops);
        for (const auto& frame : frames)
            EXPECT_EQ(frame, points);
    }
}

// The lower limit shows only because the grid's own rate is above 20000, that is, it has more than
// 333 points at 60 patterns a second. A default rate is lowered like this without an error,
// whereas a --rate above the maximum is refused.
TEST(PlayAgainstTheEmulator, ADefaultRateAboveTheDacsMaximumGivesWayToIt)
{
    emulator::Description description;
    description.max_point_rate = 20000;
    RunningEmulator dac(description);
    const PlayRun run = play_pattern(patterns::Pattern::Grid, 1);
    EXPECT_EQ(run.status, STATUS_OK) << run.err;
    EXPECT_NE(run.out.find(" at 20000 points per second, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" 0 INVALID\n"), std::string::npos) << run.out;
}

// A file written for the test, removed again when the test ends.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::vector<std::uint8_t>& bytes)
    {
        // `mkstemp` creates the file and writes the chosen name over the X characters in `m_path`,
        // so from here on the path names the real file.
        const int fd = ::mkstemp(m_path.data());
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + m_path);
        ::close(fd);
    }
    // The destructor removes the file, so a copy would take it away from under the other object.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { ::unlink(m_path.c_str()); }

    const std::string& path() const { return m_path; }

private:
    // The six X characters at the end are required by `mkstemp`, which replaces them.
    std::string m_path = "/tmp/dac-client-show-XXXXXX";
};

TEST(PlayAgainstTheEmulator, AnIldaFileIsPlayedFrameByFrame)
{
    RunningEmulator dac;
    // Two frames: a blanked move into a red line from the default palette, then a true-colour
    // triangle; one index lies beyond the palette.
    const TemporaryFile show(
        IldaBuilder()
            .header(1, 3, { .name = "line", .company = "", .number = 0, .total = 2 })
            .indexed_2d(-1000, 0, 0x40, 0)
            .indexed_2d(0, 0, 0, 0)
            .indexed_2d(1000, 0, 0x80, 200)
            .header(5, 3, { .name = "triangle", .company = "", .number = 1, .total = 2 })
            .true_colour_2d(0, 1000, 0, { 0, 255, 0 })
            .true_colour_2d(1000, -1000, 0, { 0, 0, 255 })
            .true_colour_2d(-1000, -1000, 0x80, { 255, 255, 255 })
            .end()
            .bytes());
    cli::PlayArgs args;
    args.host = "127.0.0.1";
    args.file = show.path();
    // Each frame is shown twice before the next, so one loop is 2 × (3 + 3) = 12 points, and 100
    // loops are 1200.
    args.repeat = 2;
    args.loops = 100;
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    EXPECT_EQ(run_play(args, out, err, interruption), STATUS_OK) << err.str();
    // The odd colour index is reported once for the file, however often its frame is repeated, and
    // the show is still played.
    EXPECT_EQ(err.str(),
        "dac-client: play: " + show.path()
            + ": 1 point has a colour index beyond the palette; drawn white\n");
    EXPECT_TRUE(
        out.str().starts_with("playing " + show.path() + " (2 frames, 6 points) on 127.0.0.1:7765"))
        << out.str();
    ASSERT_TRUE(wait_until([&] { return dac.streams_ended() == 1; }, 5s));

    // The expected points come from the same reader the command builds on, so the comparison
    // checks order and repetition. The two single points checked below are written out by hand,
    // which also ties the reader's conversion to known values.
    const auto file = must(ilda::read_file(show.path()));
    std::vector<protocol::DacPoint> one_loop;
    for (const ilda::Frame& frame : file.frames) {
        for (int repeat = 0; repeat < 2; ++repeat)
            one_loop.insert(one_loop.end(), frame.points.begin(), frame.points.end());
    }
    ASSERT_EQ(one_loop.size(), 12U);
    // The first point is the blanked move: the last argument is true and the colour is black.
    EXPECT_EQ(one_loop[0], ilda::to_dac_point(-1000, 0, {}, true));
    // The third point carries index 200, which the palette does not have, and therefore gets the
    // substitute colour while staying visible.
    EXPECT_EQ(one_loop[2], ilda::to_dac_point(1000, 0, ilda::OUT_OF_PALETTE_COLOUR, false));
    EXPECT_EQ(dac.played(), cycle(one_loop, 100 * one_loop.size()));
}

TEST(PlayAgainstTheEmulator, AMalformedFileIsRefusedBeforeConnecting)
{
    RunningEmulator dac;
    // The header promises two records but one follows. It takes 32 bytes and the record 10, so the
    // data ends at byte 42, where the error is reported.
    const TemporaryFile show(IldaBuilder().header(4, 2).true_colour_3d(0, 0, 0, 0, {}).bytes());
    cli::PlayArgs args;
    args.host = "127.0.0.1";
    args.file = show.path();
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    EXPECT_EQ(run_play(args, out, err, interruption), STATUS_FAILURE);
    EXPECT_EQ(err.str(),
        "dac-client: play: " + show.path()
            + ": byte 42: 3-D true-colour frame cut short: record 2 of 2 needs 10 bytes, 0 left\n");
    EXPECT_EQ(out.str(), "");
    // No stream has come and gone at the emulator; together with the empty output this shows that
    // the file is checked before playback is set up.
    EXPECT_EQ(dac.streams_ended(), 0U);
}

TEST(PlayAgainstTheEmulator, ARateAboveTheDacsMaximumIsRefusedBeforeConnecting)
{
    RunningEmulator dac;
    cli::PlayArgs args;
    args.host = "127.0.0.1";
    // One above the maximum that the emulator announces by default.
    args.rate = 100001;
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    EXPECT_EQ(run_play(args, out, err, interruption), STATUS_FAILURE);
    EXPECT_EQ(err.str(),
        "dac-client: play: --rate 100001 is above the DAC's maximum of 100000 points per second\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(dac.streams_ended(), 0U);
}

TEST(PingAgainstTheEmulator, PrintsEachRoundTripAndTheSummary)
{
    RunningEmulator dac;
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    EXPECT_EQ(
        run_ping(cli::PingArgs { "127.0.0.1", 5, 0.0, 2.0 }, out, err, interruption), STATUS_OK)
        << err.str();
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(
        line, "connected to 127.0.0.1:7765, greeted with ACK (light engine Ready, playback Idle)");
    // The measured time differs from run to run, so the text before it and the unit after it are
    // checked separately. Sequence numbers start at 1.
    for (int sequence = 1; sequence <= 5; ++sequence) {
        std::getline(lines, line);
        EXPECT_TRUE(line.starts_with(
            "22 bytes from 127.0.0.1:7765: seq=" + std::to_string(sequence) + " ACK time="))
            << line;
        EXPECT_TRUE(line.ends_with(" ms")) << line;
    }
    std::getline(lines, line);
    EXPECT_EQ(line, "--- 127.0.0.1:7765 ---");
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with("5 pings answered; round trip median ")) << line;
    EXPECT_EQ(err.str(), "");
}

// With no emulator running, nothing listens on the port and loopback refuses the connection at
// once, so the two-second timeout plays no part.
TEST(PingAgainstTheEmulator, NoDacListeningIsARuntimeFailure)
{
    std::ostringstream out;
    std::ostringstream err;
    Interruption interruption;
    EXPECT_EQ(run_ping(cli::PingArgs { "127.0.0.1", 1, 0.0, 2.0 }, out, err, interruption),
        STATUS_FAILURE);
    EXPECT_EQ(err.str(), "dac-client: ping: connect 127.0.0.1:7765: Connection refused\n");
}

TEST(PlayAgainstTheEmulator, CtrlCStopsTheDacAndReports)
{
    RunningEmulator dac;
    // Run as a process of its own, so that the interrupt signal reaches the tool and not the test
    // program.
    Child child({ "play", "127.0.0.1", "--pattern", "square" });
    // Interrupted once the emulator is playing its points, so that there is a stream to stop.
    ASSERT_TRUE(wait_until([&] { return dac.played().size() > 1000; }, 10s));
    child.interrupt();
    const auto ended = child.wait_for(10s);
    ASSERT_TRUE(ended);
    // The tool must exit by itself with a status and not be killed by the signal: once there is a
    // stream, the interrupt is handled, the DAC stopped and the report printed.
    ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
    EXPECT_EQ(WEXITSTATUS(ended->status), STATUS_OK) << ended->err;
    EXPECT_NE(ended->out.find(" points per second (interrupted)\n"), std::string::npos)
        << ended->out;
    EXPECT_NE(ended->out.find(" 0 BUFFER_FULL, 0 INVALID\n"), std::string::npos) << ended->out;
    // The client closed its connection: the emulator's stream has ended.
    EXPECT_TRUE(wait_until([&] { return dac.streams_ended() == 1; }, 5s));
}

// The emergency stop as a DAC shows it: sent partway, held (the light engine stays stopped while
// the tool keeps its connection with pings) until --seconds are up or Ctrl-C, then cleared.
TEST(PlayAgainstTheEmulator, AnEmergencyStopIsHeldUntilTheEndAndThenCleared)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool interrupted;
    };
    // The second row gives no --seconds, so that show would go on holding the stop until it is
    // interrupted.
    static const std::vector<Row> rows {
        { "until --seconds are up",
            { "play", "127.0.0.1", "--estop-after", "0.5", "--seconds", "2" }, false },
        { "until Ctrl-C", { "play", "127.0.0.1", "--estop-after", "0.5" }, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunningEmulator dac;
        Child child(row.args);
        ASSERT_TRUE(wait_until(
            [&] {
                // There is no session until the tool has connected, so the pointer is checked
                // first on each try.
                const auto session = dac.latest_session();
                return session
                    && session->light_engine() == quorvane::dac::LightEngine::EmergencyStop;
            },
            10s));
        // Held: while the tool keeps the connection with pings, the DAC stays stopped, still
        // connected, and plays nothing more. Counted from the second ping on, by when every frame
        // played before the stop has been taken.
        using protocol::command::CommandKind;
        // Waits until the session has counted this many pings in all, not this many more. It may
        // use the session without a check, as the wait above has already seen one.
        const auto pinged = [&](std::size_t pings) {
            return wait_until(
                [&] {
                    return dac.latest_session()->snapshot().command_count(CommandKind::Ping)
                        >= pings;
                },
                10s);
        };
        ASSERT_TRUE(pinged(2));
        const std::size_t played_at_the_stop = dac.played().size();
        EXPECT_GT(played_at_the_stop, 0U);
        // Two further pings serve as the clock: they show that the tool has gone on holding the
        // connection while the number of points played must stand still.
        ASSERT_TRUE(pinged(4));
        const auto holding = dac.latest_session()->snapshot();
        EXPECT_EQ(holding.light_engine, quorvane::dac::LightEngine::EmergencyStop);
        // No end has been recorded, so the session is still running.
        EXPECT_FALSE(holding.end);
        EXPECT_EQ(dac.played().size(), played_at_the_stop);
        // The other row is left alone and ends when its two seconds are up.
        if (row.interrupted)
            child.interrupt();

        const auto ended = child.wait_for(10s);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
        EXPECT_EQ(WEXITSTATUS(ended->status), STATUS_OK) << ended->err;
        EXPECT_EQ(ended->err, "");
        EXPECT_NE(ended->out.find(row.interrupted ? " points per second (interrupted)\n"
                                                  : " points per second (time up)\n"),
            std::string::npos)
            << ended->out;
        // Matches just the beginning of the figure, as the time printed may carry further digits.
        EXPECT_NE(ended->out.find("emergency stop: after 0.5"), std::string::npos) << ended->out;
        EXPECT_NE(ended->out.find(" s of playback, cleared at the end\n"), std::string::npos)
            << ended->out;
        EXPECT_NE(ended->out.find(" 0 INVALID\n"), std::string::npos) << ended->out;

        ASSERT_TRUE(wait_until([&] { return dac.streams_ended() == 1; }, 5s));
        // Taken after the stream has ended, so the counts below are final and include the clearing
        // of the stop.
        const auto session = dac.latest_session()->snapshot();
        EXPECT_EQ(session.command_count(CommandKind::EmergencyStop), 1U);
        EXPECT_EQ(session.emergency_stops, 1U);
        EXPECT_EQ(session.command_count(CommandKind::ClearEmergencyStop), 1U);
        // The show ends by clearing the emergency stop, with no ordinary stop command sent; the
        // light engine is then Ready and playback Idle.
        EXPECT_EQ(session.command_count(CommandKind::Stop), 0U);
        EXPECT_EQ(session.response_count(emulator::ResponseKind::Invalid), 0U);
        EXPECT_EQ(session.light_engine, quorvane::dac::LightEngine::Ready);
        EXPECT_EQ(session.playback, quorvane::dac::Playback::Idle);
    }
}

// Whether a socket of this network namespace is bound to UDP `port`.
bool udp_port_bound(std::uint16_t port)
{
    // If the table cannot be opened, the reads below fail and the answer is false.
    std::ifstream table("/proc/net/udp");
    std::string line;
    char wanted[8];
    // The table gives ports as four upper-case hexadecimal digits, so 7654 is looked for as `:1DE6
    // `. With the final zero that takes 7 of the 8 bytes.
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    // Skips the line of column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        // "  sl  local_address rem_address ...": the local address is the second field.
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        // The field was read without the space that followed it, so one is put back to match the
        // text wanted.
        if ((local + " ").ends_with(wanted))
            return true;
    }
    return false;
}

TEST(PlayAgainstTheEmulator, CtrlCBeforeConnectingEndsTheToolAtOnce)
{
    // No DAC announces itself, so the tool is still listening for one when interrupted; with
    // nothing to stop yet, Ctrl-C ends it as it ends any program.
    Child child({ "play", "127.0.0.1" });
    // The bound port is the sign that the tool has started and is listening; interrupting earlier
    // might hit it before it got that far.
    ASSERT_TRUE(wait_until([] { return udp_port_bound(DISCOVERY_PORT); }, 5s));
    child.interrupt();
    const auto ended = child.wait_for(10s);
    ASSERT_TRUE(ended);
    // Ended by the signal itself and not by an exit status, unlike an interrupt during playback,
    // which ends with a report and status 0.
    ASSERT_TRUE(WIFSIGNALED(ended->status)) << ended->status;
    EXPECT_EQ(WTERMSIG(ended->status), SIGINT);
}

}
}
