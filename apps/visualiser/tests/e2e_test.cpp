// The visualiser as its users meet it: the real binary, its window on a virtual X display, laser
// clients on loopback, all inside a private network namespace so that its broadcasts stay there.

#include "e2e/expected_screen.h"
#include "e2e/on_virtual_display.h"
#include "e2e/picture_client.h"
#include "e2e/pictures.h"
#include "e2e/sanitizer_options.h"
#include "e2e/screen.h"

#include <quorvane/ports.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/process.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using network_support::DatagramReceiver;
using Clock = std::chrono::steady_clock;

constexpr Rgb8 BLACK { 0, 0, 0 };
constexpr Rgb8 RED { 255, 0, 0 };
constexpr Rgb8 GREEN { 0, 255, 0 };
constexpr Rgb8 BLUE { 0, 0, 255 };
constexpr Rgb8 YELLOW { 255, 255, 0 };

// Sanitized builds start slowly and the machine may be busy with other tests: deadlines are
// generous, and a passing run never waits for them.
constexpr auto START_TIMEOUT = 60s;
constexpr auto STEP_TIMEOUT = 30s;
// Ending is the one thing that must be quick whatever the build.
constexpr auto EXIT_TIMEOUT = 10s;

// A blue diagonal through the centre of the window, a blank move, and a yellow horizontal line:
// y = -19968 is row 384 + 234.003, so it covers rows 617 and 618, from column 699.5 to 887.0.
const std::vector<DacPoint> STEP {
    point(-24000, -24000, 0, 0, FULL),
    point(8000, 8000, 0, 0, 0),
    point(12000, -19968, FULL, FULL, 0),
    point(24000, -19968, 0, 0, 0),
};

// A cyan stroke drawn in eight steps and retraced dark in five, as clients draw text or repeat a
// stroke: the dark return runs along the lit line, over its points and between them.
std::vector<DacPoint> retrace()
{
    constexpr int FROM_X = -24000;
    constexpr int FROM_Y = -12000;
    constexpr int TO_X = 24000;
    constexpr int TO_Y = 12000;
    auto along = [](int step, int steps, std::uint16_t level) {
        return point(static_cast<std::int16_t>(FROM_X + (TO_X - FROM_X) * step / steps),
            static_cast<std::int16_t>(FROM_Y + (TO_Y - FROM_Y) * step / steps), 0, level, level);
    };
    std::vector<DacPoint> points;
    for (int step = 0; step < 8; ++step)
        points.push_back(along(step, 8, FULL));
    for (int step = 5; step >= 0; --step)
        points.push_back(along(step, 5, 0));
    return points;
}

const std::vector<DacPoint> RETRACE = retrace();

// The default DAC's announcement: MAC 12:34:56:78:9A:BC, revisions 0, buffer capacity 1800,
// maximum rate 100000, and the initial all-zero status.
const std::vector<std::uint8_t> ANNOUNCEMENT { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x00, 0x00, 0x00,
    0x00, 0x08, 0x07, 0xA0, 0x86, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0 };

const std::array<std::uint8_t, 22> GREETING { 0x61, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0 };

std::string connected_line(net::SocketAddressV4 client)
{
    return "Connected to " + client.to_string() + "!\n";
}

// A client that connects, takes its greeting and leaves at once. Its own address, or why it was
// not greeted within `timeout`.
std::expected<net::SocketAddressV4, std::string> short_session(std::chrono::milliseconds timeout)
{
    auto connection
        = net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, quorvane::protocol::DAC_PORT });
    if (!connection)
        return std::unexpected("connect: " + connection.error().to_string());
    if (auto set = connection->set_read_timeout(timeout); !set)
        return std::unexpected("set the read timeout: " + set.error().to_string());
    std::array<std::uint8_t, 22> greeting {};
    if (auto read = connection->read_exact(greeting); !read)
        return std::unexpected("read the greeting: " + read.error().to_string());
    if (greeting != GREETING)
        return std::unexpected(std::string("a greeting other than ACK"));
    auto local = connection->local_addr();
    if (!local)
        return std::unexpected("local address: " + local.error().to_string());
    return *local;
}

