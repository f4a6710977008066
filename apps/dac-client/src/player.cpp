/*
 * Keeps a DAC's buffer filled from a looping sequence of frames and turns what happened into a
 * report and its text. play() hands one Session the whole run: stream() prepares, primes, begins
 * and refills, and run() then stops the DAC or clears the emergency stop. Every command passes
 * through send(), which times it, counts its response and decides whether the connection still
 * works. send_data() pulls points out of Show and stores the reported fullness, from which room()
 * derives the size of the next command. The loops in stream() end on exhaustion, Ctrl-C, the
 * duration, an emergency stop or an error.
 */
#include "player.h"

#include "describe.h"

#include <algorithm>
#include <cstdio>

namespace quorvane_dac_client::player {

namespace command = protocol::command;

// A repeat of 0 is raised to 1; otherwise the loop would count as having no points and take()
// would hand out nothing. Frames of 3 and 2 points with a repeat of 2 make 10 points per loop.
Show::Show(std::vector<std::vector<DacPoint>> frames, std::uint32_t repeat,
    std::optional<std::uint64_t> loops)
    : m_repeat(std::max<std::uint32_t>(repeat, 1))
    , m_loops(loops)
{
    m_frames.reserve(frames.size());
    for (auto& frame : frames) {
        // take() relies on each kept frame having at least one point, so that every pass of its
        // loop makes progress.
        if (frame.empty())
            continue;
        m_points_per_loop += frame.size() * m_repeat;
        m_frames.push_back(std::move(frame));
    }
}

// Without a limit this stays false; with a limit of 0 it is true before the first point.
bool Show::exhausted() const
{
    return m_loops && m_loops_done >= *m_loops;
}

// Copies runs of points, each ending at the end of a frame or when `count` is used up, and keeps
// its place between calls. With frames of 3 and 2 points, each repeated twice, a first call for 7
// copies 3, 3 and 1, and the next call goes on at the second point of the second frame. Fewer than
// `count` points come out when the loop limit is reached on the way.
void Show::take(std::size_t count, std::vector<DacPoint>& out)
{
    if (m_points_per_loop == 0)
        return;
    while (count > 0 && !exhausted()) {
        const std::vector<DacPoint>& frame = m_frames[m_frame];
        const std::size_t n = std::min(count, frame.size() - m_point);
        out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(m_point),
            frame.begin() + static_cast<std::ptrdiff_t>(m_point + n));
        m_point += n;
        count -= n;
        // The frame was cut off by `count`, so the position stays inside it and the loop condition
        // ends the call.
        if (m_point < frame.size())
            continue;
        m_point = 0;
        if (++m_repetition < m_repeat)
            continue;
        m_repetition = 0;
        // A loop counts as done once the last repetition of the last frame has been handed out,
        // not when the DAC has played it.
        if (++m_frame == m_frames.size()) {
            m_frame = 0;
            ++m_loops_done;
        }
    }
}

// 1800 gives 450; a capacity below 4 would divide to 0, so it is raised to 1.
std::uint16_t chunk_size(std::uint16_t capacity)
{
    return static_cast<std::uint16_t>(std::max(1, capacity / 4));
}

namespace {

// Builds the error for an answer that arrived but was not the one needed. It does not touch
// m_connected, so after a refusal run() still sends the closing command.
std::unexpected<io::Error> refused(std::string_view what, const protocol::DacResponse& response)
{
    return io::fail(io::ErrorKind::InvalidData,
        "the DAC answered " + std::string(what) + " with " + describe_response(response.response)
            + " (" + describe_state(response.dac_status) + ")");
}

// One run from prepare to stop. It keeps references to the transport, clock, show, options and
// flag, which must outlive it, and its state is never reset, so each run needs a new Session.
class Session {
public:
    Session(Transport& transport, Clock& clock, Show& show, const Options& options,
        const std::atomic<bool>& interrupted)
        : m_transport(transport)
        , m_clock(clock)
        , m_show(show)
        , m_options(options)
        , m_interrupted(interrupted)
        , m_chunk(chunk_size(options.capacity))
    {
    }

