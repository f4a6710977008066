// The beam view's state without a window: frames in, a developed picture out, on two clocks:
// playback time while frames come, the window's time once they stop.

#include "beam_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace visualiser {
namespace {

using namespace std::chrono_literals;
using framework::Image;
using quorvane::protocol::DacPoint;

constexpr std::uint32_t FRAME_RATE = 60;
constexpr std::uint16_t FULL = 65535;
constexpr RasterSize SIZE { 64, 48 };
// One window update at 60 frames a second.
constexpr auto UPDATE = std::chrono::nanoseconds(16'666'667);

DacPoint point(std::int16_t x, std::int16_t y, std::uint16_t green)
{
    return DacPoint { .x = x, .y = y, .r = 0, .g = green, .b = 0 };
}

// A green square round the middle, in `count` points: a lit path three picture widths long,
// scanned fast enough to dwell nowhere.
std::vector<DacPoint> square_frame(std::size_t count)
{
    std::vector<DacPoint> points;
    const double corners[5][2] = { { -25000, -25000 }, { 25000, -25000 }, { 25000, 25000 },
        { -25000, 25000 }, { -25000, -25000 } };
    for (std::size_t k = 0; k < count; ++k) {
        double along = 4.0 * double(k) / double(count);
        auto side = static_cast<std::size_t>(along);
        double t = along - double(side);
        points.push_back(point(static_cast<std::int16_t>(corners[side][0]
                                   + (corners[side + 1][0] - corners[side][0]) * t),
            static_cast<std::int16_t>(
                corners[side][1] + (corners[side + 1][1] - corners[side][1]) * t),
            FULL));
    }
    return points;
}

// A green line across the middle, gone along and back, in `count` points.
std::vector<DacPoint> line_frame(std::size_t count)
{
    std::vector<DacPoint> points;
    for (std::size_t k = 0; k < count; ++k) {
        double along = double(k) / double(count - 1);
        double x = along < 0.5 ? -20000.0 + 80000.0 * along : 60000.0 - 80000.0 * along;
        points.push_back(point(static_cast<std::int16_t>(x), 0, FULL));
    }
    return points;
}

int brightest_green(const Image& image)
{
    int brightest = 0;
    for (const framework::Rgba8& pixel : image.pixels)
        brightest = std::max<int>(brightest, pixel.g);
    return brightest;
}

bool all_black(const Image& image)
{
    return std::all_of(image.pixels.begin(), image.pixels.end(),
        [](const framework::Rgba8& pixel) { return pixel.r == 0 && pixel.g == 0 && pixel.b == 0; });
}

TEST(RasterSize, OneCellPerPointOfTheWindowAtLeastOne)
{
    EXPECT_EQ(raster_size(1024.0f, 768.0f), (RasterSize { 1024, 768 }));
    EXPECT_EQ(raster_size(100.4f, 0.6f), (RasterSize { 100, 1 }));
    EXPECT_EQ(raster_size(0.0f, -5.0f), (RasterSize { 1, 1 }));
}

TEST(BeamView, OffItTakesNothingAndShowsNothing)
{
    BeamView beam({}, FRAME_RATE);
    EXPECT_FALSE(beam.on());
    beam.play(line_frame(500));
    EXPECT_FALSE(beam.advance(UPDATE));
    EXPECT_TRUE(beam.picture().pixels.empty());
    EXPECT_EQ(beam.points_played(), 0U);

    beam.turn_on(SIZE);
    EXPECT_EQ(beam.picture().width, SIZE.width);
    EXPECT_EQ(beam.picture().height, SIZE.height);
    EXPECT_TRUE(all_black(beam.picture()));
    beam.turn_off();
    EXPECT_TRUE(beam.picture().pixels.empty());
}

// Each frame took one frame period to play, whatever its size: its rate is its size times the
// frame rate.
TEST(BeamView, EachFrameIsPlayedOverOneFramePeriod)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    double expected = 0.0;
    for (std::size_t size : { 1666U, 500U, 3U, 1U, 0U, 2000U }) {
        SCOPED_TRACE(size);
        beam.play(std::vector<DacPoint>(size, point(1000, 2000, FULL)));
        if (size != 0) {
            expected += 1.0 / FRAME_RATE;
            EXPECT_EQ(beam.figures().point_rate, size * FRAME_RATE);
        }
        EXPECT_NEAR(beam.seconds_played(), expected, 1e-9);
    }
    EXPECT_EQ(beam.points_played(), 1666U + 500U + 3U + 1U + 2000U);
}

