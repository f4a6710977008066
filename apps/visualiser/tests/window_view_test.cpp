// The window's extras rendered through the real framework without a display: the picture with
// the toggles off is the plain one of `view_points`, pixel for pixel; each toggle changes the
// pixels where it should and nowhere else; the overlays light pixels where their text goes and
// nowhere else; a screenshot holds the pixels of the frame it was taken of.

#include "controls.h"
#include "framework/overlay.h"
#include "framework/screenshot.h"
#include "lit_pixels.h"
#include "offscreen.h"
#include "view.h"
#include "window_view.h"

#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace visualiser {
namespace {

using framework::Image;
using framework::Rgba8;
using lit_pixels::count_lit;
using lit_pixels::LitCount;
using lit_pixels::Region;
using quorvane::protocol::DacPoint;
using quorvane::tests::IsOk;
using testing::offscreen;
using testing::render_once;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr Rgba8 BLACK { 0, 0, 0, 255 };
constexpr Rgba8 RED { 255, 0, 0, 255 };
constexpr Rgba8 GREEN { 0, 255, 0, 255 };
constexpr Rgba8 GREY { 77, 77, 77, 255 };
constexpr std::uint16_t FULL = 65535;

DacPoint point(std::int16_t x, std::int16_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b)
{
    return DacPoint { .x = x, .y = y, .r = r, .g = g, .b = b };
}

// On the 640 x 480 window, y = 19182 is 140.4975 points up, so a line there is centred 99.5025
// pixels down (rows 99 and 100 when 2 wide, row 99 alone as a hairline); y = -16000 is 357.19
// pixels down (rows 356 and 357); x = 16000 is column 476.255 and x = -16000 column 163.745,
// where a vertical hairline covers only column 476 or 163.
//   P0 red: a red line to P1; P1 blanked: a dark retrace along the red line back to P0;
//   P2 = P0 blanked: a blanked move down to P3; P3 green: a green line to P4; P4 blanked: a
//   blanked move up the right-hand side to P5, where the picture ends.
const std::vector<DacPoint> PICTURE {
    point(-16000, 19182, FULL, 0, 0),
    point(16000, 19182, 0, 0, 0),
    point(-16000, 19182, 0, 0, 0),
    point(-16000, -16000, 0, FULL, 0),
    point(16000, -16000, 0, 0, 0),
    point(16000, 19182, 0, 0, 0),
};

struct PixelPoint {
    double x;
    double y;
};

PixelPoint to_pixels(const DacPoint& p)
{
    return { p.x / 32767.0 * WIDTH * 0.5 + WIDTH / 2.0,
        HEIGHT / 2.0 - p.y / 32767.0 * HEIGHT * 0.5 };
}

// How far the centre of pixel (x, y) is from the segment between two points, in pixels.
double distance_to_segment(int x, int y, PixelPoint a, PixelPoint b)
{
    double px = x + 0.5 - a.x;
    double py = y + 0.5 - a.y;
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
    return std::hypot(px - t * dx, py - t * dy);
}

bool lit(Rgba8 pixel)
{
    return pixel.r != 0 || pixel.g != 0 || pixel.b != 0;
}

// The pixels where two images differ.
std::vector<std::pair<int, int>> differences(const Image& a, const Image& b)
{
    std::vector<std::pair<int, int>> found;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y))
                found.emplace_back(x, y);
    return found;
}

// The exact view's tests have the beam view off, as the application at start.
const BeamView BEAM_OFF { {}, 60 };

Image render(const Screen& screen, const std::vector<DacPoint>& points, int width = WIDTH,
    int height = HEIGHT, const BeamView& beam = BEAM_OFF)
{
    auto image
        = render_once(offscreen(width, height), [&](framework::App& app, framework::Frame& frame) {
              frame = view_window(app, screen, points, beam, std::move(frame));
          });
    EXPECT_THAT(image, IsOk());
    return image ? std::move(*image) : Image {};
}

