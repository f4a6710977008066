/*
 * Runs whole shows through play against a simulated DAC, both on one virtual clock, and then
 * compares the player's report with what the DAC recorded. The DAC's hooks let a test count
 * commands, raise the interruption, alter an answer or delay it while play is still running. The
 * tests cover steady streaming, shows of fixed length, interruptions, faulty answers and time
 * limits. The last ones take points from a Show directly, without a player.
 */
#include "player.h"

#include "patterns.h"
#include "simulated_dac.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvane_dac_client::player {
namespace {

using protocol::DacResponse;
using tests::SimulatedDac;
using tests::VirtualClock;

constexpr std::uint8_t PREPARE = 'p';
constexpr std::uint8_t BEGIN = 'b';
constexpr std::uint8_t DATA = 'd';
constexpr std::uint8_t STOP = 's';

// Frames whose points say where they come from: x is the frame, y the point within it.
std::vector<std::vector<DacPoint>> numbered_frames(std::size_t frames, std::size_t points)
{
    // The coordinates are cast to 16 bits, so frame and point numbers stay distinct only up to
    // 32767.
    std::vector<std::vector<DacPoint>> result(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t p = 0; p < points; ++p)
            result[f].push_back(
                DacPoint { .x = static_cast<std::int16_t>(f), .y = static_cast<std::int16_t>(p) });
    }
    return result;
}

// The opcodes with each run of data commands folded into one.
std::vector<std::uint8_t> folded(const std::vector<std::uint8_t>& opcodes)
{
    std::vector<std::uint8_t> result;
    for (std::uint8_t opcode : opcodes) {
        // Only data commands are folded: p d d b d d s becomes p d b d s. How many data commands a
        // run needs depends on timing, so the tests compare the order of the phases instead.
        if (opcode != DATA || result.empty() || result.back() != DATA)
            result.push_back(opcode);
    }
    return result;
}

// One combination of rate and capacity. The flag tells whether the buffer is expected to fall
// below the low mark, which the test sets to a quarter of the capacity.
struct Steady {
    const char* name;
    std::uint32_t rate;
    std::uint16_t capacity;
    bool dips_below_low_mark;
};

TEST(Player, SteadyStreamingNeverOverrunsNorStarvesTheBuffer)
{
    static const std::vector<Steady> rows {
        { "default rate and capacity", 30000, 1800, false },
        // 1666 points a frame out of 1800: every frame takes the buffer below a quarter.
        { "the DAC's maximum rate", 100000, 1800, true },
        { "a slow rate", 1000, 1800, false },
        { "a small buffer", 6000, 200, false },
        { "the largest buffer", 30000, 65535, false },
    };
    const auto pattern = patterns::points(patterns::Pattern::Grid);
    for (const Steady& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clock;
        SimulatedDac dac(clock, { .capacity = row.capacity });
        // Without a loop count the show never runs out, so the duration is what ends the run.
        Show show({ pattern }, 1, std::nullopt);
        const Options options { .point_rate = row.rate,
            .capacity = row.capacity,
            .low_mark = static_cast<std::uint16_t>(row.capacity / 4),
            .duration = std::chrono::seconds(5) };
        const std::atomic<bool> interrupted { false };
        const Report report = play(dac, clock, show, options, interrupted);

        EXPECT_EQ(report.ending, Ending::TimeUp);
        EXPECT_FALSE(report.error) << report.error->message;
        EXPECT_EQ(report.buffer_full, 0U);
        EXPECT_EQ(report.invalid, 0U);
        // Each command, the stop included, must be acknowledged and must leave one round trip in
        // the report.
        EXPECT_EQ(report.ack, report.commands);
        EXPECT_EQ(report.round_trips.size(), report.commands);
        // Strictly less: the player keeps at least one place free, so a buffer of 1800 holds 1799
        // points at most.
        EXPECT_LT(dac.most_held, row.capacity);
        EXPECT_EQ(dac.underflows, 0U);
        EXPECT_EQ(report.empty_episodes, 0U);
        // Falling below the low mark is no failure as long as the buffer never runs empty. At
        // 100000 points per second, a full buffer of 1799 less a frame of 1666 leaves 133, below
        // the mark of 450.
        EXPECT_EQ(report.low_mark_episodes > 0, row.dips_below_low_mark);
        // The run may not end early, and may overshoot its duration by one millisecond at most.
        EXPECT_GE(report.playing_time, std::chrono::seconds(5));
        EXPECT_LE(report.playing_time, std::chrono::seconds(5) + std::chrono::milliseconds(1));
        EXPECT_EQ(folded(dac.opcodes), (std::vector { PREPARE, DATA, BEGIN, DATA, STOP }));

        // Every point arrived once, in order.
        ASSERT_EQ(dac.received.size(), report.points_sent);
        // The show repeats a single frame, so the index wraps at the pattern's length. A lost,
        // doubled or swapped point shows up at the first place where the two differ.
        for (std::size_t n = 0; n < dac.received.size(); ++n)
            ASSERT_EQ(dac.received[n], pattern[n % pattern.size()]) << "point " << n;
        // The DAC played about five seconds' worth; its frames come every 16 ms, not 16.7.
        const double seconds_played = static_cast<double>(dac.played.size()) / row.rate;
        EXPECT_GT(seconds_played, 4.9);
        EXPECT_LT(seconds_played, 5.3);
    }
}

