/*
 * Counts what happens in one DAC session while it runs and gives readers a copy of it at any
 * moment. The recording methods, called as commands are answered, frames played and faults
 * applied, update atomic counters and append to logs of fixed size allocated up front; once a log
 * is full, further entries are only counted. A log entry is written before its count is published
 * with release, so snapshot(), which loads the count with acquire, copies finished entries alone.
 * The end of the session is published the same way, after its duration.
 */
#include <quorvane_dac_emulator/statistics.h>

#include <quorvane/protocol.h>

#include <algorithm>

namespace quorvane_dac_emulator {

namespace {

using quorvane::protocol::DacResponse;
using quorvane::protocol::command::COMMAND_KINDS;
using quorvane::protocol::command::CommandKind;

}

// Invalid leaves the switch for the final return, so a value outside the enumerators also reads as
// "invalid" and the function returns on every path.
std::string_view name(ResponseKind kind)
{
    switch (kind) {
    case ResponseKind::Ack:
        return "ack";
    case ResponseKind::BufferFull:
        return "buffer_full";
    case ResponseKind::Invalid:
        break;
    }
    return "invalid";
}

std::string_view name(SessionEnd end)
{
    switch (end) {
    case SessionEnd::Closed:
        return "closed";
    case SessionEnd::Reset:
        return "reset";
    case SessionEnd::Timeout:
        return "timeout";
    case SessionEnd::Shutdown:
        return "shutdown";
    case SessionEnd::Error:
        break;
    }
    return "error";
}

// Maps the response byte as sent on the wire; a byte that is none of the three known responses
// gives nullopt rather than being counted as Invalid.
std::optional<ResponseKind> response_kind(std::uint8_t response)
{
    switch (response) {
    case DacResponse::ACK:
        return ResponseKind::Ack;
    case DacResponse::BUFFER_FULL:
        return ResponseKind::BufferFull;
    case DacResponse::INVALID:
        return ResponseKind::Invalid;
    default:
        return std::nullopt;
    }
}

// The closed-by-peer test has to come before the switch: its kind is not among the cases, so a
// clean close would otherwise fall to the default and be reported as Error.
SessionEnd classify_end(const quorvane::io::Error& error)
{
    using quorvane::io::ErrorKind;
    // The read that found the connection closed between two commands; any other invalid data is
    // no clean end.
    if (quorvane::io::is_closed_by_peer(error))
        return SessionEnd::Closed;
    switch (error.kind) {
    // A reset is seen by a read, or by the write of a response after it.
    case ErrorKind::ConnectionReset:
    case ErrorKind::BrokenPipe:
        return SessionEnd::Reset;
    // A read timeout set on the socket reads as would-block; a deadline of our own as timed out.
    case ErrorKind::WouldBlock:
    case ErrorKind::TimedOut:
        return SessionEnd::Timeout;
    default:
        return SessionEnd::Error;
    }
}

// The histogram needs one slot more than the capacity because both empty and full are valid
// levels: a capacity of 1000 gives slots 0 to 1000. The system clock only dates the session;
// durations come from the steady clock, which a change of the system time does not move.
SessionStatistics::SessionStatistics(std::uint16_t buffer_capacity)
    : m_buffer_capacity(buffer_capacity)
    , m_started(std::chrono::system_clock::now())
    , m_started_steady(std::chrono::steady_clock::now())
    , m_refusal_log(std::make_unique<Refusal[]>(REFUSAL_LOG_SIZE))
    , m_point_rate_log(std::make_unique<std::uint32_t[]>(POINT_RATE_LOG_SIZE))
    , m_fullness_histogram(std::make_unique<Counter[]>(std::size_t { buffer_capacity } + 1))
    , m_fault_log(std::make_unique<FaultRecord[]>(FAULT_LOG_SIZE))
{
}

// Records one answered command along with the DAC state after it. The enum values index the
// counter arrays directly, so they must stay below the sizes that snapshot() loops over.
void SessionStatistics::command_answered(CommandKind kind, std::uint8_t opcode,
    ResponseKind response, quorvane::dac::LightEngine light_engine,
    quorvane::dac::Playback playback)
{
    m_commands[static_cast<std::size_t>(kind)].add(1);
    m_responses[static_cast<std::size_t>(response)].add(1);
    if (response == ResponseKind::Invalid)
        m_last_refused_opcode.store(opcode, std::memory_order_relaxed);
    if (response != ResponseKind::Ack) {
        // Loading the count and storing it back is not one atomic step, so calls must not overlap:
        // two at once would write the same slot.
        const std::size_t count = m_refusal_log_count.load(std::memory_order_relaxed);
        if (count == REFUSAL_LOG_SIZE) {
            m_refusals_not_kept.add(1);
        } else {
            m_refusal_log[count] = Refusal { since_start(), response };
            m_refusal_log_count.store(count + 1, std::memory_order_release);
        }
    }
    m_light_engine.store(light_engine, std::memory_order_relaxed);
    m_playback.store(playback, std::memory_order_relaxed);
}

void SessionStatistics::points_received(std::size_t count)
{
    m_points_received.add(count);
}

void SessionStatistics::points_kept(std::size_t count)
{
    m_points_kept.add(count);
}

void SessionStatistics::points_dropped(std::size_t count)
{
    m_points_dropped.add(count);
}

void SessionStatistics::points_refused(std::size_t count)
{
    m_points_refused.add(count);
}

void SessionStatistics::ended(const quorvane::io::Error& error)
{
    // An owner that closes the session shuts the socket down, which the read sees as an ordinary
    // close or error. The flag therefore overrides whatever the error says.
    const SessionEnd end = m_owner_closing.load(std::memory_order_acquire) ? SessionEnd::Shutdown
                                                                           : classify_end(error);
    m_ended_after.store(since_start().count(), std::memory_order_relaxed);
    // Stored one higher than the enum value so that zero can mean "still running". The release
    // store comes last, so a reader that sees the end also sees the duration stored above.
    m_end.store(static_cast<std::uint8_t>(end) + 1, std::memory_order_release);
}

// Logs each rate as it comes into force, repeats included. When the log is full the current rate
// is still updated; only the history stops growing.
void SessionStatistics::rate_in_force(std::uint32_t point_rate)
{
    m_point_rate.store(point_rate, std::memory_order_relaxed);
    const std::size_t count = m_point_rate_log_count.load(std::memory_order_relaxed);
    if (count == POINT_RATE_LOG_SIZE) {
        m_point_rates_not_kept.add(1);
        return;
    }
    m_point_rate_log[count] = point_rate;
    m_point_rate_log_count.store(count + 1, std::memory_order_release);
}

void SessionStatistics::points_taken_in(std::size_t count)
{
    // The client was still sending: the underflows before are its own.
    if (count > 0)
        m_frames_drained.store(0, std::memory_order_release);
}

// Counts one frame of playback. The drained count grows with each underflowed frame and goes back
// to zero when points are taken in: five underflows, new points, then two more leave it at 2,
// while the total of underflows is 7.
void SessionStatistics::frame_played(std::size_t points, bool underflowed, std::size_t fullness)
{
    m_points_played.add(points);
    m_frames_played.add(1);
    if (points == 0)
        m_frames_empty.add(1);
    if (underflowed) {
        // Must be tested before the underflow count is raised below, or the first underflow would
        // never be noted.
        if (m_frames_underflowed.load() == 0) {
            // The frame was already counted above, so one is subtracted to give an index from
            // zero: an underflow in the third frame is stored as 2. The time is stored after it
            // with release, so a reader that sees the time finds the frame set.
            m_first_underflow_frame.store(m_frames_played.load() - 1, std::memory_order_relaxed);
            m_first_underflow_after.store(since_start().count(), std::memory_order_release);
        }
        m_frames_underflowed.add(1);
        m_frames_drained.store(
            m_frames_drained.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // A fullness above the capacity goes into the last slot, keeping the index inside the array:
    // 1200 with a capacity of 1000 counts as 1000.
    const std::size_t bucket = std::min<std::size_t>(fullness, m_buffer_capacity);
    m_fullness_histogram[bucket].add(1);
    m_latest_fullness.store(static_cast<std::uint32_t>(bucket), std::memory_order_relaxed);
}

// Must be called before the socket is shut down, as Handle::close() does; otherwise the stream
// thread could reach ended() first and record a close by the client.
void SessionStatistics::owner_closing()
{
    m_owner_closing.store(true, std::memory_order_release);
}

void SessionStatistics::fault_applied(const FaultEvent& event)
{
    log_fault(since_start(), event);
}

// For a fault already active when the session starts: it is logged at time zero, not at the moment
// of the call.
void SessionStatistics::fault_in_force(const FaultEvent& event)
{
    log_fault(std::chrono::nanoseconds::zero(), event);
}

void SessionStatistics::log_fault(std::chrono::nanoseconds at, const FaultEvent& event)
{
    const std::size_t count = m_fault_log_count.load(std::memory_order_relaxed);
    if (count == FAULT_LOG_SIZE) {
        m_faults_not_kept.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_fault_log[count] = FaultRecord { at, event };
    m_fault_log_count.store(count + 1, std::memory_order_release);
}

std::chrono::nanoseconds SessionStatistics::since_start() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - m_started_steady);
}

bool SessionStatistics::has_ended() const
{
    return m_end.load(std::memory_order_acquire) != 0;
}

std::vector<std::uint64_t> SessionStatistics::buffer_fullness_histogram() const
{
    std::vector<std::uint64_t> histogram(std::size_t { m_buffer_capacity } + 1);
    for (std::size_t fullness = 0; fullness < histogram.size(); ++fullness)
        histogram[fullness] = m_fullness_histogram[fullness].load();
    return histogram;
}

// Gives the lowest, median and highest fullness over the frames played, or nullopt when no frame
// has been counted.
std::optional<FullnessSummary> SessionStatistics::summarise_fullness() const
{
    // Read once, so that the summary agrees with itself while frames are still being counted.
    const std::vector<std::uint64_t> histogram = buffer_fullness_histogram();
    std::uint64_t frames = 0;
    for (std::uint64_t count : histogram)
        frames += count;
    if (frames == 0)
        return std::nullopt;

    FullnessSummary summary;
    bool seen_min = false;
    bool seen_median = false;
    std::uint64_t below = 0;
    for (std::size_t fullness = 0; fullness < histogram.size(); ++fullness) {
        if (histogram[fullness] == 0)
            continue;
        const auto value = static_cast<std::uint32_t>(fullness);
        if (!seen_min) {
            summary.min = value;
            seen_min = true;
        }
        below += histogram[fullness];
        // The median is the first level at which at least half the frames are at or below it, so
        // an even split gives the lower value. With two frames at 5 and two at 9, level 5 gives 2
        // * 2 >= 4 and the median is 5.
        if (!seen_median && below * 2 >= frames) {
            summary.median = value;
            seen_median = true;
        }
        summary.max = value;
    }
    return summary;
}

// Can be called while the session runs. The counters are then loaded one by one, so they may
// belong to slightly different moments and need not add up exactly.
StatisticsSnapshot SessionStatistics::snapshot() const
{
    StatisticsSnapshot snapshot;
    snapshot.started = m_started;
    // Read first: a reader that sees the end reads the stream thread's counts final after it.
    if (const std::uint8_t end = m_end.load(std::memory_order_acquire); end != 0) {
        // Undoes the offset of one that ended() adds. The duration is fixed from here on, whereas
        // a running session gets the time elapsed so far.
        snapshot.end = static_cast<SessionEnd>(end - 1);
        snapshot.duration = std::chrono::nanoseconds(m_ended_after.load(std::memory_order_relaxed));
    } else {
        snapshot.duration = since_start();
    }

    for (std::size_t kind = 0; kind < COMMAND_KINDS; ++kind)
        snapshot.commands[kind] = m_commands[kind].load();
    for (std::size_t kind = 0; kind < RESPONSE_KINDS; ++kind)
        snapshot.responses[kind] = m_responses[kind].load();
    snapshot.points_received = m_points_received.load();
    snapshot.points_kept = m_points_kept.load();
    snapshot.points_dropped = m_points_dropped.load();
    snapshot.points_refused = m_points_refused.load();
    snapshot.emergency_stops = snapshot.command_count(CommandKind::EmergencyStop);
    snapshot.light_engine = m_light_engine.load(std::memory_order_relaxed);
    snapshot.playback = m_playback.load(std::memory_order_relaxed);
    if (const std::int16_t opcode = m_last_refused_opcode.load(std::memory_order_relaxed);
        opcode >= 0)
        snapshot.last_refused_opcode = static_cast<std::uint8_t>(opcode);

    snapshot.points_played = m_points_played.load();
    snapshot.frames_played = m_frames_played.load();
    snapshot.frames_empty = m_frames_empty.load();
    snapshot.frames_drained_at_end = m_frames_drained.load(std::memory_order_acquire);
    snapshot.frames_underflowed = m_frames_underflowed.load();
    // A negative time means no underflow has happened, as a negative opcode above means no command
    // was refused; the field then stays empty.
    if (const std::int64_t after = m_first_underflow_after.load(std::memory_order_acquire);
        after >= 0)
        snapshot.first_underflow
            = FirstUnderflow { m_first_underflow_frame.load(std::memory_order_relaxed),
                  std::chrono::nanoseconds(after) };
    const std::size_t refusals = m_refusal_log_count.load(std::memory_order_acquire);
    snapshot.refusals.assign(m_refusal_log.get(), m_refusal_log.get() + refusals);
    snapshot.refusals_not_kept = m_refusals_not_kept.load();
    snapshot.point_rate = m_point_rate.load(std::memory_order_relaxed);
    const std::size_t rates = m_point_rate_log_count.load(std::memory_order_acquire);
    snapshot.point_rates.assign(m_point_rate_log.get(), m_point_rate_log.get() + rates);
    snapshot.point_rates_not_kept = m_point_rates_not_kept.load();
    const std::size_t faults = m_fault_log_count.load(std::memory_order_acquire);
    snapshot.faults.assign(m_fault_log.get(), m_fault_log.get() + faults);
    snapshot.faults_not_kept = m_faults_not_kept.load(std::memory_order_relaxed);
    snapshot.buffer_fullness = summarise_fullness();
    snapshot.latest_fullness = m_latest_fullness.load(std::memory_order_relaxed);
    return snapshot;
}

}
