#pragma once

// Golden comparisons: a session's played points against those of an earlier recording, as one
// sequence. Frame cuts follow the timing of the client and the DAC, which varies from run to run;
// the order of the points is what the show is.

#include "options.h"

#include <quorvane/io.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dac_emulator::golden {

// A point as a recording keeps it: the position, and 8 bits a colour, 0 where blanked.
struct Point {
    std::int16_t x { 0 };
    std::int16_t y { 0 };
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };

    friend bool operator==(const Point&, const Point&) = default;
};

// The points of a frames.ild in playing order, and where each frame starts among them.
struct Points {
    std::vector<Point> points;
    std::vector<std::uint64_t> frame_starts;

    // The frame (from 0) that the point at `index` belongs to; `index` below the point count.
    [[nodiscard]] std::uint64_t frame_of(std::uint64_t index) const;
};

// Reads `path`: a frames.ild, or a folder with one. Errors name the file.
[[nodiscard]] quorvane::io::Result<Points> read(const std::filesystem::path& path);

// The first place where the two differ.
struct Difference {
    std::uint64_t index { 0 };
    // The seen point's frame in the session's recording, or the golden one's where the session
    // played fewer points.
    std::uint64_t frame { 0 };
    // Nothing past the end of that side.
    std::optional<Point> expected;
    std::optional<Point> seen;
};

struct Comparison {
    std::string golden;
    // Points at the same index on both sides.
    std::uint64_t points_compared { 0 };
    // Of those, the ones out of tolerance, and every point that one side has past the other's end.
    std::uint64_t points_differing { 0 };
    std::uint64_t golden_points { 0 };
    std::uint64_t session_points { 0 };
    std::optional<Difference> first_difference;

    [[nodiscard]] bool matches() const { return points_differing == 0; }
};

// Compares the points of a session, handed over a frame at a time in playing order, with the
// golden ones.
class Comparer {
public:
    Comparer(const Points& golden, const Expect& expect);

    void add_frame(std::span<const Point> seen);
    [[nodiscard]] Comparison finish() const;

private:
    const Points& m_golden;
    const Expect m_expect;
    Comparison m_comparison;
    std::uint64_t m_frames { 0 };
};

[[nodiscard]] Comparison compare(const Points& golden, const Points& seen, const Expect& expect);

// Compares the recording in `folder` (a session's) with the golden points a frame at a time, so
// that a session of any length costs the memory of one frame.
[[nodiscard]] quorvane::io::Result<Comparison> compare_recording(
    const Points& golden, const std::filesystem::path& folder, const Expect& expect);

// "Session 3 differs from GOLDEN at point 1234 (frame 5): expected (100, -20) #ff0000, seen
// (101, -20) #ff0000; 2 of 20000 points differ." or "Session 3 matches GOLDEN: 20000 points."
[[nodiscard]] std::string line(std::uint64_t session, const Comparison& comparison);

// What report.json gains: {golden, points_compared, points_differing, first_difference, ...}.
[[nodiscard]] nlohmann::ordered_json to_json(const Comparison& comparison);

// "(100, -20) #ff0000".
[[nodiscard]] std::string point_text(const Point& point);

}
