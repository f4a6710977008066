// The program's reports on their own: golden comparisons of point sequences, the JUnit file's
// text, and the size of a session's HTML report.

#include "golden.h"
#include "html_report.h"
#include "junit.h"
#include "recorded_frames.h"

#include <quorvane_dac_emulator/recorder.h>
#include <quorvane_ilda/writer.h>
#include <quorvane_test_support/files.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace dac_emulator {
namespace {

namespace fs = std::filesystem;
using golden::Point;
using golden::Points;
using quorvane::tests::read_text;
using quorvane::tests::TemporaryFolder;

// `count` points cut into frames of `frame_size`, each point telling itself apart.
Points points_of(std::size_t count, std::size_t frame_size)
{
    // Point 12 comes out as (120, -12) with red 12, green 243 and blue 128, so a mismatch shows
    // which point was read. Green takes n modulo 256 to stay in a byte.
    Points points;
    for (std::size_t n = 0; n < count; ++n) {
        // A frame start is the index of the frame's first point: 40 points in frames of 7 start at
        // 0, 7, 14, 21, 28 and 35, the last frame holding only five.
        if (n % frame_size == 0)
            points.frame_starts.push_back(n);
        points.points.push_back(Point { static_cast<std::int16_t>(n * 10),
            static_cast<std::int16_t>(-static_cast<int>(n)), static_cast<std::uint8_t>(n),
            static_cast<std::uint8_t>(255 - n % 256), 128 });
    }
    return points;
}

// One row of the comparison table: the tolerances, a change to make to the copied points, and what
// the comparison must then report.
struct ComparisonCase {
    const char* name;
    std::uint16_t tolerance;
    std::uint8_t colour_tolerance;
    // What is done to the seen points, cut into frames of 7, after they are copied from the
    // golden's 40 (cut into frames of 10: cuts do not matter).
    std::function<void(std::vector<Point>&)> change;
    // Counts the indexes both sequences have, so it is the length of the shorter one.
    std::uint64_t points_compared;
    // Counts the points out of tolerance plus those that only one sequence has.
    std::uint64_t points_differing;
    // Nothing when the row expects a match; `first_frame` is then not looked at.
    std::optional<std::uint64_t> first_index;
    std::uint64_t first_frame;
};

TEST(GoldenComparison, ComparesPointSequencesWithinTheTolerancesWhateverTheFrameCuts)
{
    // Frames are counted from 0 in the sequence that has the point. Point 17 lies in the seen
    // frame 17 / 7 = 2, and point 30 in 30 / 7 = 4.
    static const ComparisonCase CASES[] = {
        { "the same points", 0, 0, [](auto&) {}, 40, 0, std::nullopt, 0 },
        { "one point moved by one on x", 0, 0, [](auto& p) { p[17].x += 1; }, 40, 1, 17, 2 },
        { "moved within the tolerance", 1, 0, [](auto& p) { p[17].x += 1; }, 40, 0, std::nullopt,
            0 },
        { "moved past the tolerance on y", 3, 0, [](auto& p) { p[30].y -= 4; }, 40, 1, 30, 4 },
        { "a colour within its tolerance", 0, 2,
            [](auto& p) {
                // Both changes equal the tolerance of 2, so this row pins the limit as inclusive:
                // red goes from 5 to 7, blue from 128 to 126.
                p[5].r += 2;
                p[6].b -= 2;
            },
            40, 0, std::nullopt, 0 },
        { "a colour past its tolerance, twice", 0, 2,
            [](auto& p) {
                // Green goes from 250 to 253, past the tolerance of 2 without wrapping round the
                // byte. With red of point 39 that makes two differing points, and the lower index
                // is the one reported.
                p[5].g += 3;
                p[39].r += 9;
            },
            40, 2, 5, 0 },
        { "a colour moved does not pass on the position's tolerance", 100, 0,
            [](auto& p) { p[0].b = 0; }, 40, 1, 0, 0 },
        { "the session played more: the golden is shorter", 0, 0,
            [](auto& p) {
                // The extra point has index 40, which the golden lacks. It counts as differing but
                // not as compared, and falls in the seen frame that starts at 35, frame 5.
                p.push_back(Point { 1, 1, 1, 1, 1 });
            },
            40, 1, 40, 5 },
        { "the session played fewer: the golden is longer", 0, 0, [](auto& p) { p.resize(25); }, 25,
            15, 25, 2 },
        { "shorter, and a difference before its end", 0, 0,
            [](auto& p) {
                // Ten golden points have no partner and point 3 moves from x 30 to 0, which makes
                // 11. The first difference is the moved point, not the place where the session
                // ends.
                p.resize(30);
                p[3].x = 0;
            },
            30, 11, 3, 0 },
    };
    // Golden and seen points come from the same formula and differ only in their cuts, so each
    // difference reported stems from the row's change.
    const Points golden = points_of(40, 10);
    for (const auto& row : CASES) {
        SCOPED_TRACE(row.name);
        Points seen = points_of(40, 7);
        row.change(seen.points);
        // The change may have resized the points, so the cuts are made anew. With 25 points left,
        // the old starts 28 and 35 would lie past the end.
        seen.frame_starts.clear();
        for (std::size_t n = 0; n < seen.points.size(); n += 7)
            seen.frame_starts.push_back(n);

        // The name is only a label here: both sequences are already in memory and no such file is
        // made.
        const Expect expect { "golden.ild", row.tolerance, row.colour_tolerance };
        const golden::Comparison comparison = golden::compare(golden, seen, expect);
        EXPECT_EQ(comparison.points_compared, row.points_compared);
        EXPECT_EQ(comparison.points_differing, row.points_differing);
        // The verdict has to agree with the count, whatever the row's tolerances.
        EXPECT_EQ(comparison.matches(), row.points_differing == 0);
        // An assertion that stops the test, because the code below dereferences the first
        // difference, which must not be done when it is empty.
        ASSERT_EQ(comparison.first_difference.has_value(), row.first_index.has_value());
        if (!row.first_index)
            continue;
        const auto& first = *comparison.first_difference;
        EXPECT_EQ(first.index, *row.first_index);
        // The seen point's frame, or the golden one's past the session's end.
        EXPECT_EQ(first.frame, row.first_frame);
        // A side is empty when the index lies past its end. With 25 seen points, index 25 has an
        // expected point and no seen one; with 41, index 40 is the other way round.
        EXPECT_EQ(first.expected.has_value(), first.index < golden.points.size());
        EXPECT_EQ(first.seen.has_value(), first.index < seen.points.size());
    }
}

TEST(GoldenComparison, SaysWhereInOneLine)
{
    const Points golden = points_of(20, 10);
    Points moved = golden;
    // Only x changes, from 120 to -5, so the line must show the same y and colour on both sides.
    moved.points[12].x = -5;
    Points shorter = golden;
    // The second frame goes with its start; a start of 10 left behind would point past the ten
    // remaining points.
    shorter.points.resize(10);
    shorter.frame_starts.resize(1);
    const Expect expect { "golden/0001", 0, 0 };

    EXPECT_EQ(golden::line(2, golden::compare(golden, golden, expect)),
        "Session 2 matches golden/0001: 20 points.");
    EXPECT_EQ(golden::line(2, golden::compare(golden, moved, expect)),
        "Session 2 differs from golden/0001 at point 12 (frame 1): expected (120, -12) #0cf380, "
        "seen (-5, -12) #0cf380; 1 of 20 points differ.");
    // The frame is the golden's, as the session has no point 10. The total is 20 although only 10
    // points could be compared.
    EXPECT_EQ(golden::line(3, golden::compare(golden, shorter, expect)),
        "Session 3 differs from golden/0001 at point 10 (frame 1): expected (100, -10) #0af580, "
        "seen nothing (it has 10 points); 10 of 20 points differ.");
}

TEST(GoldenComparison, ReadsAFramesFileOrTheSessionFolderThatHoldsOne)
{
    TemporaryFolder folder;
    std::vector<quorvane::protocol::DacPoint> frame(3);
    // Colours have 16 bits here and 8 in a golden point. The low bytes are zero, so 0xAB00 must
    // come back as exactly 0xAB.
    frame[0] = { .control = 0, .x = 5, .y = -6, .r = 0xAB00, .g = 0x1200, .b = 0xFF00 };
    frame[1] = { .control = 0, .x = 7, .y = 8 };
    frame[2] = { .control = 0, .x = 9, .y = 10, .r = 0x0100 };
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(quorvane_ilda::append_frame(bytes, frame, 0));
    // A second frame holding just the first point again gives four points in all and makes the
    // second start 3.
    ASSERT_TRUE(quorvane_ilda::append_frame(bytes, std::span(frame).first(1), 1));
    // The end record must not show up as a frame: the starts expected below are 0 and 3 alone.
    quorvane_ilda::append_end(bytes);
    const fs::path file = folder.path() / quorvane_dac_emulator::recording::FRAMES_FILE;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));

    // Given the folder, the reader has to find the frames file in it by its fixed name and return
    // the same points.
    for (const fs::path& path : { file, folder.path() }) {
        SCOPED_TRACE(path.string());
        auto points = golden::read(path);
        ASSERT_TRUE(points) << points.error().to_string();
        EXPECT_EQ(points->points,
            (std::vector<Point> { { 5, -6, 0xAB, 0x12, 0xFF }, { 7, 8, 0, 0, 0 },
                { 9, 10, 1, 0, 0 }, { 5, -6, 0xAB, 0x12, 0xFF } }));
        EXPECT_EQ(points->frame_starts, (std::vector<std::uint64_t> { 0, 3 }));
    }
    auto missing = golden::read(folder.path() / "nothing.ild");
    // Stops the test if the read succeeded, since the next line asks for an error that would not
    // exist.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("nothing.ild"), std::string::npos);
}