// How what the application printed compares with the lines it was to print, in order: each line
// printed is either the next line due, or a notice of how many of the next ones were dropped.
struct ConsoleLines {
    std::size_t kept { 0 };
    std::size_t dropped { 0 };
    // Empty when everything printed followed the lines due.
    std::string problem;
};

// The count of a notice "N console lines dropped" ("1 console line dropped"), or nothing.
std::optional<std::size_t> dropped_notice(std::string_view line)
{
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 9)
        return std::nullopt;
    std::size_t count = std::stoul(std::string(line.substr(0, digits)));
    std::string_view rest = line.substr(digits);
    if (rest != (count == 1 ? " console line dropped" : " console lines dropped") || count == 0)
        return std::nullopt;
    return count;
}

ConsoleLines follow_lines(const std::string& out, const std::vector<std::string>& due)
{
    ConsoleLines result;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(out.data() + start, end - start);
        std::size_t position = result.kept + result.dropped;
        if (position < due.size() && line == due[position]) {
            ++result.kept;
            continue;
        }
        if (auto count = dropped_notice(line); count && position + *count <= due.size()) {
            result.dropped += *count;
            continue;
        }
        result.problem = "printed line " + std::to_string(result.kept + 1) + " is \""
            + std::string(line) + "\" where \""
            + (position < due.size() ? due[position] : std::string("nothing more")) + "\" was due";
        return result;
    }
    if (start != out.size())
        result.problem = "the output ends inside a line";
    return result;
}

class VisualiserEndToEnd : public OnVirtualDisplay {
protected:
    void SetUp() override
    {
        OnVirtualDisplay::SetUp();
        if (!set_up())
            return;
        // Bound before the application starts, so that its first announcement is caught too.
        m_announcements = std::make_unique<DatagramReceiver>(net::SocketAddressV4 {
            net::Ipv4Address::UNSPECIFIED, quorvane::protocol::DISCOVERY_PORT });
    }

    [[nodiscard]] std::unique_ptr<Process> start_application(
        StandardOutput standard_output = StandardOutput::Collected) const
    {
        return std::make_unique<Process>(
            std::vector<std::string> { VISUALISER_PATH }, environment(), -1, standard_output);
    }

    void expect_announcement()
    {
        auto datagram = m_announcements->next(START_TIMEOUT);
        ASSERT_TRUE(datagram) << "no announcement within the deadline";
        EXPECT_EQ(datagram->bytes, ANNOUNCEMENT);
        // From the broadcaster's port. The sender's address says nothing here: a broadcast over
        // this namespace's loopback arrives from 0.0.0.0.
        EXPECT_EQ(datagram->from.port, quorvane::protocol::BROADCASTER_PORT);
    }

    // Forgets the announcements received so far, so that the next one is a fresh one.
    void drain_announcements()
    {
        while (m_announcements->next(1ms)) { }
    }

    // Takes screenshots until the screen shows `points` as the window draws them, or the
    // deadline passes; then the comparison must have found nothing amiss. With no time to wait,
    // the first screenshot must show them.
    [[nodiscard]] Screenshot wait_for_picture(const std::vector<DacPoint>& points,
        const std::string& name, std::chrono::milliseconds timeout = STEP_TIMEOUT)
    {
        auto lines = expected_lines(points, SCREEN_WIDTH, SCREEN_HEIGHT);
        auto deadline = Clock::now() + timeout;
        for (;;) {
            Screenshot shot = screenshot();
            Comparison comparison = compare(shot, lines);
            if (comparison.mismatches == 0 || Clock::now() >= deadline) {
                keep_for_people(shot, name, comparison.mismatches != 0);
                EXPECT_EQ(comparison.mismatches, 0U) << comparison.first_mismatches;
                // Both pictures have over a thousand pixels well inside their coloured lines: the
                // comparison was not of a blank screen against nothing.
                EXPECT_GT(comparison.certain_line_pixels, 1000U);
                return shot;
            }
        }
    }

