#pragma once

// A DAC simulated on a virtual clock, behind the client's Transport: it answers commands as the
// emulated DAC does and plays its buffer in frames of point_rate / frame_rate points, one frame
// every 1000 / frame_rate milliseconds. Time passes only when the client sleeps or a command
// makes its round trip, so tests of the player run in a blink and the same way every time.

#include "clock.h"
#include "connection.h"
#include "describe.h"

#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace quorvane_dac_client::tests {

namespace command = quorvane::protocol::command;
using protocol::DacPoint;
using protocol::DacResponse;

class VirtualClock final : public Clock {
public:
    [[nodiscard]] TimePoint now() override { return m_now; }
    void sleep_for(Duration duration) override { m_now += duration; }

private:
    TimePoint m_now {};
};

class SimulatedDac final : public Transport {
public:
    struct Config {
        std::uint16_t capacity { 1800 };
        std::uint32_t frame_rate { 60 };
        Duration round_trip { std::chrono::microseconds(50) };
        // A DAC that never plays a point, whatever its rate.
        bool stuck { false };
        std::uint8_t light_engine { 0 };
    };

    SimulatedDac(VirtualClock& clock, Config config)
        : m_clock(clock)
        , m_config(config)
        , m_light_engine(config.light_engine)
    {
    }

    // Called with each response before it goes out; may change it, or fail the exchange instead.
    std::function<io::Result<DacResponse>(std::uint8_t opcode, DacResponse)> tamper;
    // Called with each command's opcode as it arrives.
    std::function<void(std::uint8_t opcode)> on_command;
    // How much later than the round trip the answer to a command comes.
    std::function<Duration(std::uint8_t opcode)> delay;

    // Waits for an answer as a connection does: an answer that comes after the patience runs out
    // (or after the moment that an interruption leaves) is not waited for.
    io::Result<DacResponse> exchange(
        std::span<const std::uint8_t> bytes, const Patience& patience) override
    {
        const auto sent = m_clock.now();
        m_clock.sleep_for(m_config.round_trip / 2);
        play_frames();
        const std::uint8_t opcode = bytes[0];
        opcodes.push_back(opcode);
        if (on_command)
            on_command(opcode);
        DacResponse response = handle(bytes);
        const Duration answered = m_config.round_trip + (delay ? delay(opcode) : Duration::zero());
        const bool interrupted = patience.interrupted && patience.interrupted->load();
        const Duration allowed
            = interrupted ? std::min(patience.limit, patience.after_interruption) : patience.limit;
        if (answered > allowed) {
            m_clock.sleep_for(std::max(sent + allowed - m_clock.now(), Duration::zero()));
            if (interrupted && patience.after_interruption == Duration::zero())
                return io::fail(io::ErrorKind::Interrupted, "interrupted");
            return io::fail(io::ErrorKind::TimedOut,
                "no answer to the " + describe_command(opcode) + " command within "
                    + format_seconds(allowed));
        }
        m_clock.sleep_for(std::max(sent + answered - m_clock.now(), Duration::zero()));
        if (tamper)
            return tamper(opcode, response);
        return response;
    }

    // What the client sent and what the DAC made of it.
    std::vector<std::uint8_t> opcodes;
    std::vector<DacPoint> received;
    std::vector<DacPoint> played;
    // Frames that found fewer points than they play, while playing.
    std::size_t underflows { 0 };
    std::size_t most_held { 0 };
    std::optional<std::size_t> held_at_stop;

    [[nodiscard]] std::size_t held() const { return m_buffer.size(); }
    void emergency_stop() { m_light_engine = 3, m_playback = 0; }

private:
    DacResponse handle(std::span<const std::uint8_t> bytes)
    {
        protocol::ByteReader reader(bytes);
        const std::uint8_t opcode = bytes[0];
        // A byte that starts no command reads as none.
        auto command = command::read_command(command::command_kind(opcode), reader);
        DacResponse response;
        response.response = command
            ? std::visit([this](const auto& c) { return apply(c); }, *command)
            : DacResponse::INVALID;
        response.command = opcode;
        response.dac_status.light_engine_state = m_light_engine;
        response.dac_status.playback_state = m_playback;
        response.dac_status.buffer_fullness = m_reported_fullness;
        response.dac_status.point_rate = m_rate;
        response.dac_status.point_count = m_point_count;
        return response;
    }

    // Each carries out one command if the state allows it and gives the response byte.
    std::uint8_t apply(const command::PrepareStream&)
    {
        if (!ready() || m_playback != 0)
            return DacResponse::INVALID;
        m_playback = 1;
        m_reported_fullness = 0;
        m_point_count = 0;
        return DacResponse::ACK;
    }

    std::uint8_t apply(const command::Begin& begin)
    {
        if (!ready() || m_playback != 1 || m_buffer.empty())
            return DacResponse::INVALID;
        m_playback = 2;
        m_rate = begin.point_rate;
        m_playing_since = m_clock.now();
        m_frames_played = 0;
        return DacResponse::ACK;
    }

    std::uint8_t apply(const command::Data& data)
    {
        if (!ready() || (m_playback != 1 && m_playback != 2))
            return DacResponse::INVALID;
        const std::size_t n = data.points.size();
        std::size_t kept = n;
        bool full = false;
        if (m_buffer.size() + n >= m_config.capacity) {
            kept = m_config.capacity - m_buffer.size();
            full = true;
        }
        m_buffer.insert(m_buffer.end(), data.points.begin(), data.points.begin() + kept);
        received.insert(received.end(), data.points.begin(), data.points.begin() + kept);
        most_held = std::max(most_held, m_buffer.size());
        m_reported_fullness = static_cast<std::uint16_t>(m_buffer.size());
        return full ? DacResponse::BUFFER_FULL : DacResponse::ACK;
    }

    std::uint8_t apply(const command::Stop&)
    {
        if (!ready() || (m_playback != 1 && m_playback != 2))
            return DacResponse::INVALID;
        held_at_stop = m_buffer.size();
        m_playback = 0;
        m_buffer.clear();
        m_point_count = 0;
        return DacResponse::ACK;
    }

    std::uint8_t apply(const command::Ping&) { return DacResponse::ACK; }

    // Point rate, emergency stop and clear emergency stop: this DAC takes none of them.
    template <typename Other> std::uint8_t apply(const Other&) { return DacResponse::INVALID; }

    [[nodiscard]] bool ready() const { return m_light_engine == 0; }

    void play_frames()
    {
        if (m_playback != 2 || m_config.stuck)
            return;
        const auto period = std::chrono::milliseconds(1000 / m_config.frame_rate);
        const auto due = static_cast<std::uint64_t>((m_clock.now() - m_playing_since) / period);
        for (; m_frames_played < due; ++m_frames_played) {
            const std::size_t per_frame = m_rate / m_config.frame_rate;
            const std::size_t taken = std::min(per_frame, m_buffer.size());
            if (taken < per_frame)
                ++underflows;
            played.insert(played.end(), m_buffer.begin(),
                m_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            m_point_count += static_cast<std::uint32_t>(taken);
        }
    }

    VirtualClock& m_clock;
    Config m_config;
    std::uint8_t m_light_engine;
    std::uint8_t m_playback { 0 };
    std::uint32_t m_rate { 0 };
    std::uint32_t m_point_count { 0 };
    // As the emulated DAC reports it: refreshed by data commands only, reset by prepare.
    std::uint16_t m_reported_fullness { 0 };
    std::deque<DacPoint> m_buffer;
    Clock::TimePoint m_playing_since {};
    std::uint64_t m_frames_played { 0 };
};

}