Screen screen_with(ViewToggles toggles, const Instruments& instruments)
{
    Screen screen;
    screen.toggles = toggles;
    screen.overlay = overlay_for(instruments, toggles, false);
    return screen;
}

// The instruments of a window that has drawn a frame and whose client has gone: nothing waits.
Instruments after_a_frame()
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    frame_taken(instruments, PICTURE.size(), true);
    return instruments;
}

class WindowView : public testing::Offscreen { };

TEST_F(WindowView, WithEveryToggleOffThePictureIsThePlainOnePixelForPixel)
{
    auto plain
        = render_once(offscreen(WIDTH, HEIGHT), [&](framework::App& app, framework::Frame& frame) {
              frame = view_points(app, PICTURE, std::move(frame));
          });
    ASSERT_THAT(plain, IsOk());
    Screen screen = screen_with({}, after_a_frame());
    ASSERT_TRUE(screen.overlay.empty());
    Image shown = render(screen, PICTURE);
    EXPECT_EQ(differences(*plain, shown).size(), 0U);
    // Not two black frames: the green line is there in both.
    EXPECT_EQ(shown.at(320, 357), GREEN);
}

TEST_F(WindowView, BlankedMovesShowAsHairlinesUnderTheLitLines)
{
    Instruments instruments = after_a_frame();
    Image plain = render(screen_with({}, instruments), PICTURE);
    Image shown = render(screen_with({ .blanked_moves = true }, instruments), PICTURE);

    // The blanked move up the right-hand side: one grey column, black on either side.
    for (int y : { 150, 240, 330 }) {
        SCOPED_TRACE(y);
        EXPECT_EQ(shown.at(476, y), GREY);
        EXPECT_EQ(shown.at(475, y), BLACK);
        EXPECT_EQ(shown.at(477, y), BLACK);
        EXPECT_EQ(shown.at(163, y), GREY);
    }
    // The dark retrace along the red line leaves it whole: the hairline goes under it.
    for (int x : { 170, 320, 470 }) {
        SCOPED_TRACE(x);
        EXPECT_EQ(shown.at(x, 98), BLACK);
        EXPECT_EQ(shown.at(x, 99), RED);
        EXPECT_EQ(shown.at(x, 100), RED);
        EXPECT_EQ(shown.at(x, 101), BLACK);
    }
    // Nothing changes further than the width of a line from a blanked move.
    std::vector<std::pair<PixelPoint, PixelPoint>> blanked_moves;
    for (std::size_t k = 0; k + 1 < PICTURE.size(); ++k)
        if (blanked(PICTURE[k]))
            blanked_moves.emplace_back(to_pixels(PICTURE[k]), to_pixels(PICTURE[k + 1]));
    auto changed = differences(plain, shown);
    EXPECT_GT(changed.size(), 500U);
    for (auto [x, y] : changed) {
        bool near = std::any_of(blanked_moves.begin(), blanked_moves.end(), [&](const auto& move) {
            return distance_to_segment(x, y, move.first, move.second) < 1.5;
        });
        EXPECT_TRUE(near) << "pixel (" << x << ", " << y
                          << ") changed away from every blanked move";
    }
}

