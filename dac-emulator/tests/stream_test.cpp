/*
 * Runs a DAC stream against a scripted TCP client on loopback and checks what the client, the
 * frame output and the ended stream each get to see. The fixture connects a client, hands the
 * accepted end to a stream on its own thread, and keeps the stream's handle and the client side
 * for the test. Tests send commands and compare each answer's code, echoed command byte and DAC
 * status, or poll the handle's output for played points. Ending tests consume the handle through
 * `close()` or `wait()` and inspect the returned error and DAC. A last test calls the command
 * reader directly, with no stream or thread.
 */
#include "stream.h"

#include <quorvane_test_support/scripted_client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane_dac_emulator::testing {
namespace {

using namespace std::chrono_literals;
using quorvane::dac::Addressed;
using quorvane::dac::LightEngine;
using quorvane::dac::Playback;
using quorvane::io::ErrorKind;

constexpr std::uint8_t ACK = DacResponse::ACK;
constexpr std::uint8_t FULL = DacResponse::BUFFER_FULL;
constexpr std::uint8_t INVALID = DacResponse::INVALID;

// The maximum point rate of 100000 matters to the tests: the fastest begin among them asks for
// exactly that, 1000 points a frame at 100 frames a second. The capacity decides where a data
// command is cut.
Addressed make_dac(std::uint16_t capacity)
{
    Addressed dac;
    dac.mac_address = quorvane::dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC });
    dac->buffer_capacity = capacity;
    dac->max_point_rate = 100000;
    return dac;
}

// A stream serving one loopback connection, set up as the listener sets up a client's: timeouts of
// one second on both directions, then the stream and its thread.
class StreamTest : public ::testing::Test {
protected:
    // Table tests call this once per row, after `close()` or `wait()` has taken the previous
    // handle, so that each row begins with an idle DAC and an empty buffer. The frame rate and a
    // begin's point rate together fix the points per frame: 30000 points per second at 60 frames
    // per second makes 500.
    void start(std::uint16_t capacity = 1800, std::uint32_t frame_rate = 60)
    {
        // Port 0 lets the system pick a free port, so runs side by side do not collide;
        // `local_addr()` then tells the client which one it was.
        auto listener = net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 });
        ASSERT_TRUE(listener) << listener.error().to_string();
        // Connecting before accepting works on a single thread because the system completes the
        // handshake for a listening socket and queues the connection until `accept()` takes it.
        auto connected = net::TcpStream::connect(*listener->local_addr());
        ASSERT_TRUE(connected) << connected.error().to_string();
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted) << accepted.error().to_string();
        auto& connection = accepted->first;
        // This read timeout is what ends the stream in the silent-client test. Tests that pause
        // between sends must stay well below it.
        ASSERT_TRUE(connection.set_read_timeout(1s));
        ASSERT_TRUE(connection.set_write_timeout(1s));
        auto stream = stream::Stream::create(make_dac(capacity), std::move(connection), frame_rate);
        ASSERT_TRUE(stream) << stream.error().to_string();
        auto handle = stream::Stream::spawn(std::move(*stream));
        ASSERT_TRUE(handle) << handle.error().to_string();
        m_handle.emplace(std::move(*handle));
        m_client.emplace(std::move(*connected));
    }

    ScriptedClient& client() { return *m_client; }
    stream::Handle& handle() { return *m_handle; }

    // Ends the stream from the owner's side and returns its error and DAC state. The handle is
    // consumed, so `handle()` must not be used again before the next `start()`; an `Output` needed
    // afterwards has to be taken first.
    [[nodiscard]] stream::ThreadResult close()
    {
        auto result = std::move(*m_handle).close();
        // Moving from the handle leaves the optional engaged, so it is emptied explicitly rather
        // than left holding a moved-from handle.
        m_handle.reset();
        return result;
    }

    // Unlike `close()`, does nothing to end the stream itself: the test must already have given it
    // a reason to end, such as a shutdown or reset by the client, or rely on the read timeout. The
    // handle is consumed here too.
    [[nodiscard]] stream::ThreadResult wait()
    {
        auto result = std::move(*m_handle).wait();
        m_handle.reset();
        return result;
    }

    // The next frame that is not empty, waiting up to a deadline.
    [[nodiscard]] std::vector<DacPoint> next_points()
    {
        // Polls, since `try_next_frame()` may have nothing to give yet. Empty frames and results
        // that are not frames are taken and dropped, so a caller cannot count on seeing them
        // later.
        auto output = handle().output();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = output.try_next_frame();
            if (auto* frame = std::get_if<stream::output::Frame>(&next); frame && !frame->empty())
                return { frame->begin(), frame->end() };
            std::this_thread::sleep_for(1ms);
        }
        // Records the failure without ending the test; the empty result then also fails the
        // caller's comparison.
        ADD_FAILURE() << "no frame with points arrived";
        return {};
    }

