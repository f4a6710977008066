/*
 * These tests fix the JSON text of two outputs: the report of a whole session and the trace lines
 * of single commands or faults. The report tests start from one shared snapshot, change the parts
 * they are about, pass it through report_json or report_json_within and parse the result back. The
 * trace tests fill a CommandRecord and parse what trace_line returns. Comparing parsed values
 * leaves spacing and number formatting free, so key order and line breaks are checked separately
 * on their own.
 */
#include "recording/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::recording {
namespace {

using nlohmann::json;
using quorvane::protocol::command::CommandKind;

// Takes an ordered_json because it keeps keys in the order of the text. A plain json object sorts
// them by name, and the order under test would be lost.
std::vector<std::string> keys(const nlohmann::ordered_json& object)
{
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items())
        names.push_back(key);
    return names;
}

// The counts agree with each other, so keep them so when changing one. The 49 commands match 44 +
// 1 + 4 responses, and the 20100 points received are 19900 kept, 150 dropped and 50 refused. The
// 60 frames played are 19 empty ones plus the 40 recorded and 1 not recorded that the first test
// puts in its Outcome.
StatisticsSnapshot played_session()
{
    StatisticsSnapshot snapshot;
    // 2024-05-01T12:34:56.789Z
    snapshot.started
        = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896789));
    // Chosen to tell rounding from truncation: added to the start it gives 12:34:59.999987654,
    // which would become 12:35:00.000 if the end time were rounded to the nearest millisecond.
    snapshot.duration = std::chrono::nanoseconds(3210987654);
    snapshot.end = SessionEnd::Closed;
    // The values are positional. The first test reads them back as prepare, begin, point_rate,
    // data, stop, emergency_stop, clear_emergency_stop, ping and unknown, so a reordering of the
    // counters shows up there.
    snapshot.commands = { 1, 1, 1, 40, 1, 0, 0, 2, 3 };
    snapshot.responses = { 44, 1, 4 };
    snapshot.points_received = 20100;
    snapshot.points_kept = 19900;
    snapshot.points_dropped = 150;
    snapshot.points_refused = 50;
    snapshot.points_played = 19900;
    snapshot.frames_played = 60;
    snapshot.frames_empty = 19;
    snapshot.frames_underflowed = 20;
    snapshot.frames_drained_at_end = 19;
    snapshot.point_rates = { 30000, 100000 };
    snapshot.buffer_fullness = FullnessSummary { 0, 1300, 1800 };
    return snapshot;
}

// The exact key list also proves what is absent: with no error, no faults and nothing left out,
// the report has none of the optional keys that the later tests look for.
TEST(Report, HasEveryKeyInItsPlaceWithTheSessionsValues)
{
    const Outcome outcome { .frames_recorded = 40,
        .frames_not_recorded = 1,
        .commands_not_traced = std::nullopt,
        .error = std::nullopt };
    const DacIdentity dac { .address = { { 127, 0, 0, 2 } },
        .mac_address = quorvane::dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBD }) };
    const json report = json::parse(report_json("127.0.0.1:54321", played_session(), outcome, dac));

    // In the order a reader of the file expects.
    EXPECT_EQ(keys(nlohmann::ordered_json::parse(
                  report_json("127.0.0.1:54321", played_session(), outcome, dac))),
        (std::vector<std::string> { "dac", "client", "started", "ended", "duration_s", "end",
            "commands", "responses", "points", "frames", "point_rates", "buffer_fullness" }));
    EXPECT_EQ(report["dac"],
        json::parse(R"({"address": "127.0.0.2", "mac_address": "12:34:56:78:9A:BD"})"));
    EXPECT_EQ(report["client"], "127.0.0.1:54321");
    EXPECT_EQ(report["started"], "2024-05-01T12:34:56.789Z");
    // Both times to the millisecond below.
    EXPECT_EQ(report["ended"], "2024-05-01T12:34:59.999Z");
    // Unlike the two times, the duration is rounded, to the microsecond: 3.210987654 s becomes
    // 3.210988.
    EXPECT_DOUBLE_EQ(report["duration_s"].get<double>(), 3.210988);
    EXPECT_EQ(report["end"], "closed");
    EXPECT_EQ(report["commands"],
        json::parse(R"({"prepare": 1, "begin": 1, "point_rate": 1, "data": 40, "stop": 1,
            "emergency_stop": 0, "clear_emergency_stop": 0, "ping": 2, "unknown": 3})"));
    EXPECT_EQ(report["responses"], json::parse(R"({"ack": 44, "buffer_full": 1, "invalid": 4})"));
    EXPECT_EQ(report["points"],
        json::parse(R"({"received": 20100, "kept": 19900, "dropped": 150, "refused": 50,
            "played": 19900})"));
    EXPECT_EQ(report["frames"],
        json::parse(R"({"played": 60, "empty": 19, "underflowed": 20, "drained_at_end": 19,
            "recorded": 40, "not_recorded": 1})"));
    EXPECT_EQ(report["point_rates"], json::parse("[30000, 100000]"));
    EXPECT_EQ(report["buffer_fullness"], json::parse(R"({"min": 0, "median": 1300, "max": 1800})"));
}

