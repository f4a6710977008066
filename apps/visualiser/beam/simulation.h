#pragma once

// What a projector's beam does with the points a DAC plays: the scanners carry it along a path
// that lags, rounds and overshoots the points, the colour modulation lights it point by point,
// and every lit stretch of the path leaves light in proportion to the time the beam spent on it.
//
// Frames are played one after the other, each at its point rate; the scanners and the colour
// delay line carry over from one frame to the next, so the path is continuous across frames. The
// light comes out as deposits, which an `Afterglow` accumulates into a picture and a
// `WarningMonitor` watches for a beam that dwells or a figure that is too small.

#include "beam/scanner.h"

#include <quorvane/protocol/command.h>

#include <cstdint>
#include <span>
#include <vector>

namespace visualiser::beam {

// Light per colour channel, in channel-seconds: a channel at full scale for one second gives 1.
struct Energy {
    float r { 0.0f };
    float g { 0.0f };
    float b { 0.0f };

    friend bool operator==(const Energy&, const Energy&) = default;
};

// A place in the projection, in DAC units: ±32767 is the edge of the DAC's range, which the
// scanners may overshoot.
struct Position {
    float x { 0.0f };
    float y { 0.0f };

    friend bool operator==(const Position&, const Position&) = default;
};

// The light of one time step: the beam went from `from` to `to`, taken as straight, during
// `seconds` from `time` (seconds of playback since the simulation began), with the colour that
// was output then: `energy` is that colour times `seconds`. Only lit steps leave deposits.
struct Deposit {
    Position from;
    Position to;
    Energy energy;
    float seconds { 0.0f };
    double time { 0.0 };
};

// The longest colour delay taken, in points; longer ones are held at it.
inline constexpr unsigned MAX_COLOUR_DELAY = 1000;

struct Settings {
    double scanner_kpps { DEFAULT_SCANNER_KPPS };
    double damping { DEFAULT_DAMPING };
    // N: while the scanners are driven by sample k the colour of sample k - N is output, as laser
    // software delays colour to line it up with the lagging scanners. The first N samples are
    // dark.
    unsigned colour_delay { 0 };
};

// Time steps per point at `point_rate` for a scanner with this response (at least one, so that a
// step never spans two samples and always has one input and one colour).
[[nodiscard]] std::uint32_t steps_per_point(ScannerResponse response, std::uint32_t point_rate);

class Simulation {
public:
    // The scanners start at rest in the centre, the colour delay line dark.
    explicit Simulation(const Settings& settings = {});

    [[nodiscard]] const Settings& settings() const { return m_settings; }
    // Takes effect from the next point played; the scanners stay where they are and the colours
    // already in the delay line stay in it, up to its new length.
    void set_settings(const Settings& settings);

    // Plays `points` at `point_rate` points per second, from where the previous frame left off,
    // and appends a deposit for every lit time step to `deposits`. At rate 0 nothing plays.
    void play(std::span<const quorvane::protocol::DacPoint> points, std::uint32_t point_rate,
        std::vector<Deposit>& deposits);

    // Seconds of playback so far: the end of the last deposit's time step, lit or not.
    [[nodiscard]] double time() const;
    [[nodiscard]] Position position() const;
    [[nodiscard]] AxisState x_axis() const { return m_x; }
    [[nodiscard]] AxisState y_axis() const { return m_y; }

private:
    // A colour as the DAC output it.
    struct DacColour {
        std::uint16_t r { 0 };
        std::uint16_t g { 0 };
        std::uint16_t b { 0 };
    };

    void use_rate(std::uint32_t point_rate);
    void restart_clock();

    Settings m_settings;
    ScannerResponse m_response;
    AxisState m_x;
    AxisState m_y;

    std::uint32_t m_point_rate { 0 };
    std::uint32_t m_steps_per_point { 1 };
    HeldStep m_step;

    // The clock counts steps from the last change of step length, so that it does not drift by
    // adding up rounded step lengths.
    double m_clock_base { 0.0 };
    std::uint64_t m_steps_since_base { 0 };

    // The last N colours output by the DAC, oldest at `m_delay_head`.
    std::vector<DacColour> m_delayed_colours;
    std::size_t m_delay_head { 0 };
};

}
