// Each fault as a real client sees it over loopback, asked for through the `Emulator`.

#include "drift.h"
#include "listener.h"
#include "tap.h"

#include <quorvane/ports.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_test_support/files.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qde = quorvane_dac_emulator;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;
using namespace std::chrono_literals;
using namespace network_support;
using dac::LightEngineFlags;
using qde::testing::ACK;
using qde::testing::greeted_client;
using qde::testing::INVALID;
using qde::testing::ScriptedClient;
using quorvane::tests::must;
using quorvane::tests::wait_until;

namespace {

// For the tests that connect by hand, because the greeting, its timing or a refused connection is
// itself what they check.
const net::SocketAddressV4 DAC_ADDRESS { net::Ipv4Address::LOCALHOST, protocol::DAC_PORT };

// The emulator with its broadcasts on loopback and its console lines kept.
class FaultTest : public testing::Test {
protected:
    void SetUp() override
    {
        qde::Description description;
        description.broadcast_ip = net::Ipv4Address::LOCALHOST;
        qde::Diagnostics diagnostics;
        // The sink holds its own share of the lines, so it can be called for as long as the
        // emulator keeps it. The lock is needed because a line may be written while line_seen()
        // searches.
        diagnostics.sink = [lines = m_lines](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            // The view is copied into a string, since its text need not outlive the call.
            lines->lines.emplace_back(line);
        };
        m_emulator.emplace(
            must(qde::Emulator::start(description, { .commands = true }, diagnostics)));
    }

    // Not to be called after stop_emulator(), which leaves the optional empty.
    qde::Emulator& emulator() { return *m_emulator; }
    void stop_emulator() { m_emulator.reset(); }

    // Waits up to 5 s for the emulator to hand over the client's stream, which the caller then
    // owns. It throws because gtest's ASSERT macros can't be used in a function that returns a
    // value; the exception fails the test.
    qde::Stream take_stream()
    {
        auto stream = emulator().wait_for_client(5s);
        if (!stream)
            throw std::runtime_error("no client was accepted");
        return std::move(*stream);
    }