private:
    // Tests that call neither `close()` nor `wait()` leave the handle to the fixture's
    // destruction. Members go in reverse order of declaration, so the client is destroyed before
    // the handle.
    std::optional<stream::Handle> m_handle;
    std::optional<ScriptedClient> m_client;
};

// One command with the answer it must get. `command` is the command byte the answer echoes, and
// the two states are those after the command, so a refused command repeats the states of the step
// before it.
struct Step {
    std::vector<std::uint8_t> bytes;
    std::uint8_t response;
    std::uint8_t command;
    LightEngine light_engine;
    Playback playback;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// Steps of one script share a stream, so each relies on the state left by the one before: in the
// fourth script begin is accepted only because data came first, and the same begin is refused once
// playing.
TEST_F(StreamTest, CommandsMoveTheDacThroughItsStates)
{
    using enum LightEngine;
    using enum Playback;
    const auto prepare = encode_command(command::PrepareStream {});
    // A frame at this rate wants 500 points but the data command brings only ten, so the buffer
    // runs short at once. The scripts still expect `Playing` until a stop or an emergency stop.
    const auto begin = encode_command(command::Begin { .low_water_mark = 0, .point_rate = 30000 });
    const auto rate = encode_command(command::PointRate { .point_rate = 20000 });
    const auto data = data_command(numbered_points(10));
    const auto stop = encode_command(command::Stop {});
    const auto estop = encode_command(command::EmergencyStop {});
    const auto clear = encode_command(command::ClearEmergencyStop {});
    const auto ping = encode_command(command::Ping {});
    const std::vector<std::uint8_t> estop_alternative { 0xFF };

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

    // The traces name the script and the step index in a failure, which the shared expectations
    // below could not tell apart otherwise.
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        start();
        for (std::size_t n = 0; n < script.steps.size(); ++n) {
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

// A point rate command is acknowledged, yet the status goes on reporting the rate from begin:
// 12345 stays after a request for 999.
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

// The three vectors run in parallel: entry n of `responses` and `fullness` belongs to command n,
// so they must be as long as `commands`, whose size alone drives the loop.
struct FillCase {
    const char* name;
    std::vector<std::size_t> commands;
    std::vector<std::uint8_t> responses;
    std::vector<std::uint16_t> fullness;
};

// Nothing is played here, so fullness only grows. The answer follows the fullness afterwards
// rather than whether points were lost: 1800 points fit exactly and still get `FULL`, as do zero
// points sent to a full buffer. Of the second 1000 points, 1800 - 1000 = 800 are kept.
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
        ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
        for (std::size_t n = 0; n < row.commands.size(); ++n) {
            // Points beyond the free space must still be read off the connection; otherwise their
            // bytes would be taken for commands and the ping after the loop would not get its own
            // answer.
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

TEST_F(StreamTest, AnOversizedCommandKeepsItsFirstPointsInOrder)
{
    constexpr std::uint32_t frame_rate = 100;
    // A capacity of 10 leaves room for six of the 25 points once the first four are in. Playing at
    // 10 × 100 points per second over 100 frames per second makes frames of ten points, so one
    // frame shows the whole buffer.
    start(10, frame_rate);
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(client().exchange(command::Data { numbered_points(4, 100) }).response, ACK);
    const auto cut = client().exchange(command::Data { numbered_points(25, 200) });
    EXPECT_EQ(cut.response, FULL);
    EXPECT_EQ(cut.dac_status.buffer_fullness, 10);
    // One frame takes the whole buffer: the four points, then the first six of the long command.
    ASSERT_EQ(client()
                  .exchange(command::Begin { .low_water_mark = 0, .point_rate = 10 * frame_rate })
                  .response,
        ACK);
    std::vector<std::int16_t> played;
    for (const auto& point : next_points())
        played.push_back(point.x);
    EXPECT_EQ(
        played, (std::vector<std::int16_t> { 100, 101, 102, 103, 200, 201, 202, 203, 204, 205 }));
}

// The status carries a snapshot of fullness and point count. After 100 points have been played a
// ping still reports 100 buffered and 0 played; a data command brings that to 0 and 100, and a
// later prepare starts the count again from 0.
TEST_F(StreamTest, OnlyDataAndPrepareRefreshTheCounters)
{
    constexpr std::uint32_t frame_rate = 100;
    start(1800, frame_rate);
    ASSERT_EQ(client().exchange(command::PrepareStream {}).response, ACK);
    EXPECT_EQ(
        client().exchange(command::Data { numbered_points(100) }).dac_status.buffer_fullness, 100);
    // Each frame wants 1000 points while only 100 are buffered, so the first frame with points
    // drains the buffer in one go.
    ASSERT_EQ(client()
                  .exchange(command::Begin { .low_water_mark = 0, .point_rate = 1000 * frame_rate })
                  .response,
        ACK);
    // Wait until the processor has played all 100 points.
    EXPECT_EQ(next_points().size(), 100u);

    const auto ping = client().exchange(command::Ping {});
    EXPECT_EQ(ping.dac_status.buffer_fullness, 100);
    EXPECT_EQ(ping.dac_status.point_count, 0u);

    // A data command without points adds nothing to the buffer, so the change in the numbers can
    // only come from the refresh.
    const auto empty = client().exchange(command::Data {});
    EXPECT_EQ(empty.response, ACK);
    EXPECT_EQ(empty.dac_status.buffer_fullness, 0);
    EXPECT_EQ(empty.dac_status.point_count, 100u);

    // Prepare is refused while playing, so the stream has to be stopped first.
    ASSERT_EQ(client().exchange(command::Stop {}).response, ACK);
    const auto prepared = client().exchange(command::PrepareStream {});
    EXPECT_EQ(prepared.dac_status.buffer_fullness, 0);
    EXPECT_EQ(prepared.dac_status.point_count, 0u);
}

// The bytes go out in one send, so the stream must consume exactly one byte per refusal: six bytes
// give six answers, in order, each echoing its byte and showing an unchanged default status. The
// ping proves that nothing was left over.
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
    EXPECT_EQ(client().exchange(command::Ping {}).response, ACK);
}

// The cuts fall after the command byte, after the two-byte point count and within the point data.
// No answer may come before the last byte, and the 50 ms pauses stay far below the one-second read
// timeout.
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

TEST_F(StreamTest, TwoCommandsInOneSegmentGetTwoResponsesInOrder)
{
    start();
    auto bytes = encode_command(command::PrepareStream {});
    const auto ping = encode_command(command::Ping {});
    bytes.insert(bytes.end(), ping.begin(), ping.end());
    client().send(bytes);
    const DacResponse first = client().read_response();
    const DacResponse second = client().read_response();
    EXPECT_EQ(first.command, 0x70);
    EXPECT_EQ(second.command, 0x3F);
    // The ping already sees the prepared state, so the first command was carried out before the
    // second was answered.
    EXPECT_EQ(second.dac_status.playback_state, 1);
}

// A null `message` means that only the error's kind is checked.
struct EndCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
    const char* message;
};

// Where the connection ends decides the error: at a command boundary the read of zero bytes gives
// `InvalidData`, inside a command `UnexpectedEof`. The last row announces two points and sends one
// byte of them; it holds even though no prepare came first.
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
    // Taken before `wait()` consumes the handle, because the end marker is looked for after the
    // stream thread has finished.
    auto output = handle().output();
    const auto result = wait();
    // Systems name an expired socket timeout differently: POSIX reports that the call would block,
    // Windows that it timed out.
    EXPECT_TRUE(
        result.error.kind == ErrorKind::WouldBlock || result.error.kind == ErrorKind::TimedOut)
        << result.error.to_string();
    // The DAC comes back as the stream left it.
    EXPECT_EQ(result.dac->status.playback, Playback::Prepared);
    // The output processor was closed: its end marker follows.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool closed = false;
    // Frames still queued ahead of the end marker are taken and dropped on the way to it.
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        closed = std::holds_alternative<stream::output::Closed>(output.try_next_frame());
        if (!closed)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closed);
}