    // A failed comparison keeps its screenshot for people to look at; so does every one when
    // QUORVANE_E2E_SCREENSHOTS names a directory.
    static void keep_for_people(const Screenshot& shot, const std::string& name, bool failed)
    {
        const char* directory = std::getenv("QUORVANE_E2E_SCREENSHOTS");
        if (directory == nullptr && !failed)
            return;
        std::string path
            = (directory != nullptr ? std::string(directory) + "/" : ::testing::TempDir())
            + "visualiser_e2e_" + name + ".ppm";
        save_ppm(shot, path);
        std::cout << "screenshot of " << name << ": " << path << "\n";
    }

    // SIGTERM, which SDL turns into the same quit as closing the window.
    static void expect_clean_end(Process& application)
    {
        auto sent = Clock::now();
        application.signal(SIGTERM);
        auto status = application.wait_for_exit(EXIT_TIMEOUT);
        ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after SIGTERM";
        std::cout
            << "ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
            << " ms after SIGTERM\n";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status << ", standard error:\n"
            << application.err();
        // The only line the system itself writes there is the output processor's underflow, and
        // the clients here never let the buffer run dry; the libraries loaded on this image
        // write nothing there either.
        EXPECT_EQ(application.err(), "");
    }

    std::unique_ptr<DatagramReceiver> m_announcements;
};

TEST_F(VisualiserEndToEnd, AnnouncesGreetsAndDrawsEachClientsPictureInTurn)
{
    auto application = start_application();
    expect_announcement();

    auto first = std::make_unique<PictureClient>(CROSS);
    EXPECT_EQ(first->greeting(), GREETING);
    first->play();
    const std::string first_connected = connected_line(first->local_address());
    ASSERT_TRUE(application->wait_for_out(first_connected, STEP_TIMEOUT)) << application->out();

    Screenshot cross = wait_for_picture(CROSS, "cross");
    EXPECT_EQ(cross.at(512, 289), RED);
    EXPECT_EQ(cross.at(512, 290), RED);
    EXPECT_EQ(cross.at(512, 288), BLACK);
    EXPECT_EQ(cross.at(512, 291), BLACK);
    EXPECT_EQ(cross.at(386, 450), GREEN);
    EXPECT_EQ(cross.at(387, 450), GREEN);
    EXPECT_EQ(cross.at(385, 450), BLACK);
    EXPECT_EQ(cross.at(388, 450), BLACK);
    // Where they cross, the green line is drawn last.
    EXPECT_EQ(cross.at(386, 290), GREEN);
    EXPECT_EQ(cross.at(512, 384), BLACK);
    EXPECT_EQ(cross.at(0, 0), BLACK);
    EXPECT_EQ(cross.at(1023, 767), BLACK);

    first->disconnect();
    EXPECT_EQ(first->problems(), std::vector<std::string> {});
    EXPECT_EQ(first->ended_by(), std::nullopt);
    ASSERT_TRUE(application->wait_for_out(first_connected + "Stream shutdown.\n", STEP_TIMEOUT))
        << application->out();
    // The last frame stays on screen after its client has gone: it is there at once, and still
    // there at the next announcement, up to a second later.
    (void)wait_for_picture(CROSS, "cross_after_its_client", 0ms);
    drain_announcements();
    expect_announcement();
    (void)wait_for_picture(CROSS, "cross_a_while_after_its_client", 0ms);

    auto second = std::make_unique<PictureClient>(STEP);
    EXPECT_EQ(second->greeting(), GREETING);
    second->play();
    const std::string second_connected = connected_line(second->local_address());
    ASSERT_TRUE(application->wait_for_out(second_connected, STEP_TIMEOUT)) << application->out();

    Screenshot step = wait_for_picture(STEP, "step");
    EXPECT_EQ(step.at(512, 384), BLUE);
    EXPECT_EQ(step.at(511, 383), BLUE);
    EXPECT_EQ(step.at(512, 380), BLACK);
    EXPECT_EQ(step.at(800, 617), YELLOW);
    EXPECT_EQ(step.at(800, 618), YELLOW);
    EXPECT_EQ(step.at(800, 616), BLACK);
    EXPECT_EQ(step.at(800, 619), BLACK);
    // Nothing is left of the first picture.
    EXPECT_EQ(step.at(512, 290), BLACK);
    EXPECT_EQ(step.at(386, 450), BLACK);

    // Ends while the second client is streaming.
    expect_clean_end(*application);
    EXPECT_EQ(application->out(), first_connected + "Stream shutdown.\n" + second_connected);
    EXPECT_EQ(second->problems(), std::vector<std::string> {});
    // Its client sees the connection end with the process.
    EXPECT_TRUE(quorvane::tests::wait_until([&] { return second->ended_by().has_value(); }, 5s));
}

