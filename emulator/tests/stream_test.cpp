/*
 * Drives a DAC stream over a loopback TCP connection and checks both what the client is told and
 * what is played. The client sends encoded commands and reads one response to each, while the
 * points that survive come out as frames from the output of the stream's handle. `start` serves a
 * new DAC, so a table-driven test calls it once per row and ends the row with `close` or, where
 * the stream must end by itself, with `wait`. Both yield the error that ended the stream and hand
 * back the DAC. Points carry numbers in x, and sometimes y, so that lost, repeated or reordered
 * ones show.
 */
#include "loopback_stream.h"
#include "stream.h"

#include "frames.h"

#include <quorvane_test_support/scripted_client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::testing {
namespace {

using namespace std::chrono_literals;
using quorvane::dac::Addressed;
using quorvane::dac::LightEngine;
using quorvane::dac::Playback;
using quorvane::io::ErrorKind;

// A stream serving one loopback connection, and its client.
class StreamTest : public LoopbackStreamTest {
protected:
    // Capacity is in points. A frame takes at most the point rate divided by the frame rate: 30000
    // points a second at the default 60 frames gives 500 points, which the tests use to predict
    // frame sizes.
    void start(std::uint16_t capacity = 1800, std::uint32_t frame_rate = 60)
    {
        serve(make_dac(capacity), frame_rate);
    }

    // Sends a stop of one kind (its commands in order) and expects each command carried out.
    void stop_with(const std::vector<std::vector<std::uint8_t>>& commands)
    {
        // Each response is read before the next command goes out, so when this returns the whole
        // stop has been carried out and no response is left over to be taken for a later
        // command's.
        for (const auto& bytes : commands) {
            client().send(bytes);
            EXPECT_EQ(client().read_response().response, DacResponse::ACK);
        }
    }

