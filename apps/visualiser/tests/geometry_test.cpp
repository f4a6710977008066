/*
 * Checks the arithmetic that places things in a window, and the recorder that takes lines before
 * they are rendered. Rectangles are held as a centre and a size, with y growing upwards, and the
 * expected numbers rest on that. The larger tests are tables run row by row, with a scoped trace
 * to name the row that fails. Degenerate input has results of its own: a segment without a usable
 * direction gives no corners, and a shape that cannot be fitted gives an empty rectangle at the
 * area's centre.
 */
#include "framework/draw.h"
#include "framework/geometry.h"
#include "framework/overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace visualiser::framework {
namespace {

using Corners = std::array<Vec2, 4>;

// The corners go start left, start right, end right, end left, as seen along the segment. For
// 3-4-5 the direction is (0.6, 0.8) and its left normal (-0.8, 0.6), so a half width of 1 gives
// (-0.8, 0.6) and (0.8, -0.6) at the start, and the same offsets from (3, 4) at the end.
TEST(LineCorners, RectangleAroundTheSegmentCutSquareAtItsEnds)
{
    static const struct {
        const char* name;
        Vec2 start;
        Vec2 end;
        float half_width;
        std::optional<Corners> expected;
    } cases[] = {
        { "rightwards", { -100.0f, 20.0f }, { 100.0f, 20.0f }, 1.0f,
            Corners { { { -100.0f, 21.0f }, { -100.0f, 19.0f }, { 100.0f, 19.0f },
                { 100.0f, 21.0f } } } },
        { "leftwards: left and right swap with the direction", { 100.0f, 20.0f },
            { -100.0f, 20.0f }, 1.0f,
            Corners { { { 100.0f, 19.0f }, { 100.0f, 21.0f }, { -100.0f, 21.0f },
                { -100.0f, 19.0f } } } },
        { "upwards", { -50.0f, -100.0f }, { -50.0f, 100.0f }, 1.0f,
            Corners { { { -51.0f, -100.0f }, { -49.0f, -100.0f }, { -49.0f, 100.0f },
                { -51.0f, 100.0f } } } },
        { "diagonal 3-4-5", { 0.0f, 0.0f }, { 3.0f, 4.0f }, 1.0f,
            Corners { { { -0.8f, 0.6f }, { 0.8f, -0.6f }, { 3.8f, 3.4f }, { 2.2f, 4.6f } } } },
        { "half width scales the sides only", { 0.0f, 0.0f }, { 10.0f, 0.0f }, 2.0f,
            Corners { { { 0.0f, 2.0f }, { 0.0f, -2.0f }, { 10.0f, -2.0f }, { 10.0f, 2.0f } } } },
        { "zero length", { 7.5f, -3.0f }, { 7.5f, -3.0f }, 1.0f, std::nullopt },
        { "not a number", { std::numeric_limits<float>::quiet_NaN(), 0.0f }, { 1.0f, 0.0f }, 1.0f,
            std::nullopt },
        { "infinitely long", { -std::numeric_limits<float>::infinity(), 0.0f }, { 1.0f, 0.0f },
            1.0f, std::nullopt },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto corners = line_corners(row.start, row.end, row.half_width);
        // Stops the test before an optional without a value could be dereferenced; past this,
        // looking at one of the two is enough.
        ASSERT_EQ(corners.has_value(), row.expected.has_value());
        if (!corners)
            continue;
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_FLOAT_EQ((*corners)[k].x, (*row.expected)[k].x);
            EXPECT_FLOAT_EQ((*corners)[k].y, (*row.expected)[k].y);
        }
    }
}