TEST_F(VisualiserEndToEnd, ALitLineWithADarkReturnAlongItStaysWholeInEveryScreenshot)
{
    auto application = start_application();
    expect_announcement();
    PictureClient client(RETRACE);
    client.play();
    ASSERT_TRUE(application->wait_for_out(connected_line(client.local_address()), STEP_TIMEOUT))
        << application->out();

    // 21 places spread along the lit stroke, from its first point to its last, each inside the
    // pixel it falls in: that pixel's centre is at most 0.71 px from the line, within its half
    // width of 1.
    auto lit = expected_lines(RETRACE, SCREEN_WIDTH, SCREEN_HEIGHT);
    ASSERT_EQ(lit.size(), 8U);
    std::vector<std::pair<int, int>> places;
    for (int k = 0; k < 21; ++k) {
        double t = (k + 0.5) / 21.0;
        places.emplace_back(static_cast<int>(lit.front().x0 + (lit.back().x1 - lit.front().x0) * t),
            static_cast<int>(lit.front().y0 + (lit.back().y1 - lit.front().y0) * t));
    }
    constexpr Rgb8 CYAN { 0, 255, 255 };
    auto expect_whole = [&](const Screenshot& shot) {
        int dark = 0;
        for (auto [x, y] : places) {
            if (!(shot.at(x, y) == CYAN) && ++dark <= 3)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << to_string(shot.at(x, y));
        }
        EXPECT_EQ(dark, 0) << "of " << places.size() << " places along the line";
    };

    expect_whole(wait_for_picture(RETRACE, "retrace"));
    // The client keeps the frames coming; the screenshots taken at once after that one, each of
    // whatever frame is on screen by then, show the whole line as well.
    for (int shot = 0; shot < 10; ++shot) {
        SCOPED_TRACE("screenshot " + std::to_string(shot));
        expect_whole(wait_for_picture(RETRACE, "retrace_" + std::to_string(shot), 0ms));
    }
    EXPECT_EQ(client.problems(), std::vector<std::string> {});
    expect_clean_end(*application);
}