    // The next frame that is not empty, waiting up to a deadline.
    [[nodiscard]] std::vector<DacPoint> next_points()
    {
        // Empty frames and results that are not frames are passed over, and only the deadline ends
        // the search without points.
        auto output = handle().output();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = output.next_frame(100ms);
            if (auto* frame = std::get_if<Frame>(&next); frame && !frame->empty())
                return { frame->begin(), frame->end() };
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the caller goes on with no points.
        ADD_FAILURE() << "no frame with points arrived";
        return {};
    }
};

// One command as raw bytes, then what its response must hold: the answer, the echoed command byte,
// and the two states as they stand after the command.
struct Step {
    std::vector<std::uint8_t> bytes;
    std::uint8_t response;
    std::uint8_t command;
    LightEngine light_engine;
    Playback playback;
};

// The steps share one connection, so each starts from the state the step before it left.
struct Script {
    const char* name;
    std::vector<Step> steps;
};

// Every response carries the DAC's status, so the state machine is checked from the client's side
// alone. A refused command must leave both states as they were.
TEST_F(StreamTest, CommandsMoveTheDacThroughItsStates)
{
    using enum LightEngine;
    using enum Playback;
    const auto prepare = encoded(command::PrepareStream {});
    const auto begin = encoded(command::Begin { .low_water_mark = 0, .point_rate = 30000 });
    const auto rate = encoded(command::PointRate { .point_rate = 20000 });
    // Ten points are enough to make a begin acceptable, since begin is refused on an empty buffer.
    const auto data = data_command(numbered_points(10));
    const auto stop = encoded(command::Stop {});
    const auto estop = encoded(command::EmergencyStop {});
    const auto clear = encoded(command::ClearEmergencyStop {});
    const auto ping = encoded(command::Ping {});
    const std::vector<std::uint8_t> estop_alternative { 0xFF };

    // Idle refuses everything that needs a prepared stream, including stop. In an emergency stop
    // only a repeated emergency stop and the clear are accepted, and the clear leads to Idle, not
    // back to Playing, so a new prepare must follow.
    static const std::vector<Script> scripts = {
        { "prepare twice",
            { { prepare, ACK, 0x70, Ready, Prepared },
                { prepare, INVALID, 0x70, Ready, Prepared } } },
        { "begin with an empty buffer",
            { { prepare, ACK, 0x70, Ready, Prepared },
                { begin, INVALID, 0x62, Ready, Prepared } } },
        { "refused while idle",
            { { rate, INVALID, 0x74, Ready, Idle }, { stop, INVALID, 0x73, Ready, Idle },
                { data, INVALID, 0x64, Ready, Idle }, { begin, INVALID, 0x62, Ready, Idle },
                { clear, INVALID, 0x63, Ready, Idle }, { ping, ACK, 0x3F, Ready, Idle } } },
        { "prepare, data, begin, rate, stop",
            { { prepare, ACK, 0x70, Ready, Prepared }, { data, ACK, 0x64, Ready, Prepared },
                { rate, ACK, 0x74, Ready, Prepared }, { begin, ACK, 0x62, Ready, Playing },
                { begin, INVALID, 0x62, Ready, Playing },
                { prepare, INVALID, 0x70, Ready, Playing }, { data, ACK, 0x64, Ready, Playing },
                { rate, ACK, 0x74, Ready, Playing }, { stop, ACK, 0x73, Ready, Idle },
                { prepare, ACK, 0x70, Ready, Prepared } } },
        { "emergency stop cycle",
            { { prepare, ACK, 0x70, Ready, Prepared }, { data, ACK, 0x64, Ready, Prepared },
                { begin, ACK, 0x62, Ready, Playing }, { estop, ACK, 0x00, EmergencyStop, Idle },
                { prepare, INVALID, 0x70, EmergencyStop, Idle },
                { begin, INVALID, 0x62, EmergencyStop, Idle },
                { rate, INVALID, 0x74, EmergencyStop, Idle },
                { data, INVALID, 0x64, EmergencyStop, Idle },
                { stop, INVALID, 0x73, EmergencyStop, Idle },
                { estop, ACK, 0x00, EmergencyStop, Idle }, { clear, ACK, 0x63, Ready, Idle },
                { clear, INVALID, 0x63, Ready, Idle }, { prepare, ACK, 0x70, Ready, Prepared } } },
        { "0xFF is no emergency stop on a connection",
            { { estop_alternative, INVALID, 0xFF, Ready, Idle } } },
    };

    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        // A new DAC for each script: the first step counts on starting from Ready and Idle.
        start();
        for (std::size_t n = 0; n < script.steps.size(); ++n) {
            // Names the step by its index within the script, as the same command can occur several
            // times in one script.
            SCOPED_TRACE(n);
            const Step& step = script.steps[n];
            client().send(step.bytes);
            const DacResponse response = client().read_response();
            EXPECT_EQ(response.response, step.response);
            EXPECT_EQ(response.command, step.command);
            EXPECT_EQ(response.dac_status.light_engine_state,
                quorvane::dac::to_protocol(step.light_engine));
            EXPECT_EQ(
                response.dac_status.playback_state, quorvane::dac::to_protocol(step.playback));
        }
        (void)close();
    }
}

// A point rate command is only queued, to be taken up by a point that carries the change-rate
// control bit. It is therefore acknowledged while the reported rate stays at the 12345 that begin
// set.
TEST_F(StreamTest, BeginSetsThePointRateAndPointRateCommandsDoNot)
{
    start();
    EXPECT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    EXPECT_EQ(client().exchange(command::Data { numbered_points(5) }).response, ACK);
    auto begun = client().exchange(command::Begin { .low_water_mark = 7, .point_rate = 12345 });
    EXPECT_EQ(begun.dac_status.point_rate, 12345u);
    auto queued = client().exchange(command::PointRate { .point_rate = 999 });
    EXPECT_EQ(queued.response, ACK);
    EXPECT_EQ(queued.dac_status.point_rate, 12345u);
}

// The three vectors run in parallel: entry n holds the point count of the nth data command, its
// answer and the fullness reported with it. They must be equally long, as the test indexes all
// three by the number of commands.
struct FillCase {
    const char* name;
    std::vector<std::size_t> commands;
    std::vector<std::uint8_t> responses;
    std::vector<std::uint16_t> fullness;
};

