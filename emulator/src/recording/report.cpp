/*
 * Turns what a session gathered into text: an indented JSON report, CSV lines for frames and
 * single-line JSON for commands and faults. The functions do no file access and share no state;
 * each builds a string from its arguments, and `SessionRecorder::Writer` writes it out. Frame and
 * trace lines are made while the hand-offs are drained, the report once that is over, as it
 * carries the final counts. When the full report cannot be written and is longer than the room
 * reserved for it, `report_json_within` builds it again from a copy of the statistics with
 * shortened logs.
 */
#include "recording/report.h"

#include "faults/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorvane_dac_emulator::recording {

namespace {

using quorvane::protocol::command::COMMAND_KINDS;
using quorvane::protocol::command::CommandKind;

// Keys stay in the order written, which is the order a reader of the file expects them in.
using json = nlohmann::ordered_json;

// Rounds in microseconds, then scales to seconds: 1234567890 ns becomes 1234567.89, rounds to
// 1234568 and gives 1.234568.
double seconds(std::chrono::nanoseconds duration)
{
    // To the microsecond: finer digits would only be noise of the clocks.
    return std::round(static_cast<double>(duration.count()) / 1e3) / 1e6;
}

json point_json(const quorvane::protocol::DacPoint& point)
{
    // A braced list made up only of pairs that begin with a string becomes a JSON object, not an
    // array; a stray element of another shape would change that.
    return json { { "x", point.x }, { "y", point.y }, { "r", point.r }, { "g", point.g },
        { "b", point.b }, { "i", point.i }, { "u1", point.u1 }, { "u2", point.u2 },
        { "control", point.control } };
}

json status_json(const quorvane::protocol::DacStatus& status)
{
    return json { { "protocol", status.protocol },
        { "light_engine_state", status.light_engine_state },
        { "playback_state", status.playback_state }, { "source", status.source },
        { "light_engine_flags", status.light_engine_flags },
        { "playback_flags", status.playback_flags }, { "source_flags", status.source_flags },
        { "buffer_fullness", status.buffer_fullness }, { "point_rate", status.point_rate },
        { "point_count", status.point_count } };
}

// A response byte that matches no known kind still gives a readable line, but its number is not
// kept in the trace.
std::string response_name(std::uint8_t response)
{
    if (auto kind = response_kind(response))
        return std::string(name(*kind));
    return "unknown";
}

// Cuts `log` to the most of its oldest entries with which `report()` fits in `bytes`, counting the
// rest in `not_kept`, and returns that report; with the log empty where nothing of it fits. The
// whole log must not fit. Found by halving: a dozen reports for the longest log.
template <typename Log, typename Report>
std::string keep_what_fits(
    Log& log, std::uint64_t& not_kept, const Report& report, std::size_t bytes)
{
    // Trials shorten and lengthen `log` in turn, so each one refills it from this untouched copy.
    const Log whole = log;
    const std::uint64_t counted = not_kept;
    // `report` must read the same `log` and `not_kept` that are changed here, or each trial would
    // give the same text. The count starts again from `counted`, so trials do not add up.
    const auto keeping = [&](std::size_t entries) {
        log.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(entries));
        not_kept = counted + (whole.size() - entries);
        return report();
    };
    // `fits` entries are known to fit, or are 0 and untested; `too_many` are known not to. With 10
    // entries of which 6 fit, the trials are 5, 7 and 6, which leaves 6 kept and 4 more counted in
    // `not_kept`.
    std::size_t fits = 0;
    std::size_t too_many = whole.size();
    while (too_many - fits > 1) {
        const std::size_t middle = fits + (too_many - fits) / 2;
        (keeping(middle).size() <= bytes ? fits : too_many) = middle;
    }
    // The last trial may have been one that was too long, so the log, the count and the text are
    // set once more for the final number.
    return keeping(fits);
}

}

std::string iso8601_utc(std::chrono::system_clock::time_point time)
{
    const auto since_epoch
        = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Floor, not a cast, which rounds towards zero: for a time 1 ms before the epoch it gives
    // second -1 and 999 ms, so the milliseconds are never negative.
    auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto milliseconds = (since_epoch - whole_seconds).count();
    const std::time_t clock_time = whole_seconds.count();
    std::tm utc {};
    ::gmtime_r(&clock_time, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        static_cast<int>(milliseconds));
    return text;
}

