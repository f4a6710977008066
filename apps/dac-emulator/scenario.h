#pragma once

// A scenario file's events, each applied to its DACs once, when its time comes: "at" seconds
// since the program started, or "after" seconds or "after_points" points of the first session of
// that DAC that gets so far.

#include <quorvane_dac_emulator/faults.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dac_emulator {

class ScenarioRunner {
public:
    using Clock = std::chrono::steady_clock;

    // `dacs` is the size of the rig; an event without "dac" is one for each of them.
    ScenarioRunner(const std::vector<quorvane_dac_emulator::ScheduledFault>& scenario,
        std::size_t dacs, Clock::time_point program_started);

    // DAC `dac` (from 0) serves a client whose session began at `started`, or none any more.
    void session_started(std::size_t dac, Clock::time_point started);
    void session_ended(std::size_t dac);

    // The events of `dac` that are due by `now`, with `points_played` in its current session, in
    // the scenario's order; each is given once, and never again.
    [[nodiscard]] std::vector<quorvane_dac_emulator::FaultEvent> take_due(
        std::size_t dac, Clock::time_point now, std::uint64_t points_played);

    // When the next event that waits for a time is due, if one does.
    [[nodiscard]] std::optional<Clock::time_point> next_time() const;

private:
    struct Pending {
        quorvane_dac_emulator::FaultTime when;
        quorvane_dac_emulator::FaultEvent event;
    };

    // Nothing for an event that waits for points, or for a session that has not begun.
    [[nodiscard]] std::optional<Clock::time_point> due_time(
        std::size_t dac, const quorvane_dac_emulator::FaultTime& when) const;

    Clock::time_point m_program_started;
    std::vector<std::vector<Pending>> m_pending;
    std::vector<std::optional<Clock::time_point>> m_session_started;
};

}
