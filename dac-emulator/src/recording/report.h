#pragma once

// The JSON a session's recording is made of besides its frames: the report written when the
// session ends, and one trace line per command.

#include "statistics.h"
#include "tap.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane_dac_emulator::recording {

// What the recorder made of a session.
struct Outcome {
    // Frames with points written to the file, and those that are not in it: dropped at the
    // hand-off while the recorder was behind, or played after the recording had stopped.
    std::uint64_t frames_recorded { 0 };
    std::uint64_t frames_not_recorded { 0 };
    // Commands left out of the trace for the same reasons; nothing when the session was not
    // traced.
    std::optional<std::uint64_t> commands_not_traced;
    // Why the recording stopped early, for people; nothing when it did not.
    std::optional<std::string> error;
};

// "2024-05-01T12:34:56.789Z": UTC, to the millisecond.
[[nodiscard]] std::string iso8601_utc(std::chrono::system_clock::time_point time);

// The contents of report.json for the session of `client` ("127.0.0.1:54321"), ended.
[[nodiscard]] std::string report_json(
    const std::string& client, const StatisticsSnapshot& statistics, const Outcome& outcome);

// One line of trace.jsonl, without its line end.
[[nodiscard]] std::string trace_line(const tap::CommandRecord& record);

}