TEST(Player, LoopsSendTheShowExactlyAndLetTheDacPlayItOutBeforeStopping)
{
    VirtualClock clock;
    SimulatedDac dac(clock, {});
    const auto frames = numbered_frames(3, 500);
    Show show(frames, 2, 3);
    // Three frames of 500 points, each shown twice, make 3000 a loop and 9000 in three loops. That
    // is five times the buffer's capacity, so the show has to be fed while it plays.
    ASSERT_EQ(show.points_per_loop(), 3000U);
    const Options options {
        .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
    };
    const std::atomic<bool> interrupted { false };
    const Report report = play(dac, clock, show, options, interrupted);

    EXPECT_EQ(report.ending, Ending::Finished);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.points_sent, 9000U);
    EXPECT_EQ(report.loops_sent, 3U);
    EXPECT_EQ(report.buffer_full, 0U);
    // The stop may go out only after the last point has been played; sent earlier, it would leave
    // points in the buffer and cut off the end of the show.
    EXPECT_EQ(dac.held_at_stop, 0U);
    EXPECT_EQ(dac.played.size(), 9000U);
    EXPECT_EQ(report.dac_point_count, 9000U);
    // Frame by frame, each twice, three times over.
    std::vector<DacPoint> expected;
    for (int loop = 0; loop < 3; ++loop) {
        for (const auto& frame : frames) {
            for (int repeat = 0; repeat < 2; ++repeat)
                expected.insert(expected.end(), frame.begin(), frame.end());
        }
    }
    EXPECT_EQ(dac.received, expected);
    EXPECT_EQ(dac.opcodes.back(), STOP);
}

TEST(Player, AShowSmallerThanTheBufferIsSentWholeBeforeTheBegin)
{
    VirtualClock clock;
    SimulatedDac dac(clock, {});
    // Two loops of 100 points make 200, far below the capacity of 1800. The show runs out during
    // priming, before the buffer is full, and the begin must still follow.
    Show show(numbered_frames(1, 100), 1, 2);
    const Options options {
        .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
    };
    const std::atomic<bool> interrupted { false };
    const Report report = play(dac, clock, show, options, interrupted);
    EXPECT_EQ(report.ending, Ending::Finished);
    EXPECT_EQ(report.points_sent, 200U);
    EXPECT_EQ(dac.opcodes[0], PREPARE);
    EXPECT_EQ(dac.opcodes[1], DATA);
    EXPECT_EQ(dac.opcodes[2], BEGIN);
    EXPECT_EQ(dac.held_at_stop, 0U);
}

TEST(Player, AnInterruptionStopsTheDacCleanly)
{
    VirtualClock clock;
    SimulatedDac dac(clock, {});
    std::atomic<bool> interrupted { false };
    int data_commands = 0;
    // The hook runs inside play, so the flag changes at an exact command, the 20th data command,
    // and not at some moment of real time.
    dac.on_command = [&](std::uint8_t opcode) {
        if (opcode == DATA && ++data_commands == 20)
            interrupted = true;
    };
    Show show({ patterns::points(patterns::Pattern::Circle) }, 1, std::nullopt);
    const Options options {
        .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
    };
    const Report report = play(dac, clock, show, options, interrupted);
    EXPECT_EQ(report.ending, Ending::Interrupted);
    EXPECT_FALSE(report.error);
    // No data command may follow the one during which the flag was raised; the stop comes next.
    EXPECT_EQ(data_commands, 20);
    EXPECT_EQ(dac.opcodes.back(), STOP);
    EXPECT_EQ(report.ack, report.commands);
}

