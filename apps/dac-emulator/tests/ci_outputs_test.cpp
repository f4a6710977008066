// What the program gives a CI job besides its exit status, end to end in a private network
// namespace: golden comparisons of recorded sessions, JUnit results read back by Python's XML
// parser (also after the program is killed), and the HTML report opened in headless Chromium.

#include "program.h"

#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/files.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::tests::read_text;
using quorvane::tests::TemporaryFolder;

constexpr std::size_t CAPACITY = 1800;

// Plays `points` once through, all of them: the buffer kept fed until every point has been sent,
// then run dry, so that the DAC plays exactly these whatever the timing.
void play_once(Client& client, const std::vector<DacPoint>& points, std::uint32_t rate)
{
    ASSERT_EQ(client.exchange(command::PrepareStream {}).response, ACK);
    std::size_t sent = std::min<std::size_t>(points.size(), CAPACITY - 300);
    ASSERT_EQ(client.data(std::span(points).first(sent)).response, ACK);
    std::size_t fullness
        = client.exchange(command::Begin { .low_water_mark = 0, .point_rate = rate })
              .dac_status.buffer_fullness;
    while (sent < points.size()) {
        const std::size_t room = CAPACITY - 1 - std::min(fullness, CAPACITY - 1);
        const std::size_t count = std::min({ room, points.size() - sent, std::size_t { 400 } });
        const DacResponse response = client.data(std::span(points).subspan(sent, count));
        ASSERT_EQ(response.response, ACK);
        sent += count;
        fullness = response.dac_status.buffer_fullness;
        if (count < 400)
            std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(client.wait_until_played(static_cast<std::uint32_t>(points.size()), 20000ms));
}

// The output of a helper program, which must end with status 0 within the deadline.
std::string run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds deadline)
{
    e2e::Process process(argv, e2e::Environment::inherited());
    const int status = exit_status(process.wait_for_exit(deadline));
    if (status != 0)
        throw std::runtime_error(argv[1] + " ended with " + std::to_string(status) + ": "
            + process.err() + process.out());
    return process.out();
}

json junit_as_read(const fs::path& file)
{
    return json::parse(run_to_end({ PYTHON3_PATH, JUNIT_CHECK_PATH, file.string() }, 30000ms));
}