    Report run()
    {
        // Fixed before the prepare command, so time spent on priming comes out of the closing
        // timeout. With a duration of 10 s, a timeout of 1 s and 0.1 s of priming, playback ends
        // at 10.1 s and leaves 0.9 s for the stop command.
        if (m_options.duration)
            m_end_by = m_clock.now() + *m_options.duration + m_options.timeout;
        auto streamed = stream();
        // A refusal or a stalled buffer fails the stream while the connection still works, so the
        // DAC is stopped then too; after a lost connection no closing command is tried.
        const bool connected = streamed || m_connected;
        if (!streamed && streamed.error().kind == io::ErrorKind::Interrupted) {
            m_report.ending = Ending::Interrupted;
        } else if (!streamed) {
            m_report.ending = Ending::Failed;
            m_report.error = streamed.error();
        }
        // The DAC is stopped whatever happened, as long as it still answers; an emergency stop
        // has stopped it already, and leaves it refusing a stop until it is cleared.
        if (connected) {
            auto stopped = m_report.emergency_stopped_after ? clear_emergency_stop() : stop();
            // The first error is the one reported: a failed stop is noted only if streaming left
            // none. It does turn an ending such as Finished or Interrupted into Failed.
            if (!stopped && !m_report.error) {
                m_report.ending = Ending::Failed;
                m_report.error = stopped.error();
            }
        }
        // Stays zero if the begin command was never acknowledged.
        if (m_began)
            m_report.playing_time = m_clock.now() - m_began_at;
        m_report.loops_sent = m_show.loops_done();
        return m_report;
    }

private:
    // Success means an orderly end, with m_report.ending already set by interrupted(), time_up()
    // or the last lines here. Errors are returned and leave the ending to run().
    [[nodiscard]] io::Result<void> stream()
    {
        auto prepared = send(protocol::encode(command::PrepareStream {}));
        if (!prepared)
            return std::unexpected(prepared.error());
        if (prepared->response != protocol::DacResponse::ACK)
            return refused("the prepare command", *prepared);
        // The starting point for room(); from here on only send_data() changes it.
        m_fullness = prepared->dac_status.buffer_fullness;

        // Before the begin command nothing drains, so the buffer fills in one or two commands. A
        // DAC whose fullness does not grow ends the priming rather than looping on it.
        while (room() > 0 && !m_show.exhausted()) {
            if (interrupted())
                return {};
            const std::uint16_t before = m_fullness;
            if (auto r = send_data(room()); !r)
                return r;
            // With a capacity of 1800 and an empty buffer the first command carries up to 1799
            // points; once the DAC reports them all, room() is 0 and the loop ends by itself.
            if (m_fullness <= before)
                break;
        }

        auto begun = send(protocol::encode(command::Begin {
            .low_water_mark = m_options.low_mark, .point_rate = m_options.point_rate }));
        if (!begun)
            return std::unexpected(begun.error());
        if (begun->response != protocol::DacResponse::ACK)
            return refused("the begin command", *begun);
        m_began = true;
        // The duration, the emergency stop and the playing time are all measured from this moment.
        // The drain clock starts here too, since nothing could drain earlier.
        m_began_at = m_clock.now();
        m_last_drain = m_began_at;
        m_streaming = true;

        // Whether `m_fullness` has been reported since the last wait.
        bool fresh = true;
        while (!m_show.exhausted()) {
            if (interrupted() || time_up())
                return {};
            if (emergency_stop_due())
                return emergency_stop();
            // Two cases send at once: there is room for a whole chunk, or a wait has made the
            // known fullness stale. With a capacity of 1800 and 1799 points reported, room() is 0,
            // so the client waits 15 ms at 30000 points per second and then asks with an empty
            // command. If the answer is 1349, room() is 450, a full chunk, and the next pass sends
            // 450 points without waiting.
            if (room() >= m_chunk || !fresh) {
                if (auto r = send_data(room()); !r)
                    return r;
                fresh = true;
                continue;
            }
            // Must come before the wait: if the buffer never drains, this is what ends the loop
            // when the run has no duration.
            if (auto r = check_draining(); !r)
                return r;
            // Only reached with less room than a chunk, so the number of points is positive.
            wait(static_cast<double>(m_chunk - room()));
            fresh = false;
        }

        // Everything is sent: let the DAC play what it holds before stopping it.
        m_streaming = false;
        // Draining to empty is expected here, so with m_streaming off it is not counted as an
        // episode. Commands without points refresh the fullness until it reaches 0.
        while (m_fullness > 0) {
            if (interrupted() || time_up())
                return {};
            if (emergency_stop_due())
                return emergency_stop();
            if (auto r = check_draining(); !r)
                return r;
            wait(static_cast<double>(m_fullness));
            if (auto r = send_data(0); !r)
                return r;
        }
        m_report.ending = Ending::Finished;
        return {};
    }

