/*
 * Checks how fault events are read from JSON, written back, described in words and refused, first
 * one at a time and then as scenario lists with a DAC and a time for each event. Tables of rows
 * drive the larger tests, and each row's name goes into the trace so that a failure says which
 * input broke. Error messages are mostly compared as whole strings, so a change of wording in the
 * parser needs the same change here. The scenario tests build on the single-event ones: their
 * messages put an event number, and for a file its path, before the same field text.
 */
#include <quorvane_dac_emulator/faults.h>
#include <quorvane_test_support/files.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace qde = quorvane_dac_emulator;
namespace io = quorvane::io;
using quorvane::tests::must;

namespace {

// The input text need not match the written text: a row may order its keys differently, add spaces
// or leave out an optional field, and still has one written form.
struct EventRow {
    const char* name;
    const char* json;
    qde::FaultEvent event;
    // Its own JSON form, as written back.
    const char* written;
    const char* described;
};

// The slow drift row puts "ppm" before "event", yet both are written with "event" first. Latency
// without jitter reads as 0 and is written out as "jitter_ms":0, while its description drops the
// jitter. A positive drift is described with a plus sign, zero with none.
const std::vector<EventRow> EVENTS {
    { "drift fast", R"({"event": "clock-drift", "ppm": 100})", qde::ClockDrift { 100 },
        R"({"event":"clock-drift","ppm":100})", "clock drift +100 ppm" },
    { "drift slow, the limit", R"({"ppm": -100000, "event": "clock-drift"})",
        qde::ClockDrift { -100000 }, R"({"event":"clock-drift","ppm":-100000})",
        "clock drift -100000 ppm" },
    { "drift back to the host's clock", R"({"event": "clock-drift", "ppm": 0})",
        qde::ClockDrift { 0 }, R"({"event":"clock-drift","ppm":0})", "clock drift 0 ppm" },
    { "latency with jitter", R"({"event": "latency", "ms": 20, "jitter_ms": 2.5})",
        qde::Latency { 20, 2.5 }, R"({"event":"latency","ms":20,"jitter_ms":2.5})",
        "latency 20 ms ± 2.5 ms" },
    { "latency without jitter", R"({"event": "latency", "ms": 7})", qde::Latency { 7, 0 },
        R"({"event":"latency","ms":7,"jitter_ms":0})", "latency 7 ms" },
    { "interlock open", R"({"event": "interlock", "open": true})", qde::Interlock { true },
        R"({"event":"interlock","open":true})", "interlock open" },
    { "interlock closed", R"({"event": "interlock", "open": false})", qde::Interlock { false },
        R"({"event":"interlock","open":false})", "interlock closed" },
    { "over-temperature", R"({"event": "over-temperature", "on": true})",
        qde::OverTemperature { true }, R"({"event":"over-temperature","on":true})",
        "over-temperature on" },
    { "link down", R"({"event": "link-down", "seconds": 3})", qde::LinkDown { 3 },
        R"({"event":"link-down","seconds":3})", "link down for 3 s" },
    { "stall", R"({"event": "stall", "seconds": 0.5})", qde::Stall { 0.5 },
        R"({"event":"stall","seconds":0.5})", "stall for 0.5 s" },
    { "reset", R"({"event": "reset"})", qde::Reset {}, R"({"event":"reset"})", "reset" },
};

TEST(FaultEvent, ReadsWritesAndDescribesEveryEvent)
{
    for (const auto& row : EVENTS) {
        SCOPED_TRACE(row.name);
        const qde::FaultEvent event = must(qde::parse_fault_event(row.json));
        EXPECT_EQ(event, row.event);
        // An exact text comparison, so key order, spacing and number format all count: 2.5 must
        // come back as 2.5 and 20 as 20, not 20.0.
        EXPECT_EQ(qde::to_json(event), row.written);
        // Reading the written text again shows that the parser accepts the writer's output and
        // that no field is lost on the way, which the text comparison alone would not show.
        EXPECT_EQ(must(qde::parse_fault_event(qde::to_json(event))), event);
        EXPECT_EQ(qde::describe(event), row.described);
    }
}

// Serves both lone events and scenarios; the message is the full text expected, not a part of it.
struct RefusalRow {
    const char* name;
    const char* json;
    const char* message;
};

// A missing field and a wrong value share their wording, and "not ..." is added only when a value
// was found. The first row's input is ten characters long, so the parse error falls at column 11.
// The jitter's upper bound comes from the same event: with "ms" 2, a jitter of 3 is refused and
// the message shows the 2. The misspelt "second" also leaves "seconds" missing, and the row
// expects the unknown field to be the one reported.
const std::vector<RefusalRow> REFUSED_EVENTS {
    { "not JSON", R"({"event": )",
        "not JSON: parse error at line 1, column 11: syntax error while parsing value - "
        "unexpected end of input; expected '[', '{', or a literal" },
    { "not an object", "[]", R"(expected a JSON object with "event")" },
    { "no event", R"({"ppm": 5})",
        R"("event": expected one of "clock-drift", "latency", "interlock", "over-temperature", )"
        R"("link-down", "stall", "reset")" },
    { "unknown event", R"({"event": "meltdown"})",
        R"("event": expected one of "clock-drift", "latency", "interlock", "over-temperature", )"
        R"("link-down", "stall", "reset", not "meltdown")" },
    { "drift beyond the limit", R"({"event": "clock-drift", "ppm": 100001})",
        R"("ppm": expected a whole number of parts per million from -100000 to 100000, not 100001)" },
    { "drift as a fraction", R"({"event": "clock-drift", "ppm": 1.5})",
        R"("ppm": expected a whole number of parts per million from -100000 to 100000, not 1.5)" },
    { "drift missing", R"({"event": "clock-drift"})",
        R"("ppm": expected a whole number of parts per million from -100000 to 100000)" },
    { "latency as text", R"({"event": "latency", "ms": "5"})",
        R"("ms": expected a number of milliseconds from 0 to 10000, not "5")" },
    { "latency negative", R"({"event": "latency", "ms": -1})",
        R"("ms": expected a number of milliseconds from 0 to 10000, not -1)" },
    { "jitter beyond the latency", R"({"event": "latency", "ms": 2, "jitter_ms": 3})",
        R"("jitter_ms": expected a number of milliseconds from 0 to "ms" (2), not 3)" },
    { "interlock as a number", R"({"event": "interlock", "open": 1})",
        R"("open": expected true or false, not 1)" },
    { "over-temperature missing", R"({"event": "over-temperature"})",
        R"("on": expected true or false)" },
    { "link down of no time", R"({"event": "link-down", "seconds": 0})",
        R"("seconds": expected a number of seconds above 0, at most 3600, not 0)" },
    { "stall too long", R"({"event": "stall", "seconds": 3601})",
        R"("seconds": expected a number of seconds above 0, at most 3600, not 3601)" },
    { "misspelt field", R"({"event": "stall", "second": 2})",
        R"("second": expected no such field in a "stall" event, which has "event", "seconds")" },
    { "a scenario's field in a lone event", R"({"event": "reset", "at": 2})",
        R"("at": expected no such field in a "reset" event, which has "event")" },
};

TEST(FaultEvent, RefusesAMalformedEventNamingTheFieldAndWhatWasExpected)
{
    for (const auto& row : REFUSED_EVENTS) {
        SCOPED_TRACE(row.name);
        auto parsed = qde::parse_fault_event(row.json);
        // The error is read only after this check. ASSERT leaves the whole test, so a row accepted
        // by mistake also keeps the later rows from running, while a failed EXPECT lets them go
        // on.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, io::ErrorKind::InvalidData);
        EXPECT_EQ(parsed.error().message, row.message);
    }
}

TEST(Scenario, ReadsEachEventWithItsDacAndItsTime)
{
    const auto scenario = must(qde::parse_scenario(R"([
        {"event": "latency", "ms": 20, "jitter_ms": 5, "at": 0},
        {"event": "interlock", "open": true, "dac": 2, "after": 12.5},
        {"event": "reset", "after_points": 30000}
    ])"));
    // Entries keep the order of the list. An event without "dac" holds nullopt rather than a
    // default number, and each of the three time fields gives its own type, so 12.5 seconds and
    // 30000 points cannot be confused.
    const std::vector<qde::ScheduledFault> expected {
        { std::nullopt, qde::AtSeconds { 0 }, qde::Latency { 20, 5 } },
        { 2, qde::AfterSeconds { 12.5 }, qde::Interlock { true } },
        { std::nullopt, qde::AfterPoints { 30000 }, qde::Reset {} },
    };
    EXPECT_EQ(scenario, expected);
    // An empty list is a valid scenario with no events, not an error.
    EXPECT_TRUE(must(qde::parse_scenario("[]")).empty());
}

TEST(Scenario, RefusesAMalformedFileWithTheEventsIndexTheFieldAndWhatWasExpected)
{
    // Events are numbered from 1, so the bad second entry is "event 2", and one bad entry refuses
    // the whole list even when the first is good. With both "at" and "after" given, the later one
    // is named. The fields allowed here include "dac" and the times, which a lone event refuses.
    const std::vector<RefusalRow> rows {
        { "not a list", R"({"event": "reset", "at": 0})", "expected a JSON list of events" },
        { "an entry that is no object", R"([{"event": "reset", "at": 0}, 5])",
            R"(event 2: expected a JSON object with "event", not 5)" },
        { "a bad event", R"([{"event": "stall", "seconds": -2, "at": 1}])",
            R"(event 1: "seconds": expected a number of seconds above 0, at most 3600, not -2)" },
        { "no time", R"([{"event": "reset"}])",
            R"(event 1: "at": expected one of "at", "after" and "after_points")" },
        { "two times", R"([{"event": "reset", "at": 1, "after": 2}])",
            R"(event 1: "after": expected only one of "at", "after" and "after_points")" },
        { "a time before the start", R"([{"event": "reset", "after": -1}])",
            R"(event 1: "after": expected a number of seconds from 0, not -1)" },
        { "points as a fraction", R"([{"event": "reset", "after_points": 2.5}])",
            R"(event 1: "after_points": expected a whole number of points from 0, not 2.5)" },
        { "DAC 0", R"([{"event": "reset", "at": 0, "dac": 0}])",
            R"(event 1: "dac": expected a DAC's number in the rig, from 1, not 0)" },
        { "an unknown field", R"([{"event": "reset", "at": 0, "dacs": 1}])",
            R"(event 1: "dacs": expected no such field in a "reset" event, which has "event", )"
            R"("dac", "at", "after", "after_points")" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = qde::parse_scenario(row.json);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, io::ErrorKind::InvalidData);
        EXPECT_EQ(parsed.error().message, row.message);
    }
}

TEST(Scenario, RefusesADacBeyondTheRig)
{
    const char* scenario = R"([{"event": "reset", "at": 0, "dac": 3}])";
    // The second argument is the number of DACs in the rig, and the bound is inclusive: DAC 3
    // passes with 3 and is refused with 2.
    EXPECT_TRUE(qde::parse_scenario(scenario, 3));
    auto parsed = qde::parse_scenario(scenario, 2);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(
        parsed.error().message, R"(event 1: "dac": expected a DAC of the rig, from 1 to 2, not 3)");
}

TEST(Scenario, ReadsAFileAndNamesItInErrors)
{
    quorvane::tests::TemporaryFolder folder;
    const auto file = folder.path() / "scenario.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(file) << R"([{"event": "stall", "seconds": 2, "after": 1}])";
    // Wrapping the stall in a FaultEvent gives both sides of the comparison the same type.
    EXPECT_EQ(must(qde::read_scenario(file)).at(0).event, qde::FaultEvent(qde::Stall { 2 }));

    // Opening the file again empties it first; otherwise the end of the longer first text would
    // remain after this one.
    std::ofstream(file) << R"([{"event": "stall", "after": 1}])";
    auto malformed = qde::read_scenario(file);
    ASSERT_FALSE(malformed);
    // The path comes first, then the event's number, then the field. "seconds" is absent, so no
    // "not ..." follows.
    EXPECT_EQ(malformed.error().message,
        file.string()
            + R"(: event 1: "seconds": expected a number of seconds above 0, at most 3600)");

    // This name is never written in the folder, and the failure must be told apart from bad
    // content: NotFound rather than InvalidData.
    auto missing = qde::read_scenario(folder.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
}

}
