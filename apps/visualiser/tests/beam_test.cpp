/*
 * Checks the beam view's simulation from DAC points to pixels and warnings. Points go through a
 * Simulation, which moves modelled scanners and emits Deposits of light along the path; an
 * Afterglow gathers deposits into a fading raster, and a WarningMonitor looks in them for dwelling
 * light and small figures. Expected values come from closed formulas, from energy and timing sums,
 * or from comparing two ways of reaching the same result. Simulation, raster and monitor each keep
 * state between calls, so the tests feed them in time order and make fresh ones for independent
 * cases.
 */
#include "beam/afterglow.h"
#include "beam/scanner.h"
#include "beam/simulation.h"
#include "beam/warnings.h"
#include "patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace visualiser::beam {
namespace {

using quorvane::protocol::DacPoint;

// The highest 16-bit colour level. A channel at this level deposits an energy equal to the seconds
// it is lit, which is why the light tests can expect plain sums of time.
constexpr std::uint16_t FULL = 65535;
constexpr double TWO_PI = 2.0 * std::numbers::pi;

// A point's colour without its position, so that a test can compare what was sent with what was
// shown.
struct DacColour {
    std::uint16_t r { 0 };
    std::uint16_t g { 0 };
    std::uint16_t b { 0 };

    friend bool operator==(const DacColour&, const DacColour&) = default;
};

// All channels zero means a blanked beam: it moves but leaves no deposits, and the tests lean on
// that to bring the scanners somewhere unseen.
constexpr DacColour DARK {};
constexpr DacColour WHITE { FULL, FULL, FULL };
constexpr DacColour RED { FULL, 0, 0 };
constexpr DacColour GREEN { 0, FULL, 0 };
constexpr DacColour BLUE { 0, 0, FULL };

// Rounds to the nearest unit instead of cutting towards zero, which would pull figures inwards.
// The coordinates must fit a signed 16-bit value, -32768 to 32767, since the cast does not clamp.
DacPoint point(double x, double y, DacColour colour)
{
    return DacPoint {
        .x = static_cast<std::int16_t>(std::lround(x)),
        .y = static_cast<std::int16_t>(std::lround(y)),
        .r = colour.r,
        .g = colour.g,
        .b = colour.b,
    };
}

// At a rate of 30000, 100 copies hold the beam's target for 100 / 30000 s, about 3.3 ms.
void append(std::vector<DacPoint>& points, std::size_t count, DacPoint held)
{
    points.insert(points.end(), count, held);
}

// `count` points evenly from `from` to `to`, both ends included.
void append_line(
    std::vector<DacPoint>& points, Position from, Position to, std::size_t count, DacColour colour)
{
    for (std::size_t k = 0; k < count; ++k) {
        // A single point would make this 0 / 0, so it is put at `from`. Five points fall at 0,
        // 0.25, 0.5, 0.75 and 1 of the way.
        double along = count == 1 ? 0.0 : double(k) / double(count - 1);
        points.push_back(
            point(from.x + (to.x - from.x) * along, from.y + (to.y - from.y) * along, colour));
    }
}

// Starts at (radius, 0) and goes round anticlockwise. The starting point is not repeated at the
// end, so the frame can be played over and over at an even spacing, without a sample held at the
// seam.
std::vector<DacPoint> circle(double radius, std::size_t count, DacColour colour)
{
    std::vector<DacPoint> points;
    for (std::size_t k = 0; k < count; ++k) {
        double angle = TWO_PI * double(k) / double(count);
        points.push_back(point(radius * std::cos(angle), radius * std::sin(angle), colour));
    }
    return points;
}

// Gives 4 × `per_side` points, from the bottom left corner anticlockwise, each corner once. Like
// the circle it closes only when it is repeated.
std::vector<DacPoint> square(double half, std::size_t per_side, DacColour colour)
{
    const Position corners[4] = { { float(-half), float(-half) }, { float(half), float(-half) },
        { float(half), float(half) }, { float(-half), float(half) } };
    std::vector<DacPoint> points;
    for (int side = 0; side < 4; ++side) {
        // The next side's first point is this side's last corner.
        std::vector<DacPoint> line;
        // One point more than asked for, because both corners are included, and the last is
        // dropped below. With 25 a side and a half side of 16384 that leaves 25 steps of about
        // 1311 units.
        append_line(line, corners[side], corners[(side + 1) % 4], per_side + 1, colour);
        points.insert(points.end(), line.begin(), line.end() - 1);
    }
    return points;
}

// Returns only the deposits of this call, while the simulation keeps its position, velocity,
// delayed colours and clock for the next one. Simulation::play itself appends to the vector it is
// given.
std::vector<Deposit> play(
    Simulation& simulation, std::span<const DacPoint> points, std::uint32_t rate)
{
    std::vector<Deposit> deposits;
    simulation.play(points, rate, deposits);
    return deposits;
}

// Widens before subtracting, so that the difference is not rounded to a float.
double distance(Position a, Position b)
{
    return std::hypot(double(a.x) - double(b.x), double(a.y) - double(b.y));
}

// Adds up in double, as a float sum over thousands of tiny energies would lose more than the
// tolerances of the tests allow.
double total_red(std::span<const Deposit> deposits)
{
    double sum = 0.0;
    for (const Deposit& deposit : deposits)
        sum += deposit.energy.r;
    return sum;
}

// A rating of K thousand points a second gives a natural frequency of K × 100 Hz: 30 gives 3000 Hz
// and 12 gives 1200 Hz. Rating and damping are each held within their own range.
TEST(BeamScanner, RatingSetsTheNaturalFrequencyAndDampingIsItsOwn)
{
    static const struct {
        const char* name;
        double kpps;
        double damping;
        double natural_hz;
        double expected_damping;
    } cases[] = {
        { "30 K: a bandwidth of a tenth of the rated rate", 30.0, 0.7, 3000.0, 0.7 },
        { "12 K", 12.0, 0.7, 1200.0, 0.7 },
        { "damping does not move the frequency", 30.0, 0.3, 3000.0, 0.3 },
        { "a rating below the range is held at 1 K", 0.0, 0.7, 100.0, 0.7 },
        { "a rating above the range is held at 200 K", 1e6, 0.7, 20000.0, 0.7 },
        { "damping below the range", 30.0, -1.0, 3000.0, MIN_DAMPING },
        { "damping above the range", 30.0, 100.0, 3000.0, MAX_DAMPING },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ScannerResponse response = scanner_response(row.kpps, row.damping);
        // The response holds an angular frequency, hence the factor of 2π on the table's hertz.
        EXPECT_NEAR(response.natural_frequency, TWO_PI * row.natural_hz, 1e-9);
        // Compared exactly, because damping is either passed through or replaced by a limit, with
        // no arithmetic on it.
        EXPECT_EQ(response.damping, row.expected_damping);
    }
    EXPECT_EQ(scanner_response(DEFAULT_SCANNER_KPPS).damping, DEFAULT_DAMPING);
}

// The textbook unit step response of x'' + 2ζωx' + ω²x = ω²u from rest.
double closed_form_step(double wn, double zeta, double t)
{
    // Underdamped: a decaying oscillation at the damped frequency wd, which overshoots the target.
    if (zeta < 1.0) {
        double root = std::sqrt(1.0 - zeta * zeta);
        double wd = wn * root;
        return 1.0 - std::exp(-zeta * wn * t) * (std::cos(wd * t) + zeta / root * std::sin(wd * t));
    }
    // Critical damping needs a formula of its own: the one above would divide by a root of zero,
    // and the one below by s1 - s2, which is zero too.
    if (zeta == 1.0)
        return 1.0 - std::exp(-wn * t) * (1.0 + wn * t);
    // Overdamped: two real decay rates, both negative. At a damping of 2.5 they are about -0.21
    // and -4.79 times wn. At t = 0 the fraction below is -1, so the response starts at 0.
    double s1 = -wn * (zeta - std::sqrt(zeta * zeta - 1.0));
    double s2 = -wn * (zeta + std::sqrt(zeta * zeta - 1.0));
    return 1.0 + (s2 * std::exp(s1 * t) - s1 * std::exp(s2 * t)) / (s1 - s2);
}

// Plays one held point to a scanner at rest in the centre, which makes a step input, and compares
// the end of every time step with the formula. A damping regime, a step count or a rate that is
// handled differently shows up as drift from the curve.
TEST(BeamScanner, StepResponseFollowsTheClosedFormAtEveryStep)
{
    static const struct {
        const char* name;
        double kpps;
        double damping;
        std::uint32_t rate;
    } cases[] = {
        { "default scanner, one step a point", 30.0, 0.7, 100000 },
        { "default scanner, two steps a point", 30.0, 0.7, 30000 },
        { "lightly damped, many steps a point", 12.0, 0.2, 1000 },
        { "critically damped", 30.0, 1.0, 30000 },
        { "overdamped", 60.0, 2.5, 30000 },
    };
    const Position target { 10000.0f, -5000.0f };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Simulation simulation(Settings { .scanner_kpps = row.kpps, .damping = row.damping });
        std::vector<DacPoint> points;
        // Three milliseconds of points: 300 at a rate of 100000, 90 at 30000 and 3 at 1000. The
        // widening comes before the multiplication.
        append(points, std::size_t(row.rate) * 3 / 1000, point(target.x, target.y, WHITE));
        std::vector<Deposit> deposits = play(simulation, points, row.rate);

        ScannerResponse response = scanner_response(row.kpps, row.damping);
        // Holds because the points are white: a lit step always leaves a deposit, even once the
        // beam has settled, so none is missing from the count.
        ASSERT_EQ(deposits.size(), points.size() * steps_per_point(response, row.rate));
        double peak = 0.0;
        for (const Deposit& deposit : deposits) {
            // A deposit's time is the start of its step and `to` is where the step ends, so the
            // curve must be read at the start plus the duration.
            double t = deposit.time + double(deposit.seconds);
            double unit = closed_form_step(response.natural_frequency, row.damping, t);
            ASSERT_NEAR(deposit.to.x, target.x * unit, 0.02) << "at " << t << " s";
            ASSERT_NEAR(deposit.to.y, target.y * unit, 0.02) << "at " << t << " s";
            peak = std::max(peak, double(deposit.to.x));
        }
        // All three milliseconds were played.
        EXPECT_NEAR(simulation.time(), 0.003, 1e-12);
        if (row.damping < 1.0) {
            // At a damping of 0.7 the formula overshoots by about 4.6% and at 0.2 by about 53%, so
            // 1% is passed clearly even when the peak falls between two steps.
            EXPECT_GT(peak, target.x * 1.01) << "an underdamped scanner overshoots";
        } else {
            EXPECT_LE(peak, target.x) << "a damped scanner does not";
        }
    }
}