TEST(Player, AnInterruptionWhilePrimingStillStopsTheDac)
{
    VirtualClock clock;
    SimulatedDac dac(clock, {});
    std::atomic<bool> interrupted { false };
    // The flag is raised during the very first command, before any points are sent.
    dac.on_command = [&](std::uint8_t opcode) {
        if (opcode == PREPARE)
            interrupted = true;
    };
    Show show(numbered_frames(1, 10), 1, std::nullopt);
    const Options options {
        .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
    };
    const Report report = play(dac, clock, show, options, interrupted);
    EXPECT_EQ(report.ending, Ending::Interrupted);
    // Neither data nor begin is sent once the flag is up, but a prepared DAC still gets its stop.
    EXPECT_EQ(dac.opcodes, (std::vector { PREPARE, STOP }));
}

// One faulty DAC: its configuration, the hooks that arrange sets on it before the run, and the
// exact message and order of commands expected from the player.
struct Misbehaviour {
    const char* name;
    SimulatedDac::Config config;
    std::function<void(SimulatedDac&)> arrange;
    const char* message;
    // The commands sent, data commands folded.
    std::vector<std::uint8_t> opcodes;
};

TEST(Player, AMisbehavingDacEndsTheRunWithAClearError)
{
    static const std::vector<Misbehaviour> rows {
        { "refuses to prepare", { .light_engine = 3 }, [](SimulatedDac&) {},
            "the DAC answered the prepare command with INVALID (light engine EmergencyStop, "
            "playback Idle)",
            { PREPARE, STOP } },
        { "stops itself while playing", {},
            [](SimulatedDac& dac) {
                // The hook outlives the call that sets it, so the counter is shared with the hook;
                // a local variable captured by reference would be gone by the first command.
                auto commands = std::make_shared<int>(0);
                dac.on_command = [&dac, commands](std::uint8_t opcode) {
                    if (opcode == DATA && ++*commands == 10)
                        dac.emergency_stop();
                };
            },
            "the DAC answered a data command with INVALID (light engine EmergencyStop, playback "
            "Idle)",
            { PREPARE, DATA, BEGIN, DATA, STOP } },
        { "answers another command", {},
            [](SimulatedDac& dac) {
                // The tampering changes the answer on its way to the player. The message shows
                // both bytes: 'b' is 0x62 and '?' is 0x3f. The player cannot tell whether the DAC
                // began, and still sends a stop.
                dac.tamper
                    = [](std::uint8_t opcode, DacResponse response) -> io::Result<DacResponse> {
                    if (opcode == BEGIN)
                        response.command = '?';
                    return response;
                };
            },
            "the DAC answered the begin command (0x62) with a response to command 0x3f",
            { PREPARE, DATA, BEGIN, STOP } },
        { "answers with an unknown response byte", {},
            [](SimulatedDac& dac) {
                dac.tamper
                    = [](std::uint8_t opcode, DacResponse response) -> io::Result<DacResponse> {
                    // Already the first data command, sent while priming, gets the unknown byte
                    // 'Z' (0x5a), so no begin is sent.
                    if (opcode == DATA)
                        response.response = 'Z';
                    return response;
                };
            },
            "the DAC answered a data command with 0x5a (light engine Ready, playback Prepared)",
            { PREPARE, DATA, STOP } },
        { "never plays", { .stuck = true }, [](SimulatedDac&) {},
            "the DAC's buffer has not drained for 2.0 s (it holds 1799 of 1800 points at 30000 "
            "points per "
            "second)",
            { PREPARE, DATA, BEGIN, DATA, STOP } },
        { "reports more points than it can hold", {},
            [](SimulatedDac& dac) {
                dac.tamper
                    = [](std::uint8_t opcode, DacResponse response) -> io::Result<DacResponse> {
                    // The claimed 60000 points exceed the capacity of 1800. Free room worked out
                    // as an unsigned difference would wrap to a huge number, so the player must
                    // treat the buffer as full and give up once it has not drained for two
                    // seconds.
                    if (opcode == DATA && response.dac_status.playback_state == 2)
                        response.dac_status.buffer_fullness = 60000;
                    return response;
                };
            },
            "the DAC's buffer has not drained for 2.0 s (it holds 60000 of 1800 points at 30000 "
            "points per "
            "second)",
            { PREPARE, DATA, BEGIN, DATA, STOP } },
        { "drops the connection", {},
            [](SimulatedDac& dac) {
                auto commands = std::make_shared<int>(0);
                dac.tamper = [commands](std::uint8_t opcode,
                                 DacResponse response) -> io::Result<DacResponse> {
                    // The fifth data command fails with an error in place of an answer. With the
                    // connection gone no stop is sent, which is why this row's commands end with
                    // data.
                    if (opcode == DATA && ++*commands == 5)
                        return io::fail(
                            io::ErrorKind::UnexpectedEof, "the DAC closed the connection");
                    return response;
                };
            },
            "the DAC closed the connection", { PREPARE, DATA, BEGIN, DATA } },
    };
    for (const Misbehaviour& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clock;
        SimulatedDac dac(clock, row.config);
        row.arrange(dac);
        // The show is endless and the run has no duration, so only the error can end it.
        Show show({ patterns::points(patterns::Pattern::Square) }, 1, std::nullopt);
        const Options options {
            .point_rate = 30000, .capacity = 1800, .low_mark = 450, .duration = std::nullopt
        };
        const std::atomic<bool> interrupted { false };
        const Report report = play(dac, clock, show, options, interrupted);
        EXPECT_EQ(report.ending, Ending::Failed);
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->message, row.message);
        EXPECT_EQ(folded(dac.opcodes), row.opcodes);
        // Whatever the DAC claims, the player must not send more than fits; this matters most for
        // the row with false fullness.
        EXPECT_LT(dac.most_held, 1800U);
        EXPECT_EQ(report.buffer_full, 0U);
    }
}

