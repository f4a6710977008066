/*
 * Checks the point lists that the built-in patterns produce, without a DAC or a player. Two
 * helpers reduce a pattern to what matters on the screen: whether a point is lit, and how far the
 * mirrors travel between two points. From these the tests judge the closing of the loop, the step
 * sizes, the number of separate strokes and their colours. The last test covers the way between a
 * pattern and its name.
 */
#include "patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace quorvane_dac_client::patterns {
namespace {

bool lit(const DacPoint& point)
{
    return point.r != 0 || point.g != 0 || point.b != 0;
}

// The longer of the two axis moves, not the straight line: from (0, 0) to (300, 400) it is 400.
// The subtraction is done in int, so opposite ends of the 16-bit range do not overflow.
int distance(const DacPoint& a, const DacPoint& b)
{
    return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y));
}

// Runs of lit points, each with its colours in order.
std::vector<std::vector<std::tuple<int, int, int>>> lit_runs(const std::vector<DacPoint>& points)
{
    std::vector<std::vector<std::tuple<int, int, int>>> runs;
    bool in_run = false;
    for (const DacPoint& point : points) {
        if (!lit(point)) {
            in_run = false;
            continue;
        }
        // A dark point ends the run, so the next lit one opens a new entry; this also makes sure
        // that runs.back() exists.
        if (!in_run)
            runs.emplace_back();
        in_run = true;
        runs.back().emplace_back(point.r, point.g, point.b);
    }
    return runs;
}

TEST(Patterns, EveryPatternIsAClosedLoopThatTheMirrorsCanFollow)
{
    for (Pattern pattern : ALL) {
        SCOPED_TRACE(std::string(name(pattern)));
        const auto points = patterns::points(pattern);
        ASSERT_FALSE(points.empty());
        // Its default rate is within the emulator's maximum of 100000 points per second.
        EXPECT_LE(default_rate(pattern), 100000U);
        // The loop starts and ends dark at one place, so repeating it shows no seam.
        EXPECT_FALSE(lit(points.front()));
        EXPECT_FALSE(lit(points.back()));
        EXPECT_EQ(points.front().x, points.back().x);
        EXPECT_EQ(points.front().y, points.back().y);
        for (std::size_t n = 0; n < points.size(); ++n) {
            const DacPoint& point = points[n];
            EXPECT_EQ(point.control, 0);
            EXPECT_EQ(point.i, std::max({ point.r, point.g, point.b }));
            // Point 0 is measured from the last point, so the step that closes the loop is checked
            // too.
            const DacPoint& previous = points[n == 0 ? points.size() - 1 : n - 1];
            // The point being moved to decides the limit: a step from a dark point to a lit one
            // must keep to LIT_STEP.
            const int step = lit(point) ? LIT_STEP : BLANK_STEP;
            EXPECT_LE(distance(previous, point), step) << "point " << n;
        }
    }
}

TEST(Patterns, SquaresGridAndBarsMoveDarkBetweenTheirStrokes)
{
    static const struct {
        Pattern pattern;
        std::size_t lit_runs;
    } rows[] = { { Pattern::Square, 2 }, { Pattern::Bars, 7 }, { Pattern::Grid, 10 },
        { Pattern::Circle, 1 } };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.pattern)));
        EXPECT_EQ(lit_runs(points(row.pattern)).size(), row.lit_runs);
    }
}

TEST(Patterns, BarsShowSevenColoursInTurn)
{
    constexpr int F = 65535;
    const std::vector<std::tuple<int, int, int>> expected { { F, F, F }, { F, F, 0 }, { 0, F, F },
        { 0, F, 0 }, { F, 0, F }, { F, 0, 0 }, { 0, 0, F } };
    const auto runs = lit_runs(points(Pattern::Bars));
    ASSERT_EQ(runs.size(), expected.size());
    for (std::size_t bar = 0; bar < runs.size(); ++bar) {
        SCOPED_TRACE(bar);
        for (const auto& colour : runs[bar])
            EXPECT_EQ(colour, expected[bar]);
    }
}

TEST(Patterns, TheCircleIsRoundAndRunsThroughTheHues)
{
    const auto points = patterns::points(Pattern::Circle);
    std::vector<std::tuple<int, int, int>> colours;
    for (const DacPoint& point : points) {
        if (!lit(point))
            continue;
        // Coordinates are whole numbers, so the radius may be off by up to one unit.
        EXPECT_NEAR(std::hypot(point.x, point.y), 24000.0, 1.0);
        colours.emplace_back(point.r, point.g, point.b);
    }
    // Pure red, green and blue each come round once.
    EXPECT_NE(std::find(colours.begin(), colours.end(), std::tuple(65535, 0, 0)), colours.end());
    EXPECT_NE(std::find(colours.begin(), colours.end(), std::tuple(0, 65535, 0)), colours.end());
    EXPECT_NE(std::find(colours.begin(), colours.end(), std::tuple(0, 0, 65535)), colours.end());
}

TEST(Patterns, AreKnownByTheirNames)
{
    for (Pattern pattern : ALL)
        EXPECT_EQ(from_name(name(pattern)), pattern);
    // Names match by exact case, and an unknown name gives nullopt.
    EXPECT_EQ(from_name("Square"), std::nullopt);
    EXPECT_EQ(from_name(""), std::nullopt);
}

}
}
