/*
 * Checks how a frame of DAC points becomes coloured line segments, without opening a window. Small
 * helpers build the points and pass them to `draw_points` on a fresh `Draw`, whose background and
 * lines are then compared with values worked out by hand. A table covers scaling, colour, order
 * and the segments that are left out; a second test covers the point fields that must have no
 * effect.
 */
#include "view.h"

#include <gtest/gtest.h>

#include <vector>

namespace visualiser {
namespace {

using framework::Line;
using framework::Rect;
using framework::Rgb;
using framework::Rgba;
using framework::Vec2;
using quorvane::protocol::DacPoint;

// Full scale, 32767, lands on half of each side: 512 across and 384 up from the centre.
constexpr Rect WINDOW { 0.0f, 0.0f, 1024.0f, 768.0f };
constexpr Rgb RED { 1.0f, 0.0f, 0.0f };
constexpr Rgb GREEN { 0.0f, 1.0f, 0.0f };
constexpr Rgb BLUE { 0.0f, 0.0f, 1.0f };

// Sets position and colour only; the remaining fields of `DacPoint` keep their defaults.
DacPoint point(std::int16_t x, std::int16_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b)
{
    return DacPoint { .x = x, .y = y, .r = r, .g = g, .b = b };
}

// Each call starts from a new `Draw`, so the lines in the result come from these points alone.
framework::Draw drawn(Rect window, const std::vector<DacPoint>& points)
{
    framework::Draw draw;
    draw_points(draw, window, points);
    return draw;
}

TEST(View, PolylineOfConsecutivePairsColouredByTheirFirstPoint)
{
    // n points give at most n - 1 lines, and the last point only ends a line: in the red, green,
    // blue row, blue appears in no expected line.
    static const struct {
        const char* name;
        Rect window;
        std::vector<DacPoint> points;
        // Start, end and colour. Positions are measured from the window's centre with y upwards,
        // and a channel is its value over 65535, so 257 becomes 1/255, about 0.00392.
        std::vector<Line> expected;
    } cases[] = {
        { "no points: background only", WINDOW, {}, {} },
        { "one point: background only", WINDOW, { point(100, 100, 65535, 65535, 65535) }, {} },
        { "red from the top-right corner to the centre", WINDOW,
            { point(32767, 32767, 65535, 0, 0), point(0, 0, 0, 0, 0) },
            { { { 512.0f, 384.0f }, { 0.0f, 0.0f }, RED } } },
        { "a segment takes its first point's colour", WINDOW,
            { point(-32767, 0, 65535, 0, 0), point(0, 32767, 0, 65535, 0),
                point(32767, 0, 0, 0, 65535) },
            { { { -512.0f, 0.0f }, { 0.0f, 384.0f }, RED },
                { { 0.0f, 384.0f }, { 512.0f, 0.0f }, GREEN } } },
        { "the bottom-left corner", WINDOW,
            { point(-32767, -32767, 0, 0, 65535), point(0, 0, 0, 0, 0) },
            { { { -512.0f, -384.0f }, { 0.0f, 0.0f }, BLUE } } },
        { "-32768 lands just beyond the left and bottom edges", WINDOW,
            { point(-32768, -32768, 0, 65535, 0), point(0, 0, 0, 0, 0) },
            { { { -512.015625f, -384.01171875f }, { 0.0f, 0.0f }, GREEN } } },
        { "resized: the same points rescale to the new window", Rect { 0.0f, 0.0f, 800.0f, 600.0f },
            { point(32767, -32767, 65535, 0, 0), point(-32768, 16384, 0, 0, 0) },
            { { { 400.0f, -300.0f }, { -400.01220703125f, 150.00457763671875f }, RED } } },
        // (x / 32767) * w * 0.5 rounds differently from x * w / 32767 * 0.5 here.
        { "divide, then multiply by the size, then halve", Rect { 0.0f, 0.0f, 1000.0f, 1000.0f },
            { point(-32735, 0, 65535, 0, 0), point(0, -32735, 0, 0, 0) },
            { { { -499.5116882324219f, 0.0f }, { 0.0f, -499.5116882324219f }, RED } } },
        // Laser light only adds: a black segment drawn over a lit one would erase it.
        { "black segments are left out, the lit ones stay in order", WINDOW,
            { point(-32767, 0, 65535, 0, 0), point(32767, 0, 0, 0, 0), point(-32767, 0, 0, 0, 0),
                point(0, 32767, 0, 65535, 0), point(0, -32767, 0, 0, 0) },
            { { { -512.0f, 0.0f }, { 512.0f, 0.0f }, RED },
                { { 0.0f, 384.0f }, { 0.0f, -384.0f }, GREEN } } },
        { "a repeated point still draws its line of no length", WINDOW,
            { point(0, 0, 0, 0, 0), point(0, 0, 0, 0, 0), point(32767, 0, 65535, 0, 0),
                point(32767, 0, 0, 0, 0) },
            { { { 512.0f, 0.0f }, { 512.0f, 0.0f }, RED } } },
        // The window shows 8 bits a channel: 128 of 65535 rounds to nothing, 129 to one step.
        { "light too faint for one step of the window is black; one step is lit", WINDOW,
            { point(0, 0, 128, 128, 128), point(1, 0, 0, 129, 0), point(2, 0, 0, 0, 0) },
            { { { 0.015625476837158203f, 0.0f }, { 0.031250953674316406f, 0.0f },
                Rgb { 0.0f, 0.0019684138f, 0.0f } } } },
        { "16-bit channels scale to 0..1", WINDOW,
            { point(0, 0, 32768, 257, 1), point(1, 1, 0, 0, 0) },
            { { { 0.0f, 0.0f }, { 0.015625476837158203f, 0.011719107627868652f },
                Rgb { 0.5000076293945312f, 0.003921568859368563f, 1.5259021893143654e-05f } } } },
    };
    for (const auto& row : cases) {
        // The expectations below don't stop the loop, so a failure has to carry the name of its
        // row.
        SCOPED_TRACE(row.name);
        framework::Draw draw = drawn(row.window, row.points);
        // Holds for the rows without lines too: an empty frame still has to set an opaque black
        // background.
        EXPECT_EQ(draw.background_colour(), (Rgba { 0.0f, 0.0f, 0.0f, 1.0f }));
        // Copied to a vector so that one comparison covers the number of lines, their order and
        // their values.
        std::vector<Line> lines(draw.lines().begin(), draw.lines().end());
        EXPECT_EQ(lines, row.expected);
    }
}

TEST(View, OnlyPositionAndColourMatter)
{
    // Faint but still lit: 300 of 65535 is 1.17 steps of 255, so the segment isn't dropped as
    // black.
    DacPoint plain = point(1234, -4321, 100, 200, 300);
    DacPoint busy = plain;
    // These four fields are the only difference between the two frames, so equal lines mean they
    // don't affect the drawing.
    busy.control = 0xFFFF;
    busy.i = 0xFFFF;
    busy.u1 = 0x1234;
    busy.u2 = 0xFFFF;
    DacPoint end = point(-1, 1, 0, 0, 0);
    framework::Draw expected = drawn(WINDOW, { plain, end });
    framework::Draw actual = drawn(WINDOW, { busy, end });
    // Ends the test here if the segment was left out, before its first line is read.
    ASSERT_EQ(actual.lines().size(), 1u);
    EXPECT_EQ(actual.lines()[0], expected.lines()[0]);
}

}
}
