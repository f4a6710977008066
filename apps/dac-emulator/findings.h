#pragma once

// What an ended session showed that the run was asked to fail on, gathered once for the exit
// status, the JUnit results and the HTML reports.

#include "golden.h"
#include "options.h"

#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_dac_emulator/statistics.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dac_emulator {

struct Finding {
    // "underflow", "buffer-full", "invalid", "not-recorded" or "expect", as the options name
    // them.
    std::string what;
    std::uint64_t count { 0 };
    // When or where it first happened, for people; empty where unknown. An underflow's frame
    // counts every frame played, empty ones too ("frame 30 at 0.512 s"); a golden difference's
    // counts the recorded frames ("point 1234 (frame 5)").
    std::string first;
    // One line that says all three: "12 frames underflowed; the first was frame 30 at 0.512 s."
    std::string message;
};

// An ended session, as the reports tell of it.
struct SessionResult {
    std::uint64_t number { 0 };
    // The DAC that served it: the address it accepts clients on.
    std::string dac;
    // Its folder's name, recorded or not: "0001-127.0.0.1-54321".
    std::string name;
    // Where that folder is in the recording folder: `name`, or in a rig in its DAC's folder
    // ("127.0.0.2/0001-127.0.0.1-54321").
    std::string path;
    std::string client;
    quorvane_dac_emulator::StatisticsSnapshot statistics;
    // The line printed when it ended.
    std::string summary;
    std::optional<golden::Comparison> comparison;
    std::vector<Finding> findings;
};

// Everything `fail_on` names that `statistics` and `recording` show, then a golden comparison that
// failed.
[[nodiscard]] std::vector<Finding> findings(std::uint64_t session, const FailOn& fail_on,
    const quorvane_dac_emulator::StatisticsSnapshot& statistics,
    const std::optional<quorvane_dac_emulator::recording::Outcome>& recording,
    const std::optional<golden::Comparison>& comparison);

// "0.512 s".
[[nodiscard]] std::string time_text(std::chrono::nanoseconds duration);
// "2024-05-01T12:34:56": UTC, to the second, without a zone.
[[nodiscard]] std::string utc_text(std::chrono::system_clock::time_point time);

}