std::size_t files_in(const fs::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

// The recorded frame (from 0) that holds the point at `index` of the whole recording.
std::size_t frame_holding(const fs::path& frames_file, std::size_t index)
{
    auto file = quorvane_ilda::read_file(frames_file.string());
    if (!file)
        throw std::runtime_error(file.error().to_string());
    for (std::size_t f = 0; f < file->frames.size(); ++f) {
        if (index < file->frames[f].points.size())
            return f;
        index -= file->frames[f].points.size();
    }
    throw std::runtime_error("no such point");
}

TEST(DacEmulatorCi, ARecordingIsItsOwnGoldenAndOneMovedPointFailsAtThatPoint)
{
    TemporaryFolder root;
    const auto points = known_points(6000, 1);
    std::uint16_t golden_port = 0;
    {
        auto emulator
            = start_emulator({ "--record", (root.path() / "golden").string(), "--sessions", "1" });
        Client client(*emulator);
        golden_port = client.port();
        play_once(client, points, 60000);
        client.close();
        ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    }
    const fs::path golden = session_folder(root.path() / "golden", 1, golden_port);

    // The same stream again, then with one point moved by 3 on y, compared with the golden.
    constexpr std::size_t MOVED = 4321;
    auto moved = points;
    moved[MOVED].y = static_cast<std::int16_t>(moved[MOVED].y + 3);
    const fs::path runs = root.path() / "runs";
    auto emulator = start_emulator({ "--record", runs.string(), "--sessions", "2", "--expect",
        golden.string(), "--junit", (root.path() / "junit.xml").string() });
    std::uint16_t ports[2];
    for (int session = 0; session < 2; ++session) {
        Client client(*emulator);
        ports[session] = client.port();
        // A different rate cuts different frames: the points are what is compared.
        play_once(client, session == 0 ? points : moved, 45000);
        client.close();
        ASSERT_TRUE(
            emulator->wait_for_out("Session " + std::to_string(session + 1) + " with", 20000ms));
    }
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 3) << emulator->err();

    EXPECT_NE(emulator->out().find("Session 1 matches " + golden.string() + ": 6000 points.\n"),
        std::string::npos)
        << emulator->out();
    const fs::path second = session_folder(runs, 2, ports[1]);
    const std::size_t frame = frame_holding(second / "frames.ild", MOVED);
    const auto& p = points[MOVED];
    char expected[512];
    std::snprintf(expected, sizeof expected,
        "Session 2 differs from %s at point %zu (frame %zu): expected (%d, %d) #%02x%02x%02x, "
        "seen (%d, %d) #%02x%02x%02x; 1 of 6000 points differ.\n",
        golden.string().c_str(), MOVED, frame, p.x, p.y, p.r >> 8, p.g >> 8, p.b >> 8, p.x, p.y + 3,
        p.r >> 8, p.g >> 8, p.b >> 8);
    EXPECT_NE(emulator->out().find(expected), std::string::npos) << emulator->out();

    const json first = json::parse(read_text(session_folder(runs, 1, ports[0]) / "report.json"));
    EXPECT_EQ(first["expect"]["golden"], golden.string());
    EXPECT_EQ(first["expect"]["points_compared"], 6000);
    EXPECT_EQ(first["expect"]["points_differing"], 0);
    EXPECT_TRUE(first["expect"]["first_difference"].is_null());
    const json report = json::parse(read_text(second / "report.json"));
    EXPECT_EQ(report["expect"]["points_differing"], 1);
    EXPECT_EQ(report["expect"]["first_difference"]["index"], MOVED);
    EXPECT_EQ(report["expect"]["first_difference"]["frame"], frame);
    EXPECT_EQ(report["expect"]["first_difference"]["expected"]["y"], p.y);
    EXPECT_EQ(report["expect"]["first_difference"]["seen"]["y"], p.y + 3);

    // The same findings in the CI system's test view: the second case failed on the golden.
    const json suite = junit_as_read(root.path() / "junit.xml")["suites"][0];
    ASSERT_EQ(suite["cases"].size(), 2u);
    EXPECT_EQ(suite["failures"], 1);
    EXPECT_TRUE(suite["cases"][0]["failures"].empty());
    ASSERT_EQ(suite["cases"][1]["failures"].size(), 1u);
    EXPECT_EQ(suite["cases"][1]["failures"][0]["type"], "expect");
    EXPECT_EQ(suite["cases"][1]["failures"][0]["message"].get<std::string>() + "\n", expected);

    // Within a tolerance of 3 the moved point passes.
    auto tolerant = start_emulator({ "--record", (root.path() / "tolerant").string(), "--sessions",
        "1", "--expect", golden.string(), "--tolerance", "3" });
    Client client(*tolerant);
    play_once(client, moved, 30000);
    client.close();
    EXPECT_EQ(exit_status(tolerant->wait_for_exit(20000ms)), 0) << tolerant->out();
}

