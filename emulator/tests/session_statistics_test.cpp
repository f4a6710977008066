// The statistics of a real stream: a client on loopback, the stream's thread and its output
// processor counting into them.

#include "frames.h"
#include "loopback_stream.h"
#include "stream.h"

#include <quorvane_dac_emulator/statistics.h>
#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::testing {
namespace {

using namespace std::chrono_literals;
using quorvane::dac::Addressed;
using quorvane::dac::LightEngine;
using quorvane::dac::Playback;
using quorvane::protocol::command::COMMAND_KINDS;
using quorvane::protocol::command::CommandKind;

// Keeps the session's statistics and the reading end of its output beside the loopback stream, so
// a test can look at both after the stream has been closed. Call start before the other members,
// since they dereference what it sets.
class SessionStatisticsTest : public LoopbackStreamTest {
protected:
    // May be called again within one test, in which case the new session's statistics and output
    // replace the earlier ones. The expected figures depend on the two numbers here: the buffer
    // holds 1800 points, and a frame lasts a sixtieth of a second, so 30000 points per second make
    // 500 points a frame.
    void start(Recording recording = {})
    {
        Addressed dac;
        dac->buffer_capacity = 1800;
        serve(std::move(dac), 60, recording);
        m_statistics = handle().statistics();
        m_frames.emplace(handle().output());
    }

    const SessionStatistics& statistics() const { return *m_statistics; }

    // Waits until the processor's end marker, after which every field is final.
    [[nodiscard]] bool processor_ended() { return ends_within(*m_frames, 5s); }

private:
    // Shared ownership keeps the counts readable after the stream has ended.
    std::shared_ptr<const SessionStatistics> m_statistics;
    std::optional<Output> m_frames;
};

TEST_F(SessionStatisticsTest, CountEveryCommandAnswerPointAndFrameOfASession)
{
    start();
    auto first = numbered_points(1000);
    // At 30000 points per second a frame takes 500 points; the change-rate point halfway through
    // the first frame takes the queued 60000, which makes that frame 250 + 500 points long.
    first[250].control = quorvane::dac::PointControl::CHANGE_RATE.bits();
    // Numbered on from the first block, so the points of the two blocks differ.
    const auto second = numbered_points(1000, 1000);
    const auto oversized = numbered_points(2000, 2000);

    // All the data is sent between Prepare and Begin. Nothing is played meanwhile, so how much of
    // each block fits depends on the buffer alone and not on timing: after the first 1000 points
    // exactly 800 places are free.
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(client().exchange(command::PointRate { .point_rate = 60000 }).response, ACK);
    client().send(data_command(first));
    ASSERT_EQ(client().read_response().response, ACK);
    // 800 kept, 200 cut off.
    client().send(data_command(second));
    ASSERT_EQ(client().read_response().response, FULL);
    // Longer than the buffer: 1800 read and cut off, 200 consumed unread.
    client().send(data_command(oversized));
    ASSERT_EQ(client().read_response().response, FULL);
    ASSERT_EQ(
        client().exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response,
        ACK);

    // Frames of 750, 1000 and 50 points, the last cut short; then empty ones.
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] { return statistics().snapshot().frames_empty > 0; }, 5000ms));
    // Sent as a raw byte because no command type has this opcode. It has to be answered and
    // counted as unknown without ending the session, as the commands that follow show.
    const std::uint8_t unknown[] = { 0xFF };
    client().send(unknown);
    ASSERT_EQ(client().read_response().response, INVALID);
    // The same command was acknowledged at the start; it is refused now that a Begin has been
    // accepted.
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, INVALID);
    ASSERT_EQ(client().exchange(command::Ping {}).response, ACK);
    ASSERT_EQ(client().exchange(command::EmergencyStop {}).response, ACK);
    // The light engine alone, as a window reads it on every update.
    EXPECT_TRUE(quorvane::tests::wait_until(
        [&] { return statistics().light_engine() == LightEngine::EmergencyStop; }, 5000ms));
    // During an emergency stop the block is turned away whole. Its 30 points count as refused and
    // not as dropped, which is kept for points cut off by a full buffer.
    client().send(data_command(numbered_points(30)));
    ASSERT_EQ(client().read_response().response, INVALID);
    ASSERT_EQ(client().exchange(command::ClearEmergencyStop {}).response, ACK);
    EXPECT_TRUE(quorvane::tests::wait_until(
        [&] { return statistics().light_engine() == LightEngine::Ready; }, 5000ms));
    // Refused because nothing is playing after the emergency stop. Being the last refusal, it is
    // the opcode the snapshot must show.
    ASSERT_EQ(client().exchange(command::Stop {}).response, INVALID);

    (void)close();
    // The stream's thread and the processor both write these counts, so the snapshot waits for the
    // end of both.
    ASSERT_TRUE(processor_ended());
    const StatisticsSnapshot s = statistics().snapshot();
    EXPECT_EQ(s.end, SessionEnd::Shutdown);
    // The counts add up to 13, the same as the 7 acknowledged, 2 full and 4 invalid answers below.
    // Prepare was sent twice and data four times.
    EXPECT_EQ(s.commands, (std::array<std::uint64_t, COMMAND_KINDS> { 2, 1, 1, 4, 1, 1, 1, 1, 1 }));
    EXPECT_EQ(s.response_count(ResponseKind::Ack), 7u);
    EXPECT_EQ(s.response_count(ResponseKind::BufferFull), 2u);
    EXPECT_EQ(s.response_count(ResponseKind::Invalid), 4u);
    // 1000 + 1000 + 2000 + 30 points, whether or not they were kept.
    EXPECT_EQ(s.points_received, 4030u);
    EXPECT_EQ(s.points_kept, 1800u);
    // 200 cut from the second block and all 2000 of the oversized one, including the 200 that were
    // consumed unread.
    EXPECT_EQ(s.points_dropped, 2200u);
    EXPECT_EQ(s.points_refused, 30u);
    EXPECT_EQ(s.points_received, s.points_kept + s.points_dropped + s.points_refused);
    EXPECT_EQ(s.emergency_stops, 1u);
    EXPECT_EQ(s.light_engine, LightEngine::Ready);
    EXPECT_EQ(s.playback, Playback::Idle);
    EXPECT_EQ(s.last_refused_opcode, std::optional<std::uint8_t>(command::Stop::OPCODE));

    EXPECT_EQ(s.points_played, 1800u);
    EXPECT_EQ(s.point_rates, (std::vector<std::uint32_t> { 30000, 60000 }));
    EXPECT_EQ(s.point_rate, 60000u);
    // Three frames with points and at least one empty one, which the wait above made sure of.
    EXPECT_GE(s.frames_played, 4u);
    // The 50-point frame and every empty one after it found the buffer short.
    EXPECT_EQ(s.frames_underflowed, s.frames_empty + 1);
    EXPECT_EQ(s.frames_played, s.frames_empty + 3);
    // Left after the frames: 1050, 50, then nothing.
    EXPECT_EQ(s.buffer_fullness, (FullnessSummary { 0, 0, 1050 }));
    // The bucket for 0 holds the empty frames and the 50-point frame, which took the last points
    // from the buffer. With at least two zeros among the values the lower median is 0 as well.
    const auto histogram = statistics().buffer_fullness_histogram();
    EXPECT_EQ(histogram[1050], 1u);
    EXPECT_EQ(histogram[50], 1u);
    EXPECT_EQ(histogram[0], s.frames_empty + 1);
}