// For this 200 by 100 window a pixel is ((x + 100) * scale, (50 - y) * scale), so at scale 2 the
// point (0, -1) gives (200, 102). Points outside are not clamped: x = -100.5 gives -0.5.
TEST(PixelMapping, CentredYUpPointsToTopLeftYDownPixels)
{
    static const struct {
        const char* name;
        float scale;
        Vec2 point;
        Vec2 expected;
    } cases[] = {
        { "centre", 1.0f, { 0.0f, 0.0f }, { 100.0f, 50.0f } },
        { "top right", 1.0f, { 100.0f, 50.0f }, { 200.0f, 0.0f } },
        { "bottom left", 1.0f, { -100.0f, -50.0f }, { 0.0f, 100.0f } },
        { "beyond the left edge", 1.0f, { -100.5f, 0.0f }, { -0.5f, 50.0f } },
        { "double density: centre", 2.0f, { 0.0f, 0.0f }, { 200.0f, 100.0f } },
        { "double density: top right", 2.0f, { 100.0f, 50.0f }, { 400.0f, 0.0f } },
        { "double density: a line's width of 2 points", 2.0f, { 0.0f, -1.0f }, { 200.0f, 102.0f } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PixelMapping mapping { Rect { 0.0f, 0.0f, 200.0f, 100.0f }, row.scale, row.scale };
        EXPECT_EQ(mapping.to_pixels(row.point), row.expected);
    }
}

TEST(WindowRect, EdgesOfACentredRectangle)
{
    // The first two numbers are the centre, so an edge lies half the size away from it: 1024 / 2 =
    // 512.
    Rect window { 0.0f, 0.0f, 1024.0f, 768.0f };
    EXPECT_EQ(window.left(), -512.0f);
    EXPECT_EQ(window.right(), 512.0f);
    EXPECT_EQ(window.bottom(), -384.0f);
    EXPECT_EQ(window.top(), 384.0f);
}

// The tighter side sets the scale: 584 of 1024 wide gives 768 * 584 / 1024 = 438 high, and 150 of
// 300 high gives 400 / 2 = 200 wide.
TEST(FitWithin, TheLargestRectangleOfTheShapesProportionsCentredInTheArea)
{
    static const struct {
        const char* name;
        Rect shape;
        Rect area;
        Rect expected;
    } cases[] = {
        { "narrower area: as wide as it", { 0, 0, 1024, 768 }, { 220, 0, 584, 768 },
            { 220, 0, 584, 438 } },
        { "wider area: as tall as it", { 0, 0, 400, 300 }, { -10, 20, 1000, 150 },
            { -10, 20, 200, 150 } },
        { "the shape's own place does not matter", { 500, -500, 2, 1 }, { 0, 0, 10, 10 },
            { 0, 0, 10, 5 } },
        { "an area with no width", { 0, 0, 4, 3 }, { 5, 6, 0, 100 }, { 5, 6, 0, 0 } },
        { "a shape with no height", { 0, 0, 4, 0 }, { 5, 6, 100, 100 }, { 5, 6, 0, 0 } },
        { "not a number", { 0, 0, std::numeric_limits<float>::quiet_NaN(), 3 }, { 5, 6, 100, 100 },
            { 5, 6, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_within(c.shape, c.area), c.expected);
    }
}

// The picture fills the window unless the panel is shown; then it goes beside the panel's
// column, below the banner if there is one.
TEST(PictureArea, BesideThePanelAndBelowTheBanner)
{
    const Overlay none;
    Overlay panel;
    panel.panel = Panel { "DAC emulator", {} };
    Overlay banner;
    banner.banner = Banner { "EMERGENCY STOP", Rgb { 1, 0, 0 } };
    Overlay both = panel;
    both.banner = banner.banner;
    // The panel takes 440 points on the left, leaving 584 of 1024 with the centre 220 further
    // right. The banner takes 25 at the top, which lowers the centre by 12.5. The picture keeps
    // the window's proportions: 600 * 3000 / 3440 = 523.26. A window 300 wide has nothing left, so
    // the size is zero.
    static const Rect DEFAULT { 0, 0, 1024, 768 };
    const struct {
        const char* name;
        // Refers to a local above, so the table must not outlive this run of the test, as a static
        // one would.
        const Overlay& overlay;
        Rect window;
        Rect expected;
    } cases[] = {
        { "nothing", none, DEFAULT, DEFAULT },
        { "the banner alone goes over the picture", banner, DEFAULT, DEFAULT },
        { "the panel: 584 x 768 beside it", panel, DEFAULT, { 220, 0, 584, 438 } },
        { "the panel and the banner: 584 x 743 below it", both, DEFAULT,
            { 220, -12.5f, 584, 438 } },
        { "a wide window", panel, { 0, 0, 3440, 600 }, { 220, 0, 3000, 523.25581f } },
        { "a window narrower than the panel", panel, { 0, 0, 300, 200 }, { 220, 0, 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.overlay.picture_area(c.window), c.expected);
    }
}

TEST(DrawRecording, RecordsBackgroundAndLinesInOrder)
{
    Draw draw;
    EXPECT_FALSE(draw.background_colour().has_value());
    EXPECT_TRUE(draw.lines().empty());

    draw.background(Rgba { 0.1f, 0.2f, 0.3f, 0.4f });
    draw.line({ 1.0f, 2.0f }, { 3.0f, 4.0f }, Rgb { 1.0f, 0.0f, 0.0f });
    draw.line({ 3.0f, 4.0f }, { 3.0f, 4.0f }, Rgb { 0.0f, 1.0f, 0.0f });
    // A second background replaces the first and leaves the recorded lines alone.
    draw.background(Rgba { 0.0f, 0.0f, 0.0f, 1.0f });

    EXPECT_EQ(draw.background_colour(), (Rgba { 0.0f, 0.0f, 0.0f, 1.0f }));
    ASSERT_EQ(draw.lines().size(), 2u);
    EXPECT_EQ(draw.lines()[0], (Line { { 1.0f, 2.0f }, { 3.0f, 4.0f }, { 1.0f, 0.0f, 0.0f } }));
    // Recorded as given: a line of zero length is dropped only when rendering.
    EXPECT_EQ(draw.lines()[1], (Line { { 3.0f, 4.0f }, { 3.0f, 4.0f }, { 0.0f, 1.0f, 0.0f } }));
}

}
}
