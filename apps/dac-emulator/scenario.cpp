/*
 * Keeps one list of pending fault events per DAC and hands over those whose time or point count
 * has been reached. The session calls set or clear the start that relative events are measured
 * from; the caller then alternates between sleeping until `next_time` and collecting with
 * `take_due`, which removes what it returns.
 */
#include "scenario.h"

#include <algorithm>

namespace dac_emulator {

namespace {

namespace emulator = quorvane_dac_emulator;

ScenarioRunner::Clock::duration seconds(double value)
{
    return std::chrono::duration_cast<ScenarioRunner::Clock::duration>(
        std::chrono::duration<double>(value));
}

}

ScenarioRunner::ScenarioRunner(const std::vector<emulator::ScheduledFault>& scenario,
    std::size_t dacs, Clock::time_point program_started)
    : m_program_started(program_started)
    , m_pending(dacs)
    , m_session_started(dacs)
{
    for (const emulator::ScheduledFault& fault : scenario) {
        for (std::size_t dac = 0; dac < dacs; ++dac) {
            // `fault.dac` counts from 1 and the lists from 0, so an event for DAC 2 goes into
            // `m_pending[1]`.
            if (!fault.dac || *fault.dac == dac + 1)
                m_pending[dac].push_back(Pending { fault.when, fault.event });
        }
    }
}

void ScenarioRunner::session_started(std::size_t dac, Clock::time_point started)
{
    m_session_started[dac] = started;
}

void ScenarioRunner::session_ended(std::size_t dac)
{
    m_session_started[dac].reset();
}

std::optional<ScenarioRunner::Clock::time_point> ScenarioRunner::due_time(
    std::size_t dac, const emulator::FaultTime& when) const
{
    if (const auto* at = std::get_if<emulator::AtSeconds>(&when))
        return m_program_started + seconds(at->seconds);
    // With 5 seconds, a session begun at 10 s makes this due at 15 s; if it ends at 12 s, the
    // event stays pending and a session begun at 20 s makes it due at 25 s.
    if (const auto* after = std::get_if<emulator::AfterSeconds>(&when)) {
        if (m_session_started[dac])
            return *m_session_started[dac] + seconds(after->seconds);
    }
    return std::nullopt;
}

std::vector<emulator::FaultEvent> ScenarioRunner::take_due(
    std::size_t dac, Clock::time_point now, std::uint64_t points_played)
{
    std::vector<emulator::FaultEvent> due;
    std::erase_if(m_pending[dac], [&](const Pending& pending) {
        bool is_due = false;
        if (const auto* points = std::get_if<emulator::AfterPoints>(&pending.when))
            is_due = m_session_started[dac] && points_played >= points->points;
        else if (const auto time = due_time(dac, pending.when))
            is_due = now >= *time;
        if (is_due)
            due.push_back(pending.event);
        return is_due;
    });
    return due;
}

std::optional<ScenarioRunner::Clock::time_point> ScenarioRunner::next_time() const
{
    std::optional<Clock::time_point> next;
    for (std::size_t dac = 0; dac < m_pending.size(); ++dac) {
        for (const Pending& pending : m_pending[dac]) {
            if (const auto time = due_time(dac, pending.when))
                next = next ? std::min(*next, *time) : *time;
        }
    }
    return next;
}

}