// One pattern of late answers, with the ending it must lead to. The delay can depend on the
// command's number, its opcode or both.
struct SlowAnswers {
    const char* name;
    // How late the DAC answers the nth command (from 1) with this opcode.
    std::function<Duration(std::size_t n, std::uint8_t opcode)> delay;
    Ending ending;
    // The failure's kind, if the run fails.
    std::optional<io::ErrorKind> failure;
};

TEST(Player, ARunWithADurationEndsWithinItAndOneTimeoutWhateverTheDacDoes)
{
    using std::chrono::milliseconds;
    static const std::vector<SlowAnswers> rows {
        // The prepare and the priming take three of the run's five seconds, the begin one and a
        // half more: the first data command while playing has half a second left.
        { "every answer late", [](std::size_t, std::uint8_t) { return milliseconds(1500); },
            Ending::Failed, io::ErrorKind::TimedOut },
        { "silent from the 30th command",
            [](std::size_t n, std::uint8_t) {
                // An hour is far beyond the run's five seconds, so it stands for an answer that
                // never comes.
                return n >= 30 ? std::chrono::hours(1) : Duration::zero();
            },
            Ending::Failed, io::ErrorKind::TimedOut },
        { "the stop's answer late, within what is left",
            [](std::size_t, std::uint8_t opcode) {
                // The stop goes out after about three seconds, which leaves about two of the five:
                // an answer after 1.5 s still counts.
                return opcode == STOP ? milliseconds(1500) : Duration::zero();
            },
            Ending::TimeUp, std::nullopt },
        { "the stop's answer later than what is left",
            [](std::size_t, std::uint8_t opcode) {
                // Here the answer would come after 2.5 s, past the two seconds left, so the run
                // fails though the show itself was complete.
                return opcode == STOP ? milliseconds(2500) : Duration::zero();
            },
            Ending::Failed, io::ErrorKind::TimedOut },
    };
    for (const SlowAnswers& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clock;
        SimulatedDac dac(clock, {});
        std::size_t commands = 0;
        // The count rises before the row sees it, so the first command is number 1.
        dac.delay = [&](std::uint8_t opcode) { return row.delay(++commands, opcode); };
        Show show({ patterns::points(patterns::Pattern::Square) }, 1, std::nullopt);
        const Options options { .point_rate = 30000,
            .capacity = 1800,
            .low_mark = 450,
            .duration = std::chrono::seconds(3),
            .timeout = std::chrono::seconds(2) };
        const std::atomic<bool> interrupted { false };
        const auto started = clock.now();
        const Report report = play(dac, clock, show, options, interrupted);

        // Three seconds of duration and one timeout of two. Waits must share this limit: if each
        // had a full timeout of its own, a DAC answering every command late could stretch the run.
        EXPECT_LE(clock.now() - started, std::chrono::seconds(5));
        EXPECT_EQ(report.ending, row.ending);
        // Asserted, not just expected, because the error is dereferenced below.
        ASSERT_EQ(report.error.has_value(), row.failure.has_value());
        if (row.failure) {
            EXPECT_EQ(report.error->kind, *row.failure) << report.error->message;
        }
        EXPECT_EQ(dac.opcodes.front(), PREPARE);
    }
}

// One case of an interruption that arrives while the player waits for a data answer, with the
// delays of that answer and of the stop's.
struct LateAfterCtrlC {
    const char* name;
    // How late the answer to the interrupted data command and to the stop would come.
    Duration data_delay;
    Duration stop_delay;
    Ending ending;
    // The failure, if the run fails.
    const char* error;
};