// FULL says that the buffer has no room left after the command, not that points were lost: 1800
// points into an empty buffer all fit and still get FULL, while 1799 get ACK. With 1000 buffered,
// a second 1000 finds 800 free places, so 800 are kept and 200 dropped.
TEST_F(StreamTest, DataIsCutToTheFreeSpace)
{
    static const std::vector<FillCase> cases = {
        { "1800 points fill the buffer exactly", { 1800 }, { FULL }, { 1800 } },
        { "1799 points fit", { 1799 }, { ACK }, { 1799 } },
        { "1000 then 1000 keeps 800", { 1000, 1000 }, { ACK, FULL }, { 1000, 1800 } },
        { "zero points", { 0 }, { ACK }, { 0 } },
        { "zero points into a full buffer", { 1800, 0 }, { FULL, FULL }, { 1800, 1800 } },
        { "more points than the buffer holds", { 5000 }, { FULL }, { 1800 } },
        { "the most a command can carry", { 65535, 1 }, { FULL, FULL }, { 1800, 1800 } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start();
        // No begin follows, so nothing drains the buffer and the fullness is the exact sum of the
        // points kept.
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        for (std::size_t n = 0; n < row.commands.size(); ++n) {
            client().send(data_command(numbered_points(row.commands[n])));
            const DacResponse response = client().read_response();
            EXPECT_EQ(response.response, row.responses[n]);
            EXPECT_EQ(response.command, 0x64);
            EXPECT_EQ(response.dac_status.buffer_fullness, row.fullness[n]);
        }
        // The stream is still in step with the client.
        EXPECT_EQ(client().exchange(command::Ping {}).response, ACK);
        (void)close();
    }
}

// With a capacity of 10 and 4 points buffered, 6 places are free, so of the 25 points numbered
// from 200 only 200 to 205 may stay.
TEST_F(StreamTest, AnOversizedCommandKeepsItsFirstPointsInOrder)
{
    constexpr std::uint32_t frame_rate = 100;
    start(10, frame_rate);
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(client().exchange(command::Data { numbered_points(4, 100) }).response, ACK);
    const auto cut = client().exchange(command::Data { numbered_points(25, 200) });
    EXPECT_EQ(cut.response, FULL);
    // The fullness is checked before begin, while nothing has been played yet.
    EXPECT_EQ(cut.dac_status.buffer_fullness, 10);
    // One frame takes the whole buffer: the four points, then the first six of the long command.
    ASSERT_EQ(client()
                  .exchange(command::Begin { .low_water_mark = 0, .point_rate = 10 * frame_rate })
                  .response,
        ACK);
    // The x values alone tell the two commands apart, as one counts from 100 and the other from
    // 200.
    std::vector<std::int16_t> played;
    for (const auto& point : next_points())
        played.push_back(point.x);
    EXPECT_EQ(
        played, (std::vector<std::int16_t> { 100, 101, 102, 103, 200, 201, 202, 203, 204, 205 }));
}

// The fullness and point count in a response are a snapshot, renewed by data and prepare commands.
// Other commands repeat the last one, even when playback has moved on since.
TEST_F(StreamTest, OnlyDataAndPrepareRefreshTheCounters)
{
    constexpr std::uint32_t frame_rate = 100;
    start(1800, frame_rate);
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    EXPECT_EQ(
        client().exchange(command::Data { numbered_points(100) }).dac_status.buffer_fullness, 100);
    // A rate of 100000 at 100 frames a second allows 1000 points a frame, so the first frame takes
    // all 100 points at once.
    ASSERT_EQ(client()
                  .exchange(command::Begin { .low_water_mark = 0, .point_rate = 1000 * frame_rate })
                  .response,
        ACK);
    // Wait until the processor has played all 100 points.
    EXPECT_EQ(next_points().size(), 100u);

    // All points have been played by now, yet the ping still reports the 100 buffered and 0 played
    // of the data command before it.
    const auto ping = client().exchange(command::Ping {});
    EXPECT_EQ(ping.dac_status.buffer_fullness, 100);
    EXPECT_EQ(ping.dac_status.point_count, 0u);

    // A data command without points renews the snapshot and adds nothing. That it is acknowledged
    // also shows that running dry did not send the DAC to Idle, where data is refused.
    const auto empty = client().exchange(command::Data {});
    EXPECT_EQ(empty.response, ACK);
    EXPECT_EQ(empty.dac_status.buffer_fullness, 0);
    EXPECT_EQ(empty.dac_status.point_count, 100u);

    // Prepare is refused while playing, so the stop has to come first. The prepare then starts the
    // point count again from zero.
    ASSERT_EQ(client().exchange(command::Stop {}).response, ACK);
    const auto prepared = client().exchange(command::PrepareStream {});
    EXPECT_EQ(prepared.dac_status.buffer_fullness, 0);
    EXPECT_EQ(prepared.dac_status.point_count, 0u);
}

// A sequence of commands that brings a prepared or playing DAC back to Ready and Idle, from where
// prepare is accepted again.
struct StopKind {
    const char* name;
    std::vector<std::vector<std::uint8_t>> commands;
};

const std::vector<StopKind>& stop_kinds()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for every test.
    static const std::vector<StopKind> kinds = {
        { "stop", { encoded(command::Stop {}) } },
        { "emergency stop and clear",
            { encoded(command::EmergencyStop {}), encoded(command::ClearEmergencyStop {}) } },
    };
    return kinds;
}

