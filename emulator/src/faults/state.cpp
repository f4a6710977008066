/*
 * Turns fault events into shared state that the threads of an emulated DAC poll, and acts at once
 * on those that cut connections. `apply` writes the atomics under the mutex, passes the event to
 * the running session's statistics and then resets the connection if the event calls for it.
 * Readers load the atomics without the lock. A session is registered by `session_started` and let
 * go by `session_ended`; in between, events reach its statistics. `LightEngineWatch` compares
 * begin counts to turn a condition into one emergency stop, and `wait_on_connection` is the
 * interruptible sleep for held-back answers.
 */
#include "faults/state.h"

#include <cerrno>
#include <ctime>
#include <iterator>
#include <poll.h>

namespace quorvane_dac_emulator::faults {

namespace {

using quorvane::dac::LightEngine;
using quorvane::dac::LightEngineFlags;
using quorvane::dac::Playback;

[[nodiscard]] std::int64_t ticks(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

[[nodiscard]] Clock::time_point time_of(std::int64_t nanoseconds)
{
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

[[nodiscard]] Clock::time_point seconds_from_now(double seconds)
{
    return Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Rounds to the nearest microsecond for input that is not negative: 1.5 ms gives 1500, 0.0006 ms
// gives 1 and 0.0004 ms gives 0.
[[nodiscard]] std::uint64_t microseconds(double milliseconds)
{
    return static_cast<std::uint64_t>(milliseconds * 1000.0 + 0.5);
}

// The flags that `update` clears and works out afresh on each call, unlike the two emergency stop
// flags beside them, which it leaves set.
constexpr std::uint16_t ACTIVE_BITS = (LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE
    | LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE)
                                          .bits();

// The time stored in `until`, if it has not come yet. Without one ever stored, no clock is read.
[[nodiscard]] std::optional<Clock::time_point> still_ahead(const std::atomic<std::int64_t>& until)
{
    const std::int64_t stored = until.load(std::memory_order_relaxed);
    // Zero doubles as "none yet", so it must be tested before it is taken for a time.
    if (stored == 0)
        return std::nullopt;
    const Clock::time_point time = time_of(stored);
    if (time <= Clock::now())
        return std::nullopt;
    return time;
}

void set_flags(quorvane::dac::Status& status, std::uint16_t bits)
{
    // Only named bits are ever set, so the set stays valid.
    status.light_engine_flags = *LightEngineFlags::from_bits(bits);
}

}

FaultState::FaultState(Diagnostics diagnostics)
    : m_diagnostics(std::move(diagnostics))
{
}

void FaultState::apply(const FaultEvent& event)
{
    // Makes the load followed by an increment below one step: two threads opening the interlock
    // together count one opening, not two.
    std::lock_guard lock(m_mutex);
    if (const auto* drift = std::get_if<ClockDrift>(&event)) {
        m_clock_ppm.store(drift->ppm, relaxed);
    } else if (const auto* latency = std::get_if<Latency>(&event)) {
        // One store for both values: 2 ms with 0.5 ms of jitter becomes 2000 in the high half and
        // 500 in the low half. Both must stay below 2^32 microseconds, about 71 minutes, to fit
        // their halves.
        m_latency.store(
            microseconds(latency->ms) << 32 | microseconds(latency->jitter_ms), relaxed);
    } else if (const auto* interlock = std::get_if<Interlock>(&event)) {
        // The count first: a watcher that sees the condition in force sees that it began.
        if (interlock->open && !m_interlock_open.load(relaxed))
            m_interlock_openings.fetch_add(1, relaxed);
        m_interlock_open.store(interlock->open, relaxed);
    } else if (const auto* heat = std::get_if<OverTemperature>(&event)) {
        // Only a change from off to on counts: on, on, off, on makes two starts.
        if (heat->on && !m_over_temperature.load(relaxed))
            m_over_temperature_starts.fetch_add(1, relaxed);
        m_over_temperature.store(heat->on, relaxed);
    } else if (const auto* down = std::get_if<LinkDown>(&event)) {
        m_link_down_until.store(ticks(seconds_from_now(down->seconds)), relaxed);
        // Counted before the shutdown, since a listener whose accept fails compares this count to
        // tell a link down from a broken socket.
        m_link_downs.fetch_add(1, relaxed);
        // Connections are refused, and those waiting in the backlog reset, until the listener
        // listens again.
        if (m_listener)
            (void)m_listener->shutdown();
    } else if (const auto* stall = std::get_if<Stall>(&event)) {
        m_stalled_until.store(ticks(seconds_from_now(stall->seconds)), relaxed);
    }

    // Without a client there are no statistics, and the event changes just the state and the
    // report line.
    if (m_session_statistics)
        m_session_statistics->fault_applied(event);
    // After the session has it: the reset ends the session, whose report must show why.
    if (std::holds_alternative<LinkDown>(event) || std::holds_alternative<Reset>(event))
        reset_session_connection();
    // The mutex is still held here and is not recursive, so whatever receives the line must not
    // call back into a method that locks it.
    m_diagnostics.report("fault: " + describe(event));
}

FaultsInForce FaultState::in_force() const
{
    // Loaded once, so that latency and jitter come from the same event. No lock is taken, which
    // lets `session_started` call this while it holds the mutex; other callers may see fields from
    // before and after a concurrent event.
    const std::uint64_t latency = m_latency.load(relaxed);
    return FaultsInForce {
        .clock_ppm = m_clock_ppm.load(relaxed),
        .latency = { static_cast<double>(latency >> 32) / 1000.0,
            static_cast<double>(latency & 0xFFFFFFFF) / 1000.0 },
        .interlock_open = m_interlock_open.load(relaxed),
        .over_temperature = m_over_temperature.load(relaxed),
        .link_down_until = link_down_until(),
        .stalled_until = stalled_until(),
    };
}

Clock::duration FaultState::answer_delay(std::minstd_rand& random) const
{
    const std::uint64_t latency = m_latency.load(relaxed);
    if (latency == 0)
        return Clock::duration::zero();
    const auto base = static_cast<std::int64_t>(latency >> 32);
    const auto jitter = static_cast<std::int64_t>(latency & 0xFFFFFFFF);
    std::int64_t delay = base;
    // Both ends are included: 20 ms with 5 ms of jitter gives 15 to 25 ms. Jitter above the
    // latency can make the delay negative, which `serve` treats as no wait.
    if (jitter > 0)
        delay += std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(random);
    return std::chrono::microseconds(delay);
}

std::optional<Clock::time_point> FaultState::stalled_until() const
{
    return still_ahead(m_stalled_until);
}

bool FaultState::stalled_since(Clock::time_point since) const
{
    // The latest stall ends last, so it is the one that can reach into the interval.
    return time_of(m_stalled_until.load(relaxed)) > since;
}

std::optional<Clock::time_point> FaultState::link_down_until() const
{
    return still_ahead(m_link_down_until);
}

void FaultState::watch_listener(std::optional<net::TcpListener> handle)
{
    std::lock_guard lock(m_mutex);
    m_listener = std::move(handle);
}

quorvane::io::Result<bool> FaultState::listen_again_if_link_up()
{
    std::lock_guard lock(m_mutex);
    // False covers both a link still down and no listener being watched; an error means that
    // listening itself failed.
    if (link_down_until() || !m_listener)
        return false;
    if (auto r = m_listener->listen_again(); !r)
        return std::unexpected(r.error());
    return true;
}

void FaultState::session_started(
    net::TcpStream connection, std::shared_ptr<SessionStatistics> statistics)
{
    // Held across registering the session and reading the faults in force, so that a concurrent
    // event is either part of that snapshot or reaches the statistics through `apply`, not both
    // and not neither.
    std::lock_guard lock(m_mutex);
    m_session_connection = std::move(connection);
    m_session_statistics = std::move(statistics);
    // What the session starts under, so that its report tells it without the events before it.
    const FaultsInForce now = in_force();
    // The statistics are used unchecked from here on, so the caller must pass a non-null pointer.
    if (now.clock_ppm != 0)
        m_session_statistics->fault_in_force(ClockDrift { now.clock_ppm });
    if (now.latency.ms != 0)
        m_session_statistics->fault_in_force(now.latency);
    if (now.interlock_open)
        m_session_statistics->fault_in_force(Interlock { true });
    if (now.over_temperature)
        m_session_statistics->fault_in_force(OverTemperature { true });
}

void FaultState::session_ended()
{
    std::lock_guard lock(m_mutex);
    m_session_connection.reset();
    m_session_statistics.reset();
}

// Expects `m_mutex` to be held, as `apply` does. Without a session there is nothing to reset.
void FaultState::reset_session_connection()
{
    // The stream thread's read fails at once; its end then ends the session as any reset does.
    if (m_session_connection)
        (void)m_session_connection->abort();
}

LightEngineWatch::LightEngineWatch(const FaultState& faults, quorvane::dac::Status& status)
    : m_faults(faults)
    , m_interlock_openings(faults.interlock_openings())
    , m_over_temperature_starts(faults.over_temperature_starts())
{
    // As if each condition in force had just begun.
    if (faults.interlock_open())
        --m_interlock_openings;
    // One less than the real count makes the `update` below see a new start; unsigned wrap-around
    // is harmless, as counts are compared only for being unequal.
    if (faults.over_temperature())
        --m_over_temperature_starts;
    (void)update(status);
}

bool LightEngineWatch::update(quorvane::dac::Status& status)
{
    const std::uint32_t openings = m_faults.interlock_openings();
    const std::uint32_t starts = m_faults.over_temperature_starts();
    std::uint16_t bits = status.light_engine_flags.bits() & ~ACTIVE_BITS;
    bool stopped = false;
    // Several openings since the last call make one stop. A condition that lasts does not change
    // the count, so it does not stop the light engine again after the first time.
    if (openings != m_interlock_openings) {
        m_interlock_openings = openings;
        bits |= LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT.bits();
        stopped = true;
    }
    if (starts != m_over_temperature_starts) {
        m_over_temperature_starts = starts;
        bits |= LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE.bits();
        stopped = true;
    }
    if (m_faults.interlock_open())
        bits |= LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE.bits();
    if (m_faults.over_temperature())
        bits |= LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE.bits();
    set_flags(status, bits);
    if (stopped) {
        status.light_engine = LightEngine::EmergencyStop;
        status.playback = Playback::Idle;
    }
    return stopped;
}

void wait_on_connection(
    const net::TcpStream& connection, Clock::time_point until, const net::TcpListener* listener)
{
    // No events asked for: poll still reports a hang-up or an error, which a shutdown or a reset
    // raises, and nothing else.
    pollfd targets[] = {
        { connection.as_raw_fd(), 0, 0 },
        { listener ? listener->as_raw_fd() : -1, 0, 0 },
    };
    // The time left is worked out anew each round, so a wait interrupted by a signal resumes for
    // the remainder instead of starting over.
    for (auto left = until - Clock::now(); left > Clock::duration::zero();
         left = until - Clock::now()) {
        // The nanosecond part of a timespec must stay below one second: 2.3 s left becomes 2 s and
        // 300,000,000 ns.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec timeout { static_cast<std::time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(left - seconds).count()) };
        // Poll skips a negative descriptor, which is what stands in when no listener is given.
        const int ready = ::ppoll(targets, std::size(targets), &timeout, nullptr);
        // Failures other than an interruption end the wait early too, so that a lasting error
        // cannot make the loop spin.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return;
    }
}

}
