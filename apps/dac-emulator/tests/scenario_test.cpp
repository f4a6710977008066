// When a scenario's events come due: each once per DAC it names, "at" from the program's start,
// "after" and "after_points" in the first session of that DAC that gets so far.

#include "scenario.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dac_emulator {
namespace {

namespace emulator = quorvane_dac_emulator;
using Clock = ScenarioRunner::Clock;
using namespace std::chrono_literals;

// One call to the runner, with what happens to the DAC's session just before it. The steps share
// one runner, so each depends on those above it.
struct Step {
    const char* name;
    // Counted from 0, while a scenario numbers its DACs from 1: index 1 here is the scenario's DAC
    // 2.
    std::size_t dac;
    std::chrono::milliseconds now;
    // A session begins (at `now`) or ends before the events are taken.
    enum class Session { Same, Starts, Ends } session { Session::Same };
    std::uint64_t points_played { 0 };
    std::vector<emulator::FaultEvent> due;
};

TEST(ScenarioRunner, GivesEachEventOnceToEachOfItsDacsWhenItsTimeComes)
{
    // An event without a DAC number goes to every DAC, each getting it once.
    const std::vector<emulator::ScheduledFault> scenario = {
        { std::nullopt, emulator::AtSeconds { 1 }, emulator::Reset {} },
        { 2, emulator::AfterSeconds { 2 }, emulator::Stall { 1 } },
        { 1, emulator::AfterPoints { 100 }, emulator::Interlock { true } },
    };
    // A fixed time in place of the real clock, so the test never waits and its times are exact.
    const Clock::time_point start {};
    ScenarioRunner runner(scenario, 2, start);
    // Only the "at" event has a known time so far; "after" needs a session to count from.
    EXPECT_EQ(runner.next_time(), start + 1s);

    using enum Step::Session;
    // DAC 2's first session starts at 1.5 s and would be due at 3.5 s, but ends at 3.4 s. The next
    // starts at 4 s, so the stall comes at 6 s.
    static const Step steps[] = {
        { "no DAC's time has come", 0, 999ms, Same, 0, {} },
        { "every DAC's at 1 s", 0, 1000ms, Same, 0, { emulator::Reset {} } },
        { "DAC 2 too", 1, 1000ms, Same, 0, { emulator::Reset {} } },
        { "and once", 0, 5000ms, Same, 0, {} },
        { "points without a session", 0, 1200ms, Same, 500, {} },
        { "a session short of the points", 0, 1500ms, Starts, 99, {} },
        { "the points reached", 0, 1600ms, Same, 100, { emulator::Interlock { true } } },
        { "not in the next session", 0, 1700ms, Ends, 0, {} },
        { "DAC 1's next session", 0, 1800ms, Starts, 1000, {} },
        { "DAC 2's session", 1, 1500ms, Starts, 0, {} },
        { "ended short of 2 s", 1, 3400ms, Ends, 0, {} },
        { "the next from its start", 1, 4000ms, Starts, 0, {} },
        { "1.9 s in", 1, 5900ms, Same, 0, {} },
        { "2 s in", 1, 6000ms, Same, 0, { emulator::Stall { 1 } } },
        { "and only once", 1, 9000ms, Same, 0, {} },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const Clock::time_point now = start + step.now;
        // The session starts before the events are taken, so points given in the same step already
        // count towards it.
        if (step.session == Starts)
            runner.session_started(step.dac, now);
        if (step.session == Ends)
            runner.session_ended(step.dac);
        EXPECT_EQ(runner.take_due(step.dac, now, step.points_played), step.due);
        // The step is picked by its name, so this text and the table's must stay the same.
        if (std::string(step.name) == "the next from its start") {
            EXPECT_EQ(runner.next_time(), now + 2s);
        }
    }
    // With each event given to its DACs, no time is left to wait for.
    EXPECT_EQ(runner.next_time(), std::nullopt);
}

}
}