TEST(RecordedFrames, FindsTheWholeFramesOfARecordingCutShortAndReadsAnyOfThem)
{
    TemporaryFolder folder;
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t f = 0; f < 3; ++f) {
        // The frames have 10, 11 and 12 points, so a reader that took them all to be of one size
        // would miscount or read from the wrong place.
        std::vector<quorvane::protocol::DacPoint> frame(10 + f);
        for (std::size_t n = 0; n < frame.size(); ++n)
            frame[n] = { .control = 0, .x = static_cast<std::int16_t>(f * 100 + n), .y = 1 };
        ASSERT_TRUE(quorvane_ilda::append_frame(bytes, frame, f));
    }
    // Cut inside the third frame, as a full disk may leave a file.
    bytes.resize(bytes.size() - 5);
    const fs::path file = folder.path() / "frames.ild";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));

    auto frames = RecordedFrames::open(file);
    ASSERT_TRUE(frames) << frames.error().to_string();
    // The third frame lacks its last five bytes and must not be counted, yet opening the file
    // still succeeds.
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ(frames->points(1), 11u);
    // Read in reverse, so that a frame must be found by its number and not by where the last read
    // stopped.
    for (const std::size_t f : { 1u, 0u }) {
        auto points = frames->read(f);
        ASSERT_TRUE(points) << points.error().to_string();
        ASSERT_EQ(points->size(), 10 + f);
        // The last of 10 + f points has n = 9 + f, so frame 1 ends at x = 100 + 9 + 1 = 110.
        EXPECT_EQ(points->back().x, static_cast<std::int16_t>(f * 100 + 9 + f));
    }
}

