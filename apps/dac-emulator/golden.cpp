/*
 * Checks a session's played points against a golden recording, index by index, whatever frames
 * they were cut into. `read` loads the golden side whole as one sequence with frame starts.
 * `Comparer` takes the session's frames in playing order and keeps running counts, and its
 * `finish` adds the golden points that were never reached. `compare` feeds it from memory and
 * `compare_recording` from disk. `recorded` brings both file readers' points down to the same form
 * before they meet, and `line` and `to_json` present the outcome.
 */
#include "golden.h"

#include "recorded_frames.h"

#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_ilda/reader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dac_emulator::golden {

namespace {

namespace fs = std::filesystem;

// The recording keeps 8 bits a channel: the upper byte of the DAC's 16.
Point recorded(const quorvane::protocol::DacPoint& point)
{
    return Point { point.x, point.y, static_cast<std::uint8_t>(point.r >> 8),
        static_cast<std::uint8_t>(point.g >> 8), static_cast<std::uint8_t>(point.b >> 8) };
}

// The limit itself passes: with a tolerance of 2, 100 and 102 are alike and 100 and 103 are not.
// Taking the values as int keeps the difference of two 16-bit positions, at most 65535, from
// overflowing.
bool within(int a, int b, int tolerance)
{
    return std::abs(a - b) <= tolerance;
}

// Each axis and each colour is judged by itself, not as a distance, so with a tolerance of 1 a
// point that is off by 1 in both x and y still passes.
bool alike(const Point& expected, const Point& seen, const Expect& expect)
{
    return within(expected.x, seen.x, expect.tolerance)
        && within(expected.y, seen.y, expect.tolerance)
        && within(expected.r, seen.r, expect.colour_tolerance)
        && within(expected.g, seen.g, expect.colour_tolerance)
        && within(expected.b, seen.b, expect.colour_tolerance);
}

nlohmann::ordered_json point_json(const std::optional<Point>& point)
{
    if (!point)
        return nullptr;
    return { { "x", point->x }, { "y", point->y }, { "r", point->r }, { "g", point->g },
        { "b", point->b } };
}

}

std::uint64_t Points::frame_of(std::uint64_t index) const
{
    // The first start beyond `index` belongs to the frame after the wanted one. With starts 0, 3,
    // 3, 5, index 3 finds the 5 at position 3 and gives frame 2, passing over the empty frame 1
    // that shares its start.
    const auto after = std::upper_bound(frame_starts.begin(), frame_starts.end(), index);
    return static_cast<std::uint64_t>(after - frame_starts.begin()) - 1;
}

quorvane::io::Result<Points> read(const fs::path& path)
{
    std::error_code code;
    // The error code overload does not throw: a path that cannot be examined counts as no
    // directory and goes to the reader as it is, whose error is then returned.
    const fs::path file = fs::is_directory(path, code)
        ? path / quorvane_dac_emulator::recording::FRAMES_FILE
        : path;
    auto ilda = quorvane_ilda::read_file(file.string());
    if (!ilda)
        return std::unexpected(ilda.error());
    Points points;
    for (const auto& frame : ilda->frames) {
        // Pushed before the frame's points, and for an empty frame too, so that positions in
        // `frame_starts` stay the frame numbers of the file.
        points.frame_starts.push_back(points.points.size());
        for (const auto& point : frame.points)
            points.points.push_back(recorded(point));
    }
    return points;
}

// Holds `golden` by reference, so it must outlive the comparer; `expect` is copied.
Comparer::Comparer(const Points& golden, const Expect& expect)
    : m_golden(golden)
    , m_expect(expect)
{
    m_comparison.golden = expect.golden.string();
    m_comparison.golden_points = golden.points.size();
}

void Comparer::add_frame(std::span<const Point> seen)
{
    for (const Point& point : seen) {
        // The index runs on from one call to the next, which is what makes frame cuts irrelevant.
        const std::uint64_t index = m_comparison.session_points++;
        // A point past the golden end differs without a look at the golden points; it adds to
        // `points_differing` but not to `points_compared`.
        const bool differs
            = index >= m_golden.points.size() || !alike(m_golden.points[index], point, m_expect);
        if (index < m_golden.points.size())
            ++m_comparison.points_compared;
        if (!differs)
            continue;
        ++m_comparison.points_differing;
        if (!m_comparison.first_difference) {
            m_comparison.first_difference = Difference { .index = index,
                .frame = m_frames,
                .expected = index < m_golden.points.size() ? std::optional(m_golden.points[index])
                                                           : std::nullopt,
                .seen = point };
        }
    }
    // Empty frames count as well, so that `Difference::frame` is the number of the frame as it was
    // handed over.
    ++m_frames;
}