// Standard output a pipe that nobody reads, as under a service manager that does not drain it or
// in a terminal paused with Ctrl-S: it fills after about 1400 sessions' lines. The window's thread
// must still take every stream and release it, and the lines that the console could not take in
// time are dropped and counted, never reordered. A session takes one update of the window, about
// 17 ms, so this runs for about a minute.
TEST_F(VisualiserEndToEnd, ServesItsThreeThousandthSessionWithStandardOutputAPipeNobodyReads)
{
    auto application = start_application(StandardOutput::LeftUnread);
    expect_announcement();
    std::vector<std::string> due;
    auto session = [&] {
        auto client = short_session(STEP_TIMEOUT);
        if (client) {
            due.push_back("Connected to " + client->to_string() + "!");
            due.push_back("Stream shutdown.");
        }
        return client;
    };
    for (int n = 1; n <= 3000; ++n) {
        auto client = session();
        ASSERT_TRUE(client) << "session " << n << ": " << client.error();
    }
    // Greeted only once the window's thread has shut the 3000th stream down and released it.
    auto next = session();
    ASSERT_TRUE(next) << "the session after the 3000th: " << next.error();
    // A blocked write stops with less than a page free.
    EXPECT_GE(application->out_pipe_unread() + 4096, application->out_pipe_capacity())
        << "the pipe never filled";

    // Once the pipe is read again, the console catches up: a new client's lines come out last.
    application->collect_out();
    bool caught_up = false;
    for (int attempt = 0; attempt < 5 && !caught_up; ++attempt) {
        auto probe = session();
        ASSERT_TRUE(probe) << probe.error();
        caught_up = application->wait_for_out_ending(
            connected_line(*probe) + "Stream shutdown.\n", STEP_TIMEOUT / 5);
    }
    EXPECT_TRUE(caught_up) << "the output ends with:\n"
                           << application->out().substr(application->out().size()
                                  - std::min<std::size_t>(application->out().size(), 400));
    expect_clean_end(*application);

    ConsoleLines lines = follow_lines(application->out(), due);
    EXPECT_EQ(lines.problem, "");
    EXPECT_EQ(lines.kept + lines.dropped, due.size());
    // The pipe and the console's queue hold far fewer than the 6000 lines printed while nobody
    // read, so some were dropped, and the notices say how many.
    EXPECT_GT(lines.dropped, 0U);
    std::cout << due.size() << " lines due: " << lines.kept << " printed, " << lines.dropped
              << " dropped\n";
}

// Closing the window while the console still holds lines that standard output cannot take: the
// application waits for them only briefly, then ends as always.
TEST_F(VisualiserEndToEnd, EndsAtOnceWhenStandardOutputCannotTakeTheLinesStillQueued)
{
    auto application = start_application(StandardOutput::LeftUnread);
    // One page, so that a few dozen sessions fill it.
    application->resize_out_pipe(4096);
    const std::size_t capacity = application->out_pipe_capacity();
    expect_announcement();
    std::vector<std::string> due;
    std::size_t bytes_due = 0;
    for (int n = 1; n <= 200; ++n) {
        auto client = short_session(STEP_TIMEOUT);
        ASSERT_TRUE(client) << "session " << n << ": " << client.error();
        due.push_back("Connected to " + client->to_string() + "!");
        due.push_back("Stream shutdown.");
        bytes_due += due[due.size() - 2].size() + due.back().size() + 2;
    }
    ASSERT_GT(bytes_due, 2 * capacity);

    expect_clean_end(*application);
    application->collect_out();
    application->pump();
    // What was printed is what the pipe held, in order; the rest was left behind.
    EXPECT_LE(application->out().size(), capacity);
    ConsoleLines lines = follow_lines(application->out(), due);
    EXPECT_EQ(lines.problem, "");
    EXPECT_GT(lines.kept, 0U);
    EXPECT_LT(lines.kept + lines.dropped, due.size());
}

TEST_F(VisualiserEndToEnd, ASecondInstanceStopsAtStartUpWithTheAddressInUseError)
{
    auto application = start_application();
    expect_announcement();
    PictureClient client(CROSS);
    client.play();
    ASSERT_TRUE(application->wait_for_out(connected_line(client.local_address()), STEP_TIMEOUT));
    (void)wait_for_picture(CROSS, "cross_before_the_second_instance");

    auto second = start_application();
    auto status = second->wait_for_exit(START_TIMEOUT);
    ASSERT_TRUE(status) << "the second instance still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "wait status " << *status;
    EXPECT_EQ(second->err(),
        "visualiser: failed to create the DAC emulator: bind 0.0.0.0:9001: Address already in use "
        "(another DAC emulator may be running in this network namespace: give each its own "
        "address, or run this one in a private network namespace) (address in use)\n");
    EXPECT_EQ(second->out(), "");

    // The first goes on as before: announcing, drawing its client's picture, answering it.
    drain_announcements();
    expect_announcement();
    (void)wait_for_picture(CROSS, "cross_after_the_second_instance");
    EXPECT_EQ(client.problems(), std::vector<std::string> {});
    expect_clean_end(*application);
}