TEST(Report, SaysWhatStoppedTheRecordingAndWhatWasNotTraced)
{
    StatisticsSnapshot snapshot = played_session();
    // Without a fullness summary the key stays in the report with null members, so a reader finds
    // the same shape in every case.
    snapshot.buffer_fullness.reset();
    snapshot.point_rates_not_kept = 7;
    const Outcome outcome { .frames_recorded = 3,
        .frames_not_recorded = 57,
        .commands_not_traced = 2,
        .error = "write frames.ild: No space left on device" };
    const json report = json::parse(report_json("127.0.0.1:1", snapshot, outcome));
    EXPECT_EQ(report["recording_error"], "write frames.ild: No space left on device");
    EXPECT_EQ(report["commands_not_traced"], 2);
    EXPECT_EQ(report["point_rates_not_kept"], 7);
    // No frame played, no fullness to tell.
    EXPECT_EQ(
        report["buffer_fullness"], json::parse(R"({"min": null, "median": null, "max": null})"));
}

// A report of a long rate log, cut to the room a full disk left it, is still whole JSON: the rates
// that did not fit are the newest, and counted with those the log had no room for.
TEST(Report, CutToARoomLeavesOutTheNewestRatesAndCountsThem)
{
    StatisticsSnapshot snapshot = played_session();
    snapshot.point_rates.clear();
    // The rates rise by one, so the kept ones can be recognised as the oldest. Each has ten
    // digits, which makes 40960 characters of digits alone, well over the room of 16384, and the
    // largest, 4000004095, still fits in 32 bits.
    for (std::uint32_t n = 0; n < 4096; ++n)
        snapshot.point_rates.push_back(4000000000u + n);
    snapshot.point_rates_not_kept = 5;
    Outcome outcome;
    outcome.frames_recorded = 3;
    outcome.frames_not_recorded = 57;
    const std::string whole = report_json("127.0.0.1:1", snapshot, outcome);
    ASSERT_GT(whole.size(), 16384u);
    // The limit is inclusive: a room of exactly the full size changes nothing. It also shows that
    // an empty identity gives the same text as leaving the argument out.
    EXPECT_EQ(report_json_within("127.0.0.1:1", snapshot, outcome, {}, whole.size()), whole);

    const std::string cut = report_json_within("127.0.0.1:1", snapshot, outcome, {}, 16384);
    EXPECT_LE(cut.size(), 16384u);
    const json report = json::parse(cut);
    const auto rates = report["point_rates"].get<std::vector<std::uint32_t>>();
    // Both bounds are needed. An empty list would pass the prefix comparison below, and a full one
    // would mean that nothing was cut.
    ASSERT_GT(rates.size(), 0u);
    ASSERT_LT(rates.size(), 4096u);
    EXPECT_TRUE(std::equal(rates.begin(), rates.end(), snapshot.point_rates.begin()));
    // The rates cut here add to the 5 already missing from the log. If 1000 were kept, the count
    // would be 5 + 4096 - 1000 = 3101.
    EXPECT_EQ(report["point_rates_not_kept"], 5 + 4096 - rates.size());
    EXPECT_EQ(report["frames"]["recorded"], 3);
}