TEST_F(WindowView, PointsShowAsDotsInTheirColours)
{
    Instruments instruments = after_a_frame();
    Image plain = render(screen_with({}, instruments), PICTURE);
    Image shown = render(screen_with({ .points = true }, instruments), PICTURE);

    // Row 98 is just above the red line, column 162 just left of the move down, column 477 just
    // right of the move up: only the dots reach there. P1 and P5 are blanked, and so is P2, whose
    // dot covers P0's in the same place.
    EXPECT_EQ(plain.at(162, 98), BLACK);
    EXPECT_EQ(shown.at(162, 98), GREY);
    EXPECT_EQ(shown.at(165, 98), GREY);
    EXPECT_EQ(plain.at(477, 98), BLACK);
    EXPECT_EQ(shown.at(477, 98), GREY);
    // P3, green, at the bottom-left corner, below the green line.
    EXPECT_EQ(plain.at(162, 358), BLACK);
    EXPECT_EQ(shown.at(162, 358), GREEN);

    auto changed = differences(plain, shown);
    EXPECT_GT(changed.size(), 10U);
    for (auto [x, y] : changed) {
        bool near = std::any_of(PICTURE.begin(), PICTURE.end(), [&](const DacPoint& p) {
            PixelPoint c = to_pixels(p);
            return std::abs(x + 0.5 - c.x) < 2.5 && std::abs(y + 0.5 - c.y) < 2.5;
        });
        EXPECT_TRUE(near) << "pixel (" << x << ", " << y << ") changed away from every point";
    }
}

TEST_F(WindowView, WaitingScreenIsTextInTheMiddleAndNothingElse)
{
    Instruments instruments = instruments_for(quorvane_dac_emulator::Description {});
    Screen screen = screen_with({}, instruments);
    ASSERT_FALSE(screen.overlay.caption.empty());
    Image shown = render(screen, {});
    LitCount lit_count = count_lit(
        shown, { WIDTH / 2 - 170, HEIGHT / 2 - 35, WIDTH / 2 + 170, HEIGHT / 2 + 35 }, lit);
    EXPECT_GT(lit_count.inside, 300);
    EXPECT_EQ(lit_count.outside, 0);
    // Dim: no pixel of it is brighter than mid-grey.
    for (Rgba8 pixel : shown.pixels)
        EXPECT_LE(pixel.r, 128) << "a bright pixel on the waiting screen";
}

TEST_F(WindowView, HelpIsABoxInTheMiddleOverThePicture)
{
    Instruments instruments = after_a_frame();
    Image plain = render(screen_with({}, instruments), PICTURE);
    Image shown = render(screen_with({ .help = true }, instruments), PICTURE);
    Region middle { WIDTH / 2 - 250, HEIGHT / 2 - 100, WIDTH / 2 + 250, HEIGHT / 2 + 100 };
    int inside = 0;
    for (auto [x, y] : differences(plain, shown)) {
        EXPECT_TRUE(middle.contains(x, y)) << "pixel (" << x << ", " << y << ") changed";
        ++inside;
    }
    // The box's background covers its middle.
    EXPECT_GT(inside, 20000);
    EXPECT_TRUE(lit(shown.at(WIDTH / 2, HEIGHT / 2)));
}

// A frame round the DAC's whole range and its two diagonals: with the panel over the picture,
// its lines would run through the panel's text.
const std::vector<DacPoint> FULL_RANGE {
    point(-32000, -32000, FULL, 0, 0),
    point(32000, -32000, FULL, 0, 0),
    point(32000, 32000, FULL, 0, 0),
    point(-32000, 32000, FULL, 0, 0),
    point(-32000, -32000, 0, FULL, 0),
    point(32000, 32000, 0, 0, 0),
    point(32000, -32000, 0, FULL, 0),
    point(-32000, 32000, 0, 0, 0),
};