// The error kind tells the two endings apart without measuring time: an expired read would give
// `WouldBlock` or `TimedOut`, as in the silent-client test.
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
    // Either kind is right, depending on which call meets the reset: the first to see it usually
    // reports `ConnectionReset`, and a write after that `BrokenPipe`.
    EXPECT_TRUE(result.error.kind == ErrorKind::ConnectionReset
        || result.error.kind == ErrorKind::BrokenPipe)
        << result.error.to_string();
}

}
}

namespace quorvane_dac_emulator::testing {
namespace {

// Uses a bare connection because only the reader's check of its buffer is at stake; the call must
// return an error instead of looping.
TEST(ReadFromTcpStream, RefusesABufferTooShortForAnyResponse)
{
    auto listener = net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 });
    ASSERT_TRUE(listener);
    auto client = net::TcpStream::connect(*listener->local_addr());
    ASSERT_TRUE(client);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    // The whole command is written before the read, since this connection has no read timeout and
    // nobody else would send the bytes.
    ASSERT_TRUE(client->write_all(data_command(numbered_points(3))));
    // Too short for a single point: reading through it could never make progress.
    std::array<std::uint8_t, 10> buffer {};
    auto read = stream::InterpretedCommand::read_from_tcp_stream(buffer, accepted->first);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, quorvane::io::ErrorKind::InvalidInput);
}

}
}