// A full fault log outgrows the room even with no rate kept: its newest events go too.
TEST(Report, CutToARoomLeavesOutTheNewestFaultsOnceNoRateIsLeft)
{
    StatisticsSnapshot snapshot = played_session();
    snapshot.point_rates.assign(4096, 4000000000u);
    // Fault n happens at n milliseconds, so the time of the last one kept tells which end of the
    // list was cut.
    for (int n = 0; n < 1024; ++n)
        snapshot.faults.push_back({ std::chrono::milliseconds(n), Latency { 20.125, 5.5 } });
    snapshot.faults_not_kept = 3;
    const std::string cut = report_json_within("127.0.0.1:1", snapshot, {}, {}, 16384);
    EXPECT_LE(cut.size(), 16384u);
    const json report = json::parse(cut);
    EXPECT_EQ(report["point_rates"], json::array());
    EXPECT_EQ(report["point_rates_not_kept"], 4096);
    const auto& faults = report["faults"];
    ASSERT_GT(faults.size(), 0u);
    ASSERT_LT(faults.size(), 1024u);
    // With the oldest kept, the last of 300 faults would be number 299, at 0.299 s.
    EXPECT_EQ(faults.back()["time_s"], static_cast<double>(faults.size() - 1) / 1000);
    EXPECT_EQ(report["faults_not_kept"], 3 + 1024 - faults.size());
}

TEST(Report, ListsTheSessionsFaultsWithTheirTimes)
{
    EXPECT_FALSE(json::parse(report_json("127.0.0.1:1", played_session(), {})).contains("faults"));

    StatisticsSnapshot snapshot = played_session();
    snapshot.faults = {
        { std::chrono::nanoseconds(0), Latency { 20, 5 } },
        { std::chrono::milliseconds(1250), Interlock { true } },
        { std::chrono::milliseconds(3000), Reset {} },
    };
    snapshot.faults_not_kept = 4;
    const json report = json::parse(report_json("127.0.0.1:1", snapshot, {}));
    // A JSON number compares equal whether it is written as an integer or a float, so 3 here also
    // matches 3.0 in the report.
    EXPECT_EQ(report["faults"], json::parse(R"([
        {"time_s": 0, "event": {"event": "latency", "ms": 20, "jitter_ms": 5}},
        {"time_s": 1.25, "event": {"event": "interlock", "open": true}},
        {"time_s": 3, "event": {"event": "reset"}}])"));
    EXPECT_EQ(report["faults_not_kept"], 4);
}

TEST(Trace, AFaultIsALineOfItsOwnAndAHeldAnswerSaysItsDelay)
{
    tap::CommandRecord fault;
    fault.since_start = std::chrono::milliseconds(2500);
    fault.fault = Stall { 2 };
    // The whole object is compared, so a fault line must carry no command, opcode, response or
    // status.
    EXPECT_EQ(json::parse(trace_line(fault)),
        json::parse(R"({"time_s": 2.5, "fault": {"event": "stall", "seconds": 2}})"));

    tap::CommandRecord ping;
    ping.kind = CommandKind::Ping;
    ping.opcode = 0x3F;
    ping.response = 0x61;
    // An answer that was not held has no delay key at all, rather than a zero.
    EXPECT_FALSE(json::parse(trace_line(ping)).contains("answer_delay_ms"));
    ping.answer_delay = std::chrono::microseconds(20345);
    EXPECT_EQ(json::parse(trace_line(ping))["answer_delay_ms"], 20.345);
}

