/*
 * Turns an ended session's statistics, recording outcome and golden comparison into a list of
 * findings, each with a count, a first occurrence and a sentence for people. `findings` checks the
 * conditions in a fixed order and leaves the wording to the helpers above it. An empty list means
 * that nothing asked for was found. No state is kept between calls.
 */
#include "findings.h"

#include <cstdio>
#include <ctime>

namespace dac_emulator {

namespace {

namespace emulator = quorvane_dac_emulator;

std::string plural(std::uint64_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Takes the earliest entry of that kind in the log, or nothing if the log has none, which does not
// mean that there were none.
std::optional<emulator::Refusal> first_refusal(
    const emulator::StatisticsSnapshot& statistics, emulator::ResponseKind response)
{
    for (const auto& refusal : statistics.refusals) {
        if (refusal.response == response)
            return refusal;
    }
    return std::nullopt;
}

// The count comes from the statistics and the first time from the log, so the time can be missing:
// "3 commands answered BUFFER_FULL; the first at 0.512 s." or just "3 commands answered
// BUFFER_FULL."
Finding refused(const emulator::StatisticsSnapshot& statistics, emulator::ResponseKind response,
    const std::string& what, const std::string& answer)
{
    Finding finding {
        .what = what, .count = statistics.response_count(response), .first = {}, .message = {}
    };
    finding.message = plural(finding.count, "command", "commands") + " answered " + answer;
    // The log may have filled up with the other kind first.
    if (auto refusal = first_refusal(statistics, response)) {
        finding.first = "at " + time_text(refusal->since_start);
        finding.message += "; the first " + finding.first;
    }
    finding.message += ".";
    return finding;
}

Finding not_recorded(const emulator::recording::Outcome& recording)
{
    Finding finding {
        .what = "not-recorded", .count = recording.frames_not_recorded, .first = {}, .message = {}
    };
    // A recording that never began has no useful split into frames and commands, so the message
    // leaves the numbers out; the count is still set.
    if (!recording.began) {
        finding.message = "The session was not recorded.";
        return finding;
    }
    // An unknown number of untraced commands is shown as 0: "2 frames and 0 commands not
    // recorded."
    finding.message = plural(recording.frames_not_recorded, "frame", "frames") + " and "
        + plural(recording.commands_not_traced.value_or(0), "command", "commands")
        + " not recorded";
    if (recording.error)
        finding.message += "; the recording stopped: " + *recording.error;
    finding.message += ".";
    return finding;
}

}

std::string time_text(std::chrono::nanoseconds duration)
{
    // Ample: the longest 64-bit count of nanoseconds is some 9223372036 s, ten digits before the
    // point.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(duration).count());
    return text;
}

std::string utc_text(std::chrono::system_clock::time_point time)
{
    const std::time_t clock_time = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
    ::gmtime_r(&clock_time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

std::vector<Finding> findings(std::uint64_t session, const FailOn& fail_on,
    const emulator::StatisticsSnapshot& statistics,
    const std::optional<emulator::recording::Outcome>& recording,
    const std::optional<golden::Comparison>& comparison)
{
    using emulator::ResponseKind;
    std::vector<Finding> found;
    // The buffer draining after the client's last points is how every finite show ends. The
    // first underflow is one of the others whenever there are any: those drained come last.
    const std::uint64_t underflowed
        = statistics.frames_underflowed - statistics.frames_drained_at_end;
    // With 12 frames underflowed and 2 of them drained at the end, 10 count. The subtraction is
    // unsigned, so it relies on the drained frames being among the underflowed ones.
    if (fail_on.underflow && underflowed > 0) {
        Finding finding { .what = "underflow",
            .count = underflowed,
            .first = {},
            .message = plural(underflowed, "frame", "frames") + " underflowed" };
        if (const auto& first = statistics.first_underflow) {
            finding.first
                = "frame " + std::to_string(first->frame) + " at " + time_text(first->since_start);
            finding.message += "; the first was " + finding.first;
        }
        finding.message += ".";
        found.push_back(std::move(finding));
    }
    if (fail_on.buffer_full && statistics.response_count(ResponseKind::BufferFull) > 0)
        found.push_back(
            refused(statistics, ResponseKind::BufferFull, "buffer-full", "BUFFER_FULL"));
    if (fail_on.invalid && statistics.response_count(ResponseKind::Invalid) > 0)
        found.push_back(refused(statistics, ResponseKind::Invalid, "invalid", "INVALID"));
    // Without an outcome there is no finding, even if `fail_on` names this one.
    if (fail_on.not_recorded && recording && !recording->complete())
        found.push_back(not_recorded(*recording));
    if (comparison && !comparison->matches()) {
        // Relies on a comparison that does not match having its first difference set. No `fail_on`
        // flag is consulted: a comparison that was made and failed is reported.
        const auto& difference = *comparison->first_difference;
        found.push_back(Finding { .what = "expect",
            .count = comparison->points_differing,
            .first = "point " + std::to_string(difference.index) + " (frame "
                + std::to_string(difference.frame) + ")",
            .message = golden::line(session, *comparison) });
    }
    return found;
}

}
