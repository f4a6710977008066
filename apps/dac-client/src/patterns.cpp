/*
 * Builds test patterns as lists of DAC points, one list for one frame. Each pattern function
 * steers a `Path`, which remembers the beam's position and turns lines, dark moves and curve
 * points into evenly spaced output. Each closed frame ends dark at the position where it started,
 * so it can be repeated without a jump. The public functions map patterns to names and point
 * lists, and derive a playback rate from the length of the list.
 */
#include "patterns.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>

namespace quorvane_dac_client::patterns {

namespace {

struct Rgb {
    std::uint16_t r { 0 };
    std::uint16_t g { 0 };
    std::uint16_t b { 0 };
};

constexpr std::uint16_t FULL = 65535;
constexpr Rgb WHITE { FULL, FULL, FULL };
constexpr Rgb DARK {};

// Draws with a beam that is lit along lines and dark along moves, keeping to the step sizes above.
class Path {
public:
    explicit Path(int x, int y)
        : m_x(x)
        , m_y(y)
    {
        // The frame opens with dark points at the start position, giving the beam time to arrive
        // before anything is lit.
        dwell(BLANK_DWELL, DARK);
    }

    void line_to(int x, int y, Rgb colour)
    {
        travel(x, y, LIT_STEP, colour);
        // The extra points at the end hold the beam on the corner, still lit, before it changes
        // direction.
        dwell(CORNER_DWELL, colour);
    }

    void move_to(int x, int y)
    {
        travel(x, y, BLANK_STEP, DARK);
        dwell(BLANK_DWELL, DARK);
    }

    // Adds a lit point where the beam goes next, without dwelling: for curves.
    void pass_through(int x, int y, Rgb colour)
    {
        m_x = x;
        m_y = y;
        emit(colour);
    }

    // Moves the points out, so this has to be the last call on a path.
    std::vector<DacPoint> take() { return std::move(m_points); }

private:
    void travel(int x, int y, int step, Rgb colour)
    {
        // The longer axis sets the number of steps, so neither coordinate changes by more than
        // `step` between points.
        const int distance = std::max(std::abs(x - m_x), std::abs(y - m_y));
        // Rounds up: a distance of 1000 with a step of 300 gives 1299 / 300 = 4 steps of 250. The
        // minimum of 1 means that a move to the current position still emits a point and avoids a
        // division by zero.
        const int steps = std::max(1, (distance + step - 1) / step);
        const int from_x = m_x;
        const int from_y = m_y;
        for (int n = 1; n <= steps; ++n) {
            // Computed from the start of the line each time, so rounding does not add up and the
            // last step lands exactly on the target. Multiplying before dividing keeps the
            // fraction.
            m_x = from_x + (x - from_x) * n / steps;
            m_y = from_y + (y - from_y) * n / steps;
            emit(colour);
        }
    }

    void dwell(int count, Rgb colour)
    {
        for (int n = 0; n < count; ++n)
            emit(colour);
    }

    void emit(Rgb colour)
    {
        // Coordinates must fit the signed 16-bit range, as the casts do not clamp; the patterns
        // here stay within 24000 of the centre. The brightest channel goes into `i`, so dark
        // points have zero there too.
        m_points.push_back(DacPoint {
            .control = 0,
            .x = static_cast<std::int16_t>(m_x),
            .y = static_cast<std::int16_t>(m_y),
            .i = std::max({ colour.r, colour.g, colour.b }),
            .r = colour.r,
            .g = colour.g,
            .b = colour.b,
            .u1 = 0,
            .u2 = 0,
        });
    }