// Builds a record with the time and status that the table test expects in every row. Status fields
// not set here are expected as 0 there, and the fields that belong to one kind of command are left
// for the caller to fill.
tap::CommandRecord record(CommandKind kind, std::uint8_t opcode, std::uint8_t response)
{
    tap::CommandRecord record;
    record.since_start = std::chrono::microseconds(1500);
    record.kind = kind;
    record.opcode = opcode;
    record.response = response;
    record.status.playback_state = 2;
    record.status.buffer_fullness = 900;
    record.status.point_rate = 30000;
    return record;
}

// One row of the table. The fields member is JSON holding just what is particular to the command;
// the loop adds the members common to all rows before comparing.
struct TraceCase {
    const char* name;
    tap::CommandRecord record;
    const char* fields;
};

TEST(Trace, OneLinePerCommandWithItsFieldsAndItsAnswer)
{
    tap::CommandRecord begin = record(CommandKind::Begin, 0x62, 0x61);
    begin.low_water_mark = 450;
    begin.point_rate = 30000;
    tap::CommandRecord rate = record(CommandKind::PointRate, 0x74, 0x61);
    rate.point_rate = 100000;
    tap::CommandRecord data = record(CommandKind::Data, 0x64, 0x46);
    data.point_count = 2;
    // Every channel has its own number across both points, so two swapped channels or points
    // cannot pass. The negative x checks the sign, and control 0x8000 must come out as 32768, not
    // as a negative number.
    data.first
        = { .control = 0, .x = -1, .y = 2, .i = 3, .r = 4, .g = 5, .b = 6, .u1 = 7, .u2 = 8 };
    data.last = {
        .control = 0x8000, .x = 9, .y = 10, .i = 11, .r = 12, .g = 13, .b = 14, .u1 = 15, .u2 = 16
    };
    // With no points, the line says 0 and leaves out first and last.
    tap::CommandRecord empty_data = record(CommandKind::Data, 0x64, 0x61);

    const std::vector<TraceCase> cases = {
        { "begin", begin, R"({"low_water_mark": 450, "point_rate": 30000})" },
        { "point rate", rate, R"({"point_rate": 100000})" },
        { "data", data,
            R"({"points": 2,
                "first": {"x": -1, "y": 2, "r": 4, "g": 5, "b": 6, "i": 3, "u1": 7, "u2": 8, "control": 0},
                "last": {"x": 9, "y": 10, "r": 12, "g": 13, "b": 14, "i": 11, "u1": 15, "u2": 16,
                         "control": 32768}})" },
        { "data without points", empty_data, R"({"points": 0})" },
        { "ping", record(CommandKind::Ping, 0x3F, 0x61), "{}" },
        { "unknown byte", record(CommandKind::Unknown, 0xFF, 0x49), "{}" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string text = trace_line(row.record);
        // One record must stay one line, so the text may hold no line break, not even at its end.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        json expected = json::parse(row.fields);
        expected["time_s"] = 0.0015;
        expected["command"] = std::string(name(row.record.kind));
        expected["opcode"] = row.record.opcode;
        // The result of response_kind is dereferenced unchecked, so a new row needs a response
        // byte that it recognises. Since the expected words come from name(), their spelling is
        // not fixed by this test.
        expected["response"] = std::string(name(*response_kind(row.record.response)));
        expected["status"] = json::parse(R"({"protocol": 0, "light_engine_state": 0,
            "playback_state": 2, "source": 0, "light_engine_flags": 0, "playback_flags": 0,
            "source_flags": 0, "buffer_fullness": 900, "point_rate": 30000, "point_count": 0})");
        EXPECT_EQ(json::parse(text), expected);
    }
}

}
}