// Points that say which session sent them (y) and where they stood in it (x).
std::vector<DacPoint> session_points(std::size_t count, std::int16_t session)
{
    // The x values count from 0, which is what `first_positions` is compared against.
    auto points = numbered_points(count);
    for (auto& point : points)
        point.y = session;
    return points;
}

using PointTag = std::pair<std::int16_t, std::int16_t>;

// Pairs of session and position, so that one comparison covers origin, order and number of points
// and leaves their other fields out.
std::vector<PointTag> tags_of(const std::vector<DacPoint>& points)
{
    std::vector<PointTag> tags;
    for (const auto& point : points)
        tags.emplace_back(point.y, point.x);
    return tags;
}

// Counts 0, 1, 2 and so on up to `count` - 1. A count of 0 gives an empty vector, which matches a
// session that was stopped before any of its points played.
std::vector<std::int16_t> first_positions(std::size_t count)
{
    std::vector<std::int16_t> positions(count);
    for (std::size_t n = 0; n < count; ++n)
        positions[n] = static_cast<std::int16_t>(n);
    return positions;
}

// Players restart a show or switch clips this way: stop, then at once prepare and fill the buffer
// that the prepare reported empty. Every second session is stopped while it still plays, so that
// points of it are still buffered when the stop comes.
TEST_F(StreamTest, AStopLeavesNothingOfTheSessionsBeforeIt)
{
    constexpr std::uint32_t frame_rate = 60;
    // One point short of the capacity, so that the filling command is answered with ACK and not
    // FULL.
    constexpr std::size_t full = 1799;
    constexpr int sessions = 50;
    // Two frames a session: 1200 points, then the rest.
    constexpr std::uint32_t point_rate = 1200 * frame_rate;
    for (const auto& kind : stop_kinds()) {
        SCOPED_TRACE(kind.name);
        start(1800, frame_rate);
        // One output serves all sessions, so frames of a stopped session that were already queued
        // are still seen.
        auto output = handle().output();
        std::vector<std::vector<std::int16_t>> played(sessions);
        int newest = 0;
        // The range checks protect the index into `played`. A fatal assertion here leaves only the
        // lambda, not the test, so the rest of that frame is skipped and the sessions go on.
        auto take = [&](const Frame& frame) {
            for (const auto& point : frame) {
                ASSERT_GE(point.y, 0);
                ASSERT_LT(point.y, sessions);
                // Session numbers may repeat or rise but not fall: a point of session 3 after one
                // of session 4 would mean that buffered points outlived a stop.
                EXPECT_GE(point.y, newest) << "an earlier session played after a later one";
                newest = point.y;
                played[static_cast<std::size_t>(point.y)].push_back(point.x);
            }
        };

        for (int session = 0; session < sessions; ++session) {
            SCOPED_TRACE(session);
            // Ends the session before this one. After an odd session it arrives right behind the
            // begin, most likely with points still buffered.
            if (session > 0)
                stop_with(kind.commands);
            ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
            const auto filled = client().exchange(
                command::Data { session_points(full, static_cast<std::int16_t>(session)) });
            ASSERT_EQ(filled.response, ACK);
            // Exactly this session's points: anything left from the previous one would raise the
            // fullness or cut the command short with FULL.
            ASSERT_EQ(filled.dac_status.buffer_fullness, full);
            ASSERT_EQ(filled.dac_status.point_count, 0u);
            ASSERT_EQ(
                client()
                    .exchange(command::Begin { .low_water_mark = 0, .point_rate = point_rate })
                    .response,
                ACK);
            // Odd sessions are not read here. Their frames wait in the output until the next even
            // session's loop takes them, ahead of its own.
            if (session % 2 == 1)
                continue;
            auto& mine = played[static_cast<std::size_t>(session)];
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // The loop runs until this session is complete, not for a fixed number of frames,
            // because frames of the previous session may come first.
            while (mine.size() < full && std::chrono::steady_clock::now() < deadline) {
                auto next = output.next_frame(100ms);
                if (auto* frame = std::get_if<Frame>(&next))
                    take(*frame);
            }
        }
        // Once the stop is answered every frame the processor will ever play is queued.
        stop_with(kind.commands);
        // The last session, 49, is odd, so whatever it played has not been read yet.
        for (auto next = output.try_next_frame(); std::holds_alternative<Frame>(next);
             next = output.try_next_frame())
            take(std::get<Frame>(next));

        for (int session = 0; session < sessions; ++session) {
            SCOPED_TRACE(session);
            // For an odd session the expected length is taken from what was played. Any length
            // passes, but a gap, a repeat or a start other than 0 does not.
            const auto& mine = played[static_cast<std::size_t>(session)];
            // A stopped session played a beginning of its own points; the others played all.
            EXPECT_EQ(mine, first_positions(session % 2 == 1 ? mine.size() : full));
        }
        (void)close();
    }
}