    [[nodiscard]] io::Result<void> stop()
    {
        return expect_ack(
            protocol::encode(command::Stop {}), "the stop command", closing_patience());
    }

    [[nodiscard]] bool emergency_stop_due() const
    {
        return m_options.emergency_stop_after
            && m_clock.now() - m_began_at >= *m_options.emergency_stop_after;
    }

    // Sends the emergency stop, then keeps the connection with pings until the run's time is up
    // or Ctrl-C, so that the DAC holds the stop for as long as the run lasts.
    [[nodiscard]] io::Result<void> emergency_stop()
    {
        if (auto r = expect_ack(protocol::encode(command::EmergencyStop {}),
                "the emergency stop command", patience_now());
            !r)
            return r;
        // Set only after the ACK, because run() chooses by it between clearing the emergency stop
        // and sending a plain stop. If the command was refused, the plain stop is sent.
        m_report.emergency_stopped_after = m_clock.now() - m_began_at;
        m_streaming = false;
        while (!interrupted() && !time_up()) {
            Duration pause = HOLD_PING_INTERVAL;
            // Shortens the last pause so that the run does not overshoot its duration by up to one
            // ping interval.
            if (m_options.duration)
                pause = std::min(pause, m_began_at + *m_options.duration - m_clock.now());
            sleep_unless_interrupted(m_clock, pause, m_interrupted);
            // The pause may have used up the time or been cut short by Ctrl-C; in both cases no
            // further ping is due.
            if (interrupted() || time_up())
                break;
            if (auto r
                = expect_ack(protocol::encode(command::Ping {}), "a ping command", patience_now());
                !r)
                return r;
        }
        return {};
    }

    [[nodiscard]] io::Result<void> clear_emergency_stop()
    {
        auto cleared = expect_ack(protocol::encode(command::ClearEmergencyStop {}),
            "the clear emergency stop command", closing_patience());
        // Recorded even on failure, so that the report can say that the emergency stop was not
        // cleared.
        m_report.emergency_stop_cleared = cleared.has_value();
        return cleared;
    }

    [[nodiscard]] io::Result<void> expect_ack(
        std::span<const std::uint8_t> bytes, std::string_view what, const Patience& patience)
    {
        auto answered = send(bytes, patience);
        if (!answered)
            return std::unexpected(answered.error());
        if (answered->response != protocol::DacResponse::ACK)
            return refused(what, *answered);
        return {};
    }

    // For the command that leaves the DAC stopped at the end: its answer says that the DAC has
    // stopped, so it is still awaited a moment after Ctrl-C.
    [[nodiscard]] Patience closing_patience() const
    {
        Patience patience = patience_now();
        patience.after_interruption = STOP_AFTER_INTERRUPTION;
        return patience;
    }

    // The timeout, within what is left of the run, cut short by an interruption.
    [[nodiscard]] Patience patience_now() const
    {
        Duration limit = m_options.timeout;
        // With a timeout of 1 s and 0.4 s left of the run, the limit is 0.4 s. Past the end it is
        // zero rather than negative.
        if (m_end_by)
            limit = std::clamp<Duration>(*m_end_by - m_clock.now(), Duration::zero(), limit);
        return Patience { .limit = limit, .interrupted = &m_interrupted };
    }

    [[nodiscard]] io::Result<protocol::DacResponse> send(std::span<const std::uint8_t> bytes)
    {
        return send(bytes, patience_now());
    }

    // The one place where requests are made. A request that fails adds no round trip and no count,
    // so `commands` is the sum of the four response counters.
    [[nodiscard]] io::Result<protocol::DacResponse> send(
        std::span<const std::uint8_t> bytes, const Patience& patience)
    {
        const auto sent = m_clock.now();
        auto response = m_transport.request(bytes, patience);
        if (!response) {
            // A response that answers the wrong command came over a connection that still works,
            // and an interrupted wait leaves it in step; anything else means that it is gone.
            const io::ErrorKind kind = response.error().kind;
            m_connected = kind == io::ErrorKind::InvalidData || kind == io::ErrorKind::Interrupted;
            return response;
        }
        m_connected = true;
        m_report.round_trips.push_back(m_clock.now() - sent);
        ++m_report.commands;
        switch (response->response) {
        case protocol::DacResponse::ACK:
            ++m_report.ack;
            break;
        case protocol::DacResponse::BUFFER_FULL:
            ++m_report.buffer_full;
            break;
        case protocol::DacResponse::INVALID:
            ++m_report.invalid;
            break;
        default:
            ++m_report.unknown;
            break;
        }
        return response;
    }