// Works on a copy, so calling it again does not add the missing points twice.
Comparison Comparer::finish() const
{
    Comparison comparison = m_comparison;
    // Golden points the session never played differ too.
    if (comparison.session_points < comparison.golden_points) {
        // With 10 golden points, 7 played and 1 of those out of tolerance, this gives 1 + 3 = 4.
        // Had all 7 matched, the first difference would be index 7, the first golden point not
        // played.
        comparison.points_differing += comparison.golden_points - comparison.session_points;
        if (!comparison.first_difference) {
            const std::uint64_t index = comparison.session_points;
            comparison.first_difference = Difference { .index = index,
                .frame = m_golden.frame_of(index),
                .expected = m_golden.points[index],
                .seen = std::nullopt };
        }
    }
    return comparison;
}

Comparison compare(const Points& golden, const Points& seen, const Expect& expect)
{
    Comparer comparer(golden, expect);
    for (std::size_t frame = 0; frame < seen.frame_starts.size(); ++frame) {
        // A frame ends where the next one starts, and the last at the end of the points: starts 0
        // and 3 with 5 points give 0 to 3 and 3 to 5.
        const std::size_t end = frame + 1 < seen.frame_starts.size() ? seen.frame_starts[frame + 1]
                                                                     : seen.points.size();
        comparer.add_frame(std::span(seen.points)
                               .subspan(seen.frame_starts[frame], end - seen.frame_starts[frame]));
    }
    return comparer.finish();
}

quorvane::io::Result<Comparison> compare_recording(
    const Points& golden, const fs::path& folder, const Expect& expect)
{
    auto frames = RecordedFrames::open(folder / quorvane_dac_emulator::recording::FRAMES_FILE);
    if (!frames)
        return std::unexpected(frames.error());
    Comparer comparer(golden, expect);
    std::vector<Point> seen;
    for (std::size_t frame = 0; frame < frames->size(); ++frame) {
        auto points = frames->read(frame);
        // A frame that cannot be read fails the whole comparison; the counts so far are not
        // returned.
        if (!points)
            return std::unexpected(points.error());
        seen.clear();
        for (const auto& point : *points)
            seen.push_back(recorded(point));
        comparer.add_frame(seen);
    }
    return comparer.finish();
}

std::string point_text(const Point& point)
{
    // The longest text, "(-32768, -32768) #ffffff", takes 24 characters and the terminator.
    char text[48];
    std::snprintf(
        text, sizeof text, "(%d, %d) #%02x%02x%02x", point.x, point.y, point.r, point.g, point.b);
    return text;
}

std::string line(std::uint64_t session, const Comparison& comparison)
{
    const std::string opening = "Session " + std::to_string(session);
    if (!comparison.first_difference)
        return opening + " matches " + comparison.golden + ": "
            + std::to_string(comparison.points_compared) + " points.";
    const Difference& difference = *comparison.first_difference;
    auto side = [](const std::optional<Point>& point, std::uint64_t points) {
        return point ? point_text(*point)
                     : "nothing (it has " + std::to_string(points) + " points)";
    };
    // The total is the longer side's count, since `points_differing` includes the points one side
    // has past the other's end.
    return opening + " differs from " + comparison.golden + " at point "
        + std::to_string(difference.index) + " (frame " + std::to_string(difference.frame)
        + "): expected " + side(difference.expected, comparison.golden_points) + ", seen "
        + side(difference.seen, comparison.session_points) + "; "
        + std::to_string(comparison.points_differing) + " of "
        + std::to_string(std::max(comparison.golden_points, comparison.session_points))
        + " points differ.";
}

nlohmann::ordered_json to_json(const Comparison& comparison)
{
    // Stays null for a match, so the key is present either way.
    nlohmann::ordered_json first = nullptr;
    if (const auto& difference = comparison.first_difference) {
        first = { { "index", difference->index }, { "frame", difference->frame },
            { "expected", point_json(difference->expected) },
            { "seen", point_json(difference->seen) } };
    }
    return { { "golden", comparison.golden }, { "points_compared", comparison.points_compared },
        { "points_differing", comparison.points_differing },
        { "first_difference", std::move(first) }, { "golden_points", comparison.golden_points },
        { "session_points", comparison.session_points } };
}

}