// The rate in force, when the session says it, wins: a frame cut short plays as fast as its
// points came.
TEST(BeamView, AKnownRateWinsOverTheEstimate)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    beam.play(std::vector<DacPoint>(1000, point(1000, 2000, FULL)), 60000);
    EXPECT_EQ(beam.figures().point_rate, 60000U);
    EXPECT_NEAR(beam.seconds_played(), 1000.0 / 60000.0, 1e-9);
    beam.play(std::vector<DacPoint>(100, point(1000, 2000, FULL)), 60000);
    EXPECT_NEAR(beam.seconds_played(), 1100.0 / 60000.0, 1e-9);
    beam.play(std::vector<DacPoint>(100, point(1000, 2000, FULL)));
    EXPECT_EQ(beam.figures().point_rate, 100U * FRAME_RATE);
    EXPECT_NEAR(beam.seconds_played(), 1100.0 / 60000.0 + 1.0 / FRAME_RATE, 1e-9);
}

// While frames come the picture shows the newest light; once they stop it fades with the
// window's clock and, once black, asks for no more drawing.
TEST(BeamView, FadesWithTheWindowsClockOnceFramesStopThenRests)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    for (int n = 0; n < 10; ++n) {
        beam.play(line_frame(500));
        ASSERT_TRUE(beam.advance(UPDATE));
    }
    const double last_frame_end = beam.picture_time();
    EXPECT_NEAR(last_frame_end, 10.0 / FRAME_RATE, 1e-9);
    const int lit = brightest_green(beam.picture());
    EXPECT_GT(lit, 100);

    // A late frame or two is no pause: the picture waits for it, unfaded.
    for (int n = 0; n < 2; ++n) {
        EXPECT_TRUE(beam.advance(UPDATE));
        EXPECT_EQ(beam.picture_time(), last_frame_end);
        EXPECT_EQ(brightest_green(beam.picture()), lit);
    }
    // Then the light fades, update by update, until it is black.
    int before = lit;
    int updates = 0;
    while (beam.advance(UPDATE)) {
        ASSERT_LT(++updates, 200) << "the light never faded";
        int now = brightest_green(beam.picture());
        EXPECT_LE(now, before);
        before = now;
    }
    EXPECT_TRUE(all_black(beam.picture()));
    EXPECT_GT(beam.picture_time(), last_frame_end);
    // About 0.2 to 0.6 s of fading at the default 40 ms persistence.
    EXPECT_GT(updates, 10);
    EXPECT_LT(updates, 40);
    for (int n = 0; n < 100; ++n)
        EXPECT_FALSE(beam.advance(UPDATE));
}

// Light played after a pause comes after the fading during it: the first frames after a long
// pause develop as the first frames ever did, give or take the rounding of a step.
TEST(BeamView, LightAfterAPauseShowsAsBrightAsBefore)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    // A still point, lit once the scanners have settled on it: the same light wherever they
    // started from.
    std::vector<DacPoint> still(100, point(10000, -5000, 0));
    still.insert(still.end(), 100, point(10000, -5000, FULL));
    beam.play(still);
    ASSERT_TRUE(beam.advance(UPDATE));
    beam.play(still);
    ASSERT_TRUE(beam.advance(UPDATE));
    const Image first = beam.picture();
    EXPECT_GT(brightest_green(first), 100);

    for (int n = 0; n < 120; ++n)
        (void)beam.advance(UPDATE);
    ASSERT_TRUE(all_black(beam.picture()));
    const double paused_at = beam.picture_time();
    beam.play(still);
    beam.play(still);
    ASSERT_TRUE(beam.advance(UPDATE));
    EXPECT_NEAR(beam.picture_time(), paused_at + 2.0 / FRAME_RATE, 1e-9);
    const Image& again = beam.picture();
    ASSERT_EQ(again.pixels.size(), first.pixels.size());
    for (std::size_t n = 0; n < first.pixels.size(); ++n)
        ASSERT_NEAR(again.pixels[n].g, first.pixels[n].g, 1) << "pixel " << n;
    EXPECT_EQ(brightest_green(again), brightest_green(first));
}

