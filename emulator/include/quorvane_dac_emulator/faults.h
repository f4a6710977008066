#pragma once

// The faults a real DAC shows and the emulated one can be asked for: one vocabulary of events,
// the same in a scenario file, a control request, a report and a call on the `Emulator`. An event
// reads and writes as a JSON object whose "event" names it:
//   {"event": "clock-drift", "ppm": 100}
//   {"event": "latency", "ms": 20, "jitter_ms": 5}
//   {"event": "interlock", "open": true}
//   {"event": "over-temperature", "on": true}
//   {"event": "link-down", "seconds": 3}
//   {"event": "stall", "seconds": 2}
//   {"event": "reset"}
// A scenario is a JSON list of events, each also saying when it happens ("at", "after" or
// "after_points") and, optionally, to which DAC of the rig ("dac", from 1).

#include <quorvane/io.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator {

// The DAC's crystal runs `ppm` parts per million fast (above 0) or slow: it plays `point_rate ×
// (1 + ppm / 10⁶)` points per second of the host's, its frames keeping their points. 0 is the
// host's clock again.
struct ClockDrift {
    static constexpr std::int32_t MAX_PPM = 100000;
    std::int32_t ppm { 0 };
    friend bool operator==(const ClockDrift&, const ClockDrift&) = default;
};

// Every answer, and the greeting, leaves `ms` milliseconds after its command was carried out,
// give or take up to `jitter_ms`, in order. 0 answers at once again.
struct Latency {
    static constexpr double MAX_MS = 10000;
    double ms { 0 };
    // At most `ms`: an answer never leaves before its command was carried out.
    double jitter_ms { 0 };
    friend bool operator==(const Latency&, const Latency&) = default;
};

// The projector's interlock opens (the light engine stops as by an emergency stop, and stays
// stopped until the client clears it once the interlock has closed) or closes.
struct Interlock {
    bool open { false };
    friend bool operator==(const Interlock&, const Interlock&) = default;
};

// The same for the projector's over-temperature sensor.
struct OverTemperature {
    bool on { false };
    friend bool operator==(const OverTemperature&, const OverTemperature&) = default;
};

// The network goes: the client's connection is reset, nothing is announced and connections are
// refused for `seconds`; then the DAC is as after power-up.
struct LinkDown {
    static constexpr double MAX_SECONDS = 3600;
    double seconds { 0 };
    friend bool operator==(const LinkDown&, const LinkDown&) = default;
};

// The DAC stops reading and answering for `seconds`, with the connection open; playback goes on
// until the buffer runs dry, and the DAC's own read timeout does not run meanwhile.
struct Stall {
    static constexpr double MAX_SECONDS = 3600;
    double seconds { 0 };
    friend bool operator==(const Stall&, const Stall&) = default;
};

// The client's connection is reset at once.
struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
};

using FaultEvent
    = std::variant<ClockDrift, Latency, Interlock, OverTemperature, LinkDown, Stall, Reset>;

// Its "event": "clock-drift", "latency", "interlock", "over-temperature", "link-down", "stall",
// "reset".
[[nodiscard]] std::string_view event_name(const FaultEvent& event);
// For people, as the console line has it: "clock drift +100 ppm", "latency 20 ms ± 5 ms",
// "interlock open", "over-temperature off", "link down for 3 s", "stall for 2 s", "reset".
[[nodiscard]] std::string describe(const FaultEvent& event);

// The JSON object of an event, on one line.
[[nodiscard]] std::string to_json(const FaultEvent& event);
// Reads an event from its JSON object. A malformed one fails with `InvalidData` and a message
// naming the field and what was expected: "\"ppm\": expected a whole number from -100000 to
// 100000, not \"fast\"".
[[nodiscard]] quorvane::io::Result<FaultEvent> parse_fault_event(std::string_view json);

// When an event of a scenario happens.
struct AtSeconds {
    // Since the program started.
    double seconds { 0 };
    friend bool operator==(const AtSeconds&, const AtSeconds&) = default;
};
struct AfterSeconds {
    // Of the DAC's current session.
    double seconds { 0 };
    friend bool operator==(const AfterSeconds&, const AfterSeconds&) = default;
};
struct AfterPoints {
    // Played in the DAC's current session.
    std::uint64_t points { 0 };
    friend bool operator==(const AfterPoints&, const AfterPoints&) = default;
};
using FaultTime = std::variant<AtSeconds, AfterSeconds, AfterPoints>;

struct ScheduledFault {
    // The DAC's number in the rig, from 1; every DAC when absent.
    std::optional<std::uint32_t> dac;
    FaultTime when;
    FaultEvent event;
    friend bool operator==(const ScheduledFault&, const ScheduledFault&) = default;
};

// Reads a scenario: a JSON list of events. A malformed one fails with `InvalidData` and a message
// giving the event's index (from 1), the field and what was expected: "event 2: \"after\":
// expected a number of seconds from 0, not -1". With `dacs`, a "dac" must be one of the rig's.
[[nodiscard]] quorvane::io::Result<std::vector<ScheduledFault>> parse_scenario(
    std::string_view json, std::optional<std::uint32_t> dacs = std::nullopt);
// The same from a file; one that cannot be read fails with what the system said.
[[nodiscard]] quorvane::io::Result<std::vector<ScheduledFault>> read_scenario(
    const std::filesystem::path& file, std::optional<std::uint32_t> dacs = std::nullopt);

// The faults one DAC is under at one moment.
struct FaultsInForce {
    std::int32_t clock_ppm { 0 };
    Latency latency {};
    bool interlock_open { false };
    bool over_temperature { false };
    // Until when the link is down or the DAC stalls, if it is or does now.
    std::optional<std::chrono::steady_clock::time_point> link_down_until;
    std::optional<std::chrono::steady_clock::time_point> stalled_until;

    // Nothing at all: the DAC behaves as if no fault had been asked for.
    [[nodiscard]] bool none() const
    {
        return clock_ppm == 0 && latency.ms == 0 && !interlock_open && !over_temperature
            && !link_down_until && !stalled_until;
    }
};

}