TEST(Player, CtrlCCutsTheWaitShortAndTheStopStillHasAMoment)
{
    using std::chrono::seconds;
    // The data answer would take ten seconds in each row, so the rows differ in the stop alone:
    // answered after 0 s, 0.4 s or 1 s, against a limit of 0.5 s.
    static const std::vector<LateAfterCtrlC> rows {
        { "the stop answered at once", seconds(10), Duration::zero(), Ending::Interrupted,
            nullptr },
        { "the stop answered in time", seconds(10), std::chrono::milliseconds(400),
            Ending::Interrupted, nullptr },
        { "the stop not answered in time", seconds(10), seconds(1), Ending::Failed,
            "no answer to the stop command within 0.5 s" },
    };
    for (const LateAfterCtrlC& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clock;
        SimulatedDac dac(clock, {});
        std::atomic<bool> interrupted { false };
        int data_commands = 0;
        Clock::TimePoint interrupted_at {};
        dac.on_command = [&](std::uint8_t opcode) {
            // The flag goes up as the tenth data command arrives, before its answer, and the time
            // is kept to measure how long the player takes to finish.
            if (opcode == DATA && ++data_commands == 10) {
                interrupted = true;
                interrupted_at = clock.now();
            }
        };
        dac.delay = [&](std::uint8_t opcode) {
            if (opcode == STOP)
                return row.stop_delay;
            // Relies on the hook above having counted this command already: the count is 10 for
            // the interrupted command itself, while the earlier ones are answered at once.
            return data_commands == 10 ? row.data_delay : Duration::zero();
        };
        Show show({ patterns::points(patterns::Pattern::Circle) }, 1, std::nullopt);
        // The timeout of 30 s is longer than the ten-second delay, so only the interruption can
        // cut that wait short.
        const Options options { .point_rate = 30000,
            .capacity = 1800,
            .low_mark = 450,
            .duration = std::nullopt,
            .timeout = seconds(30) };
        const Report report = play(dac, clock, show, options, interrupted);

        EXPECT_EQ(report.ending, row.ending);
        if (row.error) {
            ASSERT_TRUE(report.error);
            EXPECT_EQ(report.error->message, row.error);
        } else {
            EXPECT_FALSE(report.error) << report.error->message;
        }
        EXPECT_EQ(data_commands, 10);
        EXPECT_EQ(dac.opcodes.back(), STOP);
        // The limit covers everything after the interruption, both the abandoned data answer and
        // the wait for the stop's, even when the stop fails.
        EXPECT_LE(clock.now() - interrupted_at, STOP_AFTER_INTERRUPTION);
    }
}

TEST(Show, WalksFramesRepeatsAndLoops)
{
    // The second frame of numbered_frames(2, 3) is taken so that its points carry x = 1 and can be
    // told from those of the first frame.
    Show show({ numbered_frames(1, 2)[0], {}, numbered_frames(2, 3)[1] }, 2, 2);
    // The empty frame is left out: frame 0 twice (2 points), frame 1 twice (3 points).
    EXPECT_EQ(show.points_per_loop(), 10U);
    std::vector<DacPoint> out;
    // Three points end in the middle of the first frame's second showing, so the next call has to
    // resume there.
    show.take(3, out);
    // Asks for more than is left: 17 of the 20 points remain, and they are added after the three
    // already in out.
    show.take(100, out);
    EXPECT_TRUE(show.exhausted());
    EXPECT_EQ(show.loops_done(), 2U);
    ASSERT_EQ(out.size(), 20U);
    const std::vector<std::pair<int, int>> one_loop { { 0, 0 }, { 0, 1 }, { 0, 0 }, { 0, 1 },
        { 1, 0 }, { 1, 1 }, { 1, 2 }, { 1, 0 }, { 1, 1 }, { 1, 2 } };
    for (std::size_t n = 0; n < out.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(out[n].x, one_loop[n % 10].first);
        EXPECT_EQ(out[n].y, one_loop[n % 10].second);
    }
    // An exhausted show adds nothing and leaves the earlier points in place.
    show.take(5, out);
    EXPECT_EQ(out.size(), 20U);
}

TEST(Show, WithoutPointsGivesNothing)
{
    // Endless loops over empty frames: take must return at once, since going round in search of a
    // point would never end.
    Show show({ {}, {} }, 1, std::nullopt);
    std::vector<DacPoint> out;
    show.take(10, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(show.points_per_loop(), 0U);
}

}
}