// Pins down the number of steps from both sides: a step lasts at most a sixteenth of the natural
// period, and there are no more steps than that takes. A 30 K scanner has a period of 333 us and
// so a limit of 20.8 us: a 33.3 us point takes two steps and a 10 us point one.
TEST(BeamScanner, StepsAreFineEnoughForTheScannerAndNeverSpanTwoPoints)
{
    static const struct {
        double kpps;
        std::uint32_t rate;
    } cases[] = {
        { 30.0, 100000 },
        { 30.0, 30000 },
        { 12.0, 30000 },
        { 200.0, 100000 },
        { 200.0, 1000 },
        { 1.0, 1000000 },
        { 30.0, 1 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << row.kpps << " K at " << row.rate << " pps");
        ScannerResponse response = scanner_response(row.kpps);
        std::uint32_t steps = steps_per_point(response, row.rate);
        double step_seconds = 1.0 / (double(row.rate) * steps);
        double natural_period = TWO_PI / response.natural_frequency;
        EXPECT_GE(steps, 1u);
        // The tiny margin is for cases that land on the limit itself: 30 K at 1 point a second
        // needs 16 × 3000 = 48000 steps exactly, and rounding could put the quotient just above
        // it.
        EXPECT_LE(step_seconds, natural_period / 16.0 * (1.0 + 1e-12));
        // No finer than needed: one step fewer a point would be too long.
        if (steps > 1) {
            EXPECT_GT(1.0 / (double(row.rate) * (steps - 1)), natural_period / 16.0);
        }
    }
    EXPECT_EQ(steps_per_point(scanner_response(DEFAULT_SCANNER_KPPS), 100000), 1u)
        << "at 100000 pps the default scanner costs one segment a point";
}

// How far the path stays from each corner of a square drawn over and over, at 30000 points per
// second: the largest, over the four corners, of the distance from the corner to the nearest
// point of the path in the last turn.
double corner_rounding(double kpps)
{
    constexpr double HALF = 16384.0;
    const Position corners[4]
        = { { -HALF, -HALF }, { HALF, -HALF }, { HALF, HALF }, { -HALF, HALF } };
    // No point is held at the corners, so the rounding comes from the scanner's lag alone.
    std::vector<DacPoint> frame = square(HALF, 25, WHITE);

    // One simulation for all turns. Thirty turns of 100 points last 100 ms, long enough for the
    // start from the centre to die away; each turn replaces the deposits of the one before, so
    // only the last is measured.
    Simulation simulation(Settings { .scanner_kpps = kpps });
    std::vector<Deposit> deposits;
    for (int turn = 0; turn < 30; ++turn)
        deposits = play(simulation, frame, 30000);
    double worst = 0.0;
    for (Position corner : corners) {
        // Larger than any distance on the scale, so the first deposit replaces it.
        double nearest = 1e9;
        for (const Deposit& deposit : deposits)
            nearest = std::min(nearest, distance(deposit.to, corner));
        worst = std::max(worst, nearest);
    }
    return worst;
}

// Compares two ratings on the same square. Their bandwidths differ by 2.5, and the rounding is
// expected to differ by a factor between 2 and 3.
TEST(BeamScanner, FasterScannerRoundsTheCornersOfASquareLess)
{
    double rated_30 = corner_rounding(30.0);
    double rated_12 = corner_rounding(12.0);
    // Written to the test report, so that the measured figures can be read there even when the
    // test passes.
    RecordProperty("corner_rounding_30K", std::to_string(rated_30));
    RecordProperty("corner_rounding_12K", std::to_string(rated_12));
    // Measured: about 840 DAC units (2.6% of the side) for 30 K and 2000 (6.2%) for 12 K, close
    // to the ratio of their bandwidths, since the path lags by a time inversely proportional to
    // the bandwidth.
    EXPECT_GT(rated_30, 200.0) << "even a 30 K scanner rounds a corner taken without dwell";
    // 4% of the side is about 1311 units, which leaves room above the measured 840.
    EXPECT_LT(rated_30, 0.04 * 32768.0);
    EXPECT_GT(rated_12, 2.0 * rated_30);
    EXPECT_LT(rated_12, 3.0 * rated_30);
}

// Light depends on time, not on length: ten times the points take ten times as long over the same
// line. This is checked on the total and on the middle, where the scanner's start and stop have no
// part.
TEST(BeamLight, TenTimesThePointsOnALineCarryTenTimesTheLight)
{
    const Position start { -30000.0f, 0.0f };
    const Position end { 30000.0f, 0.0f };
    // Draws the line with `count` red points between dark holds at both ends. The first hold
    // brings the beam from the centre to the start unseen; the last keeps the red colour from
    // being shown while the beam settles at the end.
    auto light_of_line = [&](std::size_t count, double& middle_per_unit) {
        std::vector<DacPoint> points;
        append(points, 100, point(start.x, start.y, DARK));
        // The middles of `count` equal pieces of the line: points spaced a count-th of it apart.
        for (std::size_t k = 0; k < count; ++k) {
            // 100 points stand 600 units apart, the first 300 units in; 1000 points stand 60
            // apart, the first 30 in. Each point so stands for an equal share of the line.
            double along = (double(k) + 0.5) / double(count);
            points.push_back(point(start.x + (end.x - start.x) * along, 0.0, RED));
        }
        append(points, 100, point(end.x, end.y, DARK));
        Simulation simulation;
        std::vector<Deposit> deposits = play(simulation, points, 30000);

        // The light on the middle third of the line, each deposit cut to the part that lies there.
        constexpr double LOW = -10000.0;
        constexpr double HIGH = 10000.0;
        double middle = 0.0;
        for (const Deposit& deposit : deposits) {
            // Ordered first, as a deposit may run either way along the axis.
            double a = std::min(deposit.from.x, deposit.to.x);
            double b = std::max(deposit.from.x, deposit.to.x);
            double overlap = std::min(b, HIGH) - std::max(a, LOW);
            // A positive overlap implies that b is greater than a, so the division below cannot be
            // by zero, and deposits of a resting beam are passed over.
            if (overlap > 0.0)
                middle += deposit.energy.r * overlap / (b - a);
        }
        middle_per_unit = middle / (HIGH - LOW);
        return total_red(deposits);
    };

    double fast_middle = 0.0;
    double slow_middle = 0.0;
    double fast = light_of_line(100, fast_middle);
    double slow = light_of_line(1000, slow_middle);
    // 100 points of full red at 30000 a second are lit for 1/300 s, wherever the beam was
    // meanwhile. The dark holds add nothing.
    EXPECT_NEAR(fast, 100.0 / 30000.0, 1e-9);
    EXPECT_NEAR(slow / fast, 10.0, 1e-6);
    // Where the scanner moves steadily the light per unit of length is ten times as much too.
    EXPECT_NEAR(slow_middle / fast_middle, 10.0, 0.01);
}