struct EndCase {
    const char* name;
    // What the client does after its prepare.
    void (*end)(ScriptedClient&);
    // Whether the owner closes the stream instead of waiting for it to end.
    bool owner_closes;
    SessionEnd expected;
};

TEST_F(SessionStatisticsTest, TellHowTheSessionEnded)
{
    // The actions are plain function pointers, so their lambdas cannot capture and receive the
    // client as an argument. A failed ASSERT inside one leaves just that lambda, and the row goes
    // on to its own checks.
    static const std::vector<EndCase> cases = {
        { "the client closes", [](ScriptedClient& c) { ASSERT_TRUE(c.connection().shutdown()); },
            false, SessionEnd::Closed },
        { "the client resets",
            [](ScriptedClient& c) {
                c.send_command(command::Ping {});
                ASSERT_TRUE(c.connection().reset());
            },
            false, SessionEnd::Reset },
        { "the client falls silent", [](ScriptedClient&) {}, false, SessionEnd::Timeout },
        { "the owner closes it", [](ScriptedClient&) {}, true, SessionEnd::Shutdown },
        { "the client closes inside a command",
            [](ScriptedClient& c) {
                // A Begin carries a low water mark and a point rate after its opcode, so three
                // bytes stop partway through. This separates an error from a close that falls
                // between two commands.
                const std::uint8_t half_a_begin[] = { 0x62, 0x00, 0x00 };
                c.send(half_a_begin);
                ASSERT_TRUE(c.connection().shutdown());
            },
            false, SessionEnd::Error },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new session for each row, so the single Prepare expected below also shows that counts
        // do not carry over.
        start();
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        row.end(client());
        // In the other rows the stream has to end by itself. For the silent client that means
        // waiting here until the read times out.
        if (row.owner_closes)
            (void)close();
        else
            (void)wait();
        const StatisticsSnapshot s = statistics().snapshot();
        EXPECT_EQ(s.end, row.expected);
        EXPECT_EQ(s.command_count(CommandKind::Prepare), 1u);
        EXPECT_GT(s.duration.count(), 0);
    }
}