// The panel alone in its column down the left; beside it the picture, scaled to fit the rest
// of the window with its proportions kept: 1024 x 768 in 584 x 768 is 584 x 438, from column
// 440 and row 165. Each keeps its own pixels, so nothing of one is drawn over the other.
TEST_F(WindowView, TabShowsThePanelAtTheLeftAndThePictureBesideIt)
{
    constexpr int W = 1024;
    constexpr int H = 768;
    constexpr int LEFT = 440;
    constexpr int TOP = 165;
    constexpr int PICTURE_W = 584;
    constexpr int PICTURE_H = 438;
    Instruments instruments = after_a_frame();
    Screen screen = screen_with({}, instruments);
    ASSERT_EQ(press(screen, {}, framework::Key::Tab), KeyOutcome {});
    ASSERT_TRUE(screen.toggles.panel);
    screen.overlay = overlay_for(instruments, screen.toggles, false);
    Image shown = render(screen, FULL_RANGE, W, H);
    Image panel_alone = render(screen, {}, W, H);
    auto small = render_once(
        offscreen(PICTURE_W, PICTURE_H), [&](framework::App& app, framework::Frame& frame) {
            frame = view_points(app, FULL_RANGE, std::move(frame));
        });
    ASSERT_THAT(small, IsOk());

    LitCount panel = count_lit(panel_alone, { 0, 0, LEFT, H }, lit);
    EXPECT_GT(panel.inside, 3000);
    EXPECT_EQ(panel.outside, 0);
    std::size_t wrong = 0;
    std::size_t picture_lit = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const bool in_picture
                = x >= LEFT && x < LEFT + PICTURE_W && y >= TOP && y < TOP + PICTURE_H;
            const Rgba8 expected = x < LEFT ? panel_alone.at(x, y)
                : in_picture                ? small->at(x - LEFT, y - TOP)
                                            : BLACK;
            wrong += shown.at(x, y) != expected ? 1 : 0;
            picture_lit += in_picture && lit(expected) ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0U);
    EXPECT_GT(picture_lit, 4000U);

    ASSERT_EQ(press(screen, {}, framework::Key::Tab), KeyOutcome {});
    screen.overlay = overlay_for(instruments, screen.toggles, false);
    EXPECT_EQ(count_lit(render(screen, {}, W, H), { 0, 0, W, H }, lit).inside, 0);
}

// The beam view's panel with every row it can have, a client connected and stopped under the
// banner, laid out in a window tall enough for all of it, ends above the default window's bottom
// margin: in the default window nothing of it is cut off.
TEST_F(WindowView, TheBeamViewsLongestPanelFitsTheDefaultWindow)
{
    constexpr int W = 1024;
    constexpr int DEFAULT_H = 768;
    constexpr int TALL_H = 1400;
    Instruments instruments = after_a_frame();
    client_connected(instruments, "127.0.0.1:5000");
    SessionFigures stopped;
    stopped.light_engine = quorvane::dac::LightEngine::EmergencyStop;
    stopped.point_rate = 30000;
    stopped.last_refused_opcode = 0x64;
    session_observed(instruments, stopped);
    BeamView beam({}, 60);
    beam.turn_on(raster_size(W, TALL_H));
    BeamFigures figures = beam.figures();
    figures.point_rate = 30000;
    figures.dwell_warnings = 2;
    figures.seconds_warned = 12.5;
    Screen screen = screen_with({ .panel = true }, instruments);
    screen.view = View::Beam;
    screen.overlay = overlay_for(instruments, screen.toggles, false, &figures);
    ASSERT_TRUE(screen.overlay.banner);
    Image shown = render(screen, {}, W, TALL_H, beam);
    int lowest = -1;
    for (int y = 0; y < TALL_H; ++y)
        for (int x = 0; x < framework::PANEL_WIDTH; ++x)
            if (lit(shown.at(x, y)))
                lowest = y;
    EXPECT_GT(lowest, DEFAULT_H / 2);
    EXPECT_LT(lowest, DEFAULT_H - 16);
}

TEST_F(WindowView, EmergencyStopIsARedBandAcrossTheTopWithThePanelHidden)
{
    Instruments instruments = after_a_frame();
    SessionFigures stopped;
    stopped.light_engine = quorvane::dac::LightEngine::EmergencyStop;
    session_observed(instruments, stopped);
    Screen screen = screen_with({}, instruments);
    ASSERT_TRUE(screen.overlay.banner);
    Image plain = render(screen_with({}, after_a_frame()), PICTURE);
    Image shown = render(screen, PICTURE);
    constexpr Rgba8 BAND { 204, 0, 0, 255 };
    for (int x : { 0, 5, WIDTH - 1 })
        EXPECT_EQ(shown.at(x, 2), BAND) << x;
    for (auto [x, y] : differences(plain, shown))
        EXPECT_LT(y, 30) << "pixel (" << x << ", " << y << ") changed below the band";
}

