// The window's keys as its users press them: the real binary on a virtual X display, keys sent
// through the X server, a laser client on loopback, all inside a private network namespace.

#include "e2e/expected_screen.h"
#include "e2e/on_virtual_display.h"
#include "e2e/picture_client.h"
#include "e2e/pictures.h"
#include "e2e/screen.h"
#include "lit_pixels.h"

#include <quorvane/dac.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/process.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lit_pixels::count_lit;
using lit_pixels::LitCount;
using lit_pixels::Region;

constexpr auto STEP_TIMEOUT = 30s;
constexpr auto EXIT_TIMEOUT = 10s;

bool lit(Rgb8 pixel)
{
    return pixel != Rgb8 {};
}

bool red(Rgb8 pixel)
{
    return pixel.r > 200 && pixel.g < 60 && pixel.b < 60;
}

// Where the panel goes, from the left edge; the picture goes to the right of it.
const Region PANEL_COLUMN { 0, 0, 440, SCREEN_HEIGHT };
const Region BESIDE_THE_PANEL { 440, 0, SCREEN_WIDTH, SCREEN_HEIGHT };

Screenshot read_png(const std::string& path)
{
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load(path.c_str(), &width, &height, &channels, 3), stbi_image_free);
    if (!pixels)
        throw std::runtime_error(path + ": " + stbi_failure_reason());
    Screenshot shot { width, height, {} };
    for (std::size_t n = 0; n < static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
         ++n)
        shot.pixels.push_back(
            Rgb8 { pixels.get()[3 * n], pixels.get()[3 * n + 1], pixels.get()[3 * n + 2] });
    return shot;
}