TEST_F(SessionStatisticsTest, HandOverEveryPlayedFrameAndEveryCommandWhenAsked)
{
    start(Recording { .frames = true, .commands = true });
    // Fetched while the stream is still running; the queues are emptied after it has closed.
    const auto taps = handle().taps();
    ASSERT_TRUE(taps.frames);
    ASSERT_TRUE(taps.commands);
    // At 500 points a frame these last for two full frames and one of 200, leaving 700, 200 and
    // then 0 in the buffer.
    const auto points = numbered_points(1200);
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    client().send(data_command(points));
    ASSERT_EQ(client().read_response().response, ACK);
    ASSERT_EQ(
        client().exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response,
        ACK);
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] { return statistics().snapshot().frames_empty > 0; }, 5000ms));
    (void)close();
    ASSERT_TRUE(processor_ended());

    // 500, 500 and 200 points: the frames as played, then empty ones, each with how it played.
    std::vector<std::vector<DacPoint>> frames;
    std::vector<tap::FrameEntry> entries;
    // The points are copied inside the callback, since the tap uses their storage again for later
    // frames.
    while (taps.frames->take([&](std::span<const DacPoint> frame, const tap::FrameEntry& entry) {
        frames.emplace_back(frame.begin(), frame.end());
        entries.push_back(entry);
    })) { }
    // The checks below read entry 3, the first empty frame.
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t n = 3; n < frames.size(); ++n)
        EXPECT_TRUE(frames[n].empty() && entries[n].underflowed) << "frame " << n;
    const std::uint32_t fullness[] = { 700, 200, 0 };
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_EQ(entries[n].fullness, fullness[n]);
        EXPECT_EQ(entries[n].point_rate, 30000u);
        EXPECT_EQ(entries[n].underflowed, n == 2);
        if (n > 0) {
            EXPECT_GT(entries[n].since_start, entries[n - 1].since_start);
        }
    }
    const StatisticsSnapshot snapshot = statistics().snapshot();
    ASSERT_TRUE(snapshot.first_underflow);
    // Frames are counted from 0, so this is the third frame, which found 200 points where it
    // needed 500.
    EXPECT_EQ(snapshot.first_underflow->frame, 2u);
    // Timed as the frame is counted, just after it took its points.
    EXPECT_GE(snapshot.first_underflow->since_start, entries[2].since_start);
    EXPECT_LT(snapshot.first_underflow->since_start, entries[3].since_start);
    frames.resize(3);
    EXPECT_EQ(frames[0], std::vector<DacPoint>(points.begin(), points.begin() + 500));
    EXPECT_EQ(frames[1], std::vector<DacPoint>(points.begin() + 500, points.begin() + 1000));
    EXPECT_EQ(frames[2], std::vector<DacPoint>(points.begin() + 1000, points.end()));
    // Had a frame been dropped, positions in the tap would no longer match the numbers of the
    // played frames.
    EXPECT_EQ(taps.frames->not_handed_over(), 0u);

    std::vector<tap::CommandRecord> commands;
    while (taps.commands->take([&](const tap::CommandRecord& r) { commands.push_back(r); })) { }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].kind, CommandKind::Prepare);
    EXPECT_EQ(commands[1].kind, CommandKind::Data);
    // The record holds the number of points and the first and last of them, not the whole block.
    EXPECT_EQ(commands[1].point_count, 1200u);
    EXPECT_EQ(commands[1].first, points.front());
    EXPECT_EQ(commands[1].last, points.back());
    // The status is the one sent with the answer, so it already includes the 1200 points just
    // kept.
    EXPECT_EQ(commands[1].status.buffer_fullness, 1200u);
    EXPECT_EQ(commands[2].kind, CommandKind::Begin);
    EXPECT_EQ(commands[2].point_rate, 30000u);
    EXPECT_EQ(commands[2].response, ACK);
    EXPECT_EQ(commands[2].status.playback_state, 2u);
    // Equal times are allowed, as two commands can fall on the same tick of the clock.
    EXPECT_LE(commands[0].since_start, commands[1].since_start);
    EXPECT_LE(commands[1].since_start, commands[2].since_start);
}

}
}