// As the window follows a session with the panel hidden: the light engine alone, read from the
// session's statistics on each update.
TEST_F(WindowView, WithThePanelHiddenTheStatisticsBringOnlyTheBandUntilTheStopIsCleared)
{
    using quorvane::dac::LightEngine;
    using quorvane::dac::Playback;
    using quorvane::protocol::command::CommandKind;
    using quorvane_dac_emulator::ResponseKind;
    namespace command = quorvane::protocol::command;
    auto plain
        = render_once(offscreen(WIDTH, HEIGHT), [&](framework::App& app, framework::Frame& frame) {
              frame = view_points(app, PICTURE, std::move(frame));
          });
    ASSERT_THAT(plain, IsOk());

    quorvane_dac_emulator::SessionStatistics statistics(1800);
    Instruments instruments = after_a_frame();
    client_connected(instruments, "127.0.0.1:5000");
    // The figures of a playing session, from when the panel was last shown.
    statistics.command_answered(CommandKind::Begin, command::Begin::OPCODE, ResponseKind::Ack,
        LightEngine::Ready, Playback::Playing);
    statistics.frame_played(PICTURE.size(), false, 900);
    session_observed(instruments, instruments_from(statistics.snapshot()));
    light_engine_observed(instruments, statistics.light_engine());
    Screen screen = screen_with({}, instruments);
    EXPECT_TRUE(screen.overlay.empty());
    EXPECT_EQ(differences(*plain, render(screen, PICTURE)).size(), 0U);

    statistics.command_answered(CommandKind::EmergencyStop, command::EmergencyStop::OPCODE,
        ResponseKind::Ack, LightEngine::EmergencyStop, Playback::Idle);
    light_engine_observed(instruments, statistics.light_engine());
    screen = screen_with({}, instruments);
    ASSERT_TRUE(screen.overlay.banner);
    EXPECT_FALSE(screen.overlay.panel);
    Image stopped = render(screen, PICTURE);
    constexpr Rgba8 BAND { 204, 0, 0, 255 };
    for (int x : { 0, WIDTH / 2, WIDTH - 1 })
        EXPECT_EQ(stopped.at(x, 2), BAND) << x;
    auto changed = differences(*plain, stopped);
    EXPECT_GT(changed.size(), static_cast<std::size_t>(WIDTH * 20));
    for (auto [x, y] : changed)
        EXPECT_LT(y, 30) << "pixel (" << x << ", " << y << ") changed below the band";

    statistics.command_answered(CommandKind::ClearEmergencyStop,
        command::ClearEmergencyStop::OPCODE, ResponseKind::Ack, LightEngine::Ready, Playback::Idle);
    light_engine_observed(instruments, statistics.light_engine());
    screen = screen_with({}, instruments);
    EXPECT_TRUE(screen.overlay.empty());
    EXPECT_EQ(differences(*plain, render(screen, PICTURE)).size(), 0U);
}

// A frame with a still green point, lit for most of the frame, and a fast green square round it.
std::vector<DacPoint> still_point_and_square()
{
    std::vector<DacPoint> points(300, point(10000, 8000, 0, FULL, 0));
    for (int k = 0; k <= 40; ++k) {
        double along = 4.0 * k / 40.0;
        int side = std::min(static_cast<int>(along), 3);
        double t = along - side;
        const double corners[5][2] = { { -20000, -20000 }, { 20000, -20000 }, { 20000, 20000 },
            { -20000, 20000 }, { -20000, -20000 } };
        points.push_back(point(static_cast<std::int16_t>(corners[side][0]
                                   + (corners[side + 1][0] - corners[side][0]) * t),
            static_cast<std::int16_t>(
                corners[side][1] + (corners[side + 1][1] - corners[side][1]) * t),
            0, FULL, 0));
    }
    return points;
}