class WindowEndToEnd : public OnVirtualDisplay {
protected:
    void SetUp() override
    {
        OnVirtualDisplay::SetUp();
        if (!set_up())
            return;
        m_xdotool = find_program("xdotool").value_or("");
        if (m_xdotool.empty())
            GTEST_SKIP() << "xdotool is not installed (Debian: xdotool)";
        m_folder = std::filesystem::path(::testing::TempDir())
            / ("visualiser_e2e_window_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }

    void TearDown() override
    {
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    // Started in a folder of its own, where its screenshots go.
    [[nodiscard]] std::unique_ptr<Process> start_application(
        const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> argv { VISUALISER_PATH };
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<Process>(
            argv, environment(), -1, StandardOutput::Collected, m_folder.string());
    }

    void stop(Process& application) const
    {
        application.signal(SIGTERM);
        auto status = application.wait_for_exit(EXIT_TIMEOUT);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application.err();
        EXPECT_EQ(application.err(), "");
    }

    // Runs xdotool with `arguments` on the display; its exit status.
    int xdotool(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> argv { m_xdotool };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process tool(argv, environment());
        auto status = tool.wait_for_exit(STEP_TIMEOUT);
        if (!status)
            throw std::runtime_error("xdotool took longer than the deadline");
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // A key press and release through the X server's test extension, as a keyboard makes them.
    void press(const std::string& key) const { ASSERT_EQ(xdotool({ "key", key }), 0) << key; }

    // Takes screenshots until `good` holds for one, or the deadline passes; the last one.
    [[nodiscard]] Screenshot wait_for_screen(
        const std::function<bool(const Screenshot&)>& good) const
    {
        auto deadline = Clock::now() + STEP_TIMEOUT;
        for (;;) {
            Screenshot shot = screenshot();
            if (good(shot) || Clock::now() >= deadline)
                return shot;
        }
    }

    // The waiting screen is up: the window exists, and so does the emulator, listening.
    void wait_for_waiting_screen() const
    {
        const Region middle { 312, 344, 712, 424 };
        Screenshot waiting = wait_for_screen([&](const Screenshot& shot) {
            LitCount lit_count = count_lit(shot, middle, lit);
            return lit_count.inside > 300 && lit_count.outside == 0;
        });
        ASSERT_GT(count_lit(waiting, middle, lit).inside, 300) << "no waiting screen";
    }

    [[nodiscard]] Screenshot wait_for_picture(const std::vector<DacPoint>& points) const
    {
        auto lines = expected_lines(points, SCREEN_WIDTH, SCREEN_HEIGHT);
        Screenshot shot = wait_for_screen(
            [&](const Screenshot& s) { return compare(s, lines).mismatches == 0; });
        Comparison comparison = compare(shot, lines);
        EXPECT_EQ(comparison.mismatches, 0U) << comparison.first_mismatches;
        EXPECT_GT(comparison.certain_line_pixels, 1000U);
        return shot;
    }

    std::string m_xdotool;
    std::filesystem::path m_folder;
};

TEST_F(WindowEndToEnd, WaitingScreenThenThePictureItsScreenshotThePanelAndTheTitle)
{
    auto application = start_application();

    // Small dim text in the middle of the window, and nothing anywhere else.
    Region middle { 312, 344, 712, 424 };
    Screenshot waiting = wait_for_screen([&](const Screenshot& shot) {
        LitCount lit_count = count_lit(shot, middle, lit);
        return lit_count.inside > 300 && lit_count.outside == 0;
    });
    LitCount lit_count = count_lit(waiting, middle, lit);
    EXPECT_GT(lit_count.inside, 300);
    EXPECT_EQ(lit_count.outside, 0);

    PictureClient client(CROSS);
    client.play();
    const std::string connected = "Connected to " + client.local_address().to_string() + "!\n";
    ASSERT_TRUE(application->wait_for_out(connected, STEP_TIMEOUT)) << application->out();
    Screenshot picture = wait_for_picture(CROSS);
    EXPECT_EQ(xdotool({ "search", "--name",
                  "^DAC emulator - " + client.local_address().to_string() + "$" }),
        0)
        << "no window titled with the client's address";

    press("s");
    const std::string saved = "Screenshot saved to ";
    ASSERT_TRUE(application->wait_for_out(connected + saved, STEP_TIMEOUT)) << application->out();
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] {
            application->pump();
            return application->out().ends_with("\n");
        },
        STEP_TIMEOUT));
    std::string path = application->out().substr((connected + saved).size());
    path.pop_back();
    EXPECT_TRUE(std::regex_match(path,
        std::regex(
            std::regex_replace(m_folder.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
            + R"(/dac-emulator-\d{8}-\d{6}\.png)")))
        << path;
    Screenshot png = read_png(path);
    ASSERT_EQ(png.width, SCREEN_WIDTH);
    ASSERT_EQ(png.height, SCREEN_HEIGHT);
    // The file holds the window's pixels as the screen shows them; the picture does not change
    // while the client plays it.
    Screenshot screen = take_screenshot(m_xwd, m_display->name());
    std::size_t differing = 0;
    for (std::size_t n = 0; n < png.pixels.size(); ++n)
        differing += png.pixels[n] != screen.pixels[n] ? 1 : 0;
    EXPECT_EQ(differing, 0U);
    EXPECT_EQ(png.pixels, picture.pixels);

    // The panel takes a column down the left and the picture goes beside it, 584 x 438 from
    // column 440 and row 165: the red line, which reaches into that column in the plain
    // picture, is all on the right of it, on rows 329 to 331 from column 589 to 875. Hidden
    // again, the picture is the plain one again.
    const Region red_beside { 580, 325, 885, 336 };
    press("Tab");
    Screenshot panel = wait_for_screen([&](const Screenshot& shot) {
        return count_lit(shot, red_beside, red).inside > 400
            && count_lit(shot, PANEL_COLUMN, red).inside == 0;
    });
    EXPECT_GT(count_lit(panel, red_beside, red).inside, 400);
    EXPECT_EQ(count_lit(panel, PANEL_COLUMN, red).inside, 0);
    EXPECT_GT(count_lit(panel, PANEL_COLUMN, lit).inside, 3000) << "no panel";
    EXPECT_GT(count_lit(picture, PANEL_COLUMN, red).inside, 300);
    press("Tab");
    (void)wait_for_picture(CROSS);

    EXPECT_EQ(client.problems(), std::vector<std::string> {});
    application->signal(SIGTERM);
    auto status = application->wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application->err();
    EXPECT_EQ(application->err(), "");
    EXPECT_EQ(application->out(), connected + saved + path + "\n");
}

// A still green point, lit for most of each frame, and a fast green line below it, joined by
// blanked moves that start and end where the lit points do. The exact view draws the line alone
// (a point held in place is a segment of no length); the beam view shows the point as the
// brightest thing on screen.
constexpr std::int16_t STILL_X = 8000;
constexpr std::int16_t STILL_Y = 8000;
// 140 pixels below the middle: the line's two rows are certain in the exact view's comparison.
constexpr std::int16_t LINE_Y = -11946;
constexpr std::int16_t LINE_END = 30000;

// Its 204 points would drain the default buffer in 7 frames; the largest buffer holds over five
// seconds (a sanitized feeder on a busy machine has been held up for three).
constexpr std::size_t BEAM_BUFFER_CAPACITY = 65535;

std::vector<DacPoint> still_point_and_fast_line()
{
    std::vector<DacPoint> points;
    points.insert(points.end(), 150, point(STILL_X, STILL_Y, 0, FULL, 0));
    points.insert(points.end(), 4, point(STILL_X, STILL_Y, 0, 0, 0));
    points.insert(points.end(), 8, point(-LINE_END, LINE_Y, 0, 0, 0));
    for (int k = 0; k < 30; ++k)
        points.push_back(point(
            static_cast<std::int16_t>(-LINE_END + 2 * LINE_END * k / 29), LINE_Y, 0, FULL, 0));
    points.insert(points.end(), 4, point(LINE_END, LINE_Y, 0, 0, 0));
    points.insert(points.end(), 8, point(STILL_X, STILL_Y, 0, 0, 0));
    return points;
}

// Where a DAC position lands on the 1024 x 768 screen, as the exact view maps it.
int screen_x(std::int16_t x)
{
    return static_cast<int>(x / 32767.0 * SCREEN_WIDTH * 0.5 + SCREEN_WIDTH * 0.5);
}

int screen_y(std::int16_t y)
{
    return static_cast<int>(SCREEN_HEIGHT * 0.5 - y / 32767.0 * SCREEN_HEIGHT * 0.5);
}

// The brightest green within `reach` pixels of a pixel.
int brightest_green(const Screenshot& shot, int x, int y, int reach)
{
    int brightest = 0;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            brightest = std::max<int>(brightest, shot.at(x + dx, y + dy).g);
    return brightest;
}

struct Brightness {
    int still { 0 };
    // The dimmest of the brightest across the line, over its middle half: every part of it lit.
    int line { 255 };
};

Brightness beam_brightness(const Screenshot& shot)
{
    Brightness found;
    found.still = brightest_green(shot, screen_x(STILL_X), screen_y(STILL_Y), 3);
    for (int x = screen_x(-LINE_END / 2); x <= screen_x(LINE_END / 2); x += 8)
        found.line = std::min(found.line, brightest_green(shot, x, screen_y(LINE_Y), 4));
    return found;
}

bool shows_the_beam(const Screenshot& shot)
{
    Brightness brightness = beam_brightness(shot);
    return brightness.still >= 250 && brightness.line > 20 && brightness.line < 200;
}

TEST_F(WindowEndToEnd, VSwitchesToTheBeamViewWhereAStillPointOutshinesAFastLineAndBack)
{
    const std::vector<DacPoint> picture = still_point_and_fast_line();
    auto application = start_application({ "--capacity", std::to_string(BEAM_BUFFER_CAPACITY) });
    wait_for_waiting_screen();
    PictureClient client(picture, BEAM_BUFFER_CAPACITY);
    client.play();
    ASSERT_TRUE(application->wait_for_out("Connected to ", STEP_TIMEOUT)) << application->out();
    // Exact lines: the line, and nothing where the point is held.
    Screenshot exact = wait_for_picture(picture);
    EXPECT_EQ(brightest_green(exact, screen_x(STILL_X), screen_y(STILL_Y), 3), 0);

    press("v");
    Screenshot beam = wait_for_screen(shows_the_beam);
    Brightness brightness = beam_brightness(beam);
    EXPECT_GE(brightness.still, 250);
    EXPECT_GT(brightness.line, 20) << "the fast line does not show";
    EXPECT_LT(brightness.line, 200) << "the fast line is as bright as the still point";
    // The still point is marked as a dwell spot: red around it, where nothing red is played.
    std::size_t red = 0;
    for (int y = screen_y(STILL_Y) - 20; y <= screen_y(STILL_Y) + 20; ++y)
        for (int x = screen_x(STILL_X) - 20; x <= screen_x(STILL_X) + 20; ++x)
            red += beam.at(x, y).r > 200 && beam.at(x, y).g < 60 ? 1 : 0;
    EXPECT_GT(red, 40U);

    press("v");
    (void)wait_for_picture(picture);

    EXPECT_EQ(client.problems(), std::vector<std::string> {});
    stop(*application);
}

TEST_F(WindowEndToEnd, StartsInTheBeamViewWhenAskedAndTakesItsSettings)
{
    const std::vector<DacPoint> picture = still_point_and_fast_line();
    auto application = start_application({ "--capacity", std::to_string(BEAM_BUFFER_CAPACITY),
        "--view", "beam", "--scanner-kpps", "30", "--persistence-ms", "40", "--exposure", "10" });
    wait_for_waiting_screen();
    PictureClient client(picture, BEAM_BUFFER_CAPACITY);
    client.play();
    ASSERT_TRUE(application->wait_for_out("Connected to ", STEP_TIMEOUT)) << application->out();
    // The afterglow builds up over the first frames, and more slowly on a loaded machine: the
    // exposure is compared against the settled picture, alike in every screenshot over half a
    // second. Two shots in a row are not enough: a starved window may not redraw between them.
    struct Run {
        Clock::time_point since;
        int line { 0 };
        int shots { 0 };
    };
    std::optional<Run> alike;
    Screenshot beam = wait_for_screen([&](const Screenshot& shot) {
        if (!shows_the_beam(shot)) {
            alike.reset();
            return false;
        }
        const int line = beam_brightness(shot).line;
        if (!alike || std::abs(line - alike->line) > 2)
            alike = Run { Clock::now(), line, 0 };
        ++alike->shots;
        return alike->shots >= 3 && Clock::now() - alike->since >= 500ms;
    });
    EXPECT_TRUE(shows_the_beam(beam));

    // A lower exposure dims the line; the still point stays saturated.
    press("bracketleft");
    press("bracketleft");
    Screenshot dimmer = wait_for_screen([&](const Screenshot& shot) {
        return beam_brightness(shot).line < beam_brightness(beam).line - 20;
    });
    EXPECT_LT(beam_brightness(dimmer).line, beam_brightness(beam).line - 20);
    EXPECT_GE(beam_brightness(dimmer).still, 240);

    press("v");
    (void)wait_for_picture(picture);
    EXPECT_EQ(client.problems(), std::vector<std::string> {});
    stop(*application);
}

// Once the client has gone and its light has faded, the beam view keeps its panel with the
// session's final figures, as the exact view does, also when it is hidden and shown again.
TEST_F(WindowEndToEnd, TheBeamViewKeepsItsPanelOnceTheClientHasGone)
{
    auto application = start_application({ "--view", "beam" });
    wait_for_waiting_screen();
    {
        PictureClient client(CROSS);
        client.play();
        ASSERT_TRUE(application->wait_for_out("Connected to ", STEP_TIMEOUT)) << application->out();
        press("Tab");
        Screenshot playing = wait_for_screen([&](const Screenshot& shot) {
            return count_lit(shot, PANEL_COLUMN, lit).inside > 3000
                && count_lit(shot, BESIDE_THE_PANEL, lit).inside > 300;
        });
        ASSERT_GT(count_lit(playing, BESIDE_THE_PANEL, lit).inside, 300) << "no beam picture";
        client.disconnect();
        EXPECT_EQ(client.problems(), std::vector<std::string> {});
    }
    ASSERT_TRUE(application->wait_for_out("Stream shutdown.\n", STEP_TIMEOUT))
        << application->out();
    auto panel_alone = [&](const Screenshot& shot) {
        return count_lit(shot, PANEL_COLUMN, lit).inside > 3000
            && count_lit(shot, BESIDE_THE_PANEL, lit).inside == 0;
    };
    Screenshot faded = wait_for_screen(panel_alone);
    EXPECT_TRUE(panel_alone(faded)) << "no panel beside a dark picture";
    // Redrawn with no light left at all.
    press("Tab");
    press("Tab");
    Screenshot shown_again = wait_for_screen(panel_alone);
    EXPECT_GT(count_lit(shown_again, PANEL_COLUMN, lit).inside, 3000) << "the panel has gone";
    stop(*application);
}

// Settings out of range end the program at once, before any window or socket: status 2, one line
// that says what was wrong and one that says where the help is.
TEST_F(WindowEndToEnd, ASettingOutOfRangeIsAUsageError)
{
    auto application = start_application({ "--scanner-kpps", "0" });
    auto status = application->wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_EQ(application->err(),
        "visualiser: option '--scanner-kpps': expected a number from 1 to 200, got '0'\n"
        "Try 'visualiser --help'.\n");
    EXPECT_EQ(application->out(), "");
}

// A rig of four DACs: 2 x 2 tiles on the 1024 x 768 screen, DAC k's from the left and the top in
// reading order.
constexpr int RIG = 4;

Region tile_region(int k)
{
    const int left = (k % 2) * SCREEN_WIDTH / 2;
    const int top = (k / 2) * SCREEN_HEIGHT / 2;
    return Region { left, top, left + SCREEN_WIDTH / 2, top + SCREEN_HEIGHT / 2 };
}

net::Ipv4Address rig_address(int k)
{
    return net::Ipv4Address { { 127, 0, 0, static_cast<std::uint8_t>(k + 1) } };
}

// Each DAC's client draws a square in a colour of its own, none of them the grey of the tiles'
// text and frames.
// I opens the interlock of the DAC shown: the client's next answers carry its flags and the window
// shows the emergency stop; a second I closes it, and the stop stays until the client clears it.
TEST_F(WindowEndToEnd, IOpensTheInterlockWhichTheClientSeesAndTheWindowShowsAsAnEmergencyStop)
{
    using quorvane::dac::LightEngineFlags;
    auto application = start_application();
    wait_for_waiting_screen();
    PictureClient client(CROSS);
    client.play();
    (void)wait_for_picture(CROSS);
    const auto band = [](const Screenshot& shot) {
        return count_lit(shot, { 0, 0, SCREEN_WIDTH, 20 }, red).inside > SCREEN_WIDTH * 10;
    };
    ASSERT_FALSE(band(screenshot()));

    press("i");
    const auto flags_become = [&](LightEngineFlags flags) {
        return quorvane::tests::wait_until(
            [&] { return client.light_engine_flags() == flags.bits(); }, STEP_TIMEOUT);
    };
    EXPECT_TRUE(flags_become(LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT
        | LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE))
        << client.light_engine_flags();
    EXPECT_TRUE(band(wait_for_screen(band))) << "no emergency-stop band";

    press("i");
    EXPECT_TRUE(flags_become(LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT))
        << client.light_engine_flags();
    client.disconnect();
    application->signal(SIGTERM);
    auto status = application->wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application->err();
    EXPECT_EQ(application->err(), "fault: interlock open\nfault: interlock closed\n");
}

struct RigColour {
    std::uint16_t r;
    std::uint16_t g;
    std::uint16_t b;
    bool (*shows)(Rgb8);
};

const RigColour RIG_COLOURS[RIG] = {
    { FULL, 0, 0, red },
    { 0, FULL, 0, [](Rgb8 p) { return p.g > 200 && p.r < 60 && p.b < 60; } },
    { 0, 0, FULL, [](Rgb8 p) { return p.b > 200 && p.r < 60 && p.g < 60; } },
    { FULL, FULL, 0, [](Rgb8 p) { return p.r > 200 && p.g > 200 && p.b < 60; } },
};

std::vector<DacPoint> square(const RigColour& colour)
{
    const std::int16_t e = 16000;
    return { point(-e, -e, colour.r, colour.g, colour.b),
        point(e, -e, colour.r, colour.g, colour.b), point(e, e, colour.r, colour.g, colour.b),
        point(-e, e, colour.r, colour.g, colour.b), point(-e, -e, 0, 0, 0) };
}

// The selected tile's frame, light blue; the others' are grey.
bool selected_frame(Rgb8 pixel)
{
    return pixel.b > 150 && pixel.g > pixel.r + 30 && pixel.b > pixel.g + 20;
}

// Every DAC's square in its own tile and nowhere else.
bool each_square_in_its_tile(const Screenshot& shot)
{
    for (int k = 0; k < RIG; ++k) {
        LitCount square = count_lit(shot, tile_region(k), RIG_COLOURS[k].shows);
        if (square.inside < 500 || square.outside != 0)
            return false;
    }
    return true;
}

TEST_F(WindowEndToEnd, FourDacsShowTheirClientsInTilesOfTheirOwnToSelectShowAndZoom)
{
    auto application = start_application({ "--dacs", "4" });
    // Each tile waits for its client in its middle.
    const auto waiting = [](const Screenshot& shot) {
        for (int k = 0; k < RIG; ++k) {
            const Region tile = tile_region(k);
            const Region middle { tile.left + 100, tile.top + 150, tile.right - 100,
                tile.bottom - 150 };
            if (count_lit(shot, middle, lit).inside < 300)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(waiting(wait_for_screen(waiting))) << "no tile waits for its client";
    std::vector<std::unique_ptr<PictureClient>> clients;
    std::string connected;
    for (int k = 0; k < RIG; ++k) {
        clients.push_back(
            std::make_unique<PictureClient>(square(RIG_COLOURS[k]), 1800, rig_address(k)));
        clients.back()->play();
        connected += "DAC " + rig_address(k).to_string() + ": Connected to "
            + clients.back()->local_address().to_string() + "!\n";
        ASSERT_TRUE(application->wait_for_out(connected, STEP_TIMEOUT)) << application->out();
    }
    Screenshot tiles = wait_for_screen(each_square_in_its_tile);
    ASSERT_TRUE(each_square_in_its_tile(tiles));
    EXPECT_EQ(xdotool({ "search", "--name", "^DAC emulator - 4 DACs$" }), 0)
        << "no window titled with the number of DACs";

    // The first tile is selected at first; 3 selects the third.
    const auto selection_in = [](int k) {
        return [k](const Screenshot& shot) {
            LitCount frame = count_lit(shot, tile_region(k), selected_frame);
            return frame.inside > 1000 && frame.outside == 0;
        };
    };
    EXPECT_TRUE(selection_in(0)(tiles));
    press("3");
    Screenshot third = wait_for_screen(selection_in(2));
    EXPECT_TRUE(selection_in(2)(third));

    // The panel takes the column down the left and the tiles go beside it, each square still in
    // a tile of its own.
    press("Tab");
    // The tiles on the left light the column by themselves until they move.
    const auto beside_the_panel = [](const Screenshot& shot) {
        for (int k = 0; k < RIG; ++k) {
            LitCount square = count_lit(shot, BESIDE_THE_PANEL, RIG_COLOURS[k].shows);
            if (square.inside < 200 || square.outside != 0)
                return false;
        }
        return count_lit(shot, PANEL_COLUMN, lit).inside > 1000;
    };
    EXPECT_TRUE(beside_the_panel(wait_for_screen(beside_the_panel)));
    press("Tab");
    (void)wait_for_screen(each_square_in_its_tile);

    // Zoomed, the third DAC's square fills the window as one DAC's would, and the others are
    // hidden; zoomed out, the tiles are back.
    press("z");
    const auto zoomed = [](const Screenshot& shot) {
        for (int k = 0; k < RIG; ++k) {
            if (k != 2 && count_lit(shot, tile_region(k), RIG_COLOURS[k].shows).inside > 0)
                return false;
        }
        return count_lit(shot, tile_region(2), RIG_COLOURS[2].shows).outside > 1000;
    };
    Screenshot zoom = wait_for_screen(zoomed);
    EXPECT_TRUE(zoomed(zoom));
    press("z");
    EXPECT_TRUE(each_square_in_its_tile(wait_for_screen(each_square_in_its_tile)));

    for (auto& client : clients)
        EXPECT_EQ(client->problems(), std::vector<std::string> {});
    stop(*application);
    EXPECT_EQ(application->out(), connected);
}

struct RefusedRig {
    const char* name;
    std::vector<std::string> arguments;
    // Held by the test while the program starts.
    std::optional<net::SocketAddressV4> tcp_port;
    const char* line;
};

// Refused before any DAC starts or the window opens: status 1, one line naming the address and
// the option that gave it, and no DAC announces itself.
TEST_F(WindowEndToEnd, RefusesAnAddressNotOfThisMachineOrTakenBeforeAnyPortIsBound)
{
    static const std::vector<RefusedRig> cases = {
        { "an address of another machine", { "--address", "127.0.0.1", "--address", "10.1.2.3" },
            std::nullopt,
            "visualiser: 10.1.2.3 (from --address) is not an address of this machine\n" },
        { "a listener's port held", { "--dacs", "4" },
            net::SocketAddressV4 { rig_address(2), 7765 },
            "visualiser: 127.0.0.3 (from --dacs 4) is taken: bind 127.0.0.3:7765: Address "
            "already in use\n" },
    };
    network_support::DatagramReceiver receiver({ net::Ipv4Address::UNSPECIFIED, 7654 });
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<net::TcpListener> held;
        if (row.tcp_port)
            held.emplace(quorvane::tests::must(net::TcpListener::bind(*row.tcp_port)));
        auto application = start_application(row.arguments);
        auto status = application->wait_for_exit(EXIT_TIMEOUT);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        EXPECT_EQ(application->err(), row.line);
        EXPECT_EQ(application->out(), "");
        EXPECT_FALSE(receiver.next(0ms)) << "a DAC announced itself";
    }
}

// An address taken off the machine while its DAC runs: that DAC says so once, and the other goes
// on announcing itself and drawing its client's picture.
TEST_F(WindowEndToEnd, ADacWhoseAddressGoesAwaySaysSoOnceAndTheOtherGoesOn)
{
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo"), 0);
    const net::Ipv4Address staying { { 10, 9, 0, 1 } };
    const net::Ipv4Address going { { 10, 9, 0, 2 } };
    network_support::AnnouncementCounter announcements;
    auto application = start_application({ "--address", "10.9.0.1", "--address", "10.9.0.2" });
    const auto hear = [&](net::Ipv4Address from, int count) {
        return announcements.hear(from, count, STEP_TIMEOUT);
    };
    ASSERT_TRUE(hear(staying, 1) && hear(going, 1)) << application->err();

    ASSERT_EQ(std::system("ip addr del 10.9.0.2/32 dev lo"), 0);
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] {
            application->pump();
            return application->err().find('\n') != std::string::npos;
        },
        STEP_TIMEOUT));
    // Three more announcements of the other take two seconds at least: time for more lines.
    const int before = announcements.heard(staying);
    ASSERT_TRUE(hear(staying, before + 3));
    PictureClient client(square(RIG_COLOURS[0]), 1800, staying);
    client.play();
    (void)wait_for_screen([&](const Screenshot& shot) {
        return count_lit(shot, tile_region(0), RIG_COLOURS[0].shows).inside > 500;
    });
    EXPECT_GT(count_lit(screenshot(), tile_region(0), RIG_COLOURS[0].shows).inside, 500);

    application->signal(SIGTERM);
    auto status = application->wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application->err();
    EXPECT_EQ(application->err(),
        "DAC 10.9.0.2: broadcast failed: sendto 255.255.255.255:7654: Network is unreachable "
        "(10.9.0.2 is no longer an address of this machine); retrying every second\n");
}

}
}
