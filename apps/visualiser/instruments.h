#pragma once

// What the instrument panel shows, as plain values kept up to date by the model: the DAC's
// identity and limits, the client being shown, the playback as the window sees it in the frames
// it takes, and the figures of the client's session.

#include <quorvane/dac.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/statistics.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace visualiser {

using Clock = std::chrono::steady_clock;

// Counts events by whole seconds and keeps the counts of the last few seconds that have passed.
class PerSecond {
public:
    explicit PerSecond(std::size_t seconds_kept)
        : m_kept(seconds_kept)
    {
    }

    // Seconds are counted from the first call to either of these.
    void add(Clock::time_point now, std::uint64_t count);
    // Closes the seconds that have passed by `now`, counting nothing in those with no `add`.
    void advance(Clock::time_point now);

    // The count of the last whole second, once one has passed.
    [[nodiscard]] std::optional<std::uint64_t> last() const;
    // The counts of the whole seconds passed, oldest first, at most as many as are kept.
    [[nodiscard]] std::vector<float> history() const;

    friend bool operator==(const PerSecond&, const PerSecond&) = default;

private:
    std::size_t m_kept;
    std::optional<Clock::time_point> m_second_start;
    std::uint64_t m_count { 0 };
    std::deque<std::uint64_t> m_seconds;
};

// The value of a quantity over the last `span`, as one sample per slot of `span` / `slots`: the
// last value seen in that slot.
class Recent {
public:
    Recent(Clock::duration span, std::size_t slots)
        : m_slot(span / static_cast<Clock::rep>(slots))
        , m_slots(slots)
    {
    }

    void sample(Clock::time_point now, float value);
    // Oldest first; a slot in which nothing was seen holds the value before it.
    [[nodiscard]] std::vector<float> values() const { return { m_values.begin(), m_values.end() }; }

    friend bool operator==(const Recent&, const Recent&) = default;

private:
    Clock::duration m_slot;
    std::size_t m_slots;
    std::optional<Clock::time_point> m_slot_start;
    std::deque<float> m_values;
};

// The emulated DAC, as its description says.
struct DacFacts {
    // The one address it listens and announces itself on; none when that is every interface.
    std::optional<std::string> address;
    std::string mac_address;
    std::uint16_t buffer_capacity { 0 };
    std::uint32_t max_point_rate { 0 };
    std::uint16_t tcp_port { 0 };
    // Where the announcement goes once a second, "255.255.255.255:7654".
    std::string broadcast_to;

    friend bool operator==(const DacFacts&, const DacFacts&) = default;
};

[[nodiscard]] DacFacts dac_facts(const quorvane_dac_emulator::Description& description);

struct ClientFacts {
    std::string address;
    Clock::time_point connected_at;

    friend bool operator==(const ClientFacts&, const ClientFacts&) = default;
};

struct CommandCounts {
    std::uint64_t prepare { 0 };
    std::uint64_t begin { 0 };
    std::uint64_t point_rate { 0 };
    std::uint64_t data { 0 };
    std::uint64_t stop { 0 };
    std::uint64_t emergency_stop { 0 };
    std::uint64_t clear_emergency_stop { 0 };
    std::uint64_t ping { 0 };
    // Bytes that are no command's opcode.
    std::uint64_t unknown { 0 };

    friend bool operator==(const CommandCounts&, const CommandCounts&) = default;
};

struct ResponseCounts {
    std::uint64_t ack { 0 };
    std::uint64_t buffer_full { 0 };
    std::uint64_t invalid { 0 };

    friend bool operator==(const ResponseCounts&, const ResponseCounts&) = default;
};