// The beam view shows its developed picture pixel for pixel, a red ring round the still point,
// and nothing of it once the exact view is back.
TEST_F(WindowView, BeamViewShowsItsPictureWithARingRoundTheDwellSpot)
{
    const std::vector<DacPoint> frame = still_point_and_square();
    BeamView beam({}, 60);
    beam.turn_on(raster_size(WIDTH, HEIGHT));
    for (int n = 0; n < 20; ++n) {
        beam.play(frame);
        (void)beam.advance(std::chrono::milliseconds(16));
    }
    ASSERT_EQ(beam.dwell_spots().size(), 1U);
    const Image& picture = beam.picture();
    ASSERT_EQ(picture.width, WIDTH);
    ASSERT_EQ(picture.height, HEIGHT);

    Screen screen = screen_with({}, after_a_frame());
    screen.view = View::Beam;
    Image shown = render(screen, frame, WIDTH, HEIGHT, beam);
    const PixelPoint spot = to_pixels(point(10000, 8000, 0, 0, 0));
    const Rgba8 mark { framework::to_channel(DWELL_MARK_COLOUR.r),
        framework::to_channel(DWELL_MARK_COLOUR.g), framework::to_channel(DWELL_MARK_COLOUR.b),
        255 };
    int on_ring = 0;
    int elsewhere = 0;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            double from_centre = std::hypot(x + 0.5 - spot.x, y + 0.5 - spot.y);
            if (std::abs(from_centre - DWELL_MARK_RADIUS) < 0.5) {
                on_ring += shown.at(x, y) == mark;
            } else if (std::abs(from_centre - DWELL_MARK_RADIUS) > 2.5) {
                ASSERT_EQ(shown.at(x, y), picture.at(x, y)) << "pixel (" << x << ", " << y << ")";
                elsewhere += lit(shown.at(x, y));
            }
        }
    }
    EXPECT_GT(on_ring, 50);
    // The square and the point are both there.
    EXPECT_GT(elsewhere, 500);
    // The square's bottom side, where the scanners have caught up with it, is lit and dimmer
    // than the still point.
    const PixelPoint corner = to_pixels(point(20000, -20000, 0, 0, 0));
    int side = 0;
    for (int y = int(corner.y) - 8; y <= int(corner.y) + 8; ++y)
        side = std::max<int>(side, shown.at(int(corner.x) - 60, y).g);
    const int still = shown.at(int(spot.x), int(spot.y)).g;
    EXPECT_GT(still, 200);
    EXPECT_GT(side, 10);
    EXPECT_LT(side, still);

    screen.view = View::Exact;
    Image plain = render(screen_with({}, after_a_frame()), frame);
    EXPECT_EQ(differences(plain, render(screen, frame, WIDTH, HEIGHT, beam)).size(), 0U);
}