std::string report_json(const std::string& client, const StatisticsSnapshot& statistics,
    const Outcome& outcome, const DacIdentity& dac)
{
    json commands = json::object();
    for (std::size_t kind = 0; kind < COMMAND_KINDS; ++kind)
        commands[std::string(name(static_cast<CommandKind>(kind)))] = statistics.commands[kind];
    json responses = json::object();
    for (std::size_t kind = 0; kind < RESPONSE_KINDS; ++kind)
        responses[std::string(name(static_cast<ResponseKind>(kind)))] = statistics.responses[kind];

    // The three keys stay, as nulls, when no fullness was measured.
    json fullness = { { "min", nullptr }, { "median", nullptr }, { "max", nullptr } };
    if (statistics.buffer_fullness) {
        fullness = { { "min", statistics.buffer_fullness->min },
            { "median", statistics.buffer_fullness->median },
            { "max", statistics.buffer_fullness->max } };
    }

    // Worked out from the start and the duration, so that the three agree in the report. The cast
    // is needed where the system clock ticks more coarsely than the duration.
    const auto ended = statistics.started
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(statistics.duration);
    json report = {
        { "dac",
            { { "address", dac.address.to_string() },
                { "mac_address", quorvane::dac::to_string(dac.mac_address) } } },
        { "client", client },
        { "started", iso8601_utc(statistics.started) },
        { "ended", iso8601_utc(ended) },
        { "duration_s", seconds(statistics.duration) },
        { "end", statistics.end ? std::string(name(*statistics.end)) : std::string("running") },
        { "commands", commands },
        { "responses", responses },
        { "points",
            { { "received", statistics.points_received }, { "kept", statistics.points_kept },
                { "dropped", statistics.points_dropped }, { "refused", statistics.points_refused },
                { "played", statistics.points_played } } },
        { "frames",
            { { "played", statistics.frames_played }, { "empty", statistics.frames_empty },
                { "underflowed", statistics.frames_underflowed },
                { "drained_at_end", statistics.frames_drained_at_end },
                { "recorded", outcome.frames_recorded },
                { "not_recorded", outcome.frames_not_recorded } } },
        { "point_rates", statistics.point_rates },
        { "buffer_fullness", fullness },
    };
    if (statistics.point_rates_not_kept > 0)
        report["point_rates_not_kept"] = statistics.point_rates_not_kept;
    // Only where a fault was asked for, so that a report of an ideal DAC reads as it always has.
    if (!statistics.faults.empty()) {
        json faults = json::array();
        for (const FaultRecord& fault : statistics.faults)
            faults.push_back({ { "time_s", seconds(fault.since_start) },
                { "event", faults::event_json(fault.event) } });
        report["faults"] = std::move(faults);
    }
    // Tested apart from the log itself, as `report_json_within` may have cut that to nothing while
    // the count remains.
    if (statistics.faults_not_kept > 0)
        report["faults_not_kept"] = statistics.faults_not_kept;
    // Absent when commands were not traced at all; 0 means that they were and none was lost.
    if (outcome.commands_not_traced)
        report["commands_not_traced"] = *outcome.commands_not_traced;
    if (outcome.error)
        report["recording_error"] = *outcome.error;
    return report.dump(2) + "\n";
}

// The result can still be longer than `bytes`, when the report is too long even with both logs
// empty.
std::string report_json_within(const std::string& client, const StatisticsSnapshot& statistics,
    const Outcome& outcome, const DacIdentity& dac, std::size_t bytes)
{
    std::string text = report_json(client, statistics, outcome, dac);
    if (text.size() <= bytes)
        return text;
    StatisticsSnapshot cut = statistics;
    const auto report = [&] { return report_json(client, cut, outcome, dac); };
    text = keep_what_fits(cut.point_rates, cut.point_rates_not_kept, report, bytes);
    // Still too long means that no rates are left, so the whole fault log does not fit either, as
    // `keep_what_fits` requires.
    if (text.size() > bytes)
        text = keep_what_fits(cut.faults, cut.faults_not_kept, report, bytes);
    return text;
}

// The columns are time, points, fullness, point rate and underflow, as in
// `1.500000,500,1200,30000,0`. A frame without points gets a line too.
std::string frame_log_line(std::size_t points, const tap::FrameEntry& entry)
{
    char line[96];
    std::snprintf(line, sizeof line, "%.6f,%zu,%u,%u,%d\n", seconds(entry.since_start), points,
        entry.fullness, entry.point_rate, entry.underflowed ? 1 : 0);
    return line;
}

std::string trace_line(const tap::CommandRecord& record)
{
    // A fault record has a line of its own shape and ends here; its command fields are not looked
    // at.
    if (record.fault) {
        return json {
            { "time_s", seconds(record.since_start) },
            { "fault", faults::event_json(*record.fault) }
        }.dump();
    }
    json line = {
        { "time_s", seconds(record.since_start) },
        { "command", std::string(name(record.kind)) },
        { "opcode", record.opcode },
    };
    switch (record.kind) {
    case CommandKind::Begin:
        line["low_water_mark"] = record.low_water_mark;
        line["point_rate"] = record.point_rate;
        break;
    case CommandKind::PointRate:
        line["point_rate"] = record.point_rate;
        break;
    case CommandKind::Data:
        line["points"] = record.point_count;
        // Without points there is no first or last one to show, so both keys are left out.
        if (record.point_count > 0) {
            line["first"] = point_json(record.first);
            line["last"] = point_json(record.last);
        }
        break;
    default:
        break;
    }
    line["response"] = response_name(record.response);
    line["status"] = status_json(record.status);
    if (record.answer_delay) {
        // To the microsecond, as the times.
        line["answer_delay_ms"]
            = std::round(static_cast<double>(record.answer_delay->count()) / 1e3) / 1e3;
    }
    // Without an indent, `dump` gives a single line, as one record per line needs;
    // `drain_commands` adds the line end.
    return line.dump();
}

}