    // Sends a data command with up to `count` of the show's next points.
    [[nodiscard]] io::Result<void> send_data(std::size_t count)
    {
        m_points.clear();
        m_show.take(count, m_points);
        m_bytes.clear();
        (void)command::DataRef { m_points }.write_to_bytes(m_bytes);
        auto response = send(m_bytes.bytes());
        if (!response)
            return std::unexpected(response.error());
        // BUFFER_FULL does not end the run: the fullness it reports is still taken over below, and
        // the next command is sized by it.
        if (response->response != protocol::DacResponse::ACK
            && response->response != protocol::DacResponse::BUFFER_FULL)
            return refused("a data command", *response);
        ++m_report.data_commands;
        m_report.points_sent += m_points.size();
        m_report.dac_point_count = response->dac_status.point_count;

        const int reported = response->dac_status.buffer_fullness;
        // What the buffer held just before these points arrived; after a BUFFER_FULL it is unknown.
        const int level = reported - static_cast<int>(m_points.size());
        if (response->response == protocol::DacResponse::ACK) {
            // Compares the level before this push with the previous report; anything lower means
            // that points were played in between. If the last report was 1349 and 450 points are
            // answered with 1790, the level was 1340, so 9 points have drained. An unchanged level
            // leaves m_last_drain alone, and check_draining() measures from it.
            if (level < m_fullness)
                m_last_drain = m_clock.now();
            // Priming and the final drain are left out of the buffer statistics. The level can
            // come out negative if points were played before the DAC filled in its answer, so it
            // is raised to 0.
            if (m_streaming)
                observe(static_cast<std::uint16_t>(std::max(level, 0)));
        }
        m_fullness = response->dac_status.buffer_fullness;
        return {};
    }

    // Counts episodes, not samples: only the step from not low to low adds one. With a low mark of
    // 450, the levels 500, 400, 300, 600 and 440 make two episodes. A level of exactly 450 is not
    // low, and a level of 0 is normally both low and empty.
    void observe(std::uint16_t level)
    {
        m_report.lowest_fullness = std::min(m_report.lowest_fullness.value_or(level), level);
        const bool low = level < m_options.low_mark;
        if (low && !m_low)
            ++m_report.low_mark_episodes;
        m_low = low;
        const bool empty = level == 0;
        if (empty && !m_empty)
            ++m_report.empty_episodes;
        m_empty = empty;
    }

    // At 2 points per second ten points take 5 s, which replaces the 2 s of STALL_LIMIT; from 5
    // points per second upwards STALL_LIMIT decides.
    [[nodiscard]] io::Result<void> check_draining() const
    {
        // A slow rate drains slowly: allow the time of ten points at it, if that is longer.
        const Duration limit = std::max<Duration>(STALL_LIMIT,
            std::chrono::duration_cast<Duration>(
                std::chrono::duration<double>(10.0 / m_options.point_rate)));
        if (m_clock.now() - m_last_drain <= limit)
            return {};
        char seconds[32];
        std::snprintf(
            seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(limit).count());
        return io::fail(io::ErrorKind::TimedOut,
            "the DAC's buffer has not drained for " + std::string(seconds) + " s (it holds "
                + std::to_string(m_fullness) + " of " + std::to_string(m_options.capacity)
                + " points at " + std::to_string(m_options.point_rate) + " points per second)");
    }

    // Sleeps about as long as the DAC takes to play `points`, within MIN_WAIT and MAX_WAIT and not
    // past the end of the run.
    void wait(double points)
    {
        Duration duration = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(points / m_options.point_rate));
        // The order matters: the end of the run is applied after the clamp, so it may shorten the
        // sleep below MIN_WAIT or, once it has passed, leave nothing to sleep.
        duration = std::clamp(duration, MIN_WAIT, MAX_WAIT);
        if (m_options.duration)
            duration = std::min(duration, m_began_at + *m_options.duration - m_clock.now());
        if (duration > Duration::zero())
            m_clock.sleep_for(duration);
    }

    // One point less than the free space, since the DAC refuses a push that would reach its
    // capacity: 1800 with 1349 held gives 450. The floor at 0 matters because send_data() takes an
    // unsigned count, in which a negative number would become a huge one.
    [[nodiscard]] int room() const
    {
        return std::max(0, static_cast<int>(m_options.capacity) - 1 - static_cast<int>(m_fullness));
    }