// The colour changes at once while the scanners lag, so a jump is dark only if the blanking
// outlasts the movement. Forty samples are 1.3 ms, several periods of the default scanner; one
// sample is 33 us, in which it has hardly left.
TEST(BeamLight, ABlankedJumpLeavesNoLightAndAnUnblankedOneATail)
{
    const Position a { -20000.0f, 10000.0f };
    const Position b { 20000.0f, -10000.0f };
    static const struct {
        const char* name;
        std::size_t blanked_at_b;
        bool tail;
    } cases[] = {
        { "blanked until the scanners have arrived", 40, false },
        { "blanked for one point only: lit on the way", 1, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<DacPoint> points;
        // Takes the beam from the centre to `a` unlit; otherwise that first move would itself
        // count as a tail.
        append(points, 40, point(a.x, a.y, DARK));
        append(points, 40, point(a.x, a.y, GREEN));
        append(points, row.blanked_at_b, point(b.x, b.y, DARK));
        append(points, 40, point(b.x, b.y, GREEN));
        Simulation simulation;
        std::vector<Deposit> deposits = play(simulation, points, 30000);

        double g = 0.0;
        double farthest = 0.0;
        for (const Deposit& deposit : deposits) {
            g += deposit.energy.g;
            // Measures how far lit path strays from both resting places. Distance to the nearer
            // one is used, so light at either end counts as none; halfway between them it would be
            // about 22400 units.
            for (Position end : { deposit.from, deposit.to })
                farthest = std::max(farthest, std::min(distance(end, a), distance(end, b)));
        }
        // Both cases hold 80 green points, so the tail is light moved elsewhere and not light
        // added.
        EXPECT_NEAR(g, 80.0 / 30000.0, 1e-9) << "lit points give light wherever the beam is";
        if (row.tail) {
            EXPECT_GT(farthest, 5000.0);
        } else {
            EXPECT_LT(farthest, 50.0);
        }
    }
}

// A moving line whose colour changes every seven samples: the time steps of each sample show the
// colour sent N samples before it.
TEST(BeamLight, ColourDelayMovesEachColourChangeThatManySamplesLater)
{
    const DacColour cycle[] = { RED, GREEN, BLUE, DARK, WHITE };
    std::vector<DacPoint> points;
    std::vector<DacColour> sent;
    for (std::size_t k = 0; k < 70; ++k) {
        // Samples 0 to 6 are red, 7 to 13 green, and so on; the five colours take 35 samples and
        // come round twice. The dark stretch shows that blanking is delayed with the colours.
        DacColour colour = cycle[(k / 7) % 5];
        sent.push_back(colour);
        points.push_back(point(-30000.0 + 800.0 * double(k), 0.0, colour));
    }

    // 17 is longer than a frame of 13 points, so some colours wait through a whole frame before
    // they are shown.
    for (unsigned delay : { 0u, 1u, 3u, 17u }) {
        SCOPED_TRACE(testing::Message() << "delay " << delay);
        Simulation simulation(Settings { .colour_delay = delay });
        // Frames of uneven lengths: the delay line carries over between them.
        std::vector<Deposit> deposits;
        for (std::size_t first = 0; first < points.size(); first += 13) {
            std::size_t count = std::min<std::size_t>(13, points.size() - first);
            simulation.play(std::span(points).subspan(first, count), 30000, deposits);
        }

        std::uint32_t steps = steps_per_point(scanner_response(DEFAULT_SCANNER_KPPS), 30000);
        std::map<std::size_t, std::vector<Deposit>> by_sample;
        for (const Deposit& deposit : deposits)
            by_sample[std::size_t(std::floor(deposit.time * 30000.0 + 1e-6))].push_back(deposit);
        for (std::size_t k = 0; k < points.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k);
            // For the first `delay` samples nothing has come out of the delay line yet, and it
            // starts out dark.
            DacColour expected = k >= delay ? sent[k - delay] : DARK;
            const std::vector<Deposit>& shown = by_sample[k];
            if (expected == DARK) {
                EXPECT_TRUE(shown.empty());
                continue;
            }
            // Checked before the energies, since a lit sample without deposits would otherwise
            // pass the loop below unseen.
            ASSERT_EQ(shown.size(), steps);
            for (const Deposit& deposit : shown) {
                // A step's energy is its level's share of full scale times its duration. Computed
                // in float, as the energies are.
                float per_level = deposit.seconds / 65535.0f;
                EXPECT_FLOAT_EQ(deposit.energy.r, float(expected.r) * per_level);
                EXPECT_FLOAT_EQ(deposit.energy.g, float(expected.g) * per_level);
                EXPECT_FLOAT_EQ(deposit.energy.b, float(expected.b) * per_level);
            }
        }
    }
}

// Each row gives what is shown from the first white sample after the change. With a delay of 2,
// red has been shown by then while green and blue wait; a delay of 4 puts two dark samples ahead
// of them. Going from 3 to 1 keeps only blue, the newest.
TEST(BeamLight, ChangingTheColourDelayKeepsTheNewestColours)
{
    static const struct {
        const char* name;
        unsigned before;
        unsigned after;
        std::vector<DacColour> expected;
    } cases[] = {
        // Sent before the change: red, green, blue; after it: white, white, ...
        { "longer: darkness ahead of the colours kept", 2, 4,
            { DARK, DARK, GREEN, BLUE, WHITE, WHITE } },
        { "shorter: the oldest colours dropped", 3, 1, { BLUE, WHITE, WHITE, WHITE } },
        { "to none: the colour sent", 2, 0, { WHITE, WHITE } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Simulation simulation(Settings { .colour_delay = row.before });
        // Three colours at the centre, where the beam already rests, so that only the delay line
        // is at work.
        std::vector<DacPoint> before { point(0, 0, RED), point(0, 0, GREEN), point(0, 0, BLUE) };
        std::vector<Deposit> ignored;
        simulation.play(before, 10000, ignored);
        simulation.set_settings(Settings { .colour_delay = row.after });

        for (std::size_t k = 0; k < row.expected.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << k << " after the change");
            std::vector<Deposit> deposits;
            std::vector<DacPoint> one { point(0, 0, WHITE) };
            // One sample at a time, so that each call's deposits belong to one row of the expected
            // colours.
            simulation.play(one, 10000, deposits);
            DacColour expected = row.expected[k];
            if (expected == DARK) {
                EXPECT_TRUE(deposits.empty());
                continue;
            }
            ASSERT_FALSE(deposits.empty());
            // Only which channels are lit matters here; how much energy they get is covered by the
            // test of the delay itself.
            EXPECT_EQ(deposits[0].energy.r > 0.0f, expected.r != 0);
            EXPECT_EQ(deposits[0].energy.g > 0.0f, expected.g != 0);
            EXPECT_EQ(deposits[0].energy.b > 0.0f, expected.b != 0);
        }
    }
}

// Where a stream is cut into frames must make no difference, as position, velocity, delayed
// colours and clock all carry over. The damping, rating and delay differ from the defaults, so
// that lost settings would show as well.
TEST(BeamLight, FramesPlayedApartMakeTheSamePathAsOneFrame)
{
    std::vector<DacPoint> points = circle(25000.0, 300, RED);
    for (std::size_t k = 0; k < points.size(); k += 37)
        points[k].r = 0;
    Settings settings { .scanner_kpps = 20.0, .damping = 0.5, .colour_delay = 5 };

    Simulation whole(settings);
    std::vector<Deposit> at_once = play(whole, points, 30000);

    Simulation split(settings);
    std::vector<Deposit> in_frames;
    // A frame of one point, an empty one, and frames of uneven lengths.
    const std::size_t cuts[] = { 0, 1, 1, 50, 51, 200, points.size() };
    // Seven cuts make six frames, of 1, 0, 49, 1, 149 and 100 points. The empty one must leave the
    // state untouched.
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
        split.play(std::span(points).subspan(cuts[k], cuts[k + 1] - cuts[k]), 30000, in_frames);
    ASSERT_EQ(in_frames.size(), at_once.size());
    for (std::size_t k = 0; k < at_once.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "deposit " << k);
        // Exact equality is meant: both runs do the same arithmetic in the same order. Only the
        // times are given a few units of rounding.
        EXPECT_EQ(in_frames[k].from, at_once[k].from);
        EXPECT_EQ(in_frames[k].to, at_once[k].to);
        EXPECT_EQ(in_frames[k].energy, at_once[k].energy);
        EXPECT_DOUBLE_EQ(in_frames[k].time, at_once[k].time);
    }
    EXPECT_DOUBLE_EQ(split.time(), whole.time());
}

// The first 30 points last 1 ms and the next 30 only 0.3 ms, so the clock must add each frame at
// its own rate and reach 1.3 ms. The path must go on from where it was, with no jump and no stop.
TEST(BeamLight, ARateChangeBetweenFramesKeepsThePathAndTheClock)
{
    Simulation simulation;
    std::vector<DacPoint> first;
    append_line(first, { -20000.0f, 0.0f }, { 0.0f, 0.0f }, 30, WHITE);
    std::vector<DacPoint> second;
    append_line(second, { 0.0f, 0.0f }, { 20000.0f, 5000.0f }, 30, WHITE);

    std::vector<Deposit> before = play(simulation, first, 30000);
    AxisState x_at_change = simulation.x_axis();
    EXPECT_NEAR(simulation.time(), 0.001, 1e-12);
    std::vector<Deposit> after = play(simulation, second, 100000);
    EXPECT_NEAR(simulation.time(), 0.0013, 1e-12);

    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().from, before.back().to);
    EXPECT_NEAR(after.front().time, 0.001, 1e-12);
    // The scanner was still moving at the change and goes on moving the same way.
    EXPECT_GT(x_at_change.velocity, 1e6);
    EXPECT_GT(after.front().to.x, after.front().from.x);
    // At 100000 points a second a point is one step of 10 us; the number of steps follows the new
    // rate from the first point on.
    EXPECT_NEAR(after.front().seconds, 1e-5, 1e-12);
}

// A rate of zero gives a point no finite duration. Such a frame is dropped whole: no light, no
// movement and no time.
TEST(BeamLight, RateZeroPlaysNothing)
{
    Simulation simulation;
    std::vector<DacPoint> points { point(1000, 1000, WHITE) };
    std::vector<Deposit> deposits = play(simulation, points, 0);
    EXPECT_TRUE(deposits.empty());
    EXPECT_EQ(simulation.time(), 0.0);
    EXPECT_EQ(simulation.position(), Position {});
}

