#pragma once

// Watches the lit beam for places where it stays: a spot that the beam lights for longer than a
// threshold within the last second of playback, which concentrates the beam's power where a
// scanned figure would spread it. An aid for finding such places in a show, not a safety
// certification: the hazard of a spot depends on the projector's power, its divergence and
// the distance to the audience, none of which the DAC's points carry.

#include "beam/simulation.h"

#include <cstdint>
#include <span>
#include <vector>

namespace visualiser::beam {

// 1% of the DAC's full scale of 65536.
inline constexpr float DEFAULT_DWELL_RADIUS = 655.36f;
// 1% of the time. Ordinary figures stay below it: an evenly scanned figure spends 1% of its time
// on a spot 2% of the scale across only if its whole lit path is shorter than two full-scale
// widths. A still beam, a frame stalled onto a dot, or corners held for many points go over it.
// Below it is not thereby safe: a 1 W beam lit on a spot for 10 ms of every second still averages
// 10 mW there.
inline constexpr double DEFAULT_DWELL_THRESHOLD = 0.010;

// Radii outside this range are held at its ends: below it the monitor's grid would grow past a
// few megabytes.
inline constexpr float MIN_DWELL_RADIUS = 163.84f;
inline constexpr float MAX_DWELL_RADIUS = 32768.0f;

// The monitor looks back over this much playback, kept in buckets of a tenth: what it counts
// covers between nine and ten tenths of the last second.
inline constexpr double DWELL_WINDOW_SECONDS = 1.0;
inline constexpr int DWELL_WINDOW_BUCKETS = 10;

struct DwellSettings {
    float radius { DEFAULT_DWELL_RADIUS };
    double threshold { DEFAULT_DWELL_THRESHOLD };
};

struct DwellSpot {
    // Where the beam stayed: the centre of its lit time around the spot.
    Position position;
    // Seconds of lit beam there within the last second.
    double seconds { 0.0 };
};

class DwellMonitor {
public:
    explicit DwellMonitor(const DwellSettings& settings = {});

    [[nodiscard]] const DwellSettings& settings() const { return m_settings; }

    // Counts the deposits' lit time where they fell, then brings the window up to `until` (the
    // simulation's time after the frame that made them: a frame that is all dark lets old dwell
    // expire too) and finds the spots over threshold. Times that go back (a new simulation,
    // whose clock starts again) start the monitor again.
    void add(std::span<const Deposit> deposits, double until);
    void clear();

    // The spots as of the latest `add`: at most one for any square of two radii across.
    [[nodiscard]] const std::vector<DwellSpot>& spots() const { return m_spots; }

private:
    struct Sums {
        double seconds { 0.0 };
        double x_seconds { 0.0 };
        double y_seconds { 0.0 };
    };
    struct Entry {
        std::uint32_t cell { 0 };
        Sums sums;
    };

    [[nodiscard]] std::uint32_t cell_of(Position position) const;
    void move_to_bucket(std::int64_t bucket);
    void find_spots();
    [[nodiscard]] Sums block(int left, int bottom) const;

    DwellSettings m_settings;
    // The plane is cut into square cells one radius wide; a spot is a block of 2 × 2 cells.
    int m_cells_across;
    // Per cell: the sums over the buckets in the window, and how many of those buckets hold it,
    // so that a cell that leaves the window is set back to exactly zero.
    std::vector<Sums> m_window;
    std::vector<std::uint8_t> m_buckets_holding;
    // The lit time of each bucket, per cell that it holds; the bucket of index i is kept in
    // `m_buckets[i % DWELL_WINDOW_BUCKETS]`.
    std::vector<std::vector<Entry>> m_buckets;
    std::int64_t m_bucket { 0 };
    // Per cell, its entry in the current bucket, or -1.
    std::vector<std::int32_t> m_current_entry;

    // Scratch for `find_spots`, kept for its storage: per block, named by its bottom-left cell,
    // the pass that last looked at it.
    std::vector<std::uint32_t> m_visited;
    std::uint32_t m_pass { 0 };
    std::vector<std::uint32_t> m_candidates;
    std::vector<DwellSpot> m_spots;
};

}