// The application where no display can be reached, as on a server or in an ssh session: no X
// server, no Wayland compositor, and SDL left to pick its driver by itself.
class VisualiserWithoutDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!network_support::in_private_network_namespace())
            GTEST_SKIP() << "no private network namespace could be made: the application may "
                            "broadcast to 255.255.255.255 and is only started inside one";
        // A runtime directory of its own, with no compositor's socket in it.
        std::string pattern = ::testing::TempDir() + "visualiser_runtime_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        m_runtime_directory = pattern;
    }

    void TearDown() override
    {
        if (!m_runtime_directory.empty())
            ::rmdir(m_runtime_directory.c_str());
    }

    [[nodiscard]] Environment without_display() const
    {
        Environment environment = Environment::inherited();
        for (const char* name :
            { "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "SDL_RENDER_DRIVER" })
            environment.unset(name);
        environment.set("XDG_RUNTIME_DIR", m_runtime_directory);
        add_sanitizer_options(environment);
        return environment;
    }

private:
    std::string m_runtime_directory;
};

// The program's own line and nothing else, whatever the libraries behind SDL's video drivers
// make of the session's runtime directory while SDL tries them.
TEST_F(VisualiserWithoutDisplay, SaysOnlyThatItFoundNoDisplayAndExitsWithFailure)
{
    struct Row {
        const char* name;
        // XDG_RUNTIME_DIR: the fixture's own when not given, unset when empty.
        std::optional<std::string> runtime_directory;
    };
    const Row rows[] {
        { "a runtime directory with no compositor in it", std::nullopt },
        { "no runtime directory", "" },
        { "a runtime directory that is not there", "/nonexistent/runtime" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Environment environment = without_display();
        if (row.runtime_directory && row.runtime_directory->empty())
            environment.unset("XDG_RUNTIME_DIR");
        else if (row.runtime_directory)
            environment.set("XDG_RUNTIME_DIR", *row.runtime_directory);
        Process application({ VISUALISER_PATH }, environment);
        auto status = application.wait_for_exit(START_TIMEOUT);
        ASSERT_TRUE(status) << "still running without a display";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == EXIT_FAILURE)
            << "wait status " << *status;
        EXPECT_EQ(application.err(),
            "visualiser: no display found (DISPLAY and WAYLAND_DISPLAY are unset): the window "
            "needs an X11 or Wayland session; dac-emulator runs the same emulator without a "
            "window\n");
        EXPECT_EQ(application.out(), "");
    }
}

TEST_F(VisualiserWithoutDisplay, RunsWithTheOffscreenDriverWhenItIsAskedFor)
{
    DatagramReceiver announcements(
        { net::Ipv4Address::UNSPECIFIED, quorvane::protocol::DISCOVERY_PORT });
    Environment environment = without_display();
    environment.set("SDL_VIDEODRIVER", "offscreen");
    Process application({ VISUALISER_PATH }, environment);
    auto announcement = announcements.next(START_TIMEOUT);
    ASSERT_TRUE(announcement) << "no announcement within the deadline; standard error:\n"
                              << (application.pump(), application.err());
    EXPECT_EQ(announcement->bytes, ANNOUNCEMENT);

    application.signal(SIGTERM);
    auto status = application.wait_for_exit(EXIT_TIMEOUT);
    ASSERT_TRUE(status) << "still running " << EXIT_TIMEOUT.count() << " s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(application.err(), "");
}

}
}