// The session of the client being shown, as its statistics say at one moment.
struct SessionFigures {
    quorvane::dac::LightEngine light_engine { quorvane::dac::LightEngine::Ready };
    quorvane::dac::Playback playback { quorvane::dac::Playback::Idle };
    // Points per second that playback uses now: the begin's, or the latest change-rate point's;
    // 0 before the first begin.
    std::uint32_t point_rate { 0 };
    // What the latest frame left in the buffer once it had taken its points.
    std::uint32_t buffer_fullness { 0 };
    // Frames cut short because the buffer ran dry, since the session began.
    std::uint64_t frames_underflowed { 0 };
    // Every point of every data command, kept or not.
    std::uint64_t points_received { 0 };
    CommandCounts commands;
    ResponseCounts responses;
    // The opcode of the last command answered `INVALID`. A command answered `BUFFER_FULL` is not
    // among them: it was carried out, as far as the buffer had room.
    std::optional<std::uint8_t> last_refused_opcode;
    // How long the session has lasted, and how it ended once it has.
    std::chrono::nanoseconds duration { 0 };
    std::optional<quorvane_dac_emulator::SessionEnd> end;

    friend bool operator==(const SessionFigures&, const SessionFigures&) = default;
};

// The figures the panel shows, out of everything the statistics hold.
[[nodiscard]] SessionFigures instruments_from(
    const quorvane_dac_emulator::StatisticsSnapshot& snapshot);

inline constexpr auto RECENT_FULLNESS_SPAN = std::chrono::seconds(10);
inline constexpr std::size_t RECENT_FULLNESS_SLOTS = 100;
inline constexpr std::size_t SECONDS_PLOTTED = 10;

struct Instruments {
    DacFacts dac;
    // Set while a client is connected.
    std::optional<ClientFacts> client;
    // The figures of the client's session while the panel follows them, and the final ones of the
    // latest session once it has ended, until the next client connects.
    std::optional<SessionFigures> session;
    // The client's light engine: followed on every update, panel or not, for the banner and the
    // tile's label. Ready without a client, as the listener resets the DAC for the next one.
    quorvane::dac::LightEngine light_engine { quorvane::dac::LightEngine::Ready };
    // The time of the latest update, at which the figures below hold.
    Clock::time_point now;
    // The faults the DAC is under, as of the latest update: a link down or a stall with the whole
    // seconds it has still to run.
    std::vector<quorvane_dac_emulator::FaultEvent> faults;

    // From the frames the window takes from the client's stream.
    std::uint64_t frames_taken { 0 };
    std::size_t points_per_frame { 0 };
    std::uint64_t frames_drawn { 0 };
    PerSecond frames_drawn_per_second { SECONDS_PLOTTED };

    // From one session figure to the next, while they are followed without a gap.
    Recent recent_fullness { RECENT_FULLNESS_SPAN, RECENT_FULLNESS_SLOTS };
    PerSecond underflows_per_second { SECONDS_PLOTTED };
    PerSecond points_received_per_second { SECONDS_PLOTTED };

    friend bool operator==(const Instruments&, const Instruments&) = default;
};

[[nodiscard]] Instruments instruments_for(const quorvane_dac_emulator::Description& description);

[[nodiscard]] bool emergency_stop(const Instruments& instruments);

// Every update, before anything else is noted.
void update(Instruments& instruments, Clock::time_point now);
// What the DAC is under at `instruments.now`, read on every update.
void faults_observed(Instruments& instruments, const quorvane_dac_emulator::FaultsInForce& faults);
// Also forgets the figures of the session before and what was learnt from them.
void client_connected(Instruments& instruments, std::string address);
// Keeps the session's figures: the final ones follow.
void client_gone(Instruments& instruments);
// A frame of `points` points was taken from the stream; `drawn` when it is what the window draws
// next (not while the picture is frozen).
void frame_taken(Instruments& instruments, std::size_t points, bool drawn);
// The session's figures as they are now.
void session_observed(Instruments& instruments, const SessionFigures& figures);
// Only the light engine's state, while the panel is hidden. The figures are not followed then, so
// the ones held before are dropped with their rates and plots: the panel never shows stale
// figures, nor counts a gap's worth of points in one second.
void light_engine_observed(Instruments& instruments, quorvane::dac::LightEngine state);

}