TEST(DacEmulatorCi, JunitResultsAreWholeAfterEverySessionAndAfterAKill)
{
    TemporaryFolder root;
    const fs::path results = root.path() / "results" / "junit.xml";
    fs::create_directory(root.path() / "results");
    auto emulator = start_emulator(
        { "--junit", results.string(), "--fail-on", "underflow,invalid", "--seconds", "120" });

    // Before any session: a suite of no test cases, written before the DAC listens. Read before
    // connecting: the DAC drops a client that sends nothing for a second, which a reader started
    // on a busy machine can take.
    ASSERT_TRUE(quorvane::tests::wait_until([&] { return fs::exists(results); }, 20000ms));
    const json empty = junit_as_read(results)["suites"][0];
    EXPECT_EQ(empty["name"], "dac-emulator");
    EXPECT_EQ(empty["tests"], 0);
    Client first(*emulator);

    // A session that underflows and sends a command the DAC does not know.
    const auto points = known_points(600, 0);
    ASSERT_EQ(first.exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(first.data(points).response, ACK);
    ASSERT_EQ(
        first.exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response, ACK);
    ASSERT_TRUE(wait_for_err(*emulator, "output processor underflowed", 20000ms));
    // More points after the buffer ran dry: an underflow while the client was still sending.
    ASSERT_EQ(first.data(known_points(100, 600)).response, ACK);
    ASSERT_TRUE(first.wait_until_played(700, 20000ms));
    const std::uint8_t unknown[] = { 0xFF };
    ASSERT_EQ(first.send(unknown).response, INVALID);
    first.close();
    ASSERT_TRUE(emulator->wait_for_out(" INVALID.\n", 20000ms));
    const std::string summary = emulator->out().substr(emulator->out().find("Session 1 with"));
    // Written once the line is out.
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] { return read_text(results).find("<testcase") != std::string::npos; }, 20000ms));

    // Killed while the second session streams: the file still holds the first, whole.
    Client second(*emulator);
    ASSERT_EQ(second.exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(second.data(points).response, ACK);
    emulator->signal(SIGKILL);
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 128 + SIGKILL);

    const json suite = junit_as_read(results)["suites"][0];
    EXPECT_EQ(suite["tests"], 1);
    EXPECT_EQ(suite["failures"], 1);
    EXPECT_EQ(suite["errors"], 0);
    ASSERT_EQ(suite["cases"].size(), 1u);
    const json& test_case = suite["cases"][0];
    EXPECT_EQ(test_case["name"], "0.0.0.0/0001-127.0.0.1-" + std::to_string(first.port()));
    EXPECT_EQ(test_case["classname"], "dac-emulator");
    EXPECT_GT(test_case["time"].get<double>(), 0.0);
    EXPECT_EQ(test_case["system_out"].get<std::string>() + "\n", summary);
    ASSERT_EQ(test_case["failures"].size(), 2u);
    const json& underflow = test_case["failures"][0];
    EXPECT_EQ(underflow["type"], "underflow");
    // 600 points at 500 a frame: the second frame played is the first cut short.
    EXPECT_NE(
        underflow["message"].get<std::string>().find(" underflowed; the first was frame 1 at "),
        std::string::npos)
        << underflow["message"];
    EXPECT_EQ(test_case["failures"][1]["type"], "invalid");
    EXPECT_EQ(test_case["failures"][1]["message"].get<std::string>().rfind(
                  "1 command answered INVALID; the first at ", 0),
        0u)
        << test_case["failures"][1]["message"];
    // Nothing else beside it: no part-written file.
    EXPECT_EQ(files_in(results.parent_path()), 1u);
}

// A rig recorded once is every DAC's golden: each DAC is compared with its own folder's session.
TEST(DacEmulatorCi, ARigsRecordingIsAGoldenForEachOfItsDacs)
{
    TemporaryFolder root;
    const net::Ipv4Address dacs[2]
        = { net::Ipv4Address { { 127, 0, 0, 1 } }, net::Ipv4Address { { 127, 0, 0, 2 } } };
    const std::vector<DacPoint> shows[2] = { known_points(3000, 1), known_points(3000, 20000) };
    {
        auto emulator = start_emulator(
            { "--dacs", "2", "--record", (root.path() / "golden").string(), "--sessions", "2" });
        for (int k = 0; k < 2; ++k) {
            Client client(*emulator, dacs[k]);
            play_once(client, shows[k], 60000);
            client.close();
        }
        ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    }

    // DAC 1 plays its own show again; DAC 2 plays DAC 1's, which is not its golden.
    auto emulator = start_emulator({ "--dacs", "2", "--record", (root.path() / "runs").string(),
        "--sessions", "2", "--expect", (root.path() / "golden").string() });
    for (int k = 0; k < 2; ++k) {
        Client client(*emulator, dacs[k]);
        play_once(client, shows[0], 45000);
        client.close();
        ASSERT_TRUE(
            emulator->wait_for_out("DAC " + dacs[k].to_string() + ": Session 1 with", 20000ms));
    }
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 3) << emulator->err();
    const std::string golden_of[2] = { (root.path() / "golden" / "127.0.0.1").string(),
        (root.path() / "golden" / "127.0.0.2").string() };
    EXPECT_NE(
        emulator->out().find("DAC 127.0.0.1: Session 1 matches " + golden_of[0]), std::string::npos)
        << emulator->out();
    EXPECT_NE(emulator->out().find("DAC 127.0.0.2: Session 1 differs from " + golden_of[1]),
        std::string::npos)
        << emulator->out();

    // A rig whose golden lacks a DAC's folder is refused before it serves.
    auto missing = start_emulator({ "--dacs", "3", "--record", (root.path() / "more").string(),
        "--expect", (root.path() / "golden").string() });
    EXPECT_EQ(exit_status(missing->wait_for_exit(20000ms)), 1);
    EXPECT_NE(
        missing->err().find("cannot read the golden recording of DAC 127.0.0.3"), std::string::npos)
        << missing->err();
}