Deposit deposit(Position from, Position to, Energy energy, double time)
{
    // The duration is the same 10 us for each. Fading counts from the end of a deposit, so one at
    // time 0 has its full energy at 1e-5, and one at -1e-5 has it at 0.
    return Deposit { .from = from, .to = to, .energy = energy, .seconds = 1e-5f, .time = time };
}

// Spreading a deposit over cells may share its light out but not lose or add any, whether it
// covers many cells, part of one or has no length at all.
TEST(BeamAfterglow, KeepsAllTheEnergyOfWhatFallsOnIt)
{
    static const struct {
        const char* name;
        Position from;
        Position to;
    } cases[] = {
        { "a point", { 1234.0f, -4321.0f }, { 1234.0f, -4321.0f } },
        { "horizontal", { -30000.0f, 100.0f }, { 30000.0f, 100.0f } },
        { "diagonal, right to left", { 25000.0f, 20000.0f }, { -25000.0f, -21000.0f } },
        { "short, within a cell", { 10.0f, 10.0f }, { 40.0f, 20.0f } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Afterglow afterglow(320, 240);
        std::vector<Deposit> deposits { deposit(row.from, row.to, { 1e-5f, 2e-5f, 0.0f }, 0.0) };
        afterglow.add(deposits);
        // Read at the moment the deposit ends, before it has faded; with the default persistence a
        // later reading would fall short of the tolerance.
        Energy total = afterglow.total(1e-5);
        EXPECT_NEAR(total.r, 1e-5f, 1e-10f);
        EXPECT_NEAR(total.g, 2e-5f, 2e-10f);
        EXPECT_EQ(total.b, 0.0f);
    }

    // The edges of the raster run through the centre of a line there, as the edges of a window
    // do in the exact view: a point on a corner keeps a quarter of its light.
    Afterglow afterglow(320, 240);
    std::vector<Deposit> corner { deposit(
        { 32767.0f, 32767.0f }, { 32767.0f, 32767.0f }, { 1e-5f, 0.0f, 0.0f }, 0.0) };
    afterglow.add(corner);
    EXPECT_NEAR(afterglow.total(1e-5).r, 0.25e-5f, 1e-10f);
}

// Fixes the direction of both axes: x grows with the column, while y grows upwards and the row
// downwards. On 100 by 50 cells, x = 16383.5 is three quarters of the way across, column 75, and y
// = -16383.5 is 37.5 rows down, in row 37.
TEST(BeamAfterglow, LightLandsWhereTheExactViewDrawsIt)
{
    static const struct {
        const char* name;
        Position at;
        int column;
        int row;
    } cases[] = {
        { "top right", { 32767.0f, 32767.0f }, 99, 0 },
        { "bottom left", { -32767.0f, -32767.0f }, 0, 49 },
        { "right of the centre, below it", { 16383.5f, -16383.5f }, 75, 37 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Afterglow afterglow(100, 50);
        std::vector<Deposit> deposits { deposit(row.at, row.at, { 1.0f, 0.0f, 0.0f }, 0.0) };
        afterglow.add(deposits);
        float here = afterglow.energy(row.column, row.row, 1e-5).r;
        // The limit is this low because a point on a corner of the raster keeps only a quarter of
        // its light.
        EXPECT_GT(here, 0.2f) << "most of the light in the cell under the point";
        EXPECT_NEAR(here, afterglow.total(1e-5).r, 0.75f);
    }
}

// Follows light through fading, a long gap and a change of persistence. Light at full energy at
// time 0 should be e^-1, about 0.37, after one persistence of 40 ms.
TEST(BeamAfterglow, FadesExponentiallyAcrossRebases)
{
    const double tau = 0.040;
    Afterglow afterglow(64, 64, tau);
    std::vector<Deposit> first { deposit(
        { 0.0f, 0.0f }, { 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, -1e-5) };
    afterglow.add(first);
    for (double t : { 0.0, 0.01, 0.04, 0.2 })
        EXPECT_NEAR(afterglow.total(t).r, std::exp(-t / tau), 1e-6) << "at " << t;

    // Five seconds later, 125 persistences: the weights rebase, old light has gone and new light
    // is exact.
    std::vector<Deposit> later { deposit(
        { 10000.0f, 0.0f }, { 10000.0f, 0.0f }, { 0.0f, 1.0f, 0.0f }, 5.0 - 1e-5) };
    afterglow.add(later);
    // Exactly zero can be asked for: e^-125 is about 5e-55, less than the smallest float.
    EXPECT_EQ(afterglow.total(5.0).r, 0.0f);
    EXPECT_NEAR(afterglow.total(5.0).g, 1.0f, 1e-6f);
    // A tenth of a second is 2.5 persistences, so about 8% is left.
    EXPECT_NEAR(afterglow.total(5.1).g, std::exp(-0.1 / tau), 1e-6);

    // A new persistence keeps the light there is and fades it at the new rate from then on.
    afterglow.set_persistence(0.5);
    EXPECT_NEAR(afterglow.total(5.0).g, 1.0f, 1e-6f);
    // Half a second is one persistence at the new setting. Had the old 40 ms still applied, hardly
    // anything would be left.
    EXPECT_NEAR(afterglow.total(5.5).g, std::exp(-1.0), 1e-6);
}

// The curve is x / (1 + x) with x = density × exposure: 0.3 × 10 = 3 gives 0.75, and 0.1 × 20 = 2
// gives two thirds. It approaches 1 without reaching it, so bright places keep their differences
// instead of clipping.
TEST(BeamAfterglow, ExposureMapsDensityToBrightness)
{
    static const struct {
        const char* name;
        float density;
        float exposure;
        float expected;
    } cases[] = {
        { "no light is black", 0.0f, 10.0f, 0.0f },
        { "density of one over the exposure is half", 0.1f, 10.0f, 0.5f },
        { "linear while faint", 1e-4f, 10.0f, 1e-3f / 1.001f },
        { "three times as much", 0.3f, 10.0f, 0.75f },
        { "saturates below white", 1e4f, 10.0f, 1e5f / (1.0f + 1e5f) },
        { "exposure scales density", 0.1f, 20.0f, 2.0f / 3.0f },
        { "negative density is black", -1.0f, 10.0f, 0.0f },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(expose(row.density, row.exposure), row.expected);
    }
}

TEST(BeamAfterglow, DevelopsIntoPixelsThroughTheExposure)
{
    Afterglow afterglow(8, 4, 0.040);
    // Density per energy = √(8 × 4) / 0.040.
    EXPECT_FLOAT_EQ(afterglow.density_per_energy(), float(std::sqrt(32.0) / 0.040));
    // Deposited at a cell's centre: all in that cell, at column 6 of row 1.
    float column_centre = (6.5f / 8.0f * 2.0f - 1.0f) * 32767.0f;
    float row_centre = (1.0f - 1.5f / 4.0f * 2.0f) * 32767.0f;
    // The energy whose density is 0.1, so that an exposure of 10 makes x = 1 and the brightness
    // one half: 127.5, rounded to 128.
    float half_density = 0.1f / afterglow.density_per_energy();
    std::vector<Deposit> deposits { Deposit {
        .from = { column_centre, row_centre },
        .to = { column_centre, row_centre },
        .energy = { half_density, half_density / 3.0f, 0.0f },
        .seconds = 0.0f,
        .time = 0.0,
    } };
    afterglow.add(deposits);

    // Rows are 37 bytes apart, 32 of pixels and 5 of padding. The last row needs no padding, so 3
    // × 37 + 32 = 143 bytes are just enough; the filler value shows which of them are written.
    constexpr std::size_t PITCH = 8 * 4 + 5;
    std::vector<std::uint8_t> pixels(3 * PITCH + 8 * 4, 0xAB);
    ASSERT_TRUE(afterglow.develop(0.0, 10.0f, pixels, PITCH));
    // Stays valid through the second develop, since the vector is not resized in between.
    const std::uint8_t* lit = &pixels[1 * PITCH + 6 * 4];
    EXPECT_EQ(lit[0], 128) << "half brightness";
    EXPECT_EQ(lit[1], 64) << "a third of the density: x / (1 + x) = 1/4";
    EXPECT_EQ(lit[2], 0);
    EXPECT_EQ(lit[3], 255);
    EXPECT_EQ(pixels[0], 0) << "dark elsewhere";
    EXPECT_EQ(pixels[3], 255);
    EXPECT_EQ(pixels[8 * 4], 0xAB) << "the padding between rows is left alone";

    // Two persistences later the light is e^-2 of what it was.
    ASSERT_TRUE(afterglow.develop(0.08, 10.0f, pixels, PITCH));
    float faded = std::exp(-2.0f);
    // e^-2 is about 0.135, which the curve turns into 0.119 and so into level 30. Light fades
    // before the curve is applied, so brightness does not fall by e^-2 itself.
    EXPECT_EQ(lit[0], std::uint8_t(faded / (1.0f + faded) * 255.0f + 0.5f));

    // One byte short of the last pixel, and then a pitch one byte shorter than a row: both must be
    // refused, as developing would write past the buffer or over the next row.
    std::vector<std::uint8_t> short_of_a_byte(3 * PITCH + 8 * 4 - 1);
    EXPECT_FALSE(afterglow.develop(0.0, 10.0f, short_of_a_byte, PITCH));
    EXPECT_FALSE(afterglow.develop(0.0, 10.0f, pixels, 8 * 4 - 1));
}

// Every pixel against its cell's energy through `expose`, on a raster of several tiles, the last
// ones cut short, with light from bright to too faint to show.
TEST(BeamAfterglow, DevelopsEveryPixelFromItsCellsEnergy)
{
    // Tiles are 16 cells on a side, so 40 by 20 cells make three columns of tiles, the last 8
    // wide, and two rows, the lower 4 high.
    Afterglow afterglow(40, 20);
    std::vector<Deposit> deposits {
        deposit({ -30000.0f, 30000.0f }, { 30000.0f, -30000.0f }, { 1e-2f, 0.0f, 2e-3f }, 0.0),
        deposit({ 31000.0f, -31000.0f }, { 31000.0f, 31000.0f }, { 0.0f, 1e-3f, 0.0f }, 0.0),
        deposit({ -20000.0f, -25000.0f }, { -20000.0f, -25000.0f }, { 1e-9f, 1e-10f, 1e-3f }, 0.0),
        deposit({ 0.0f, 0.0f }, { 0.0f, 0.0f }, { 1e-12f, 0.0f, 0.0f }, 0.0),
    };
    afterglow.add(deposits);
    for (double time : { 1e-5, 0.1, 0.2 }) {
        SCOPED_TRACE(testing::Message() << "at " << time << " s");
        std::vector<std::uint8_t> pixels(40 * 20 * 4);
        ASSERT_TRUE(afterglow.develop(time, DEFAULT_EXPOSURE, pixels, 40 * 4));
        int lit = 0;
        for (int row = 0; row < 20; ++row) {
            for (int column = 0; column < 40; ++column) {
                Energy energy = afterglow.energy(column, row, time);
                float per_energy = afterglow.density_per_energy();
                const std::uint8_t* pixel = &pixels[std::size_t(row * 40 + column) * 4];
                float channels[3] = { energy.r, energy.g, energy.b };
                for (int c = 0; c < 3; ++c) {
                    int expected
                        = int(expose(channels[c] * per_energy, DEFAULT_EXPOSURE) * 255.0f + 0.5f);
                    // One level of difference is allowed, so develop may compute the curve in
                    // another way than `expose` does, provided that it rounds to a neighbouring
                    // level at worst.
                    ASSERT_NEAR(pixel[c], expected, 1)
                        << "column " << column << ", row " << row << ", channel " << c;
                    lit += pixel[c] > 0;
                }
                ASSERT_EQ(pixel[3], 255);
            }
        }
        // Guards against a black picture, which would agree with itself at every pixel where both
        // sides are zero.
        EXPECT_GT(lit, 20);
    }
}

// Light only just bright enough to show develops as 1, however dark the rest of its tile; light
// only just too faint develops black.
TEST(BeamAfterglow, TheFaintestVisibleLightIsDeveloped)
{
    Afterglow afterglow(64, 16);
    float per_energy = afterglow.density_per_energy();
    // x / (1 + x) × 255 rounds to 1 from x = 0.5 / 254.5.
    float visible = 0.5f / 254.5f * 1.002f / DEFAULT_EXPOSURE / per_energy;
    float invisible = 0.5f / 254.5f * 0.998f / DEFAULT_EXPOSURE / per_energy;
    // Cell centres of columns 5 and 37, row 8: in the first and the third tile.
    auto x_of
        = [](int column) { return ((float(column) + 0.5f) / 64.0f * 2.0f - 1.0f) * 32767.0f; };
    float y = (1.0f - 8.5f / 16.0f * 2.0f) * 32767.0f;
    std::vector<Deposit> deposits {
        Deposit { .from = { x_of(5), y }, .to = { x_of(5), y }, .energy = { visible, 0.0f, 0.0f } },
        Deposit {
            .from = { x_of(37), y }, .to = { x_of(37), y }, .energy = { invisible, 0.0f, 0.0f } },
    };
    afterglow.add(deposits);
    std::vector<std::uint8_t> pixels(64 * 16 * 4);
    // Deposits without a time are developed at 0.0, so that no fading moves them across the
    // threshold.
    ASSERT_TRUE(afterglow.develop(0.0, DEFAULT_EXPOSURE, pixels, 64 * 4));
    EXPECT_EQ(pixels[(8 * 64 + 5) * 4], 1);
    EXPECT_EQ(pixels[(8 * 64 + 37) * 4], 0);
}

// As the light fades, the moment it develops black is the moment it has no lit areas left, also
// across a change of exposure and a rebase.
TEST(BeamAfterglow, NoLitAreasExactlyWhenNoPixelShows)
{
    // Saying that nothing is lit lets a caller leave out drawing, so it has to agree with the
    // pixels both ways: too early would cut off visible light, too late would go on drawing black.
    Afterglow afterglow(40, 20, 0.010);
    std::vector<CellArea> areas;
    auto develops_black = [&](double time, float exposure) {
        // Each call must replace what the vector held; leftovers from the call before would keep
        // it from ever being empty again.
        afterglow.lit_areas(time, exposure, areas);
        return areas.empty();
    };
    EXPECT_TRUE(develops_black(0.0, DEFAULT_EXPOSURE));
    std::vector<Deposit> deposits {
        deposit({ -30000.0f, 30000.0f }, { 30000.0f, -30000.0f }, { 1e-3f, 0.0f, 0.0f }, 0.0),
        deposit({ 20000.0f, -25000.0f }, { 20000.0f, -25000.0f }, { 0.0f, 0.0f, 1e-2f }, 0.0),
    };
    afterglow.add(deposits);
    std::vector<std::uint8_t> pixels(40 * 20 * 4);
    // A hundred times the exposure keeps the fading light visible for about ln(100), or 4.6,
    // persistences longer: 46 ms here. Both passes start again from time 0 on the same raster, as
    // developing does not change it.
    for (float exposure : { DEFAULT_EXPOSURE, 100.0f * DEFAULT_EXPOSURE }) {
        SCOPED_TRACE(testing::Message() << "exposure " << exposure);
        std::optional<double> black_from;
        for (double time = 0.0; time < 0.5; time += 0.001) {
            ASSERT_TRUE(afterglow.develop(time, exposure, pixels, 40 * 4));
            bool black = true;
            for (std::size_t n = 0; n < pixels.size(); n += 4)
                black = black && pixels[n] == 0 && pixels[n + 1] == 0 && pixels[n + 2] == 0;
            ASSERT_EQ(develops_black(time, exposure), black) << "at " << time << " s";
            // Lit at first, then black for good.
            if (black && !black_from)
                black_from = time;
            // Once black has been seen, each later picture must be black too, so a flicker back to
            // lit fails here.
            ASSERT_EQ(black, black_from.has_value()) << "at " << time << " s";
        }
        ASSERT_TRUE(black_from);
        // Shows that the picture was lit at time 0; without it, one that was black throughout
        // would pass.
        EXPECT_GT(*black_from, 0.0);
    }
    // Long after, a new deposit rebases the raster; the old light is gone and the new shows.
    std::vector<Deposit> later { deposit(
        { 0.0f, 0.0f }, { 0.0f, 0.0f }, { 1e-3f, 0.0f, 0.0f }, 10.0) };
    afterglow.add(later);
    EXPECT_FALSE(develops_black(10.0, DEFAULT_EXPOSURE));
    // One second is a hundred persistences, enough for any light to go.
    EXPECT_TRUE(develops_black(11.0, DEFAULT_EXPOSURE));
}

// Every pixel that develops lit lies in one of the lit areas, which are whole tiles (cut short at
// the raster's edges), run together along rows of tiles, and none of which overlap.
TEST(BeamAfterglow, LitAreasHoldEveryPixelThatShows)
{
    // The raster of three by two tiles again, with a short persistence, so that tiles go dark one
    // after another within the 0.3 s looked at.
    Afterglow afterglow(40, 20, 0.010);
    std::vector<Deposit> deposits {
        deposit({ -30000.0f, 30000.0f }, { 30000.0f, -30000.0f }, { 1e-4f, 0.0f, 0.0f }, 0.0),
        deposit({ 31000.0f, -31000.0f }, { 31000.0f, -30000.0f }, { 0.0f, 1e-3f, 0.0f }, 0.0),
        deposit({ -20000.0f, 25000.0f }, { -20000.0f, 25000.0f }, { 0.0f, 0.0f, 1e-3f }, 0.0),
    };
    afterglow.add(deposits);
    std::vector<std::uint8_t> pixels(40 * 20 * 4);
    std::vector<CellArea> areas;
    std::size_t most_areas = 0;
    for (double time = 0.0; time < 0.3; time += 0.002) {
        SCOPED_TRACE(testing::Message() << "at " << time << " s");
        ASSERT_TRUE(afterglow.develop(time, DEFAULT_EXPOSURE, pixels, 40 * 4));
        afterglow.lit_areas(time, DEFAULT_EXPOSURE, areas);
        most_areas = std::max(most_areas, areas.size());
        // Counts for each cell how many areas hold it. More than one would draw the cell twice;
        // none is allowed only where the pixel is black.
        std::vector<int> covering(40 * 20, 0);
        for (const CellArea& area : areas) {
            ASSERT_EQ(area.column % Afterglow::TILE, 0);
            ASSERT_EQ(area.row % Afterglow::TILE, 0);
            ASSERT_GT(area.width, 0);
            ASSERT_GT(area.height, 0);
            ASSERT_LE(area.column + area.width, 40);
            ASSERT_LE(area.row + area.height, 20);
            // An area is one row of tiles high, less at the bottom edge, so lit tiles are joined
            // sideways and not downwards.
            ASSERT_TRUE(area.height == Afterglow::TILE || area.row + area.height == 20);
            for (int row = area.row; row < area.row + area.height; ++row)
                for (int column = area.column; column < area.column + area.width; ++column)
                    ++covering[std::size_t(row * 40 + column)];
        }
        for (int n = 0; n < 40 * 20; ++n) {
            ASSERT_LE(covering[std::size_t(n)], 1) << "cell " << n << " in two areas";
            bool lit = pixels[std::size_t(n) * 4] != 0 || pixels[std::size_t(n) * 4 + 1] != 0
                || pixels[std::size_t(n) * 4 + 2] != 0;
            if (lit) {
                ASSERT_EQ(covering[std::size_t(n)], 1) << "lit cell " << n << " in no area";
            }
        }
    }
    // At first, the whole top row of tiles, and the two right-hand tiles of the bottom row, which
    // the diagonal crosses: one run in each row.
    EXPECT_EQ(most_areas, 2U);
    afterglow.lit_areas(0.0, DEFAULT_EXPOSURE, areas);
    // Column, row, width and height: the upper area joins all three tiles, and the lower one joins
    // the second tile and the 8 cells of the third.
    EXPECT_EQ(areas, (std::vector<CellArea> { { 0, 0, 40, 16 }, { 16, 16, 24, 4 } }));
}

// A new simulation's clock starts from 0 while the raster already stands at 100 s. Time that runs
// backwards must drop the old light; if it were kept, the new deposits would count as long faded
// and stay invisible.
TEST(BeamAfterglow, ANewSimulationsLightShowsAfterTheOldOnes)
{
    Afterglow afterglow(64, 64);
    std::vector<Deposit> old { deposit(
        { 0.0f, 0.0f }, { 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 100.0) };
    afterglow.add(old);
    std::vector<Deposit> fresh { deposit(
        { 0.0f, 0.0f }, { 0.0f, 0.0f }, { 0.0f, 1.0f, 0.0f }, 0.0) };
    afterglow.add(fresh);
    EXPECT_NEAR(afterglow.total(1e-5).g, 1.0f, 1e-6f);
    EXPECT_EQ(afterglow.total(1e-5).r, 0.0f);
}

// A slow line, the same line fast and a still point, each played for a second and developed:
// the picture is brightest at the still point and brighter on the slow line than on the fast.
TEST(BeamAfterglow, SlowLinesAreBrighterThanFastOnesAndAStillPointBrightest)
{
    // Returns the highest green level in the 8 by 8 cells round the centre. Taking the highest
    // allows for the line falling between two rows of cells.
    auto brightness_at_centre = [](const std::vector<DacPoint>& frame) {
        Simulation simulation;
        Afterglow afterglow(256, 256);
        std::vector<Deposit> deposits;
        // 60 frames of 500 points at 30000 a second are one second, long enough for the picture to
        // stop building up. Deposits are cleared each time so that none is added twice.
        for (int n = 0; n < 60; ++n) {
            deposits.clear();
            simulation.play(frame, 30000, deposits);
            afterglow.add(deposits);
        }
        std::vector<std::uint8_t> pixels(256 * 256 * 4);
        EXPECT_TRUE(afterglow.develop(simulation.time(), DEFAULT_EXPOSURE, pixels, 256 * 4));
        int brightest = 0;
        for (int row = 124; row < 132; ++row)
            for (int column = 124; column < 132; ++column)
                brightest = std::max(brightest, int(pixels[(row * 256 + column) * 4 + 1]));
        return brightest;
    };

    // Each frame goes across and back: 500 points for the slow line, 50 and 450 dark ones at the
    // far end for the fast one, so that both frames last as long.
    std::vector<DacPoint> slow;
    append_line(slow, { -30000.0f, 0.0f }, { 30000.0f, 0.0f }, 250, GREEN);
    append_line(slow, { 30000.0f, 0.0f }, { -30000.0f, 0.0f }, 250, GREEN);
    std::vector<DacPoint> fast;
    append_line(fast, { -30000.0f, 0.0f }, { 30000.0f, 0.0f }, 25, GREEN);
    append_line(fast, { 30000.0f, 0.0f }, { -30000.0f, 0.0f }, 25, GREEN);
    // Dark filler evens out the frame times: without it the fast line would be drawn ten times as
    // often and be as bright as the slow one.
    append(fast, 450, point(-30000.0, 0.0, DARK));
    std::vector<DacPoint> still;
    append(still, 500, point(0.0, 0.0, GREEN));

    int slow_brightness = brightness_at_centre(slow);
    int fast_brightness = brightness_at_centre(fast);
    int still_brightness = brightness_at_centre(still);
    EXPECT_GT(fast_brightness, 0);
    // Per frame the slow line leaves ten times the light along the same length. The margin of 40
    // levels keeps the exposure curve honest: it must not flatten the two into the same white.
    EXPECT_GT(slow_brightness, fast_brightness + 40);
    EXPECT_GT(still_brightness, slow_brightness);
    EXPECT_GE(still_brightness, 250);
}

constexpr std::uint32_t RATE = 30000;

// What a monitor warned of while a figure played.
struct Warned {
    std::size_t most_spots { 0 };
    bool small_figure { false };
};

// Plays `frame` over and over for `seconds` at `rate` through a warning monitor, noting what it
// warned of after each frame.
Warned watch(Simulation& simulation, WarningMonitor& monitor, const std::vector<DacPoint>& frame,
    double seconds, std::uint32_t rate = RATE)
{
    Warned warned;
    std::vector<Deposit> deposits;
    // Whole frames are played, so playback may go past the end by part of a frame. The nanosecond
    // taken off keeps rounding in the summed clock from adding one frame more.
    double end = simulation.time() + seconds - 1e-9;
    while (simulation.time() < end) {
        deposits.clear();
        simulation.play(frame, rate, deposits);
        // The time is passed as well as the deposits, because a dark frame leaves none and the
        // monitor must still move on.
        monitor.add(deposits, simulation.time());
        warned.most_spots = std::max(warned.most_spots, monitor.dwell_spots().size());
        warned.small_figure = warned.small_figure || monitor.small_figure().has_value();
    }
    return warned;
}

// Strokes as laser software draws them: lit lines of points at most `step` apart with
// `corner_dwell` points held at every corner, dark moves between the strokes with `blank_dwell`
// dark points held at their ends.
class Strokes {
public:
    // At 30000 points a second, steps of 1000 units are 30 million units a second, far faster than
    // what counts as dwelling.
    static constexpr double STEP = 1000.0;
    static constexpr std::size_t CORNER_DWELL = 3;
    static constexpr std::size_t BLANK_DWELL = 4;

    // Goes to the first corner dark and to the others lit, holding each after arriving. With the
    // arriving point a lit corner has four equal samples, about 133 us at 30000 a second, well
    // within the default dwell.
    void stroke(std::initializer_list<Position> corners, DacColour colour = WHITE)
    {
        bool first = true;
        for (Position corner : corners) {
            travel(corner, first ? DARK : colour);
            append(m_points, first ? BLANK_DWELL : CORNER_DWELL,
                point(corner.x, corner.y, first ? DARK : colour));
            first = false;
        }
    }

    // Ends the frame with a dark move back to where it began, so that repeating it does not jump.
    // The points are moved out, so this is the last call on the object.
    std::vector<DacPoint> take()
    {
        travel(m_points.empty() ? Position {} : m_start, DARK);
        return std::move(m_points);
    }

private:
    void travel(Position to, DacColour colour)
    {
        // Having no points means that nothing was drawn yet: the first corner becomes the start
        // and needs no move. The hold that `stroke` adds right after it makes the list non-empty
        // for the calls that follow.
        if (m_points.empty()) {
            m_start = m_at = to;
            return;
        }
        const double length = distance(m_at, to);
        // Rounded up so that no step exceeds STEP: 2500 units take three steps of 833. A move of
        // no length still takes one, which avoids dividing by zero and gives one point in place.
        const auto steps = std::max<std::size_t>(1, std::size_t(std::ceil(length / STEP)));
        // Starts at 1, because the point at `m_at` is already in the list from the move or hold
        // before.
        for (std::size_t k = 1; k <= steps; ++k) {
            const double along = double(k) / double(steps);
            m_points.push_back(
                point(m_at.x + (to.x - m_at.x) * along, m_at.y + (to.y - m_at.y) * along, colour));
        }
        m_at = to;
    }

    // Where the figure began, for the closing move, and below it where the last move ended.
    Position m_start;
    Position m_at;
    std::vector<DacPoint> m_points;
};

// "LASER" in capitals 9000 units high, 7% of the full scale, a line of text 40000 wide.
std::vector<DacPoint> text()
{
    Strokes strokes;
    const float h = 9000.0f;
    const float w = 6000.0f;
    // Places a point given as fractions of a letter's box. Letters follow each other every 8000
    // units, 6000 of width and 2000 of gap, and are centred on y = 0: letter 4 at (1, 0) is
    // (18000, -4500).
    auto at = [&](int letter, float x, float y) {
        return Position { -20000.0f + float(letter) * (w + 2000.0f) + x * w, -h / 2.0f + y * h };
    };
    strokes.stroke({ at(0, 0, 1), at(0, 0, 0), at(0, 1, 0) });
    strokes.stroke({ at(1, 0, 0), at(1, 0.5f, 1), at(1, 1, 0) });
    // The crossbar is a stroke of its own, reached by a dark move, as are the other bars that do
    // not continue a line.
    strokes.stroke({ at(1, 0.25f, 0.5f), at(1, 0.75f, 0.5f) });
    strokes.stroke(
        { at(2, 1, 1), at(2, 0, 1), at(2, 0, 0.5f), at(2, 1, 0.5f), at(2, 1, 0), at(2, 0, 0) });
    strokes.stroke({ at(3, 1, 1), at(3, 0, 1), at(3, 0, 0), at(3, 1, 0) });
    strokes.stroke({ at(3, 0, 0.5f), at(3, 0.8f, 0.5f) });
    strokes.stroke(
        { at(4, 0, 0), at(4, 0, 1), at(4, 1, 1), at(4, 1, 0.5f), at(4, 0, 0.5f), at(4, 1, 0) });
    return strokes.take();
}

// The README's triangle: corners held for three points.
std::vector<DacPoint> triangle()
{
    Strokes strokes;
    // The first corner is given again to close the outline. The closing move then has no length
    // and adds one dark point, which makes a frame of 48 points.
    strokes.stroke({ { 14000.0f, 22000.0f }, { 26000.0f, 22000.0f }, { 20000.0f, 13000.0f },
        { 14000.0f, 22000.0f } });
    return strokes.take();
}

// `points` scaled about the centre, the figure and its moves alike.
std::vector<DacPoint> scaled(std::vector<DacPoint> points, double factor)
{
    // The number of points stays the same, so the beam's speed shrinks with the size. Factors must
    // keep the coordinates within 16 bits.
    for (DacPoint& p : points) {
        p.x = static_cast<std::int16_t>(std::lround(p.x * factor));
        p.y = static_cast<std::int16_t>(std::lround(p.y * factor));
    }
    return points;
}

std::vector<DacPoint> client_pattern(quorvane_dac_client::patterns::Pattern pattern)
{
    std::vector<DacPoint> points = quorvane_dac_client::patterns::points(pattern);
    // An almost empty pattern would raise no warnings and so pass for an ordinary figure. EXPECT
    // is used because ASSERT needs a function that returns nothing.
    EXPECT_GT(points.size(), 50U);
    return points;
}

// Guards against false alarms: sharp corners, text with short holds and figures of a fifth of the
// scale must all stay quiet. The blanked still point shows that a beam at rest counts only while
// it is lit.
TEST(BeamWarnings, OrdinaryFiguresRaiseNoneAtTheDefaults)
{
    using quorvane_dac_client::patterns::Pattern;
    const struct {
        const char* name;
        std::vector<DacPoint> frame;
        std::uint32_t rate;
    } cases[] = {
        { "the client's squares", client_pattern(Pattern::Square), RATE },
        { "the client's circle", client_pattern(Pattern::Circle), RATE },
        { "the client's bars", client_pattern(Pattern::Bars), RATE },
        { "the client's grid", client_pattern(Pattern::Grid), RATE },
        { "a square of 25 points a side at 37% of full scale", square(12000.0, 25, WHITE), RATE },
        { "a square of 25 points a side as wide as the scale", square(32000.0, 25, WHITE), RATE },
        { "a circle of 500 points as wide as the scale", circle(32000.0, 500, WHITE), RATE },
        { "a circle of 100 points at 20% of full scale", circle(6500.0, 100, WHITE), RATE },
        { "text", text(), RATE },
        { "the README's triangle, at its frame's rate", triangle(), 24120 },
        { "a still point, blanked", std::vector<DacPoint>(500, point(0.0, 0.0, DARK)), RATE },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Simulation simulation;
        WarningMonitor monitor;
        // Two seconds are many times the tenth of a second over which a figure is judged. The
        // worst of all frames is checked, so a warning that comes and goes fails as well.
        Warned warned = watch(simulation, monitor, row.frame, 2.0, row.rate);
        EXPECT_EQ(warned.most_spots, 0U);
        EXPECT_FALSE(warned.small_figure);
    }
}

// A circle at 60% of the scale, with one point held on it for a number of samples.
std::vector<DacPoint> circle_holding(std::size_t held, Position& where)
{
    // Point 75 of 300 is a quarter of the way round, at (0, 20000). The held copies are added to
    // the point itself, so the beam's target rests there for one sample more than `held`.
    std::vector<DacPoint> frame = circle(20000.0, 300, GREEN);
    where = Position { float(frame[75].x), float(frame[75].y) };
    frame.insert(frame.begin() + 75, held, frame[75]);
    return frame;
}

// Brackets the default limit: 8 samples are about 0.27 ms and 20 about 0.67 ms. The circle keeps
// the figure large, so only the dwell can raise a warning.
TEST(BeamWarnings, APointHeldForLongerThanTheMaximumDwellIsOneWarningWhereItIs)
{
    const struct {
        const char* name;
        std::size_t held;
        bool warned;
    } cases[] = {
        // At 30000 points a second, a sample is 33 us, against the default 0.5 ms.
        { "3 samples, as at a corner", 3, false },
        { "8 samples", 8, false },
        { "20 samples", 20, true },
        { "60 samples", 60, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Position where;
        std::vector<DacPoint> frame = circle_holding(row.held, where);
        Simulation simulation;
        WarningMonitor monitor;
        Warned warned = watch(simulation, monitor, frame, 1.0);
        EXPECT_FALSE(warned.small_figure);
        // The point is held again in each turn, about a hundred times in the second, and these
        // visits must be reported as one spot.
        ASSERT_EQ(monitor.dwell_spots().size(), row.warned ? 1U : 0U);
        EXPECT_EQ(warned.most_spots, row.warned ? 1U : 0U);
        if (row.warned) {
            const DwellSpot& spot = monitor.dwell_spots()[0];
            // The position may be off by a little, since the beam is still closing in on the point
            // when it drops below the minimum speed.
            EXPECT_LT(distance(spot.position, where), 200.0);
            // Held for `held` samples less the time the scanners take to settle on the point.
            EXPECT_GT(spot.seconds, monitor.settings().max_dwell);
            EXPECT_LT(spot.seconds, double(row.held + 2) / RATE);
        }
    }
}

// Nothing is held here: the points of the crawl are about 4.4 units apart, which is 133000 units a
// second. It shows that a dwell goes by the beam's speed and not by repeated points.
TEST(BeamWarnings, ASlowLitCrawlIsADwellAndTheSameLineScannedIsNot)
{
    // A lit dot crawling across 60% of the scale and back, at two widths of the scale a second,
    // and the same line scanned at 400.
    const struct {
        const char* name;
        std::size_t points_each_way;
        bool warned;
    } cases[] = {
        { "crawling", 9000, true },
        { "scanned", 45, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<DacPoint> frame;
        append_line(frame, { -20000.0f, 3000.0f }, { 20000.0f, 3000.0f }, row.points_each_way, RED);
        append_line(frame, { 20000.0f, 3000.0f }, { -20000.0f, 3000.0f }, row.points_each_way, RED);
        Simulation simulation;
        WarningMonitor monitor;
        Warned warned = watch(simulation, monitor, frame, 1.0);
        EXPECT_FALSE(warned.small_figure);
        // Only whether there are spots is compared, as a moving dot may be reported in more than
        // one place.
        EXPECT_EQ(warned.most_spots > 0, row.warned);
        for (const DwellSpot& spot : monitor.dwell_spots()) {
            EXPECT_NEAR(spot.position.y, 3000.0f, 100.0f);
            // The line ends at 20000; the rest is for the scanners overshooting where it turns.
            EXPECT_LE(std::abs(spot.position.x), 20100.0f);
        }
    }
}

TEST(BeamWarnings, AWholeFigureWithinFivePercentIsOneSmallFigureWarning)
{
    using quorvane_dac_client::patterns::Pattern;
    // The client's squares are 73% of the scale across.
    const struct {
        const char* name;
        double across;
        bool warned;
    } cases[] = {
        { "within 5%", 0.05, true },
        { "within 9%", 0.09, true },
        { "12% across", 0.12, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The squares are 48000 units across, so this factor brings them to the wanted share of
        // the scale: for 5% it is about 0.068, and the half width below about 1640.
        const double factor = row.across * FULL_SCALE / 48000.0;
        std::vector<DacPoint> frame = scaled(client_pattern(Pattern::Square), factor);
        Simulation simulation;
        WarningMonitor monitor;
        Warned warned = watch(simulation, monitor, frame, 1.0);
        // Even at this size the beam moves faster than the minimum speed, so the two kinds of
        // warning are told apart.
        EXPECT_EQ(warned.most_spots, 0U) << "the figure still scans";
        ASSERT_EQ(monitor.small_figure().has_value(), row.warned);
        if (row.warned) {
            // Round the squares, less what the scanners round off their corners.
            const Extent& extent = monitor.small_figure()->extent;
            const double half = 24000.0 * factor;
            EXPECT_NEAR(extent.low.x, -half, 0.1 * half);
            EXPECT_NEAR(extent.high.x, half, 0.1 * half);
            EXPECT_NEAR(extent.low.y, -half, 0.1 * half);
            EXPECT_NEAR(extent.high.y, half, 0.1 * half);
        }
    }
}

// A figure that takes several frames to scan is judged once a whole span has played, also
// after a pause: its first frames alone would lie within a small area.
TEST(BeamWarnings, AFigureIsJudgedOnlyOverAWholeSpanOfPlayback)
{
    // A circle at 21% of the scale, once round in 1500 points, played 150 points a frame.
    const std::vector<DacPoint> turn = circle(7000.0, 1500, WHITE);
    Simulation simulation;
    WarningMonitor monitor;
    std::vector<Deposit> deposits;
    // The playback after the pause follows it, as the beam view puts it.
    double pauses = 0.0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "from the start" : "after a pause");
        for (std::size_t from = 0; from < turn.size() * 4; from += 150) {
            // 1500 is a multiple of 150, so the wrapped start always leaves a full frame before
            // the end of the circle.
            std::span<const DacPoint> frame(turn.begin() + std::ptrdiff_t(from % turn.size()), 150);
            deposits.clear();
            simulation.play(frame, RATE, deposits);
            // The simulation's clock stands still in a pause and the monitor's does not, so the
            // deposits are moved on by all the pauses so far.
            for (Deposit& deposit : deposits)
                deposit.time += pauses;
            monitor.add(deposits, simulation.time() + pauses);
            ASSERT_FALSE(monitor.small_figure()) << "after " << from << " points";
            ASSERT_TRUE(monitor.dwell_spots().empty());
        }
        // Added before the monitor is told, so that it sees half a second pass with nothing
        // played. What it gathered before the pause must not stand in for a full span after it.
        pauses += 0.5;
        monitor.idle_until(simulation.time() + pauses);
    }
}

// Follows both kinds of warning from rise to expiry, first while another figure plays and then
// while nothing does.
TEST(BeamWarnings, WarningsRunOutASecondAfterWhatRaisedThem)
{
    Simulation simulation;
    WarningMonitor monitor;
    const std::vector<DacPoint> still(500, point(5000.0, 5000.0, WHITE));
    const std::vector<DacPoint> moving = circle(30000.0, 500, WHITE);
    (void)watch(simulation, monitor, still, 0.3);
    ASSERT_EQ(monitor.dwell_spots().size(), 1U);
    EXPECT_LT(distance(monitor.dwell_spots()[0].position, { 5000.0f, 5000.0f }), 2.0);
    // Slightly less than 0.3 s, because the beam first has to travel from the centre to the point.
    EXPECT_NEAR(monitor.dwell_spots()[0].seconds, 0.3, 0.02);
    // A still point is a figure of no size, too.
    ASSERT_TRUE(monitor.small_figure());
    EXPECT_LT(monitor.small_figure()->extent.width(), 2.0);

    (void)watch(simulation, monitor, moving, 0.9);
    EXPECT_EQ(monitor.dwell_spots().size(), 1U) << "still within the last second";
    EXPECT_TRUE(monitor.small_figure());
    (void)watch(simulation, monitor, moving, 0.2);
    EXPECT_TRUE(monitor.dwell_spots().empty());
    EXPECT_FALSE(monitor.small_figure());

    // Time that passes with nothing played lets them run out too.
    (void)watch(simulation, monitor, still, 0.3);
    ASSERT_TRUE(monitor.warning());
    // Both times count from the same simulation clock, which does not move here, so they are 0.9 s
    // and 1.1 s after the last light and do not add up.
    monitor.idle_until(simulation.time() + 0.9);
    EXPECT_TRUE(monitor.warning());
    monitor.idle_until(simulation.time() + 1.1);
    EXPECT_FALSE(monitor.warning());
}

// The second simulation's clock begins at 0 while the monitor has reached 5 s. That step back must
// clear the old warnings at once, without waiting for the second they would otherwise last.
TEST(BeamWarnings, ANewSimulationStartsTheMonitorAgain)
{
    WarningMonitor monitor;
    Simulation first;
    const std::vector<DacPoint> still(500, point(5000.0, 5000.0, WHITE));
    (void)watch(first, monitor, still, 5.0);
    ASSERT_EQ(monitor.dwell_spots().size(), 1U);

    Simulation second;
    (void)watch(second, monitor, circle(30000.0, 500, WHITE), 0.5);
    EXPECT_FALSE(monitor.warning());
    (void)watch(second, monitor, still, 0.3);
    ASSERT_EQ(monitor.dwell_spots().size(), 1U);
    // The same point is held again, so a duration near 5 s would mean that the earlier dwell had
    // been carried over.
    EXPECT_NEAR(monitor.dwell_spots()[0].seconds, 0.3, 0.02);
}

// In each frame the red point is held for 10 ms and the blue for 6.7 ms. Both pass the limit, they
// are too far apart to be merged, and the longer must come first.
TEST(BeamWarnings, TwoHeldPointsFarApartAreTwoWarningsLongestFirst)
{
    std::vector<DacPoint> frame;
    append(frame, 300, point(-15000.0, 0.0, RED));
    append(frame, 200, point(15000.0, 0.0, BLUE));
    Simulation simulation;
    WarningMonitor monitor;
    (void)watch(simulation, monitor, frame, 1.5);
    ASSERT_EQ(monitor.dwell_spots().size(), 2U);
    EXPECT_LT(distance(monitor.dwell_spots()[0].position, { -15000.0f, 0.0f }), 300.0);
    EXPECT_LT(distance(monitor.dwell_spots()[1].position, { 15000.0f, 0.0f }), 300.0);
    EXPECT_GT(monitor.dwell_spots()[0].seconds, monitor.dwell_spots()[1].seconds);
    EXPECT_FALSE(monitor.small_figure()) << "the two points are 46% of the scale apart";
}

// Each row changes one setting and leaves the other two at their defaults, so the outcome can be
// put down to that setting. The first four silence a figure that would be warned of; the last
// raises a warning on one 37% of the scale wide.
TEST(BeamWarnings, EachLimitIsItsSetting)
{
    // The crawl above, at two widths of the scale a second; a point held for 20 samples; the
    // client's squares shrunk within 5% of the scale.
    std::vector<DacPoint> crawl;
    append_line(crawl, { -20000.0f, 0.0f }, { 20000.0f, 0.0f }, 9000, RED);
    append_line(crawl, { 20000.0f, 0.0f }, { -20000.0f, 0.0f }, 9000, RED);
    Position where;
    // 20 samples are about 0.67 ms: above the default dwell of 0.5 ms and below the 1 ms set in
    // its row.
    const std::vector<DacPoint> held = circle_holding(20, where);
    const std::vector<DacPoint> small
        = scaled(client_pattern(quorvane_dac_client::patterns::Pattern::Square),
            0.05 * FULL_SCALE / 48000.0);
    const struct {
        const char* name;
        WarningSettings settings;
        // A reference, which avoids copying the 18000 points of the crawl. The circle in the last
        // row is a temporary; bound inside the braces, it lives as long as `cases`.
        const std::vector<DacPoint>& frame;
        Warned expected;
    } cases[] = {
        { "a crawl above a lower minimum speed",
            { .min_scan_speed = 0.5 * FULL_SCALE,
                .max_dwell = DEFAULT_MAX_DWELL,
                .min_figure_size = DEFAULT_MIN_FIGURE_SIZE },
            crawl, { 0, false } },
        { "a hold shorter than a longer maximum dwell",
            { .min_scan_speed = DEFAULT_MIN_SCAN_SPEED,
                .max_dwell = 0.001,
                .min_figure_size = DEFAULT_MIN_FIGURE_SIZE },
            held, { 0, false } },
        { "a figure above a smaller minimum size",
            { .min_scan_speed = DEFAULT_MIN_SCAN_SPEED,
                .max_dwell = DEFAULT_MAX_DWELL,
                .min_figure_size = 0.04 * FULL_SCALE },
            small, { 0, false } },
        { "no minimum size at all",
            { .min_scan_speed = DEFAULT_MIN_SCAN_SPEED,
                .max_dwell = DEFAULT_MAX_DWELL,
                .min_figure_size = 0.0 },
            small, { 0, false } },
        { "a figure below a larger minimum size",
            { .min_scan_speed = DEFAULT_MIN_SCAN_SPEED,
                .max_dwell = DEFAULT_MAX_DWELL,
                .min_figure_size = 0.5 * FULL_SCALE },
            circle(12000.0, 300, WHITE), { 0, true } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Simulation simulation;
        // The monitor takes its limits when it is made, so each row gets one of its own and
        // nothing is left from the row before.
        WarningMonitor monitor(row.settings);
        Warned warned = watch(simulation, monitor, row.frame, 1.0);
        EXPECT_EQ(warned.most_spots, row.expected.most_spots);
        EXPECT_EQ(warned.small_figure, row.expected.small_figure);
    }
}

}
}