// The first session is stopped while only prepared, so none of its points had begun to play. If
// they survived, the fullness would be 400 instead of 300 and the frame, with room for 500, would
// open with points of session 1.
TEST_F(StreamTest, PointsSentBeforeAStopNeverPlay)
{
    for (const auto& kind : stop_kinds()) {
        SCOPED_TRACE(kind.name);
        start();
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        ASSERT_EQ(client().exchange(command::Data { session_points(100, 1) }).response, ACK);
        stop_with(kind.commands);

        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        const auto fresh = session_points(300, 2);
        const auto filled = client().exchange(command::Data { fresh });
        EXPECT_EQ(filled.response, ACK);
        EXPECT_EQ(filled.dac_status.buffer_fullness, 300);
        EXPECT_EQ(filled.dac_status.point_count, 0u);
        ASSERT_EQ(
            client().exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response,
            ACK);
        // One frame takes 500 points: all there are.
        EXPECT_EQ(tags_of(next_points()), tags_of(fresh));
        (void)close();
    }
}

// The rate of 100000 is queued but never taken before the stop. Were it still there afterwards,
// the change-rate point would take it, and at 60 frames a second it would allow over 1600 points a
// frame.
TEST_F(StreamTest, AStopDiscardsQueuedPointRates)
{
    for (const auto& kind : stop_kinds()) {
        SCOPED_TRACE(kind.name);
        start();
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        ASSERT_EQ(client().exchange(command::Data { numbered_points(10) }).response, ACK);
        ASSERT_EQ(client().exchange(command::PointRate { .point_rate = 100000 }).response, ACK);
        stop_with(kind.commands);

        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        // More points than the 500 of one frame, so that the rate and not the buffer decides the
        // frame's size.
        auto points = numbered_points(1000);
        points[0].control = quorvane::dac::PointControl::CHANGE_RATE.bits();
        ASSERT_EQ(client().exchange(command::Data { points }).response, ACK);
        ASSERT_EQ(
            client().exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response,
            ACK);
        // The change-rate point finds no rate to take: the frame keeps 30000 / 60 points.
        EXPECT_EQ(next_points().size(), 500u);
        (void)close();
    }
}

// All bytes go out together and each counts as a command of its own. The echoed byte ties every
// answer to its cause, so a byte skipped or swallowed as an argument would put the rest out of
// step.
TEST_F(StreamTest, EveryUnrecognisedByteGetsItsOwnAnswer)
{
    start();
    const std::vector<std::uint8_t> garbage { 0xFF, 0x01, 0x41, 0x7F, 0xC0, 0x65 };
    client().send(garbage);
    for (std::uint8_t byte : garbage) {
        SCOPED_TRACE(static_cast<int>(byte));
        const DacResponse response = client().read_response();
        EXPECT_EQ(response.response, INVALID);
        EXPECT_EQ(response.command, byte);
        EXPECT_EQ(response.dac_status, quorvane::protocol::DacStatus {});
    }
    // Unrecognised bytes do not end the stream.
    EXPECT_EQ(client().exchange(command::Ping {}).response, ACK);
}