    int m_x;
    int m_y;
    std::vector<DacPoint> m_points;
};

void square(Path& path, int half, Rgb colour)
{
    // Begins and ends at the same corner, so the four lines close the outline.
    path.move_to(-half, -half);
    path.line_to(half, -half, colour);
    path.line_to(half, half, colour);
    path.line_to(-half, half, colour);
    path.line_to(-half, -half, colour);
}

std::vector<DacPoint> squares()
{
    Path path(-24000, -24000);
    square(path, 24000, WHITE);
    square(path, 12000, Rgb { 0, FULL, FULL });
    // The inner square ended at (-12000, -12000); this dark move takes the beam back to the start
    // of the frame.
    path.move_to(-24000, -24000);
    return path.take();
}

// The hue wheel at `step` of `steps`: red, yellow, green, cyan, blue, magenta and back to red,
// linear between them. Integers keep the six pure colours exact.
Rgb hue(int step, int steps)
{
    // The wheel has six sectors, and the remainder within one sets the blend. Step 13 of 156 gives
    // 78: sector 0, rise (78 * 65535 + 78) / 156 = 32768, so orange at { 65535, 32768, 0 }. Step
    // 156 wraps to 0 and is red again. `steps` must be positive.
    const int sixths = step * 6 % (steps * 6);
    const int sector = sixths / steps;
    const auto rise = static_cast<std::uint16_t>(
        (static_cast<std::int64_t>(sixths % steps) * FULL + steps / 2) / steps);
    const auto fall = static_cast<std::uint16_t>(FULL - rise);
    switch (sector) {
    case 0:
        return Rgb { FULL, rise, 0 };
    case 1:
        return Rgb { fall, FULL, 0 };
    case 2:
        return Rgb { 0, FULL, rise };
    case 3:
        return Rgb { 0, fall, FULL };
    case 4:
        return Rgb { rise, 0, FULL };
    default:
        return Rgb { FULL, 0, fall };
    }
}

std::vector<DacPoint> circle()
{
    constexpr int RADIUS = 24000;
    // The circumference over LIT_STEP, rounded up to a multiple of six so that the pure colours
    // fall on points: 156 points.
    const int count
        = 6 * static_cast<int>(std::ceil(2 * std::numbers::pi * RADIUS / (6 * LIT_STEP)));
    Path path(RADIUS, 0);
    // Starts at 1 because the path already stands at angle 0; the last point comes back there and
    // closes the ring. At n = 26 of 156 the angle is 60 degrees: (12000, 20785), in pure yellow.
    for (int n = 1; n <= count; ++n) {
        const double angle = 2 * std::numbers::pi * n / count;
        const int x = static_cast<int>(std::lround(RADIUS * std::cos(angle)));
        const int y = static_cast<int>(std::lround(RADIUS * std::sin(angle)));
        path.pass_through(x, y, hue(n, count));
    }
    path.move_to(RADIUS, 0);
    return path.take();
}

std::vector<DacPoint> bars()
{
    static constexpr std::array<Rgb, 7> COLOURS { {
        WHITE,
        { FULL, FULL, 0 },
        { 0, FULL, FULL },
        { 0, FULL, 0 },
        { FULL, 0, FULL },
        { FULL, 0, 0 },
        { 0, 0, FULL },
    } };
    // Seven bars of 7000 make 49000, so a left edge of -24500 centres them.
    constexpr int LEFT = -24500;
    constexpr int WIDTH = 7000;
    constexpr int BOTTOM = -16000;
    constexpr int TOP = 16000;
    Path path(LEFT + WIDTH / 5, BOTTOM);
    for (std::size_t bar = 0; bar < COLOURS.size(); ++bar) {
        const int left = LEFT + static_cast<int>(bar) * WIDTH;
        // Three strokes up, down and up again fill the bar's width.
        const int strokes[] = { left + WIDTH / 5, left + WIDTH / 2, left + WIDTH * 4 / 5 };
        // The previous bar ended at its top right, so this is a dark diagonal down to the next
        // bar. In the first bar, strokes at -23100, -21000 and -18900 leave a margin of 1400 on
        // either side.
        path.move_to(strokes[0], BOTTOM);
        path.line_to(strokes[0], TOP, COLOURS[bar]);
        path.line_to(strokes[1], TOP, COLOURS[bar]);
        path.line_to(strokes[1], BOTTOM, COLOURS[bar]);
        path.line_to(strokes[2], BOTTOM, COLOURS[bar]);
        path.line_to(strokes[2], TOP, COLOURS[bar]);
    }
    path.move_to(LEFT + WIDTH / 5, BOTTOM);
    return path.take();
}

std::vector<DacPoint> grid()
{
    constexpr int EDGE = 24000;
    constexpr int SPACING = 12000;
    Path path(-EDGE, -EDGE);
    // Every other line runs backwards, so that each dark move is a short hop.
    bool forwards = true;
    for (int y = -EDGE; y <= EDGE; y += SPACING, forwards = !forwards) {
        path.move_to(forwards ? -EDGE : EDGE, y);
        path.line_to(forwards ? EDGE : -EDGE, y, WHITE);
    }
    // Five rows leave the beam at (24000, 24000), so the columns start at the right edge and run
    // towards -EDGE first. The fifth column then ends at (-24000, -24000), where the frame began.
    forwards = false;
    for (int x = EDGE; x >= -EDGE; x -= SPACING, forwards = !forwards) {
        path.move_to(x, forwards ? -EDGE : EDGE);
        path.line_to(x, forwards ? EDGE : -EDGE, WHITE);
    }
    path.move_to(-EDGE, -EDGE);
    return path.take();
}

}

std::string_view name(Pattern pattern)
{
    switch (pattern) {
    case Pattern::Square:
        return "square";
    case Pattern::Circle:
        return "circle";
    case Pattern::Bars:
        return "bars";
    case Pattern::Grid:
        return "grid";
    }
    // Reached only by a value that is none of the enumerators.
    return "pattern";
}

std::optional<Pattern> from_name(std::string_view text)
{
    // Compares with the text that `name` gives, so both directions share one spelling; the match
    // is exact, including case.
    for (Pattern pattern : ALL) {
        if (name(pattern) == text)
            return pattern;
    }
    return std::nullopt;
}

std::vector<DacPoint> points(Pattern pattern)
{
    switch (pattern) {
    case Pattern::Square:
        return squares();
    case Pattern::Circle:
        return circle();
    case Pattern::Bars:
        return bars();
    case Pattern::Grid:
        return grid();
    }
    return {};
}

std::uint32_t default_rate(Pattern pattern)
{
    // Points per frame times frames per second, which keeps the repetition rate equal for short
    // and long patterns. The whole pattern is built just to count its points.
    return static_cast<std::uint32_t>(points(pattern).size()) * FRAME_RATE;
}

}