TEST(JunitText, EscapesWhatXmlCannotCarryAsItIs)
{
    EXPECT_EQ(xml_escaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // Tab and newline are allowed in XML text and stay; other control characters such as 7 and NUL
    // are not, even escaped, and become question marks. The NUL is appended separately because one
    // inside the literal would end the string there.
    EXPECT_EQ(xml_escaped(std::string("tab\tline\nbell\x07nul") + '\0'), "tab\tline\nbell?nul?");
}

// A one-minute session at 100 000 points per second, 60 frames a second, made up on disk as the
// recorder writes one, with an underflow every second.
TEST(HtmlReport, AMinuteAtTheHighestRateStaysWithinFiveMegabytes)
{
    TemporaryFolder folder;
    constexpr std::size_t FRAMES = 3600;
    // Integer division gives 1666 points a frame, so the session has 3600 * 1666 = 5,997,600
    // points.
    constexpr std::size_t POINTS_PER_FRAME = 100000 / 60;
    // Written a frame at a time, as the recorder does: one growing buffer would be copied whole at
    // every frame, since the writer reserves exactly what each frame adds.
    std::ofstream frames_file(
        folder.path() / quorvane_dac_emulator::recording::FRAMES_FILE, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    std::string log = std::string(quorvane_dac_emulator::recording::FRAME_LOG_HEADER) + "\n";
    std::vector<quorvane::protocol::DacPoint> frame(POINTS_PER_FRAME);
    for (std::size_t f = 0; f < FRAMES; ++f) {
        for (std::size_t n = 0; n < frame.size(); ++n) {
            const double angle
                = 2 * M_PI * static_cast<double>(n) / static_cast<double>(frame.size());
            // Red rises by 39 a point and still fits 16 bits at the last one: 1665 * 39 = 64935.
            // Green is its complement, 600 there.
            frame[n] = { .control = 0,
                .x = static_cast<std::int16_t>(30000 * std::cos(angle) - static_cast<double>(f)),
                .y = static_cast<std::int16_t>(30000 * std::sin(angle)),
                .r = static_cast<std::uint16_t>(n * 39),
                .g = static_cast<std::uint16_t>(65535 - n * 39),
                .b = 0x8000 };
        }
        bytes.clear();
        ASSERT_TRUE(quorvane_ilda::append_frame(bytes, frame, static_cast<std::uint16_t>(f)));
        frames_file.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
        char line[96];
        // Frames 59, 119 and so on up to 3599 carry the underflow mark, one a second and 60 in
        // all. The longest row takes some 30 characters, well within the buffer.
        std::snprintf(line, sizeof line, "%.6f,%zu,%u,100000,%d\n", static_cast<double>(f) / 60,
            frame.size(), f % 60 == 59 ? 0u : 1500u, f % 60 == 59 ? 1 : 0);
        log += line;
    }
    bytes.clear();
    quorvane_ilda::append_end(bytes);
    frames_file.write(
        reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the report is written, so that no frame is still waiting in the stream's
    // buffer when the file is read.
    frames_file.close();
    std::ofstream(folder.path() / quorvane_dac_emulator::recording::FRAME_LOG_FILE) << log;

    // The figures repeat what the log says: 3600 frames, 60 of them underflowed, the first being
    // frame 59 at 59 / 60 = 0.983 s.
    SessionResult session;
    session.number = 1;
    session.dac = "0.0.0.0";
    session.name = "0001-127.0.0.1-5000";
    session.client = "127.0.0.1:5000";
    session.statistics.duration = std::chrono::seconds(60);
    session.statistics.frames_played = FRAMES;
    session.statistics.frames_underflowed = 60;
    session.findings.push_back(Finding { "underflow", 60, "frame 59 at 0.983 s", "60 frames." });
    auto written = html_report::write_session(folder.path(), session, 1800);
    ASSERT_TRUE(written) << written.error().to_string();

    const std::string html = read_text(folder.path() / html_report::SESSION_FILE);
    // The session has almost six million points, so even one byte for each would break this limit:
    // the report cannot carry them all.
    EXPECT_LE(html.size(), 5u * 1000 * 1000);
    // Every frame is in the plot, and the strip has the frames it was meant to have: more than
    // the first and evenly spaced ones, since underflows add theirs.
    EXPECT_EQ(html.find("/*REPORT_DATA*/"), std::string::npos);
    std::size_t thumbnails = 0;
    // Each thumbnail is counted by its "marked" key, so renaming that key in the report's data
    // would bring this count to 0.
    for (auto at = html.find("\"marked\":"); at != std::string::npos;
         at = html.find("\"marked\":", at + 1))
        ++thumbnails;
    EXPECT_GT(thumbnails, html_report::FIRST_FRAMES + html_report::SPACED_FRAMES);
    // The frames are all of one size, so the strip's points are the thumbnails times that size.
    EXPECT_LE(thumbnails * POINTS_PER_FRAME, html_report::MAX_THUMBNAIL_POINTS);
    // Self-contained: nothing to fetch.
    for (const char* outside : { "http:", "https:", "src=", "@import", "url(" })
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

}
}