// The cuts fall after the command byte, after the two bytes of the point count and inside the
// points. No answer may come until the last piece is in, and the three pauses of 50 ms stay well
// inside the read timeout.
TEST_F(StreamTest, ADataCommandMayArriveInPieces)
{
    start();
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    const auto bytes = data_command(numbered_points(3));
    client().send(std::span(bytes).first(1));
    EXPECT_FALSE(client().readable_within(50ms));
    client().send(std::span(bytes).subspan(1, 2));
    EXPECT_FALSE(client().readable_within(50ms));
    client().send(std::span(bytes).subspan(3, 20));
    EXPECT_FALSE(client().readable_within(50ms));
    client().send(std::span(bytes).subspan(23));
    const DacResponse response = client().read_response();
    EXPECT_EQ(response.response, ACK);
    EXPECT_EQ(response.dac_status.buffer_fullness, 3);
}

// Whatever is read beyond the end of the first command has to be kept for the next. The ping
// reports playback state 1, prepared, so it was handled after the prepare had taken effect.
TEST_F(StreamTest, TwoCommandsInOneSegmentGetTwoResponsesInOrder)
{
    start();
    auto bytes = encoded(command::PrepareStream {});
    const auto ping = encoded(command::Ping {});
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    client().send(bytes);
    const DacResponse first = client().read_response();
    const DacResponse second = client().read_response();
    EXPECT_EQ(first.command, 0x70);
    EXPECT_EQ(second.command, 0x3F);
    EXPECT_EQ(second.dac_status.playback_state, 1);
}

// What the client sends before it ends the connection, and the error the stream must then end
// with. A null message means that only the kind is checked.
struct EndCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    const char* message;
};

// An end between two commands is told apart from one inside a command: the first reads zero bytes
// and gives InvalidData, the second leaves a command unfinished and gives UnexpectedEof.
TEST_F(StreamTest, TheClientEndingItsConnectionEndsTheStream)
{
    static const std::vector<EndCase> cases = {
        { "closed at once", {}, ErrorKind::InvalidData, "read `0` bytes from tcp stream" },
        { "closed inside a begin", { 0x62, 0xE8 }, ErrorKind::UnexpectedEof, nullptr },
        { "closed inside a data command's points", { 0x64, 0x02, 0x00, 0x01 },
            ErrorKind::UnexpectedEof, nullptr },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start();
        client().send(row.bytes);
        ASSERT_TRUE(client().connection().shutdown());
        // The test does not close the stream itself: the client's shutdown alone has to end it.
        const auto result = wait();
        EXPECT_EQ(result.error.kind, row.kind) << result.error.to_string();
        if (row.message != nullptr) {
            EXPECT_EQ(result.error.message, row.message);
        }
        // No response for an unfinished command, and the connection is closed.
        EXPECT_TRUE(client().read_to_end().empty());
    }
}

TEST_F(StreamTest, ASilentClientLosesItsStreamAfterTheReadTimeout)
{
    start();
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    // Taken while the stream still runs, so that its end marker can be looked for once the stream
    // is gone.
    auto output = handle().output();
    const auto result = wait();
    // Platforms differ in which of the two errors an expired socket read timeout reports.
    EXPECT_TRUE(
        result.error.kind == ErrorKind::WouldBlock || result.error.kind == ErrorKind::TimedOut)
        << result.error.to_string();
    // The DAC comes back as the stream left it.
    EXPECT_EQ(result.dac->status.playback, Playback::Prepared);
    // The output processor was closed: its end marker follows.
    EXPECT_TRUE(ends_within(output, 5s));
}

