#pragma once

// The JSON a session's recording is made of besides its frames: the report written when the
// session ends, and one trace line per command.

#include "tap.h"

#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_dac_emulator/statistics.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvane_dac_emulator::recording {

// "2024-05-01T12:34:56.789Z": UTC, to the millisecond.
[[nodiscard]] std::string iso8601_utc(std::chrono::system_clock::time_point time);

// The contents of report.json for the session of `client` ("127.0.0.1:54321") with `dac`, ended.
[[nodiscard]] std::string report_json(const std::string& client,
    const StatisticsSnapshot& statistics, const Outcome& outcome, const DacIdentity& dac = {});

// The same, cut to at most `bytes` where it would be longer: the newest point rates are left out of
// the log, and counted with those it had no room for; where even no rates do not make it fit, the
// newest fault events too.
[[nodiscard]] std::string report_json_within(const std::string& client,
    const StatisticsSnapshot& statistics, const Outcome& outcome, const DacIdentity& dac,
    std::size_t bytes);

// One line of frames.csv, with its line end.
[[nodiscard]] std::string frame_log_line(std::size_t points, const tap::FrameEntry& entry);

// One line of trace.jsonl, without its line end.
[[nodiscard]] std::string trace_line(const tap::CommandRecord& record);

}