// A still lit point is marked and counted, as a dwell and as a figure of no size; once the frames
// stop, the warnings run out within a second or so of the window's time, and the picture changes
// when they do.
TEST(BeamView, DwellWarningsComeWithTheFramesAndRunOutAfterThem)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    const std::vector<DacPoint> still(500, point(-8000, 12000, FULL));
    for (int n = 0; n < 30; ++n) {
        beam.play(still);
        ASSERT_TRUE(beam.advance(UPDATE));
    }
    ASSERT_EQ(beam.dwell_spots().size(), 1U);
    EXPECT_NEAR(beam.dwell_spots()[0].position.x, -8000.0f, 50.0f);
    EXPECT_NEAR(beam.dwell_spots()[0].position.y, 12000.0f, 50.0f);
    BeamFigures figures = beam.figures();
    EXPECT_EQ(figures.dwell_warnings, 1U);
    ASSERT_TRUE(figures.small_figure);
    EXPECT_LT(*figures.small_figure, 10.0);
    // Warned from the first frame on: held far longer than the maximum dwell.
    EXPECT_NEAR(figures.seconds_warned, 30.0 / FRAME_RATE, 1.5 / FRAME_RATE);

    int updates = 0;
    while (!beam.dwell_spots().empty()) {
        ASSERT_LT(++updates, 200) << "the dwell warning never ran out";
        bool changed = beam.advance(UPDATE);
        if (beam.dwell_spots().empty()) {
            EXPECT_TRUE(changed) << "the mark went without a redraw";
        }
    }
    EXPECT_GT(updates, 50);
    EXPECT_LT(updates, 75);
    EXPECT_FALSE(beam.advance(UPDATE));
    EXPECT_EQ(beam.figures().dwell_warnings, 0U);
    EXPECT_FALSE(beam.figures().small_figure);
    EXPECT_GT(beam.figures().seconds_warned, figures.seconds_warned);

    // A figure drawn over and over raises none.
    BeamView moving({}, FRAME_RATE);
    moving.turn_on(SIZE);
    for (int n = 0; n < 90; ++n) {
        moving.play(square_frame(500));
        (void)moving.advance(UPDATE);
        EXPECT_TRUE(moving.dwell_spots().empty());
        EXPECT_FALSE(moving.small_figure());
    }
}

TEST(BeamView, ExposureIsHeldInRangeAndDevelopsAgain)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    beam.play(line_frame(1000));
    ASSERT_TRUE(beam.advance(UPDATE));
    const int at_default = brightest_green(beam.picture());
    beam.set_exposure(beam.settings().exposure / 8.0f);
    EXPECT_LT(brightest_green(beam.picture()), at_default);
    beam.set_exposure(beam.settings().exposure * 64.0f);
    EXPECT_GT(brightest_green(beam.picture()), at_default);

    beam.set_exposure(0.0f);
    EXPECT_EQ(beam.settings().exposure, MIN_EXPOSURE);
    beam.set_exposure(1e9f);
    EXPECT_EQ(beam.settings().exposure, MAX_EXPOSURE);
    BeamSettings dark;
    dark.exposure = -1.0f;
    EXPECT_EQ(BeamView(dark, FRAME_RATE).settings().exposure, MIN_EXPOSURE);
}

TEST(BeamView, ResizingStartsTheLightAgainAndKeepsPlaying)
{
    BeamView beam({}, FRAME_RATE);
    beam.turn_on(SIZE);
    beam.play(line_frame(1000));
    ASSERT_TRUE(beam.advance(UPDATE));
    beam.resize({ 32, 20 });
    EXPECT_EQ(beam.picture().width, 32);
    EXPECT_EQ(beam.picture().height, 20);
    EXPECT_TRUE(all_black(beam.picture()));
    beam.play(line_frame(1000));
    ASSERT_TRUE(beam.advance(UPDATE));
    EXPECT_GT(brightest_green(beam.picture()), 100);
    EXPECT_NEAR(beam.seconds_played(), 2.0 / FRAME_RATE, 1e-9);
}

}
}