    // Also sets the ending when true, so call it only where the caller then leaves its loop.
    // Callers ask it before time_up(), so Ctrl-C wins when both hold.
    [[nodiscard]] bool interrupted()
    {
        if (!m_interrupted.load(std::memory_order_relaxed))
            return false;
        m_report.ending = Ending::Interrupted;
        return true;
    }

    // Like interrupted(), records the ending as a side effect. It is meaningful only after the
    // begin command, which sets m_began_at.
    [[nodiscard]] bool time_up()
    {
        if (!m_options.duration || m_clock.now() - m_began_at < *m_options.duration)
            return false;
        m_report.ending = Ending::TimeUp;
        return true;
    }

    Transport& m_transport;
    Clock& m_clock;
    Show& m_show;
    const Options& m_options;
    const std::atomic<bool>& m_interrupted;
    const int m_chunk;

    Report m_report;
    // The fullness in the last data or prepare response: the most the DAC can hold now.
    std::uint16_t m_fullness { 0 };
    // Whether the last request left the connection usable; false until the first answer.
    bool m_connected { false };
    bool m_began { false };
    bool m_streaming { false };
    // Whether the last observed level was low; together with m_empty it lets observe() tell a new
    // episode from one that goes on.
    bool m_low { false };
    bool m_empty { false };
    Clock::TimePoint m_began_at {};
    Clock::TimePoint m_last_drain {};
    // With a duration, when the run must be over, its stop command's answer included.
    std::optional<Clock::TimePoint> m_end_by;
    // Kept as a member so that its storage is reused from one data command to the next.
    std::vector<DacPoint> m_points;
    protocol::VectorWriter m_bytes;
};

std::string plural(std::uint64_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}

Report play(Transport& transport, Clock& clock, Show& show, const Options& options,
    const std::atomic<bool>& interrupted)
{
    return Session(transport, clock, show, options, interrupted).run();
}

// Builds the text line by line; the lines on round trips and the emergency stop, and the unknown
// and lowest figures, appear only when there is something to show. `options` should be those of
// the run, since the rate, capacity and low mark are printed from it.
std::string describe(const Report& report, const Options& options)
{
    std::string text;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
        std::chrono::duration<double>(report.playing_time).count());
    const char* ending = "failed";
    switch (report.ending) {
    case Ending::Finished:
        ending = "finished";
        break;
    case Ending::TimeUp:
        ending = "time up";
        break;
    case Ending::Interrupted:
        ending = "interrupted";
        break;
    case Ending::Failed:
        break;
    }
    text += "played " + std::string(seconds) + " s at " + std::to_string(options.point_rate)
        + " points per second (" + ending + ")\n";
    text += "points sent: " + std::to_string(report.points_sent) + " in "
        + plural(report.data_commands, "data command", "data commands") + ", "
        + plural(report.loops_sent, "whole loop", "whole loops") + "; the DAC reports "
        + std::to_string(report.dac_point_count) + " played\n";
    text += "responses: " + std::to_string(report.ack) + " ACK, "
        + std::to_string(report.buffer_full) + " BUFFER_FULL, " + std::to_string(report.invalid)
        + " INVALID";
    if (report.unknown > 0)
        text += ", " + std::to_string(report.unknown) + " unknown";
    text += "\n";
    // Empty if no command was answered, and then the line is left out.
    if (auto summary = summarise(report.round_trips)) {
        text += "round trip: median " + format_ms(summary->median) + ", p99 "
            + format_ms(summary->p99) + " over " + plural(summary->count, "command", "commands")
            + "\n";
    }
    if (report.emergency_stopped_after) {
        std::snprintf(seconds, sizeof seconds, "%.2f",
            std::chrono::duration<double>(*report.emergency_stopped_after).count());
        text += "emergency stop: after " + std::string(seconds) + " s of playback, "
            + (report.emergency_stop_cleared ? "cleared at the end" : "not cleared") + "\n";
    }
    text += "buffer: capacity " + std::to_string(options.capacity) + ", below "
        + std::to_string(options.low_mark) + " points "
        + plural(report.low_mark_episodes, "time", "times") + ", empty "
        + plural(report.empty_episodes, "time", "times");
    if (report.lowest_fullness)
        text += ", lowest " + std::to_string(*report.lowest_fullness);
    text += "\n";
    return text;
}

}