// A client that keeps a command unfinished holds the DAC, and every client waiting behind it, for
// as long as it goes on: the read timeout covers the whole command, from its first byte.
TEST_F(StreamTest, ACommandTrickledInEndsTheStreamWithinTheReadTimeout)
{
    // A complete, valid command, so that only the slowness of its arrival can be the reason for
    // ending the stream.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    static const Case cases[] = {
        { "data command", data_command(numbered_points(10)) },
        { "begin", encoded(command::Begin { .low_water_mark = 0, .point_rate = 30000 }) },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start();
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);

        const auto first_byte = std::chrono::steady_clock::now();
        bool ended = false;
        bool answered = false;
        // One byte goes out about every 300 ms. A timeout restarted by each read would never
        // expire, as every pause is shorter than it. One that covers the whole command and lasts a
        // second expires in the pause after the fourth byte, sent at about 0.9 s. The 5 s limit
        // keeps a failing test from running through a long command.
        for (std::size_t n = 0; n < row.bytes.size() && !ended && !answered
             && std::chrono::steady_clock::now() - first_byte < 5s;
             ++n) {
            if (!client().connection().write_all(std::span(row.bytes).subspan(n, 1)))
                break;
            // Serves as the pause between bytes and as the watch for the stream's end.
            if (client().readable_within(300ms)) {
                std::uint8_t byte = 0;
                auto read = client().connection().read(std::span(&byte, 1));
                // Readable can mean a closed connection or a response. A failed read or one of
                // zero bytes is the end, while an actual byte is an answer that must not come.
                ended = !read || *read == 0;
                answered = !ended;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - first_byte;
        EXPECT_FALSE(answered) << "a command that took longer than the read timeout was answered";
        ASSERT_TRUE(ended) << "the stream outlived a command trickled in for "
                           << std::chrono::duration<double>(elapsed).count() << " s";
        // The upper bound leaves room for a slow machine while still ruling out a timeout that
        // starts again with each byte of a long command.
        EXPECT_LT(elapsed, 3s);
        // The timeout runs from the command's first byte, so it cannot have ended before it.
        EXPECT_GE(elapsed, 1s);
        const auto result = wait();
        EXPECT_TRUE(
            result.error.kind == ErrorKind::WouldBlock || result.error.kind == ErrorKind::TimedOut)
            << result.error.to_string();
        // The unfinished command had no effect: the DAC is still as the prepare left it.
        EXPECT_EQ(result.dac->status.playback, Playback::Prepared);
    }
}

// The pings span about 3.6 s, longer than the timeout itself, so the stream lives on only if each
// command starts the timeout afresh.
TEST_F(StreamTest, AClientPingingJustInsideTheReadTimeoutKeepsItsStream)
{
    start();
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(client().exchange(command::Ping {}).response, ACK);
        // The DAC sends nothing unasked: this is the pause until the next ping.
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
            900ms - (std::chrono::steady_clock::now() - sent));
        EXPECT_FALSE(client().readable_within(std::max(pause, 0ms)));
    }
    EXPECT_EQ(client().exchange(command::Ping {}).response, ACK);
}

TEST_F(StreamTest, ClosingTheHandleEndsAnIdleStreamWithoutWaitingForTheTimeout)
{
    start();
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    const auto result = close();
    // The shutdown, not the read timeout, ended it: the read saw the connection closed.
    EXPECT_EQ(result.error.kind, ErrorKind::InvalidData) << result.error.to_string();
    EXPECT_EQ(result.dac->status.playback, Playback::Prepared);
    EXPECT_TRUE(client().read_to_end().empty());
}

TEST_F(StreamTest, AClientThatResetsItsConnectionEndsOnlyItsStream)
{
    start();
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    // Leave a response unread, then reset: the stream's next write meets a reset connection.
    client().send_command(command::Ping {});
    ASSERT_TRUE(client().connection().reset());
    const auto result = wait();
    // Which error appears depends on when the reset is noticed, so both are accepted.
    EXPECT_TRUE(result.error.kind == ErrorKind::ConnectionReset
        || result.error.kind == ErrorKind::BrokenPipe)
        << result.error.to_string();
}

}
}

namespace quorvane_dac_emulator::testing {
namespace {

// Calls the reading function directly on an accepted connection, without a stream or fixture,
// because the buffer is the caller's to choose here.
TEST(ReadFromTcpStream, RefusesABufferTooShortForAnyResponse)
{
    // Port 0 lets the system pick a free port, which the client then learns from the listener's
    // local address.
    auto listener = net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 });
    ASSERT_TRUE(listener);
    // Connecting before accepting works on one thread, as the system completes the handshake for a
    // listening socket.
    auto client = net::TcpStream::connect(*listener->local_addr());
    ASSERT_TRUE(client);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    // A whole command is already waiting, so missing input cannot be the reason for the refusal.
    ASSERT_TRUE(client->write_all(data_command(numbered_points(3))));
    // Too short for a single point: reading through it could never make progress.
    std::array<std::uint8_t, 10> buffer {};
    auto read = stream::InterpretedCommand::read_from_tcp_stream(buffer, accepted->first);
    // Fatal, because the error may only be looked at when there is no value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, quorvane::io::ErrorKind::InvalidInput);
}

}
}
