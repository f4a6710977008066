/*
 * Keeps the instrument panel's values current from what the model observes. `update` sets the time
 * that the later notes of the same pass are stamped with, so it has to run before them. The
 * session's running totals become rates by subtracting the figures held from the new ones, and
 * `PerSecond` and `Recent` sort the results into seconds and slots. Connecting a client, or
 * following the light engine alone, discards the held figures together with their rates, so no
 * difference spans two sessions or a gap.
 */
#include "instruments.h"

#include <quorvane/ports.h>
#include <quorvane_base/net/socket.h>

#include <algorithm>
#include <cmath>

namespace visualiser {

namespace emulator = quorvane_dac_emulator;

namespace {

// Replaces the counters with new ones instead of only emptying them: their start times go too, so
// the time until the next figures is not filled in with zeros or repeated samples.
void forget_session(Instruments& instruments)
{
    instruments.session.reset();
    instruments.recent_fullness = Recent { RECENT_FULLNESS_SPAN, RECENT_FULLNESS_SLOTS };
    instruments.underflows_per_second = PerSecond { SECONDS_PLOTTED };
    instruments.points_received_per_second = PerSecond { SECONDS_PLOTTED };
}

}

void PerSecond::add(Clock::time_point now, std::uint64_t count)
{
    // Closes the seconds already over first, so that the count lands in the second `now` belongs
    // to.
    advance(now);
    m_count += count;
}

void PerSecond::advance(Clock::time_point now)
{
    if (!m_second_start) {
        m_second_start = now;
        return;
    }
    constexpr auto SECOND = std::chrono::seconds(1);
    // Whole seconds only, and the start moves on by just as many, which keeps the boundaries from
    // drifting. With the start at 0 s and `now` at 3.4 s, `passed` is 3: the running count is
    // stored, two zeros follow, and the new second starts at 3 s.
    auto passed = (now - *m_second_start) / SECOND;
    if (passed <= 0)
        return;
    // The second being counted has ended; those after it, if any, had nothing in them.
    m_seconds.push_back(m_count);
    m_count = 0;
    // Bounded by what is kept: after an hour's pause with 10 seconds kept, 10 zeros are added and
    // not 3599.
    auto idle = std::min(static_cast<std::size_t>(passed - 1), m_kept);
    m_seconds.insert(m_seconds.end(), idle, 0);
    while (m_seconds.size() > m_kept)
        m_seconds.pop_front();
    *m_second_start += SECOND * passed;
}

std::optional<std::uint64_t> PerSecond::last() const
{
    if (m_seconds.empty())
        return std::nullopt;
    // The second still being counted is left out, as its count would read too low.
    return m_seconds.back();
}

std::vector<float> PerSecond::history() const
{
    return { m_seconds.begin(), m_seconds.end() };
}

void Recent::sample(Clock::time_point now, float value)
{
    if (!m_slot_start) {
        m_slot_start = now;
        m_values.push_back(value);
        return;
    }
    // Later values in the same slot overwrite its sample. `back()` is valid here because the first
    // call set the slot's start and stored a value together.
    if (now - *m_slot_start < m_slot) {
        m_values.back() = value;
        return;
    }
    // At least 1 here. With slots of 100 ms, a sample 350 ms after the slot's start gives 3: two
    // copies of the old value, then the new one, in a slot starting at 300 ms.
    auto passed = static_cast<std::size_t>((now - *m_slot_start) / m_slot);
    *m_slot_start += m_slot * static_cast<Clock::rep>(passed);
    // The slots skipped held the value seen last before them.
    float before = m_values.back();
    // A long gap adds at most `m_slots - 1` copies, which with the new value fill the whole span.
    for (std::size_t n = 1; n < std::min(passed, m_slots); ++n)
        m_values.push_back(before);
    m_values.push_back(value);
    while (m_values.size() > m_slots)
        m_values.pop_front();
}

DacFacts dac_facts(const emulator::Description& description)
{
    return DacFacts {
        .address = description.address == quorvane_base::net::Ipv4Address::UNSPECIFIED
            ? std::nullopt
            : std::optional(description.address.to_string()),
        .mac_address = quorvane::dac::to_string(description.mac_address),
        .buffer_capacity = description.buffer_capacity,
        .max_point_rate = description.max_point_rate,
        .tcp_port = quorvane::protocol::DAC_PORT,
        .broadcast_to = quorvane_base::net::SocketAddressV4 { description.broadcast_ip,
            quorvane::protocol::DISCOVERY_PORT }
                            .to_string(),
    };
}

SessionFigures instruments_from(const emulator::StatisticsSnapshot& s)
{
    using emulator::ResponseKind;
    using quorvane::protocol::command::CommandKind;
    return SessionFigures {
        .light_engine = s.light_engine,
        .playback = s.playback,
        .point_rate = s.point_rate,
        .buffer_fullness = s.latest_fullness,
        .frames_underflowed = s.frames_underflowed,
        .points_received = s.points_received,
        .commands = {
            .prepare = s.command_count(CommandKind::Prepare),
            .begin = s.command_count(CommandKind::Begin),
            .point_rate = s.command_count(CommandKind::PointRate),
            .data = s.command_count(CommandKind::Data),
            .stop = s.command_count(CommandKind::Stop),
            .emergency_stop = s.command_count(CommandKind::EmergencyStop),
            .clear_emergency_stop = s.command_count(CommandKind::ClearEmergencyStop),
            .ping = s.command_count(CommandKind::Ping),
            .unknown = s.command_count(CommandKind::Unknown),
        },
        .responses = {
            .ack = s.response_count(ResponseKind::Ack),
            .buffer_full = s.response_count(ResponseKind::BufferFull),
            .invalid = s.response_count(ResponseKind::Invalid),
        },
        .last_refused_opcode = s.last_refused_opcode,
        .duration = s.duration,
        .end = s.end,
    };
}

Instruments instruments_for(const emulator::Description& description)
{
    Instruments instruments;
    instruments.dac = dac_facts(description);
    return instruments;
}

bool emergency_stop(const Instruments& instruments)
{
    return instruments.light_engine == quorvane::dac::LightEngine::EmergencyStop;
}

void update(Instruments& instruments, Clock::time_point now)
{
    instruments.now = now;
    // Advanced with or without a client, so seconds in which nothing is drawn count as zero.
    instruments.frames_drawn_per_second.advance(now);
    // Without figures the seconds are not counted: a gap would read as seconds with nothing in
    // them.
    if (instruments.session) {
        instruments.underflows_per_second.advance(now);
        instruments.points_received_per_second.advance(now);
    }
}

void faults_observed(Instruments& instruments, const emulator::FaultsInForce& faults)
{
    // Whole seconds, rounded up: the row changes once a second, and says 1 s until the end.
    auto seconds_left = [&](Clock::time_point until) {
        return std::ceil(std::chrono::duration<double>(until - instruments.now).count());
    };
    std::vector<emulator::FaultEvent>& events = instruments.faults;
    // Rebuilt on every call, so a fault that has been lifted drops out by itself.
    events.clear();
    if (faults.interlock_open)
        events.emplace_back(emulator::Interlock { .open = true });
    if (faults.over_temperature)
        events.emplace_back(emulator::OverTemperature { .on = true });
    // A deadline already reached is left out, so the seconds shown are never zero or negative: 0.2
    // s left reads as 1.
    if (faults.link_down_until && *faults.link_down_until > instruments.now)
        events.emplace_back(
            emulator::LinkDown { .seconds = seconds_left(*faults.link_down_until) });
    if (faults.stalled_until && *faults.stalled_until > instruments.now)
        events.emplace_back(emulator::Stall { .seconds = seconds_left(*faults.stalled_until) });
    if (faults.clock_ppm != 0)
        events.emplace_back(emulator::ClockDrift { .ppm = faults.clock_ppm });
    if (faults.latency.ms != 0)
        events.emplace_back(faults.latency);
}

void client_connected(Instruments& instruments, std::string address)
{
    instruments.client
        = ClientFacts { .address = std::move(address), .connected_at = instruments.now };
    instruments.light_engine = quorvane::dac::LightEngine::Ready;
    // The last session's figures outlive its client until here; kept any longer, their totals
    // would be subtracted from the new session's.
    forget_session(instruments);
}

void client_gone(Instruments& instruments)
{
    instruments.client.reset();
    // The listener resets the DAC's state for the next client: a stop ends with its session.
    instruments.light_engine = quorvane::dac::LightEngine::Ready;
}

void frame_taken(Instruments& instruments, std::size_t points, bool drawn)
{
    ++instruments.frames_taken;
    instruments.points_per_frame = points;
    // While the picture is frozen, frames still count as taken and set the points per frame, but
    // leave the drawn figures alone.
    if (drawn) {
        ++instruments.frames_drawn;
        instruments.frames_drawn_per_second.add(instruments.now, 1);
    }
}

void session_observed(Instruments& instruments, const SessionFigures& figures)
{
    // Counts since the session began only grow; the first figures of a session start the rates.
    if (instruments.session) {
        // Refers to the figures that are overwritten below, so both differences have to be taken
        // first. Totals of 5000 and then 5600 points add 600 to the current second.
        const SessionFigures& before = *instruments.session;
        instruments.underflows_per_second.add(
            instruments.now, figures.frames_underflowed - before.frames_underflowed);
        instruments.points_received_per_second.add(
            instruments.now, figures.points_received - before.points_received);
    } else {
        // Only starts the clocks: adding the totals here would show everything received so far as
        // one second's burst.
        instruments.underflows_per_second.advance(instruments.now);
        instruments.points_received_per_second.advance(instruments.now);
    }
    instruments.recent_fullness.sample(
        instruments.now, static_cast<float>(figures.buffer_fullness));
    instruments.session = figures;
    // The final figures arrive after `client_gone` has set the state to ready; an emergency stop
    // still held in them must not bring it back.
    instruments.light_engine
        = figures.end ? quorvane::dac::LightEngine::Ready : figures.light_engine;
}

void light_engine_observed(Instruments& instruments, quorvane::dac::LightEngine state)
{
    instruments.light_engine = state;
    // Once, when the panel has been hidden: a hidden panel costs nothing further.
    if (instruments.session)
        forget_session(instruments);
}

}
