#pragma once

// The faults one DAC is under, shared by everything of that DAC that a fault changes: the stream
// and its output processor, the listener and the broadcaster. Events come from any thread through
// `apply`; the DAC's own threads read what they need with relaxed loads of single atomics, which
// cost them nothing measurable while no fault is asked for.

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/diagnostics.h>
#include <quorvane_dac_emulator/faults.h>
#include <quorvane_dac_emulator/statistics.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace quorvane_dac_emulator::faults {

namespace net = quorvane_base::net;
using Clock = std::chrono::steady_clock;

class FaultState {
public:
    explicit FaultState(Diagnostics diagnostics = {});

    FaultState(const FaultState&) = delete;
    FaultState& operator=(const FaultState&) = delete;

    // Any thread. Puts the event into the current session's statistics, tells `diagnostics` in one
    // line and carries out what must happen at once: a reset or a link down resets the client's
    // connection, and a link down stops the listening socket.
    void apply(const FaultEvent& event);
    [[nodiscard]] FaultsInForce in_force() const;

    // The output processor, once a frame.
    [[nodiscard]] std::int32_t clock_ppm() const { return m_clock_ppm.load(relaxed); }

    // How long the answer to a command carried out now is held back: the latency, give or take a
    // random share of the jitter drawn from `random`; zero without latency.
    [[nodiscard]] Clock::duration answer_delay(std::minstd_rand& random) const;

    // The conditions that stop the light engine, and how often each has begun: a watcher that
    // compares the counts with those it saw last knows that one began, even if it is over by now.
    [[nodiscard]] bool interlock_open() const { return m_interlock_open.load(relaxed); }
    [[nodiscard]] bool over_temperature() const { return m_over_temperature.load(relaxed); }
    [[nodiscard]] std::uint32_t interlock_openings() const
    {
        return m_interlock_openings.load(relaxed);
    }
    [[nodiscard]] std::uint32_t over_temperature_starts() const
    {
        return m_over_temperature_starts.load(relaxed);
    }

    // Until when the DAC stalls, if it does now.
    [[nodiscard]] std::optional<Clock::time_point> stalled_until() const;
    // Whether a stall was in force at any moment since `since`.
    [[nodiscard]] bool stalled_since(Clock::time_point since) const;

    // Whether the link is down now, and until when.
    [[nodiscard]] std::optional<Clock::time_point> link_down_until() const;
    // The link downs so far: a listener that has seen fewer has had its socket stopped by one.
    [[nodiscard]] std::uint32_t link_downs() const { return m_link_downs.load(relaxed); }

    // The listener's socket, which a link down stops. A handle of its own is kept, until the
    // emulator stops and lets it go, while streams taken from it may keep this state for longer.
    void watch_listener(std::optional<net::TcpListener> handle);
    // Listens again once the link is up, and tells whether it did; under the same lock as a link
    // down, so that a link down cannot slip in between the check and the listen.
    [[nodiscard]] quorvane::io::Result<bool> listen_again_if_link_up();

    // A client's session begins: `connection` is a handle of its own on the client's connection,
    // for a reset, and its statistics get every event from now on, beginning with those in force.
    void session_started(net::TcpStream connection, std::shared_ptr<SessionStatistics> statistics);
    void session_ended();

private:
    static constexpr auto relaxed = std::memory_order_relaxed;

    void reset_session_connection();

    Diagnostics m_diagnostics;

    // Each written by `apply` under `m_mutex` and read without it, as a value of its own: relaxed,
    // since nothing else is published through them.
    std::atomic<std::int32_t> m_clock_ppm { 0 };
    // Latency and jitter in microseconds, in the high and low halves, so that a reader never sees
    // the one of an event with the other of the event before.
    std::atomic<std::uint64_t> m_latency { 0 };
    std::atomic<bool> m_interlock_open { false };
    std::atomic<bool> m_over_temperature { false };
    std::atomic<std::uint32_t> m_interlock_openings { 0 };
    std::atomic<std::uint32_t> m_over_temperature_starts { 0 };
    // Steady-clock nanoseconds; 0 before the first.
    std::atomic<std::int64_t> m_stalled_until { 0 };
    std::atomic<std::int64_t> m_link_down_until { 0 };
    std::atomic<std::uint32_t> m_link_downs { 0 };

    mutable std::mutex m_mutex;
    // Guarded by `m_mutex`.
    std::optional<net::TcpListener> m_listener;
    std::optional<net::TcpStream> m_session_connection;
    std::shared_ptr<SessionStatistics> m_session_statistics;
};

// What the light engine's state and flags in a status must show of the conditions that stop it,
// from the side of one status's keeper (the listener for a greeting, the stream for its answers).
class LightEngineWatch {
public:
    // A condition in force now stops the light engine at once; one that is over is forgotten, as
    // by a DAC that has been power-cycled.
    LightEngineWatch(const FaultState& faults, quorvane::dac::Status& status);

    // Brings `status` up to date: a condition begun since the last call stops the light engine as
    // an emergency stop does and sets its flag, which stays until the client clears the stop; the
    // `…_ACTIVE` flags say what is in force now. True when the light engine has just stopped, and
    // the caller must empty the buffer.
    [[nodiscard]] bool update(quorvane::dac::Status& status);

private:
    const FaultState& m_faults;
    std::uint32_t m_interlock_openings;
    std::uint32_t m_over_temperature_starts;
};

// A seed for the draws of an answer's jitter, which need to differ from run to run, not to be hard
// to guess: unlike a random device, reading the clock cannot fail.
[[nodiscard]] inline std::minstd_rand::result_type jitter_seed()
{
    return static_cast<std::minstd_rand::result_type>(Clock::now().time_since_epoch().count());
}

// Waits until `until`, or until the connection is shut down or reset, or `listener` (if given)
// shut down, whichever comes first: bytes arriving from the client do not end the wait.
void wait_on_connection(const net::TcpStream& connection, Clock::time_point until,
    const net::TcpListener* listener = nullptr);

}
