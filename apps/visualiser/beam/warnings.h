#pragma once

// Watches the lit beam for what a show's safety check looks for, and warns of it:
//   - a dwell: the lit beam slower than a minimum scan speed for longer than a maximum dwell
//     time, as a held point or a slow crawl is, which puts the beam's power on one place; each
//     such place is a warning of its own;
//   - a small figure: everything lit over the latest tenth of a second within a square smaller
//     than a minimum figure size, which puts the power of the whole figure on a small area; one
//     warning for the whole figure.
// Ordinary figures raise neither: a scanned figure moves far faster than the minimum speed, and
// a corner held for a few points is over long before the maximum dwell.
//
// An aid for finding such places in a show, not a safety certification: the hazard of a beam
// depends on the projector's power, its divergence and the distance to the audience, none of
// which the DAC's points carry.

#include "beam/simulation.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace visualiser::beam {

// The DAC's range, in its units.
inline constexpr double FULL_SCALE = 65536.0;

// Ten widths of the full scale a second: a beam that crosses its own width, about 1% of the scale,
// in no more than a millisecond. A square of 25 points a side at 37% of the scale, at 30000 points
// a second, scans at about 440.
inline constexpr double DEFAULT_MIN_SCAN_SPEED = 10.0 * FULL_SCALE;
// Half a millisecond, as long as a point held for fifteen samples at 30000 points a second
// dwells. A corner held for three points dwells for about 0.3 ms even at 10000 points a second;
// a point held for twenty at 30000, for about 0.7 ms.
inline constexpr double DEFAULT_MAX_DWELL = 0.0005;
// A tenth of the full scale each way.
inline constexpr double DEFAULT_MIN_FIGURE_SIZE = 0.1 * FULL_SCALE;

// Settings outside these ranges are held at their ends.
inline constexpr double MIN_SCAN_SPEED_LOW = 0.1 * FULL_SCALE;
inline constexpr double MIN_SCAN_SPEED_HIGH = 1000.0 * FULL_SCALE;
inline constexpr double MAX_DWELL_LOW = 0.00001;
inline constexpr double MAX_DWELL_HIGH = 1.0;
inline constexpr double MIN_FIGURE_SIZE_HIGH = FULL_SCALE;

// A warning stays this long after what raised it was last seen, in seconds of playback, so that
// it can be seen in the window.
inline constexpr double WARNING_HOLD = 1.0;
// The figure is everything lit over this much of the latest playback, seconds: a few scans of any
// figure drawn at a usual frame rate.
inline constexpr double FIGURE_SPAN = 0.1;
// Dwells closer than this to a spot, in DAC units, are that spot's: 3% of the full scale.
inline constexpr double DWELL_SPOT_RADIUS = 0.03 * FULL_SCALE;

struct WarningSettings {
    // DAC units a second.
    double min_scan_speed { DEFAULT_MIN_SCAN_SPEED };
    // Seconds.
    double max_dwell { DEFAULT_MAX_DWELL };
    // DAC units; 0 raises no small-figure warning.
    double min_figure_size { DEFAULT_MIN_FIGURE_SIZE };
};

// The settings held within the ranges above.
[[nodiscard]] WarningSettings within_range(const WarningSettings& settings);

struct DwellSpot {
    // Where the beam dwelt: the middle of where it stayed.
    Position position;
    // The longest it dwelt there at a stretch, seconds.
    double seconds { 0.0 };
    // When it last dwelt there, in seconds of playback.
    double last_seen { 0.0 };
};

// A rectangle in DAC units.
struct Extent {
    Position low;
    Position high;

    [[nodiscard]] double width() const { return double(high.x) - double(low.x); }
    [[nodiscard]] double height() const { return double(high.y) - double(low.y); }
};

struct SmallFigure {
    // Where everything lit over the figure's span lay when it was last too small, and when that
    // was, in seconds of playback.
    Extent extent;
    double last_seen { 0.0 };
};

class WarningMonitor {
public:
    explicit WarningMonitor(const WarningSettings& settings = {});

    [[nodiscard]] const WarningSettings& settings() const { return m_settings; }

    // The deposits of the playback up to `until` (the simulation's time after the frame that
    // made them), which follows on from the playback before: time that passes with nothing lit
    // is dark playback. Brings the warnings up to `until`. Times that go back (a new simulation,
    // whose clock starts again) start the monitor again.
    void add(std::span<const Deposit> deposits, double until);
    // Time passes up to `until` with nothing played, as when the frames stop: warnings run out,
    // and the figure is judged again only once a whole span has been played after it.
    void idle_until(double until);

    // The places where the beam dwelt within the last `WARNING_HOLD`, longest dwell first.
    [[nodiscard]] const std::vector<DwellSpot>& dwell_spots() const { return m_spots; }
    // The figure, while it has been too small within the last `WARNING_HOLD`.
    [[nodiscard]] const std::optional<SmallFigure>& small_figure() const { return m_small_figure; }
    [[nodiscard]] bool warning() const { return !m_spots.empty() || m_small_figure.has_value(); }

private:
    struct Sample {
        double time { 0.0 };
        float value { 0.0f };
    };
    // The largest (or the smallest) of one coordinate over the latest positions of a lit stretch.
    // The samples are held in order so that the first is always it: each new one drops those it
    // outdoes from the back, and the oldest go from the front.
    class Extreme {
    public:
        explicit Extreme(bool largest)
            : m_largest(largest)
        {
        }
        void add(double time, float value);
        void drop_before(double time);
        void clear() { m_samples.clear(); }
        [[nodiscard]] float value() const { return m_samples.front().value; }

    private:
        bool m_largest;
        std::deque<Sample> m_samples;
    };

    void restart_at(double time);
    void watch_dwell(const Deposit& deposit);
    void end_stretch();
    void note_dwell(Position where, double seconds, double now);
    void add_to_figure(const Deposit& deposit);
    void judge(double until);

    WarningSettings m_settings;
    // The playback time reached, and since when the playback has gone on without a pause (none
    // while paused).
    double m_until { 0.0 };
    std::optional<double> m_playing_since;

    // The stretch of lit beam being watched: when it began and ended, and where it went over the
    // latest `max_dwell`.
    std::optional<double> m_stretch_start;
    double m_stretch_end { 0.0 };
    Extreme m_right { true };
    Extreme m_left { false };
    Extreme m_top { true };
    Extreme m_bottom { false };
    // When the beam of this stretch began to dwell, if it has.
    std::optional<double> m_dwelling_since;
    std::vector<DwellSpot> m_spots;

    // What was lit in each tenth of the figure's span; the bucket of index i is kept in
    // `m_figure[i % FIGURE_BUCKETS]`.
    struct Bucket {
        std::int64_t index { -1 };
        std::optional<Extent> lit;
    };
    static constexpr int FIGURE_BUCKETS = 10;
    std::vector<Bucket> m_figure;
    std::optional<SmallFigure> m_small_figure;
};

}