    // Polls for up to 3 s for a line equal to the whole text. It searches everything kept since
    // SetUp(), so a line printed earlier in the same test matches too.
    bool line_seen(const std::string& line) const
    {
        return wait_until(
            [&] {
                std::lock_guard lock(m_lines->mutex);
                return std::find(m_lines->lines.begin(), m_lines->lines.end(), line)
                    != m_lines->lines.end();
            },
            3000ms);
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    // Declared before the emulator, so that the emulator is destroyed first.
    std::shared_ptr<Lines> m_lines { std::make_shared<Lines>() };
    std::optional<qde::Emulator> m_emulator;
};

// The raw bits, to compare with 0 or with the bits() of a combination of flags.
std::uint16_t flags(const protocol::DacResponse& response)
{
    return response.dac_status.light_engine_flags;
}

// Every record of the stream's trace handed over so far.
std::vector<qde::tap::CommandRecord> traced(const qde::Stream& stream)
{
    std::vector<qde::tap::CommandRecord> records;
    // Taking a record removes it from the trace, so a second call returns only what has come
    // since. A caller that polls has to gather the records itself.
    while (stream.running()->handle.taps().commands->take(
        [&](const qde::tap::CommandRecord& record) { records.push_back(record); })) { }
    return records;
}

// A condition sets two flags. The active one goes when the condition ends; the latched one stays
// until the client clears the emergency stop after that.
struct ConditionRow {
    const char* name;
    qde::FaultEvent begins;
    qde::FaultEvent ends;
    LightEngineFlags latched;
    LightEngineFlags active;
    const char* line;
};

const std::vector<ConditionRow> CONDITIONS {
    { "interlock", qde::Interlock { true }, qde::Interlock { false },
        LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT,
        LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE, "fault: interlock open" },
    { "over-temperature", qde::OverTemperature { true }, qde::OverTemperature { false },
        LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE,
        LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE, "fault: over-temperature on" },
};

// Measures the drift twice: from the times at which the frames were due, which is precise, and
// from the times at which this thread took them, which is rough but independent of what the DAC
// reports.
TEST_F(FaultTest, ADriftingClockPlaysTheClientsPointsFastByTheHostsClock)
{
    constexpr std::uint32_t POINT_RATE = 6000;
    // Static because the lambda below, which captures nothing, passes it by reference to the
    // chrono division.
    static constexpr std::uint32_t FRAME_RATE = 60;
    constexpr auto DURATION = 5s;
    // 10000 ppm is 1%: 6000 points a second become 6060, and a frame of a sixtieth of a second
    // lasts about 16.5 ms instead of 16.7 ms. Set before the client connects, so that the whole
    // stream plays at one rate.
    emulator().apply(qde::ClockDrift { 10000 });
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    const auto points = qde::testing::numbered_points(1500);
    ASSERT_TRUE(qde::testing::start_playing(client, points, POINT_RATE));

    // The client keeps the buffer topped up; the frames played go into the record.
    std::vector<qde::testing::PlayedRecord> played;
    std::optional<std::chrono::steady_clock::time_point> first_taken;
    std::chrono::steady_clock::time_point last_taken;
    std::uint64_t points_taken = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < DURATION) {
        // A data command of no points refreshes the fullness that the status reports.
        const auto answer = client.exchange(protocol::command::DataRef { {} });
        const std::size_t room = 1799 - answer.dac_status.buffer_fullness;
        // Tops up only when more than 300 points fit, which is 50 ms of playing, so that data goes
        // in fewer, larger commands. At a fullness of 1400 the room is 399 and the first 399
        // points are sent. Playing can only have made more room since the status was read.
        if (room > 300) {
            const auto data = std::span(points).first(room);
            ASSERT_EQ(client.exchange(protocol::command::DataRef { data }).response, ACK);
        }
        // Waits up to 10 ms for the first frame, then takes those already there without waiting,
        // and goes back to topping up the buffer as soon as something other than a frame is
        // returned.
        for (auto next = stream.output().next_frame(10ms);
             auto* frame = std::get_if<qde::Frame>(&next);
             next = stream.output().try_next_frame()) {
            // The first frame only starts the clock and its points are not counted, because n
            // frames have n - 1 intervals between them: three frames of 100 points are 200 points
            // over two intervals.
            const auto now = std::chrono::steady_clock::now();
            if (!first_taken)
                first_taken = now;
            else
                points_taken += frame->size();
            last_taken = now;
            played.push_back({ frame->size(), frame->played_at() });
        }
    }
    EXPECT_EQ(stream.statistics()->snapshot().frames_underflowed, 0u);