TEST(DacEmulatorCi, AGoldenItCannotReadOrResultsItCannotWriteEndItBeforeItServes)
{
    TemporaryFolder root;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const fs::path missing = root.path() / "missing";
    const Case cases[] = {
        { "no golden there",
            { "--record", root.path().string(), "--expect", (missing / "frames.ild").string() },
            "dac-emulator: cannot read the golden recording " + (missing / "frames.ild").string()
                + ": " },
        { "results into a folder that is not there",
            { "--junit", (missing / "junit.xml").string() },
            "dac-emulator: cannot write the JUnit results: create "
                + (missing / "junit.xml").string() },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto emulator = start_emulator(row.arguments);
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 1);
        EXPECT_EQ(emulator->err().rfind(row.message, 0), 0u) << emulator->err();
        EXPECT_EQ(emulator->out(), "");
    }
}

std::optional<std::string> chromium_path()
{
    for (const char* candidate : { "/usr/bin/chromium", "/usr/bin/chromium-browser" }) {
        if (::access(candidate, X_OK) == 0)
            return std::string(candidate);
    }
    return std::nullopt;
}

TEST(DacEmulatorCi, TheHtmlReportOpensInABrowserWithItsPlotFramesAndSlider)
{
    const auto chromium = chromium_path();
    if (!chromium)
        GTEST_SKIP() << "no chromium installed (scripts/install-deps --test installs it)";
    TemporaryFolder root;
    auto emulator = start_emulator(
        { "--record", root.path().string(), "--sessions", "1", "--fail-on", "invalid" });
    Client client(*emulator);
    // Circles that turn and change colour, 500 points a frame, the last frame cut short: an
    // underflow to mark, though not a finding, as the show's end.
    std::vector<DacPoint> circles(5250);
    for (std::size_t n = 0; n < circles.size(); ++n) {
        const double angle = 2 * M_PI * static_cast<double>(n) / 480;
        circles[n] = { .control = 0,
            .x = static_cast<std::int16_t>(25000 * std::cos(angle)),
            .y = static_cast<std::int16_t>(25000 * std::sin(angle)),
            .r = static_cast<std::uint16_t>(n * 50),
            .g = 0xFFFF,
            .b = static_cast<std::uint16_t>(65535 - n * 12) };
    }
    play_once(client, circles, 30000);
    // And a refused command to mark.
    const std::uint8_t unknown[] = { 0xFF };
    ASSERT_EQ(client.send(unknown).response, INVALID);
    client.close();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 3) << emulator->err();

    const fs::path folder = session_folder(root.path(), 1, client.port());
    const fs::path screenshot = root.path() / "report.png";
    const json seen
        = json::parse(run_to_end({ PYTHON3_PATH, BROWSER_CHECK_PATH, *chromium,
                                     (folder / "report.html").string(), screenshot.string() },
            120000ms));
    EXPECT_TRUE(seen["console_errors"].empty()) << seen["console_errors"];
    EXPECT_GT(fs::file_size(screenshot), 0u);
    // The plot's fullness line, underflow and refusal marks, and the first thumbnail's lines, are
    // drawn where the page lays them out. Nothing else in the plot is near the line's colour, so
    // any of it shows the line; how much depends on how long the session took around its 0.175 s
    // of playback, which a busy machine stretches (a threshold of a thousandth of the plot failed
    // at 0.00098 there).
    EXPECT_GT(seen["plot_fullness"].get<double>(), 0.0) << seen;
    EXPECT_GT(seen["plot_underflows"].get<double>(), 0.0) << seen;
    EXPECT_GT(seen["plot_refusals"].get<double>(), 0.0) << seen;
    EXPECT_GT(seen["thumbnail_drawn"].get<double>(), 0.01) << seen;
    EXPECT_GT(seen["rects"]["plot"]["width"].get<double>(), 0.0);
    EXPECT_GT(seen["rects"]["thumbnail"]["width"].get<double>(), 0.0);
    // The slider stepped from the first frame to the next, and the view drew it.
    EXPECT_EQ(seen["label_before"].get<std::string>().rfind("Frame 0 at ", 0), 0u) << seen;
    EXPECT_EQ(seen["label_after"].get<std::string>().rfind("Frame 1 at ", 0), 0u) << seen;
    EXPECT_TRUE(seen["view_changed"].get<bool>());

    // The folder's index lists the session with its finding.
    const std::string index = read_text(root.path() / "index.html");
    EXPECT_NE(
        index.find("href=\"" + folder.filename().string() + "/report.html\""), std::string::npos);
    EXPECT_NE(index.find("invalid: "), std::string::npos);
}

}
}
