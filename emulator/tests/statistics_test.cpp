/*
 * Drives the session statistics directly, without a stream, by making the calls that the command
 * side and the frame processor would make and then reading snapshots. Commands, answers and
 * received points come from one writer, while rates, points taken in and played frames come from
 * the other. Most tests run on one thread with figures worked out by hand, and several use tables
 * in which each row gets a new object. The last test puts both writers and three readers on
 * separate threads. Reporting the end comes last, because it fixes the result and the duration.
 */
#include <quorvane_dac_emulator/statistics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane_dac_emulator {
namespace {

using quorvane::dac::LightEngine;
using quorvane::dac::Playback;
using quorvane::io::Error;
using quorvane::io::ErrorKind;
using quorvane::protocol::command::command_kind;
using quorvane::protocol::command::COMMAND_KINDS;
using quorvane::protocol::command::CommandKind;

// Plays through a short session by hand: a prepare, a block too large for the buffer, an unknown
// opcode, an emergency stop and a block refused because of it. Four frames then empty the buffer.
TEST(SessionStatistics, CountsWhatEachWriterTellsIt)
{
    SessionStatistics statistics(1800);
    // The last two arguments are the state after the command. The snapshot shows the latest pair
    // it was given, so the emergency stop and idle playback reported later must win.
    statistics.command_answered(
        CommandKind::Prepare, 0x70, ResponseKind::Ack, LightEngine::Ready, Playback::Prepared);
    statistics.command_answered(
        CommandKind::Data, 0x64, ResponseKind::BufferFull, LightEngine::Ready, Playback::Prepared);
    // The block's 2000 points are reported once as received and then divided by what became of
    // them, 1800 kept and 200 dropped. The counts are separate, and the caller has to keep the sum
    // right.
    statistics.points_received(2000);
    statistics.points_kept(1800);
    statistics.points_dropped(200);
    statistics.command_answered(
        CommandKind::Unknown, 0xFF, ResponseKind::Invalid, LightEngine::Ready, Playback::Prepared);
    statistics.command_answered(CommandKind::EmergencyStop, 0x00, ResponseKind::Ack,
        LightEngine::EmergencyStop, Playback::Idle);
    statistics.command_answered(
        CommandKind::Data, 0x64, ResponseKind::Invalid, LightEngine::EmergencyStop, Playback::Idle);
    statistics.points_received(30);
    statistics.points_refused(30);

    statistics.rate_in_force(30000);
    // The arguments are the points played, whether the buffer ran short, and what was left in it.
    // The figures form a chain from the 1800 kept: 1800 - 500 = 1300, 1300 - 1083 = 217, 217 - 217
    // = 0.
    statistics.frame_played(500, false, 1300);
    statistics.rate_in_force(100000);
    statistics.frame_played(1083, false, 217);
    statistics.frame_played(217, true, 0);
    statistics.frame_played(0, true, 0);

    const StatisticsSnapshot snapshot = statistics.snapshot();
    EXPECT_EQ(snapshot.command_count(CommandKind::Prepare), 1u);
    EXPECT_EQ(snapshot.command_count(CommandKind::Data), 2u);
    EXPECT_EQ(snapshot.command_count(CommandKind::Unknown), 1u);
    EXPECT_EQ(snapshot.command_count(CommandKind::Ping), 0u);
    EXPECT_EQ(snapshot.response_count(ResponseKind::Ack), 2u);
    EXPECT_EQ(snapshot.response_count(ResponseKind::BufferFull), 1u);
    EXPECT_EQ(snapshot.response_count(ResponseKind::Invalid), 2u);
    EXPECT_EQ(snapshot.points_received, 2030u);
    EXPECT_EQ(snapshot.points_kept, 1800u);
    EXPECT_EQ(snapshot.points_dropped, 200u);
    EXPECT_EQ(snapshot.points_refused, 30u);
    EXPECT_EQ(snapshot.emergency_stops, 1u);
    EXPECT_EQ(snapshot.light_engine, LightEngine::EmergencyStop);
    EXPECT_EQ(snapshot.playback, Playback::Idle);
    // The unknown 0xFF was refused before this, but the data command refused during the emergency
    // stop came later and replaces it.
    EXPECT_EQ(snapshot.last_refused_opcode, std::optional<std::uint8_t>(0x64));

    EXPECT_EQ(snapshot.points_played, 1800u);
    EXPECT_EQ(snapshot.frames_played, 4u);
    EXPECT_EQ(snapshot.frames_empty, 1u);
    // An empty frame also counts as an underflow, so the 217-point frame and the one after it make
    // two.
    EXPECT_EQ(snapshot.frames_underflowed, 2u);
    EXPECT_EQ(snapshot.point_rate, 100000u);
    EXPECT_EQ(snapshot.point_rates, (std::vector<std::uint32_t> { 30000, 100000 }));
    EXPECT_EQ(snapshot.point_rates_not_kept, 0u);
    // Fullness after the frames: 0, 0, 217, 1300.
    EXPECT_EQ(snapshot.buffer_fullness, (FullnessSummary { 0, 0, 1300 }));
    EXPECT_EQ(snapshot.latest_fullness, 0u);
    // No end is reported in this test, and a running session has none, which is how a reader tells
    // the two apart.
    EXPECT_FALSE(snapshot.end.has_value());
}

struct DrainCase {
    const char* name;
    // Per frame: the points it took in from the client, and whether it underflowed.
    std::vector<std::pair<std::size_t, bool>> frames;
    std::uint64_t underflowed;
    // Underflows counted from the last frame that took points in, with that frame included. It is
    // part of the total above and so never larger than it.
    std::uint64_t drained_at_end;
};

// Underflows after the last points the processor took in are the buffer draining at the end of a
// show; those that more points followed were a client falling behind.
TEST(SessionStatistics, CountsTheUnderflowsAfterTheLastPointsTakenInApart)
{
    // In the fourth row all four frames underflow. The 300 points taken in by the third start the
    // count at the end afresh, then that frame and the next bring it to 2, while the total stays
    // 4. In the third row the last frame takes points in and does not underflow, which leaves 0 at
    // the end.
    static const std::vector<DrainCase> cases = {
        { "a show that ends short", { { 900, false }, { 0, false }, { 0, true }, { 0, true } }, 2,
            2 },
        { "the last points taken in by a frame that ends short", { { 900, false }, { 100, true } },
            1, 1 },
        { "dry mid-show, then fed again",
            { { 500, false }, { 0, true }, { 0, true }, { 500, false } }, 2, 0 },
        { "dry mid-show, fed again, then dry at the end",
            { { 500, true }, { 0, true }, { 300, true }, { 0, true } }, 4, 2 },
        { "points that never came", { { 0, true }, { 0, true } }, 2, 2 },
        { "no underflow", { { 500, false }, { 0, false } }, 0, 0 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SessionStatistics statistics(1800);
        for (const auto& [taken_in, underflowed] : row.frames) {
            // Reported before the frame that plays them. The second row depends on it: the 100
            // points restart the count and the same frame's underflow then makes it 1, whereas the
            // opposite order would wipe that underflow out.
            statistics.points_taken_in(taken_in);
            // The points played and the fullness are the same for all rows, since neither has a
            // part in what is counted here.
            statistics.frame_played(10, underflowed, 0);
        }
        const StatisticsSnapshot snapshot = statistics.snapshot();
        EXPECT_EQ(snapshot.frames_underflowed, row.underflowed);
        EXPECT_EQ(snapshot.frames_drained_at_end, row.drained_at_end);
    }
}

TEST(SessionStatistics, StartsEmpty)
{
    SessionStatistics statistics(1800);
    const StatisticsSnapshot snapshot = statistics.snapshot();
    EXPECT_EQ(snapshot.commands, (std::array<std::uint64_t, COMMAND_KINDS> {}));
    EXPECT_EQ(snapshot.responses, (std::array<std::uint64_t, RESPONSE_KINDS> {}));
    EXPECT_EQ(snapshot.frames_played, 0u);
    EXPECT_TRUE(snapshot.point_rates.empty());
    // No value at all, and not three zeros, which would mean that frames were played from an empty
    // buffer.
    EXPECT_FALSE(snapshot.buffer_fullness.has_value());
    EXPECT_FALSE(snapshot.last_refused_opcode.has_value());
    EXPECT_EQ(snapshot.light_engine, LightEngine::Ready);
    EXPECT_EQ(snapshot.playback, Playback::Idle);
}

struct FullnessCase {
    const char* name;
    std::vector<std::size_t> fullness;
    // Lowest, median and highest, in that order.
    FullnessSummary expected;
};

TEST(SessionStatistics, SummarisesTheFullnessOfEveryPlayedFrame)
{
    // Four values 4, 1, 3, 2 sort to 1, 2, 3, 4, and the lower of the two middle ones is 2, so the
    // median is a fullness that really occurred. In the last row 5000 is counted as 1800, giving
    // 0, 0, 1800 with a median of 0.
    static const std::vector<FullnessCase> cases = {
        { "one frame", { 700 }, { 700, 700, 700 } },
        { "odd count", { 5, 1, 9 }, { 1, 5, 9 } },
        { "even count takes the lower median", { 4, 1, 3, 2 }, { 1, 2, 4 } },
        { "repeats", { 10, 10, 10, 0 }, { 0, 10, 10 } },
        { "the capacity itself", { 1800, 1800 }, { 1800, 1800, 1800 } },
        { "past the capacity counts as full", { 5000, 0, 0 }, { 0, 0, 1800 } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SessionStatistics statistics(1800);
        for (std::size_t fullness : row.fullness)
            statistics.frame_played(1, false, fullness);
        EXPECT_EQ(statistics.snapshot().buffer_fullness, row.expected);
        EXPECT_EQ(statistics.snapshot().latest_fullness,
            std::min<std::size_t>(row.fullness.back(), 1800));
        // Adding up the buckets shows that each frame landed in exactly one, including the frame
        // past the capacity.
        std::uint64_t frames = 0;
        for (std::uint64_t count : statistics.buffer_fullness_histogram())
            frames += count;
        EXPECT_EQ(frames, row.fullness.size());
        // One bucket for each fullness from 0 to 1800 inclusive, hence one more than the capacity,
        // however few frames were played.
        EXPECT_EQ(statistics.buffer_fullness_histogram().size(), 1801u);
    }
}

TEST(SessionStatistics, KeepsTheFirstRatesAndCountsTheRest)
{
    SessionStatistics statistics(1800);
    const std::size_t extra = 5;
    // The rates differ and rise by one, so the first and last entries are enough to show which
    // ones were kept: the oldest, from 1000 up to 1000 plus the log's size less one.
    for (std::size_t n = 0; n < SessionStatistics::POINT_RATE_LOG_SIZE + extra; ++n)
        statistics.rate_in_force(static_cast<std::uint32_t>(1000 + n));
    const StatisticsSnapshot snapshot = statistics.snapshot();
    ASSERT_EQ(snapshot.point_rates.size(), SessionStatistics::POINT_RATE_LOG_SIZE);
    EXPECT_EQ(snapshot.point_rates.front(), 1000u);
    EXPECT_EQ(snapshot.point_rates.back(), 1000u + SessionStatistics::POINT_RATE_LOG_SIZE - 1);
    // The five that found the log full are counted, so a report can say that its list is
    // incomplete.
    EXPECT_EQ(snapshot.point_rates_not_kept, extra);
    // The rate in force is the latest, kept or not.
    EXPECT_EQ(snapshot.point_rate, 1000u + SessionStatistics::POINT_RATE_LOG_SIZE + extra - 1);
}

TEST(SessionStatistics, KeepsEveryRefusalInOrderAndTheFirstUnderflow)
{
    SessionStatistics statistics(1800);
    const std::size_t extra = 3;
    for (std::size_t n = 0; n < SessionStatistics::REFUSAL_LOG_SIZE + extra; ++n) {
        // An acknowledged command before each refusal must leave no entry. If it did, the log
        // would fill sooner and the number not kept would be higher than 3.
        statistics.command_answered(
            CommandKind::Data, 0x64, ResponseKind::Ack, LightEngine::Ready, Playback::Playing);
        // The two kinds of refusal alternate, so an entry's place tells which one it must be and a
        // lost or swapped entry shows up. A full buffer counts as a refusal here just as an
        // invalid command does.
        statistics.command_answered(CommandKind::Data, 0x64,
            n % 2 == 0 ? ResponseKind::BufferFull : ResponseKind::Invalid, LightEngine::Ready,
            Playback::Playing);
    }
    statistics.frame_played(500, false, 700);
    statistics.frame_played(200, true, 0);
    statistics.frame_played(0, true, 0);
    const StatisticsSnapshot snapshot = statistics.snapshot();

    ASSERT_EQ(snapshot.refusals.size(), SessionStatistics::REFUSAL_LOG_SIZE);
    // A full log keeps its oldest entries and counts the newcomers, so a reader can rely on an
    // entry staying where it is.
    EXPECT_EQ(snapshot.refusals_not_kept, extra);
    for (std::size_t n = 0; n < snapshot.refusals.size(); ++n) {
        EXPECT_EQ(snapshot.refusals[n].response,
            n % 2 == 0 ? ResponseKind::BufferFull : ResponseKind::Invalid);
        if (n > 0) {
            EXPECT_GE(snapshot.refusals[n].since_start, snapshot.refusals[n - 1].since_start);
        }
    }
    // The second frame played was the first that found the buffer short; a later one changes
    // nothing.
    ASSERT_TRUE(snapshot.first_underflow);
    EXPECT_EQ(snapshot.first_underflow->frame, 1u);
    // The frames were reported after all the refusals, and both times are measured from the same
    // start, so they can be compared.
    EXPECT_GE(snapshot.first_underflow->since_start, snapshot.refusals.back().since_start);
    EXPECT_LE(snapshot.first_underflow->since_start, snapshot.duration);
    // An object that has played nothing has no first underflow, which is different from one at
    // frame 0.
    EXPECT_FALSE(SessionStatistics(1800).snapshot().first_underflow);
}

struct EndCase {
    const char* name;
    Error error;
    // Whether the owner announced its closing before the error arrived.
    bool owner_closing;
    SessionEnd expected;
};

TEST(SessionStatistics, TellsHowTheSessionEnded)
{
    // The kind of error does not settle the result by itself. InvalidData means that the client
    // closed only with the text of a zero-byte read, while another text makes it an error, so that
    // wording has to stay in step with what the reader reports. A reset can appear as
    // ConnectionReset or BrokenPipe, and a timeout as WouldBlock or TimedOut, depending on which
    // call met it.
    static const std::vector<EndCase> cases = {
        { "client closed", { ErrorKind::InvalidData, "read `0` bytes from tcp stream" }, false,
            SessionEnd::Closed },
        { "connection reset", { ErrorKind::ConnectionReset, "recv" }, false, SessionEnd::Reset },
        { "reset met by a write", { ErrorKind::BrokenPipe, "send" }, false, SessionEnd::Reset },
        { "read timeout", { ErrorKind::WouldBlock, "recv" }, false, SessionEnd::Timeout },
        { "command deadline", { ErrorKind::TimedOut, "read" }, false, SessionEnd::Timeout },
        { "closed inside a command", { ErrorKind::UnexpectedEof, "recv" }, false,
            SessionEnd::Error },
        { "other invalid data", { ErrorKind::InvalidData, "bad record" }, false,
            SessionEnd::Error },
        { "owner closed it", { ErrorKind::InvalidData, "read `0` bytes from tcp stream" }, true,
            SessionEnd::Shutdown },
        { "owner closed it while a read failed otherwise", { ErrorKind::ConnectionReset, "recv" },
            true, SessionEnd::Shutdown },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SessionStatistics statistics(1800);
        EXPECT_FALSE(statistics.has_ended());
        // Must come before the end is reported. It then outweighs whatever error the closing
        // caused, as the last two rows show with different kinds.
        if (row.owner_closing)
            statistics.owner_closing();
        statistics.ended(row.error);
        EXPECT_TRUE(statistics.has_ended());
        // Kept so that its duration can be compared with that of a later snapshot, which would be
        // longer if the clock were still running.
        const StatisticsSnapshot snapshot = statistics.snapshot();
        EXPECT_EQ(snapshot.end, row.expected);
        // The duration stops at the end.
        EXPECT_EQ(statistics.snapshot().duration, snapshot.duration);
    }
}

// The names are text written into reports, so a change to one changes what readers of those
// reports have to look for.
TEST(SessionStatistics, NamesAsReportsDo)
{
    EXPECT_EQ(name(CommandKind::PointRate), "point_rate");
    EXPECT_EQ(name(CommandKind::ClearEmergencyStop), "clear_emergency_stop");
    EXPECT_EQ(name(CommandKind::Unknown), "unknown");
    EXPECT_EQ(name(ResponseKind::BufferFull), "buffer_full");
    EXPECT_EQ(name(SessionEnd::Shutdown), "shutdown");
    EXPECT_EQ(command_kind(0x00), CommandKind::EmergencyStop);
    // On a connection only 0x00 stops; 0xFF is no command.
    EXPECT_EQ(command_kind(0xFF), CommandKind::Unknown);
    EXPECT_EQ(command_kind(0x74), CommandKind::PointRate);
    EXPECT_EQ(response_kind(0x46), ResponseKind::BufferFull);
    // A byte that is no known response gives no value, unlike an unknown opcode, which has a kind
    // of its own so that it can be counted.
    EXPECT_FALSE(response_kind(0x00).has_value());
}

// Readers on other threads take snapshots while the stream and the processor write: every value
// a reader sees only grows, the rate log only gets longer and keeps its entries, the frames
// drained at the end are never more than the underflows, and once the end is seen the counts are
// final. Under ThreadSanitizer this also shows that no access races.
TEST(SessionStatistics, ReadersSeeConsistentValuesWhileWritersWrite)
{
    constexpr std::uint64_t COMMANDS = 20000;
    constexpr std::uint64_t FRAMES = 20000;
    // With a capacity of 100, the fullness n % 101 used below reaches each value from 0 to 100
    // without going past the end.
    SessionStatistics statistics(100);

    std::thread processor([&] {
        for (std::uint64_t n = 0; n < FRAMES; ++n) {
            // A new rate every eighth frame makes 20000 / 8 = 2500 changes. The final check
            // expects all of them in the log, so FRAMES cannot grow beyond what the log has room
            // for.
            if (n % 8 == 0)
                statistics.rate_in_force(static_cast<std::uint32_t>(n));
            // Points arrive with every fifth frame and underflows with every second, so the count
            // of underflows at the end keeps restarting while readers compare it with the total.
            statistics.points_taken_in(n % 5 == 0 ? 3 : 0);
            statistics.frame_played(3, n % 2 == 0, n % 101);
        }
    });
    std::thread stream([&] {
        for (std::uint64_t n = 0; n < COMMANDS; ++n) {
            // One answer in fifty is a refusal, 400 in all, which again has to fit in the log for
            // the final check to hold.
            statistics.command_answered(CommandKind::Data, 0x64,
                n % 50 == 0 ? ResponseKind::BufferFull : ResponseKind::Ack, LightEngine::Ready,
                Playback::Playing);
            statistics.points_received(2);
            statistics.points_kept(2);
        }
        // Done before the end is reported, so that the end shows the processor's counts final too.
        processor.join();
        statistics.ended({ ErrorKind::InvalidData, "read `0` bytes from tcp stream" });
    });

    std::vector<std::thread> readers;
    // Shared by the three readers and therefore atomic. They add to it in their loops, and it is
    // checked once after all of them have been joined.
    std::atomic<int> failures { 0 };
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // Starts with nothing counted, so the first real snapshot passes the comparison
            // whatever it holds.
            StatisticsSnapshot last;
            for (;;) {
                const StatisticsSnapshot now = statistics.snapshot();
                // Each count is compared with its own earlier value. Different counts are not
                // compared with each other while the writers run, apart from the underflows at the
                // end, which must not exceed their total even in the middle of an update.
                const bool grew
                    = now.command_count(CommandKind::Data) >= last.command_count(CommandKind::Data)
                    && now.points_kept >= last.points_kept
                    && now.frames_played >= last.frames_played
                    && now.points_played >= last.points_played
                    && now.point_rates.size() >= last.point_rates.size()
                    && now.frames_drained_at_end <= now.frames_underflowed
                    && now.refusals.size() >= last.refusals.size();
                bool log_kept = true;
                // Entries seen before must be unchanged, which shows that a reader is not given an
                // entry before it has been fully written and that none is moved later.
                for (std::size_t n = 0; n < last.point_rates.size(); ++n)
                    log_kept = log_kept && now.point_rates[n] == last.point_rates[n];
                for (std::size_t n = 0; n < last.refusals.size(); ++n)
                    log_kept = log_kept && now.refusals[n] == last.refusals[n];
                if (!grew || !log_kept)
                    ++failures;
                if (now.end) {
                    // The expected totals follow from the loops: 2 * 20000 = 40000 points kept, 3
                    // * 20000 = 60000 played, 2500 rates and 400 refusals. Frame 0 is the first
                    // underflow because n % 2 is 0 there.
                    const bool final = now.command_count(CommandKind::Data) == COMMANDS
                        && now.points_kept == 2 * COMMANDS && now.frames_played == FRAMES
                        && now.points_played == 3 * FRAMES && now.point_rates.size() == FRAMES / 8
                        && now.refusals.size() == COMMANDS / 50 && now.first_underflow
                        && now.first_underflow->frame == 0;
                    if (!final)
                        ++failures;
                    // Seeing the end is the one way out of the loop, so the readers finish only
                    // because the stream thread reports it.
                    return;
                }
                last = now;
            }
        });
    }
    // The processor has already been joined inside the stream thread and must not be joined a
    // second time here.
    stream.join();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(failures, 0);
    const StatisticsSnapshot snapshot = statistics.snapshot();
    EXPECT_EQ(snapshot.end, SessionEnd::Closed);
    // Every even frame was reported short, which makes 10000 of the 20000.
    EXPECT_EQ(snapshot.frames_underflowed, FRAMES / 2);
}

}
}