    const auto drift = qde::testing::measure_drift(played, POINT_RATE, FRAME_RATE);
    // measure_drift() counts only the whole seconds of each unbroken run, so up to a second is
    // lost at the end of every run. Half the duration leaves room for that.
    EXPECT_GE(drift.span, DURATION / 2);
    EXPECT_NEAR(drift.ppm, 10000, 200);
    // The host's own clock agrees, to within the times at which the frames were taken: an ideal
    // clock would be 50 ms short of these points. Only while the processor kept its clock: a
    // busy machine can make it give up a frame it was too late for, a third of this drift.
    const bool clock_kept = std::adjacent_find(played.begin(), played.end(),
                                [](const auto& earlier, const auto& later) {
                                    // At 1% fast, frames are due about 16.5 ms apart, under the
                                    // nominal 16.7 ms compared with here. A longer gap therefore
                                    // means that the clock was not kept.
                                    return later.played_at - earlier.played_at
                                        > std::chrono::nanoseconds(1s) / FRAME_RATE;
                                })
        == played.end();
    if (clock_kept) {
        const double host_seconds
            = std::chrono::duration<double>(last_taken - *first_taken).count();
        const double host_ppm
            = (static_cast<double>(points_taken) / (POINT_RATE * host_seconds) - 1.0) * 1e6;
        // Over 5 s, 5000 ppm is 25 ms of leeway for when this thread woke. A clock without drift
        // would measure about 0 and still fail.
        EXPECT_NEAR(host_ppm, 10000, 5000);
    }
    EXPECT_EQ(emulator().faults().clock_ppm, 10000);
}

TEST_F(FaultTest, AConditionStopsTheLightEngineUntilItIsOverAndCleared)
{
    // Both rows run on the same emulator, each with a new client. The stream and the client go at
    // the end of each round, and the condition has been ended and cleared by then, so the second
    // round starts with nothing in force.
    for (const auto& row : CONDITIONS) {
        SCOPED_TRACE(row.name);
        ScriptedClient client = greeted_client();
        auto stream = take_stream();
        const auto points = qde::testing::numbered_points(1000);
        ASSERT_TRUE(qde::testing::start_playing(client, points, 1000));

        emulator().apply(row.begins);
        EXPECT_TRUE(line_seen(row.line));
        // As by an emergency stop: the buffer emptied, playback idle.
        auto stopped = client.exchange(protocol::command::Ping {});
        EXPECT_EQ(stopped.dac_status.light_engine_state,
            dac::to_protocol(dac::LightEngine::EmergencyStop));
        EXPECT_EQ(stopped.dac_status.playback_state, dac::to_protocol(dac::Playback::Idle));
        EXPECT_EQ(flags(stopped), (row.latched | row.active).bits());
        EXPECT_EQ(client.exchange(protocol::command::PrepareStream {}).response, INVALID);
        EXPECT_EQ(client.exchange(protocol::command::DataRef { points }).response, INVALID);

        // Cleared while it lasts: acknowledged, and still stopped, saying why.
        auto refused = client.exchange(protocol::command::ClearEmergencyStop {});
        EXPECT_EQ(refused.response, ACK);
        EXPECT_EQ(refused.dac_status.light_engine_state,
            dac::to_protocol(dac::LightEngine::EmergencyStop));
        EXPECT_EQ(flags(refused), (row.latched | row.active).bits());

        // The end of the condition takes away only the active flag. The light engine stays stopped
        // until the client clears it.
        emulator().apply(row.ends);
        auto over = client.exchange(protocol::command::Ping {});
        EXPECT_EQ(flags(over), row.latched.bits());
        EXPECT_EQ(
            over.dac_status.light_engine_state, dac::to_protocol(dac::LightEngine::EmergencyStop));

        auto cleared = client.exchange(protocol::command::ClearEmergencyStop {});
        EXPECT_EQ(cleared.response, ACK);
        EXPECT_EQ(cleared.dac_status.light_engine_state, dac::to_protocol(dac::LightEngine::Ready));
        EXPECT_EQ(flags(cleared), 0);
        // The buffer was emptied: it holds only what is sent after the clear.
        EXPECT_EQ(client.exchange(protocol::command::PrepareStream {}).response, ACK);
        // The stream is prepared but not begun, so nothing plays and the fullness is exactly the
        // 1000 points just sent.
        EXPECT_EQ(client.exchange(protocol::command::DataRef { points }).dac_status.buffer_fullness,
            points.size());

        const auto faults = stream.statistics()->snapshot().faults;
        // Each session lists its own events, so the second round also has two and not four.
        ASSERT_EQ(faults.size(), 2u);
        EXPECT_EQ(faults[0].event, row.begins);
        EXPECT_EQ(faults[1].event, row.ends);
        EXPECT_LE(faults[0].since_start, faults[1].since_start);
    }
}

TEST_F(FaultTest, AConditionInForceStopsTheLightEngineFromTheGreetingOn)
{
    emulator().apply(qde::Interlock { true });
    ScriptedClient client(must(net::TcpStream::connect(DAC_ADDRESS)));
    const auto greeting = client.read_response();
    EXPECT_EQ(
        greeting.dac_status.light_engine_state, dac::to_protocol(dac::LightEngine::EmergencyStop));
    EXPECT_EQ(flags(greeting),
        (LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT
            | LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE)
            .bits());
    auto stream = take_stream();
    // The session's report says what it ran under from its start.
    const auto faults = stream.statistics()->snapshot().faults;
    // The interlock was opened before there was a session, yet it is listed as the session's first
    // event.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].event, qde::FaultEvent(qde::Interlock { true }));
    EXPECT_TRUE(emulator().faults().interlock_open);
}

TEST_F(FaultTest, AnswersLeaveTheLatencyAfterTheirCommandGiveOrTakeTheJitter)
{
    // The same times as the Latency event below, which is in milliseconds: the earliest answer has
    // to leave 15 to 25 ms after its command. JITTER / 2 divides whole milliseconds, so the spread
    // asked for is 2 ms.
    constexpr auto LATENCY = 20ms;
    constexpr auto JITTER = 5ms;
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    // Applied after the greeting, so that the pings are the only answers delayed and exactly 40
    // delays are expected.
    emulator().apply(qde::Latency { 20, 5 });
    constexpr int PINGS = 40;
    for (int n = 0; n < PINGS; ++n)
        ASSERT_EQ(client.exchange(protocol::command::Ping {}).response, ACK);

    std::vector<std::chrono::nanoseconds> delays;
    ASSERT_TRUE(wait_until(
        [&] {
            // The delays add up over the polls, because traced() returns each record once.
            for (const auto& record : traced(stream)) {
                if (record.answer_delay)
                    delays.push_back(*record.answer_delay);
            }
            return delays.size() == PINGS;
        },
        5000ms));
    std::sort(delays.begin(), delays.end());
    // Never early, and not all late: how late beyond its time an answer leaves is how late a busy
    // machine wakes the stream's thread, which a sanitizer on two loaded cores makes several
    // milliseconds now and then, so only the earliest answer is held to the window.
    EXPECT_GE(delays.front(), LATENCY - JITTER);
    EXPECT_LE(delays.front(), LATENCY + JITTER);
    // Spread over the jitter, not all at one delay.
    EXPECT_GE(delays.back() - delays.front(), JITTER / 2);

    // And taken away again.
    emulator().apply(qde::Latency { 0, 0 });
    ASSERT_EQ(client.exchange(protocol::command::Ping {}).response, ACK);
    EXPECT_TRUE(wait_until(
        [&] {
            // The trace also holds the Latency events themselves, so the last record must be
            // neither a fault nor a delayed answer: that is the ping just sent. If a poll finds
            // only the event, the next one finds the ping.
            auto records = traced(stream);
            return !records.empty() && !records.back().fault && !records.back().answer_delay;
        },
        3000ms));
}

// Events come from a thread of their own while the client streams, as from a control server.
TEST_F(FaultTest, EventsFromAnotherThreadWhileTheClientStreams)
{
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    const auto points = qde::testing::numbered_points(300);
    ASSERT_TRUE(qde::testing::start_playing(client, points, 6000));

    // Each round undoes its own latency and conditions and ends with the clock at -5000 ppm, which
    // is the state checked at the end.
    static const qde::FaultEvent EVENTS[]
        = { qde::ClockDrift { 5000 }, qde::Latency { 1, 1 }, qde::Interlock { true },
              qde::OverTemperature { true }, qde::Stall { 0.002 }, qde::Interlock { false },
              qde::OverTemperature { false }, qde::Latency { 0, 0 }, qde::ClockDrift { -5000 } };
    constexpr int ROUNDS = 30;
    std::thread applier([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            for (const auto& event : EVENTS)
                emulator().apply(event);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<bool> applying { true };
    // Reads the faults the whole time events are being applied. The values don't matter here, only
    // that reading and applying overlap.
    std::thread reader([&] {
        while (applying.load())
            (void)emulator().faults();
    });
    for (int n = 0; n < 200; ++n) {
        const auto answer = client.exchange(protocol::command::DataRef { points });
        // Commands may be refused while a condition is in force, so this asks only for some
        // answer, not for an ACK.
        EXPECT_NE(answer.response, protocol::DacResponse {}.response) << "no answer";
        if (answer.dac_status.light_engine_state
            == dac::to_protocol(dac::LightEngine::EmergencyStop))
            (void)client.exchange(protocol::command::ClearEmergencyStop {});
    }
    // The applier is joined first, so that the reader keeps reading until the last event.
    applier.join();
    applying.store(false);
    reader.join();

    // Every event is in the session, in the order applied.
    const auto faults = stream.statistics()->snapshot().faults;
    // 30 rounds of 9 events are 270 faults. Number 11, for example, must equal EVENTS[2], the
    // opened interlock of the second round.
    ASSERT_EQ(faults.size(), ROUNDS * std::size(EVENTS));
    for (std::size_t n = 0; n < faults.size(); ++n)
        EXPECT_EQ(faults[n].event, EVENTS[n % std::size(EVENTS)]) << n;
    // Over, and cleared, the light engine comes back.
    (void)client.exchange(protocol::command::ClearEmergencyStop {});
    EXPECT_EQ(client.exchange(protocol::command::Ping {}).dac_status.light_engine_state,
        dac::to_protocol(dac::LightEngine::Ready));
    const auto last = emulator().faults();
    EXPECT_EQ(last.clock_ppm, -5000);
    EXPECT_EQ(last.latency, qde::Latency {});
    EXPECT_FALSE(last.interlock_open || last.over_temperature);
    EXPECT_FALSE(stream.statistics()->has_ended());
}

TEST_F(FaultTest, TheGreetingLeavesTheLatencyAfterTheConnection)
{
    emulator().apply(qde::Latency { 300, 0 });
    // Connects by hand to time the greeting. Silence for 150 ms of the 300 ms latency leaves as
    // much again for a slow machine.
    ScriptedClient client(must(net::TcpStream::connect(DAC_ADDRESS)));
    // Nothing before the latency has passed; a greeting after it.
    EXPECT_FALSE(client.readable_within(150ms));
    EXPECT_EQ(client.read_response().response, ACK);
}

TEST_F(FaultTest, AClientWaitingForItsGreetingLosesItToALinkDown)
{
    // Ten times the wait below, so the greeting is still held back when the link goes down.
    emulator().apply(qde::Latency { 2000, 0 });
    ScriptedClient client(must(net::TcpStream::connect(DAC_ADDRESS)));
    // Accepted by now, and its greeting held back.
    EXPECT_FALSE(client.readable_within(200ms));
    emulator().apply(qde::LinkDown { 1 });
    std::uint8_t byte = 0;
    auto read = client.connection().read(std::span(&byte, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, io::ErrorKind::ConnectionReset);
}

TEST_F(FaultTest, AHeldGreetingNeitherHoldsUpTheEmulatorsEndNorOutlivesIt)
{
    // Longer than the 2 s allowed for the emulator's end, so an end that waited for the greeting
    // would fail the test.
    emulator().apply(qde::Latency { 5000, 0 });
    ScriptedClient client(must(net::TcpStream::connect(DAC_ADDRESS)));
    EXPECT_FALSE(client.readable_within(200ms));
    auto ended = std::async(std::launch::async, [&] { stop_emulator(); });
    EXPECT_EQ(ended.wait_for(2s), std::future_status::ready) << "the emulator's end waited";
    must(client.connection().set_read_timeout(3s));
    std::uint8_t byte = 0;
    auto read = client.connection().read(std::span(&byte, 1));
    // A closed connection reads as 0 bytes or fails; only a byte received would be a greeting.
    EXPECT_TRUE(!read || *read == 0) << "greeted by an emulator that has gone";
}

TEST_F(FaultTest, AStallOutlastsTheClientsReadTimeoutAndTheDacsOwn)
{
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    must(client.connection().set_read_timeout(1s));

    emulator().apply(qde::Stall { 2.5 });
    // Sent without reading the answer, so that the read that times out is the one below.
    client.send_command(protocol::command::Ping {});
    // The client's read times out, as a client's would on a DAC that stopped answering.
    std::uint8_t answer[protocol::DacResponse::SIZE];
    auto timed_out = client.connection().read_exact(answer);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, io::ErrorKind::WouldBlock);
    // The connection stays open and the answer comes once the stall is over.
    must(client.connection().set_read_timeout(5s));
    EXPECT_EQ(client.read_response().response, ACK);

    // Silent through a stall longer than the DAC's own read timeout, the client keeps its stream.
    emulator().apply(qde::Stall { 1.5 });
    // The client sends nothing until the emulator reports the stall over.
    ASSERT_TRUE(wait_until([&] { return !emulator().faults().stalled_until; }, 5000ms));
    EXPECT_EQ(client.exchange(protocol::command::Ping {}).response, ACK);
    EXPECT_FALSE(stream.statistics()->has_ended());
}

TEST_F(FaultTest, AResetEndsTheConnectionAtOnceAndTheNextClientIsServed)
{
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    emulator().apply(qde::Reset {});
    std::uint8_t byte = 0;
    auto read = client.connection().read(std::span(&byte, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, io::ErrorKind::ConnectionReset);
    // The client can see the reset before the session is marked as ended, so the snapshot waits
    // for that.
    ASSERT_TRUE(wait_until([&] { return stream.statistics()->has_ended(); }, 3000ms));
    const auto snapshot = stream.statistics()->snapshot();
    EXPECT_EQ(snapshot.end, qde::SessionEnd::Reset);
    ASSERT_EQ(snapshot.faults.size(), 1u);
    EXPECT_EQ(snapshot.faults[0].event, qde::FaultEvent(qde::Reset {}));
    // The reset is in the trace, after the session's commands.
    const auto records = traced(stream);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().fault, qde::FaultEvent(qde::Reset {}));

    {
        // Moved into a scope of its own to let go of the stream before the next client connects;
        // `stream` must not be used after this.
        auto released = std::move(stream);
    }
    ScriptedClient next = greeted_client();
    EXPECT_EQ(next.exchange(protocol::command::Ping {}).response, ACK);
}

// A file that can't be opened gives an empty string, on which the JSON parser throws, so a missing
// report fails the test.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(FaultTest, TheSessionsReportAndTraceListItsFaultsInOrder)
{
    emulator().apply(qde::Latency { 2, 0 });
    ScriptedClient client = greeted_client();
    auto stream = take_stream();
    quorvane::tests::TemporaryFolder folder;
    qde::recording::SessionRecorder recorder(folder.path() / "session", stream, [](auto&&) {});

    emulator().apply(qde::Interlock { true });
    EXPECT_EQ(client.exchange(protocol::command::Ping {}).response, ACK);
    emulator().apply(qde::Interlock { false });
    emulator().apply(qde::Reset {});
    // Takes frames until the stream is closed, so that the snapshot given to the recorder includes
    // the reset.
    while (!std::holds_alternative<qde::Closed>(stream.output().next_frame(5000ms))) { }
    (void)recorder.finish(stream.statistics()->snapshot());

    const auto report = nlohmann::json::parse(read_file(folder.path() / "session/report.json"));
    ASSERT_TRUE(report.contains("faults"));
    const auto& faults = report["faults"];
    ASSERT_EQ(faults.size(), 4u);
    // In force from the start, then as they came.
    EXPECT_EQ(faults[0]["time_s"], 0.0);
    // Compared as parsed JSON, so spacing and the order of keys don't matter.
    EXPECT_EQ(faults[0]["event"], nlohmann::json::parse(qde::to_json(qde::Latency { 2, 0 })));
    EXPECT_EQ(faults[1]["event"], nlohmann::json::parse(R"({"event": "interlock", "open": true})"));
    EXPECT_EQ(
        faults[2]["event"], nlohmann::json::parse(R"({"event": "interlock", "open": false})"));
    EXPECT_EQ(faults[3]["event"], nlohmann::json::parse(R"({"event": "reset"})"));
    for (std::size_t n = 1; n < faults.size(); ++n)
        EXPECT_LE(faults[n - 1]["time_s"].get<double>(), faults[n]["time_s"].get<double>());
    EXPECT_EQ(report["end"], "reset");

    // The trace has the same events between the commands, and the ping's delay.
    std::vector<std::string> kinds;
    std::istringstream trace(read_file(folder.path() / "session/trace.jsonl"));
    for (std::string line; std::getline(trace, line);) {
        const auto entry = nlohmann::json::parse(line);
        if (entry.contains("fault")) {
            kinds.push_back(entry["fault"]["event"].get<std::string>());
        } else {
            kinds.push_back(entry["command"].get<std::string>());
            // The latency has no jitter here, so 2 ms is a firm lower bound.
            EXPECT_GE(entry["answer_delay_ms"].get<double>(), 2.0);
        }
    }
    EXPECT_EQ(
        kinds, (std::vector<std::string> { "latency", "interlock", "ping", "interlock", "reset" }));
}

TEST_F(FaultTest, ALinkDownRefusesConnectionsAndSilencesBroadcastsForItsTime)
{
    DatagramReceiver discovery({ net::Ipv4Address::LOCALHOST, protocol::DISCOVERY_PORT });
    // Shows that broadcasts do arrive; without this the silence checked later would prove nothing.
    ASSERT_TRUE(discovery.next(3000ms));
    ScriptedClient client = greeted_client();
    auto stream = take_stream();

    emulator().apply(qde::LinkDown { 2.5 });
    std::uint8_t byte = 0;
    auto read = client.connection().read(std::span(&byte, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, io::ErrorKind::ConnectionReset);
    {
        auto released = std::move(stream);
    }

    // A second is not enough for the next tick to slip through, and no client is let in.
    const auto down_until = *emulator().faults().link_down_until;
    // Takes the broadcasts already queued from before the link went down, until 100 ms pass
    // without one.
    while (discovery.next(100ms)) { }
    auto refused = net::TcpStream::connect(DAC_ADDRESS);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, io::ErrorKind::ConnectionRefused);
    // The check listens for 1 s, so it is made only if at least 1.2 s of the link's time down is
    // left. On a machine too slow for that it is skipped, since a broadcast could then rightly
    // arrive.
    if (std::chrono::steady_clock::now() + 1200ms < down_until) {
        EXPECT_FALSE(discovery.next(1000ms));
    }

    // Then as after power-up: announced, and a client greeted with the initial status.
    ASSERT_TRUE(discovery.next(4000ms));
    EXPECT_GE(std::chrono::steady_clock::now(), down_until);
    std::optional<net::TcpStream> connection;
    // Tries again for up to 3 s and keeps the first connection that succeeds, in case the port is
    // not yet open when the broadcast arrives.
    ASSERT_TRUE(wait_until(
        [&] {
            auto connected = net::TcpStream::connect(DAC_ADDRESS);
            if (connected)
                connection.emplace(std::move(*connected));
            return connected.has_value();
        },
        3000ms));
    ScriptedClient after(std::move(*connection));
    const auto greeting = after.read_response();
    EXPECT_EQ(greeting.response, ACK);
    EXPECT_EQ(greeting.dac_status, protocol::DacStatus {});
    EXPECT_TRUE(line_seen("fault: link down for 2.5 s"));
}

}