// A figure shrunk within 5% of the scale is framed once, as a whole, with no ring along it.
TEST_F(WindowView, BeamViewFramesASmallFigureOnce)
{
    std::vector<DacPoint> frame;
    for (int k = 0; k < 200; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / 200.0;
        frame.push_back(point(static_cast<std::int16_t>(1500 * std::cos(angle)),
            static_cast<std::int16_t>(1500 * std::sin(angle)), 0, FULL, 0));
    }
    BeamView beam({}, 60);
    beam.turn_on(raster_size(WIDTH, HEIGHT));
    for (int n = 0; n < 20; ++n) {
        beam.play(frame, 30000);
        (void)beam.advance(std::chrono::milliseconds(16));
    }
    ASSERT_TRUE(beam.small_figure());
    ASSERT_TRUE(beam.dwell_spots().empty());
    Screen screen = screen_with({}, after_a_frame());
    screen.view = View::Beam;
    Image shown = render(screen, frame, WIDTH, HEIGHT, beam);
    const Rgba8 mark { framework::to_channel(DWELL_MARK_COLOUR.r),
        framework::to_channel(DWELL_MARK_COLOUR.g), framework::to_channel(DWELL_MARK_COLOUR.b),
        255 };
    // The frame's edges, a ring's radius out from the circle's 1500 units: 14.6 + 12 pixels
    // from the middle across, 11 + 12 up and down.
    const double half_w = 1500.0 / 32767.0 * WIDTH * 0.5 + DWELL_MARK_RADIUS;
    const double half_h = 1500.0 / 32767.0 * HEIGHT * 0.5 + DWELL_MARK_RADIUS;
    int on_frame = 0;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            if (shown.at(x, y) != mark)
                continue;
            const double dx = std::abs(x + 0.5 - WIDTH / 2.0);
            const double dy = std::abs(y + 0.5 - HEIGHT / 2.0);
            const bool on_edge = (std::abs(dx - half_w) < 1.5 && dy < half_h + 1.5)
                || (std::abs(dy - half_h) < 1.5 && dx < half_w + 1.5);
            EXPECT_TRUE(on_edge) << "pixel (" << x << ", " << y << ")";
            on_frame += on_edge ? 1 : 0;
        }
    }
    EXPECT_GT(on_frame, int(4 * (half_w + half_h)));
}

// The PNG written for `App::save_screenshot` holds what the frame held when it was rendered.
TEST_F(WindowView, ScreenshotHoldsTheRenderedPixels)
{
    std::filesystem::path path = std::filesystem::path(::testing::TempDir())
        / ("window_view_test_" + std::to_string(::getpid()) + ".png");
    std::filesystem::remove(path);
    Screen screen = screen_with({ .points = true, .help = true }, after_a_frame());
    std::optional<Image> rendered;
    std::optional<framework::ScreenshotSaved> saved;
    int updates = 0;
    auto ran = framework::run(
        offscreen(WIDTH, HEIGHT), [](framework::App&) { return 0; },
        [&](framework::App& app, int model, const framework::Event& event) {
            if (std::holds_alternative<framework::Update>(event) && ++updates == 2)
                app.save_screenshot(path.string());
            if (const auto* done = std::get_if<framework::ScreenshotSaved>(&event)) {
                saved = *done;
                app.quit();
            }
            if (updates > 100)
                app.quit();
            return model;
        },
        [&](framework::App& app, const int&, framework::Frame frame) {
            frame = view_window(app, screen, PICTURE, BEAM_OFF, std::move(frame));
            if (auto pixels = frame.read_pixels())
                rendered = std::move(*pixels);
            return frame;
        });
    ASSERT_THAT(ran, IsOk());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, path.string());
    ASSERT_THAT(saved->saved, IsOk());
    ASSERT_TRUE(rendered);

    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> png(
        stbi_load(path.c_str(), &width, &height, &channels, 3), stbi_image_free);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ(channels, 3);
    ASSERT_EQ(width, rendered->width);
    ASSERT_EQ(height, rendered->height);
    std::size_t wrong = 0;
    for (std::size_t n = 0; n < rendered->pixels.size(); ++n) {
        const stbi_uc* rgb = png.get() + 3 * n;
        Rgba8 expected = rendered->pixels[n];
        if (rgb[0] != expected.r || rgb[1] != expected.g || rgb[2] != expected.b)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0U);
    EXPECT_GT(count_lit(*rendered, { 0, 0, WIDTH, HEIGHT }, lit).inside, 1000);
    std::filesystem::remove(path);
}

TEST(Screenshot, AFolderThatIsNotThereIsAnErrorNamingThePath)
{
    Image image { 2, 1, { Rgba8 { 1, 2, 3, 255 }, Rgba8 { 4, 5, 6, 255 } } };
    auto written = framework::write_png(image, "/no-such-folder/shot.png");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, quorvane::io::ErrorKind::NotFound);
    EXPECT_EQ(written.error().message, "open /no-such-folder/shot.png: No such file or directory");
}

}
}
