// Renders known drawings through the real framework, without a display, and reads the frame back.

#include "framework/app.h"
#include "offscreen.h"
#include "view.h"

#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace visualiser::framework {
namespace {

using quorvane::tests::IsOk;
using testing::offscreen;
using testing::render_once;

constexpr int SIZE = 256;
constexpr Rgba8 BLACK { 0, 0, 0, 255 };
constexpr Rgba8 RED { 255, 0, 0, 255 };
constexpr Rgba8 GREEN { 0, 255, 0, 255 };
constexpr Rgba8 BLUE { 0, 0, 255, 255 };

io::Result<Image> render_drawing(const std::function<void(Draw&)>& paint)
{
    std::optional<io::Error> failed;
    auto image = render_once(offscreen(SIZE, SIZE), [&](App& app, Frame& frame) {
        Draw draw = app.draw();
        paint(draw);
        if (auto rendered = draw.to_frame(frame); !rendered)
            failed = rendered.error();
    });
    if (failed)
        return std::unexpected(*failed);
    return image;
}

// How far the centre of pixel (px, py) lies outside the filled rectangle of a line in pixels,
// negative inside. With a half-pixel margin either way the pixel's colour is certain.
double outside(const Line& line, int px, int py)
{
    auto to_pixel = [](Vec2 p) { return std::pair { p.x + SIZE / 2.0, SIZE / 2.0 - p.y }; };
    auto [x0, y0] = to_pixel(line.start);
    auto [x1, y1] = to_pixel(line.end);
    double length = std::hypot(x1 - x0, y1 - y0);
    double ux = (x1 - x0) / length;
    double uy = (y1 - y0) / length;
    double cx = px + 0.5 - x0;
    double cy = py + 0.5 - y0;
    double along = cx * ux + cy * uy;
    double across = std::abs(cx * uy - cy * ux);
    return std::max({ -along, along - length, across - DEFAULT_LINE_WIDTH / 2.0 });
}

Rgba8 to_rgba8(Rgb colour)
{
    auto channel = [](float c) { return static_cast<std::uint8_t>(std::lround(c * 255.0f)); };
    return Rgba8 { channel(colour.r), channel(colour.g), channel(colour.b), 255 };
}

int count(const Image& image, Rgba8 colour)
{
    return static_cast<int>(std::count(image.pixels.begin(), image.pixels.end(), colour));
}

class Raster : public testing::Offscreen { };

TEST_F(Raster, LinesAreTwoPixelsWideWithSquareEndsOnTheBackground)
{
    static const struct {
        const char* name;
        Line line;
        int pixels;
    } cases[] = {
        { "horizontal", { { -100.0f, 20.0f }, { 100.0f, 20.0f }, { 1.0f, 0.0f, 0.0f } }, 200 * 2 },
        { "vertical", { { -50.0f, -100.0f }, { -50.0f, 100.0f }, { 0.0f, 1.0f, 0.0f } }, 200 * 2 },
        { "diagonal", { { -60.0f, -60.0f }, { 60.0f, 60.0f }, { 0.0f, 0.0f, 1.0f } }, -1 },
        { "steep, off the pixel grid",
            { { 10.3f, -90.6f }, { 40.1f, 70.2f }, { 0.5f, 0.25f, 1.0f } }, -1 },
        { "zero length", { { 10.0f, 10.0f }, { 10.0f, 10.0f }, { 1.0f, 1.0f, 1.0f } }, 0 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto image = render_drawing([&](Draw& draw) {
            draw.background(Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
            draw.line(row.line.start, row.line.end, row.line.colour);
        });
        ASSERT_THAT(image, IsOk());
        ASSERT_EQ(image->width, SIZE);
        ASSERT_EQ(image->height, SIZE);
        Rgba8 colour = to_rgba8(row.line.colour);
        if (row.pixels >= 0) {
            EXPECT_EQ(count(*image, colour), row.pixels);
        }
        EXPECT_EQ(count(*image, colour) + count(*image, BLACK), SIZE * SIZE);
        if (row.pixels == 0)
            continue;
        int wrong = 0;
        for (int y = 0; y < SIZE; ++y) {
            for (int x = 0; x < SIZE; ++x) {
                double distance = outside(row.line, x, y);
                // Pixels whose centre is right on an edge may go either way.
                if (std::abs(distance) < 0.01)
                    continue;
                Rgba8 expected = distance < 0.0 ? colour : BLACK;
                if (image->at(x, y) != expected && ++wrong <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is "
                                  << int(image->at(x, y).r) << "," << int(image->at(x, y).g) << ","
                                  << int(image->at(x, y).b) << ", " << distance
                                  << " px from the line's edge";
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(Raster, HorizontalLineCoversExactlyTwoRowsAndStopsAtItsEndPoints)
{
    auto image = render_drawing([](Draw& draw) {
        draw.background(Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
        draw.line({ -100.0f, 20.0f }, { 100.0f, 20.0f }, Rgb { 1.0f, 0.0f, 0.0f });
    });
    ASSERT_THAT(image, IsOk());
    // y = 20 is pixel row 108 from the top; x = -100 and 100 are pixel columns 28 and 228.
    for (int x : { 28, 127, 227 }) {
        SCOPED_TRACE(x);
        EXPECT_EQ(image->at(x, 106), BLACK);
        EXPECT_EQ(image->at(x, 107), RED);
        EXPECT_EQ(image->at(x, 108), RED);
        EXPECT_EQ(image->at(x, 109), BLACK);
    }
    for (int y : { 107, 108 }) {
        SCOPED_TRACE(y);
        EXPECT_EQ(image->at(27, y), BLACK);
        EXPECT_EQ(image->at(228, y), BLACK);
    }
}

TEST_F(Raster, AllLinesInOneBatchPaintedInOrder)
{
    auto image = render_drawing([](Draw& draw) {
        draw.background(Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
        draw.line({ -100.0f, 0.0f }, { 100.0f, 0.0f }, Rgb { 1.0f, 0.0f, 0.0f });
        draw.line({ 0.0f, -100.0f }, { 0.0f, 100.0f }, Rgb { 0.0f, 1.0f, 0.0f });
        draw.line({ 50.0f, 50.0f }, { 50.0f, 50.0f }, Rgb { 1.0f, 1.0f, 1.0f });
        draw.line({ -100.0f, -50.0f }, { 100.0f, -50.0f }, Rgb { 0.0f, 0.0f, 1.0f });
    });
    ASSERT_THAT(image, IsOk());
    // Where red and green cross, the later green covers the red.
    EXPECT_EQ(image->at(127, 127), GREEN);
    EXPECT_EQ(image->at(128, 128), GREEN);
    // Where blue crosses green, blue wins.
    EXPECT_EQ(image->at(127, 177), BLUE);
    EXPECT_EQ(count(*image, RED), 200 * 2 - 2 * 2);
    EXPECT_EQ(count(*image, GREEN), 200 * 2 - 2 * 2);
    EXPECT_EQ(count(*image, BLUE), 200 * 2);
    EXPECT_EQ(count(*image, BLACK), SIZE * SIZE - (200 * 2 * 3 - 2 * 2 * 2));
}

TEST_F(Raster, BackgroundFillsTheFrame)
{
    auto image = render_drawing([](Draw& draw) {
        draw.background(Rgba { 0.5f, 0.25f, 1.0f, 1.0f });
    });
    ASSERT_THAT(image, IsOk());
    EXPECT_EQ(count(*image, Rgba8 { 128, 64, 255, 255 }), SIZE * SIZE);
}

// An image over the whole window shows its pixels one for one, with lines over it; its alpha
// does not let the background through.
TEST_F(Raster, ImageShowsItsPixelsUnderTheLines)
{
    Image picture { SIZE, SIZE, {} };
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x)
            picture.pixels.push_back(Rgba8 { static_cast<std::uint8_t>(x),
                static_cast<std::uint8_t>(y), static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF),
                static_cast<std::uint8_t>(x & 1 ? 255 : 0) });
    const Line line { { -100.0f, 20.0f }, { 100.0f, 20.0f }, { 0.0f, 0.0f, 1.0f } };
    auto image = render_drawing([&](Draw& draw) {
        draw.background(Rgba { 1.0f, 1.0f, 1.0f, 1.0f });
        // Added after the line, painted under it.
        draw.line(line.start, line.end, line.colour);
        draw.image(picture, Rect { 0.0f, 0.0f, float(SIZE), float(SIZE) });
    });
    ASSERT_THAT(image, IsOk());
    int lines = 0;
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            Rgba8 shown = image->at(x, y);
            // Pixels whose centre is right on an edge may go either way.
            double distance = outside(line, x, y);
            if (distance < -0.01) {
                ++lines;
                EXPECT_EQ(shown, BLUE) << x << ", " << y;
            } else if (distance > 0.01) {
                Rgba8 expected = picture.at(x, y);
                ASSERT_EQ((Rgba8 { shown.r, shown.g, shown.b, 255 }),
                    (Rgba8 { expected.r, expected.g, expected.b, 255 }))
                    << x << ", " << y;
            }
        }
    }
    EXPECT_EQ(lines, 200 * 2);
}

// Only the parts asked for are drawn, each where it falls; elsewhere the background stays. A part
// reaching past the image is cut at its edge.
TEST_F(Raster, ImagePartsAreDrawnAndNothingElse)
{
    Image picture { SIZE, SIZE, {} };
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x)
            picture.pixels.push_back(Rgba8 {
                static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - y), 40, 255 });
    const std::vector<PixelBox> parts {
        { 16, 16, 32, 16 },
        { 100, 200, 16, 16 },
        { 240, 0, 64, 8 },
        { 10, 100, 0, 30 },
    };
    auto image = render_drawing([&](Draw& draw) {
        draw.background(Rgba { 0.0f, 0.0f, 0.0f, 1.0f });
        draw.image(picture, Rect { 0.0f, 0.0f, float(SIZE), float(SIZE) }, parts);
    });
    ASSERT_THAT(image, IsOk());
    auto in_part = [&](int x, int y) {
        return std::any_of(parts.begin(), parts.end(), [&](const PixelBox& part) {
            return x >= part.x && x < part.x + part.width && y >= part.y
                && y < part.y + part.height;
        });
    };
    int drawn = 0;
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            Rgba8 shown = image->at(x, y);
            Rgba8 expected = in_part(x, y) ? picture.at(x, y) : BLACK;
            ASSERT_EQ((Rgba8 { shown.r, shown.g, shown.b, 255 }), expected) << x << ", " << y;
            drawn += in_part(x, y);
        }
    }
    EXPECT_EQ(drawn, 32 * 16 + 16 * 16 + 16 * 8);
}

// An image of half the area's size is scaled up to cover it, smoothly: between two columns of
// different colours the pixels take colours in between.
TEST_F(Raster, SmallImageIsScaledUpOverItsArea)
{
    constexpr int HALF = SIZE / 2;
    Image picture { HALF, HALF, {} };
    for (int y = 0; y < HALF; ++y)
        for (int x = 0; x < HALF; ++x)
            picture.pixels.push_back(
                x < HALF / 2 ? Rgba8 { 200, 0, 0, 255 } : Rgba8 { 0, 200, 0, 255 });
    auto image = render_drawing([&](Draw& draw) {
        draw.background(Rgba { 0.0f, 0.0f, 1.0f, 1.0f });
        draw.image(picture, Rect { 0.0f, 0.0f, float(SIZE), float(SIZE) });
    });
    ASSERT_THAT(image, IsOk());
    EXPECT_EQ(count(*image, BLUE), 0) << "the background shows through";
    for (int y : { 0, 100, SIZE - 1 }) {
        SCOPED_TRACE(y);
        EXPECT_EQ(image->at(0, y), (Rgba8 { 200, 0, 0, 255 }));
        EXPECT_EQ(image->at(100, y), (Rgba8 { 200, 0, 0, 255 }));
        EXPECT_EQ(image->at(160, y), (Rgba8 { 0, 200, 0, 255 }));
        EXPECT_EQ(image->at(SIZE - 1, y), (Rgba8 { 0, 200, 0, 255 }));
        Rgba8 between = image->at(128, y);
        EXPECT_GT(between.r, 0);
        EXPECT_GT(between.g, 0);
    }
}

TEST_F(Raster, ViewDrawsThePointsOnBlack)
{
    using quorvane::protocol::DacPoint;
    const std::vector<DacPoint> points {
        { .x = 32767, .y = 32767, .r = 65535 },
        { .x = 0, .y = 0, .g = 65535 },
        { .x = -32767, .y = 0 },
    };
    auto image = render_once(offscreen(SIZE, SIZE),
        [&](App& app, Frame& frame) { frame = view_points(app, points, std::move(frame)); });
    ASSERT_THAT(image, IsOk());
    // Red from the top-right corner to the centre, along x + y = 256 in pixels.
    for (int x : { 140, 192, 250 }) {
        SCOPED_TRACE(x);
        EXPECT_EQ(image->at(x, 255 - x), RED);
    }
    // The green segment runs from the centre to the middle of the left edge.
    EXPECT_EQ(image->at(60, 127), GREEN);
    EXPECT_EQ(image->at(60, 128), GREEN);
    // The last point starts no segment: nothing is drawn in its colour, black.
    EXPECT_EQ(image->at(128, 200), BLACK);
    EXPECT_EQ(image->at(20, 20), BLACK);
    EXPECT_EQ(image->at(200, 200), BLACK);
}

// A stroke drawn lit and retraced dark, as a client draws text or repeats a stroke: the blanked
// return runs along the lit line, over its points and between them, and must leave it whole.
TEST_F(Raster, ADarkReturnAlongALitLineLeavesItWhole)
{
    using quorvane::protocol::DacPoint;
    constexpr DacPoint FROM { .x = -25600, .y = -10240 };
    constexpr DacPoint TO { .x = 25600, .y = 10240 };
    auto along = [&](int step, int steps) {
        return DacPoint {
            .x = static_cast<std::int16_t>(FROM.x + (TO.x - FROM.x) * step / steps),
            .y = static_cast<std::int16_t>(FROM.y + (TO.y - FROM.y) * step / steps),
        };
    };
    std::vector<DacPoint> points;
    for (int step = 0; step < 8; ++step) {
        DacPoint lit = along(step, 8);
        lit.g = 65535;
        lit.b = 65535;
        points.push_back(lit);
    }
    // Back in five steps, so that the dark segments meet the lit ones nowhere but at the ends.
    for (int step = 5; step >= 0; --step)
        points.push_back(along(step, 5));

    auto image = render_once(offscreen(SIZE, SIZE),
        [&](App& app, Frame& frame) { frame = view_points(app, points, std::move(frame)); });
    ASSERT_THAT(image, IsOk());
    constexpr Rgba8 CYAN { 0, 255, 255, 255 };
    // 21 places spread along the line, each inside the pixel it falls in: that pixel's centre is
    // at most 0.71 px from the line, well within its half width of 1.
    int lit = 0;
    for (int k = 0; k < 21; ++k) {
        double t = (k + 0.5) / 21.0;
        double x = -100.0 + 200.0 * t;
        double y = -40.0 + 80.0 * t;
        int px = static_cast<int>(std::floor(x + SIZE / 2.0));
        int py = static_cast<int>(std::floor(SIZE / 2.0 - y));
        if (image->at(px, py) == CYAN)
            ++lit;
        else
            ADD_FAILURE() << "place " << k << ", pixel (" << px << ", " << py << ") is dark";
    }
    EXPECT_EQ(lit, 21);
    EXPECT_EQ(count(*image, CYAN) + count(*image, BLACK), SIZE * SIZE);
}

TEST_F(Raster, ModelOnceThenUpdatesAndRedrawsOnlyWhenAsked)
{
    struct Model {
        int updates { 0 };
        int resizes { 0 };
        std::vector<std::string> log;
    };
    int models = 0;
    std::vector<std::string> log;
    auto ran = run(
        offscreen(SIZE, SIZE),
        [&](App& app) {
            ++models;
            EXPECT_EQ(app.window_rect(), (Rect { 0.0f, 0.0f, SIZE, SIZE }));
            return Model {};
        },
        [&](App& app, Model model, const Event& event) {
            if (std::holds_alternative<Resized>(event)) {
                ++model.resizes;
                return model;
            }
            ++model.updates;
            model.log.push_back("update " + std::to_string(model.updates));
            // Two passes go by without a request; the third asks for a redraw.
            if (model.updates == 3)
                app.request_redraw();
            if (model.updates == 5)
                app.quit();
            return model;
        },
        [&](App&, const Model& model, Frame frame) {
            log.push_back("view " + std::to_string(frame.number()) + " after update "
                + std::to_string(model.updates));
            return frame;
        });
    ASSERT_THAT(ran, IsOk());
    EXPECT_EQ(models, 1);
    EXPECT_EQ(log, (std::vector<std::string> { "view 0 after update 1", "view 1 after update 3" }));
}

TEST_F(Raster, TerminationSignalEndsTheLoopNormally)
{
    int updates = 0;
    auto ran = run(
        offscreen(SIZE, SIZE), [](App&) { return 0; },
        [&](App&, int model, const Event& event) {
            if (std::holds_alternative<Update>(event) && ++updates == 2)
                std::raise(SIGTERM);
            return model;
        },
        [](App&, const int&, Frame frame) { return frame; });
    ASSERT_THAT(ran, IsOk());
    EXPECT_EQ(updates, 2);
}

TEST(RasterStart, UnknownVideoDriverIsAnErrorNotACrash)
{
    Settings settings = offscreen(SIZE, SIZE);
    settings.video_driver = "no-such-driver";
    bool modelled = false;
    auto ran = run(
        settings, [&](App&) { return modelled = true; },
        [](App&, bool model, const Event&) { return model; },
        [](App&, const bool&, Frame frame) { return frame; });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, io::ErrorKind::Other);
    EXPECT_EQ(ran.error().message, "SDL_InitSubSystem failed: no-such-driver not available");
    EXPECT_FALSE(modelled);
}

}
}
