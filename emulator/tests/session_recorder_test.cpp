/*
 * Runs a session recorder against real hand-off queues and temporary folders, then reads back what
 * it left on disk. A test makes the taps, starts the recorder on them, offers frames or commands,
 * and calls finish with a statistics snapshot; the outcome that returns is compared with the files
 * and with the warnings gathered on the way. The order matters: offers come after the recorder has
 * started and before finish. The later tests cover the choice of folder, from a name already taken
 * to a path where no folder can be made, and the two helpers that prepare and name folders.
 */
#include "recording/session_recorder.h"
#include "tap.h"

#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/files.h>
#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_dac_emulator::recording {
namespace {

namespace fs = std::filesystem;
using quorvane::protocol::DacPoint;
using quorvane::protocol::command::CommandKind;
using quorvane::tests::IsOk;
using quorvane::tests::read_text;
using quorvane::tests::TemporaryFolder;

// Collects what the recorder warns about, from whichever thread it comes.
struct Warnings {
    std::mutex mutex;
    std::vector<std::string> lines;

    // The returned function keeps a pointer to this object, so a Warnings has to outlive the
    // recorder it is given to and must stay where it is. The tests declare it before the recorder,
    // which makes it the later of the two to be destroyed.
    Warn sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
};

// Gives each point an x one higher than the last, so a frame can be recognised from its first
// point: length 3 and first 7 give x values 7, 8 and 9.
std::vector<DacPoint> frame_of(std::size_t length, std::int16_t first)
{
    std::vector<DacPoint> points(length);
    for (std::size_t n = 0; n < length; ++n) {
        points[n].x = static_cast<std::int16_t>(first + static_cast<std::int16_t>(n));
        points[n].r = 0xFF00;
    }
    return points;
}

// A producer thread offers frames and commands while the writer thread takes them: the files hold
// every frame that was handed over, in order, and every command, and the report counts them.
TEST(SessionRecorder, WritesEveryFrameAndCommandHandedOverAndReportsThem)
{
    TemporaryFolder root;
    const tap::Taps taps = tap::Taps::make({ .frames = true, .commands = true }, 60);
    Warnings warnings;
    SessionRecorder recorder = record_hand_offs(
        root.path() / "0001-127.0.0.1-5000", "127.0.0.1:5000", taps, warnings.sink());

    constexpr std::size_t FRAMES = 600;
    std::thread producer([&] {
        for (std::size_t n = 0; n < FRAMES; ++n) {
            // The length follows from the number that the first point carries, so the reader can
            // check one against the other without a list of what was sent. Frame 41 has 1 + 41 %
            // 40 = 2 points and starts at x 41.
            taps.frames->offer(frame_of(1 + n % 40, static_cast<std::int16_t>(n)));
            tap::CommandRecord record;
            record.kind = CommandKind::Ping;
            record.opcode = 0x3F;
            record.response = 0x61;
            taps.commands->offer(record);
            // Paced like frames, a little faster, so that the hand-off does not overflow.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Joined before finish, so that all 600 offers have been made when the recorder closes its
    // files.
    producer.join();
    StatisticsSnapshot statistics;
    statistics.end = SessionEnd::Closed;
    statistics.frames_played = FRAMES;
    const Outcome outcome = recorder.finish(statistics);

    EXPECT_TRUE(warnings.lines.empty());
    EXPECT_FALSE(outcome.error.has_value());
    // A slow writer may miss frames, so the split between the two counts is left open and just
    // their sum is fixed.
    EXPECT_EQ(outcome.frames_recorded + outcome.frames_not_recorded, FRAMES);
    EXPECT_EQ(outcome.commands_not_traced,
        std::optional<std::uint64_t>(taps.commands->not_handed_over()));

    const fs::path folder = root.path() / "0001-127.0.0.1-5000";
    auto file = quorvane_ilda::read_file((folder / FRAMES_FILE).string());
    ASSERT_THAT(file, IsOk());
    EXPECT_TRUE(file->has_end_header);
    // Fatal on a mismatch, because the checks below treat this file as the measure for the frame
    // log.
    ASSERT_EQ(file->frames.size(), outcome.frames_recorded);
    // Dropped frames leave gaps, never reorder: first points rise, lengths follow them.
    int previous = -1;
    // Starting from -1 lets frame 0 pass the first comparison. No offered frame is empty, so
    // front() has a point to read.
    for (const auto& frame : file->frames) {
        const int first = frame.points.front().x;
        EXPECT_GT(first, previous);
        EXPECT_EQ(frame.points.size(), 1 + static_cast<std::size_t>(first) % 40);
        previous = first;
    }

    // One line per frame taken from the hand-off, with its points, in the order of the file.
    std::istringstream log(read_text(folder / FRAME_LOG_FILE));
    std::string log_line;
    ASSERT_TRUE(std::getline(log, log_line));
    EXPECT_EQ(log_line, FRAME_LOG_HEADER);
    std::size_t logged = 0;
    for (; std::getline(log, log_line); ++logged) {
        // Stops the test before a surplus log line would index past the end of the frames.
        ASSERT_LT(logged, file->frames.size());
        // Picks the second column: the text up to the first comma is skipped here, and the
        // comparison cuts the rest at the next one, so a line "a,3,b" yields "3".
        const std::string points = log_line.substr(log_line.find(',') + 1);
        EXPECT_EQ(
            points.substr(0, points.find(',')), std::to_string(file->frames[logged].points.size()));
    }
    EXPECT_EQ(logged, file->frames.size());

    std::istringstream lines(read_text(folder / TRACE_FILE));
    std::size_t traced = 0;
    for (std::string line; std::getline(lines, line); ++traced)
        EXPECT_EQ(nlohmann::json::parse(line)["command"], "ping");
    EXPECT_EQ(traced + *outcome.commands_not_traced, FRAMES);

    const auto report = nlohmann::json::parse(read_text(folder / REPORT_FILE));
    EXPECT_EQ(report["client"], "127.0.0.1:5000");
    EXPECT_EQ(report["frames"]["recorded"], outcome.frames_recorded);
    EXPECT_EQ(report["frames"]["not_recorded"], outcome.frames_not_recorded);
    EXPECT_FALSE(report.contains("recording_error"));
    // Nothing else is left in the folder: no partial report, no probe, no reserve.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++entries;
    // The four are the frames, the frame log, the command trace and the report.
    EXPECT_EQ(entries, 4u);
}

// What recording one frame into `wanted` came to.
struct OneFrameRecorded {
    // Where the recorder really wrote, which differs from the wanted path when that name was
    // taken.
    fs::path folder;
    Outcome outcome;
    std::vector<std::string> warnings;
};

// Runs a whole session on the calling thread, from starting the recorder to finish. The warnings
// are copied without taking their mutex, which relies on finish being the last moment at which one
// can arrive.
OneFrameRecorded record_one_frame(const fs::path& wanted)
{
    const tap::Taps taps = tap::Taps::make({ .frames = true }, 60);
    Warnings warnings;
    SessionRecorder recorder = record_hand_offs(wanted, "127.0.0.1:5000", taps, warnings.sink());
    taps.frames->offer(frame_of(3, 0));
    StatisticsSnapshot statistics;
    statistics.end = SessionEnd::Closed;
    const Outcome outcome = recorder.finish(statistics);
    return { recorder.folder(), outcome, warnings.lines };
}

// Never into what has the session's name already, nor through it: the session takes the next
// free name, and what was there is left as it was.
TEST(SessionRecorder, TakesTheNextFreeNameWhereTheFolderNameIsTaken)
{
    for (const auto& taker : quorvane::tests::NAME_TAKERS) {
        SCOPED_TRACE(taker.name);
        TemporaryFolder root;
        TemporaryFolder aside;
        const fs::path wanted = root.path() / "0001-127.0.0.1-5000";
        // Occupies the wanted name before the recorder sees it. The second folder gives a taker
        // somewhere to point to, and it must still be empty at the end.
        taker.take(wanted, aside.path());
        const OneFrameRecorded recorded = record_one_frame(wanted);

        // The streamed front() is evaluated only when the expectation fails, which is when there
        // is a warning to show.
        EXPECT_TRUE(recorded.warnings.empty()) << recorded.warnings.front();
        EXPECT_TRUE(recorded.outcome.complete());
        EXPECT_EQ(recorded.outcome.frames_recorded, 1u);
        const fs::path& folder = recorded.folder;
        EXPECT_EQ(folder, root.path() / "0001-127.0.0.1-5000-2");
        EXPECT_FALSE(fs::is_symlink(folder));
        EXPECT_TRUE(fs::is_regular_file(folder / FRAMES_FILE));
        EXPECT_EQ(nlohmann::json::parse(read_text(folder / REPORT_FILE))["end"], "closed");
        // Nothing went through a link.
        EXPECT_TRUE(fs::is_empty(aside.path()));
    }

    TemporaryFolder root;
    const fs::path wanted = root.path() / "0001-127.0.0.1-5000";
    // With the plain name and the one ending in -2 both present, the search has to go on to -3 and
    // not stop after a single retry.
    fs::create_directory(wanted);
    fs::create_directory(root.path() / "0001-127.0.0.1-5000-2");
    EXPECT_EQ(record_one_frame(wanted).folder, root.path() / "0001-127.0.0.1-5000-3");
}

// A recording folder removed while the program runs is made again for the next session.
TEST(SessionRecorder, MakesARecordingFolderThatHadGoneAgainAndSaysSo)
{
    TemporaryFolder root;
    // Not created here, so the recorder meets a missing parent just as it would after a removal.
    const fs::path recordings = root.path() / "recordings";
    const fs::path folder = recordings / "0002-127.0.0.1-5000";
    const OneFrameRecorded recorded = record_one_frame(folder);

    // Comparing the whole list also shows that the warning is given once and that no other comes
    // with it.
    EXPECT_EQ(recorded.warnings,
        std::vector<std::string> {
            "the recording folder " + recordings.string() + " had gone; made it again" });
    EXPECT_TRUE(recorded.outcome.complete());
    EXPECT_EQ(recorded.folder, folder);
    EXPECT_EQ(recorded.outcome.frames_recorded, 1u);
    EXPECT_TRUE(fs::is_regular_file(folder / REPORT_FILE));
}

// Where no folder can be made the session is not recorded: one warning, every frame counted.
TEST(SessionRecorder, ASessionWithoutAFolderIsNotRecordedAndSaysSoOnce)
{
    TemporaryFolder root;
    // The temporary stream is closed at the end of this statement, leaving a regular file. No
    // directory can be made beneath it, whatever rights the test runs with.
    std::ofstream(root.path() / "a-file") << "x";
    const fs::path folder = root.path() / "a-file" / "0001-127.0.0.1-5000";
    const tap::Taps taps = tap::Taps::make({ .frames = true }, 60);
    Warnings warnings;
    SessionRecorder recorder = record_hand_offs(folder, "127.0.0.1:5000", taps, warnings.sink());
    // The taps still take offers although nothing is being written, and both frames must turn up
    // in the outcome as not recorded.
    taps.frames->offer(frame_of(3, 0));
    taps.frames->offer(frame_of(4, 0));
    const Outcome outcome = recorder.finish(StatisticsSnapshot {});

    ASSERT_EQ(warnings.lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the colon is left unchecked.
    EXPECT_EQ(warnings.lines[0].rfind("not recording into " + folder.string() + ": ", 0), 0u)
        << warnings.lines[0];
    EXPECT_FALSE(outcome.began);
    EXPECT_FALSE(outcome.complete());
    EXPECT_EQ(outcome.frames_recorded, 0u);
    EXPECT_EQ(outcome.frames_not_recorded, 2u);
}

// Success must leave a folder that exists and is empty, and a refusal must come back as an error
// whose message names the path, so that a user can tell which folder is meant.
TEST(PrepareFolder, CreatesMissingFoldersAndRefusesWhatCannotHoldFiles)
{
    TemporaryFolder root;
    EXPECT_TRUE(prepare_folder(root.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(root.path() / "a" / "b"));

    std::ofstream(root.path() / "file") << "x";
    auto under_a_file = prepare_folder(root.path() / "file" / "records");
    ASSERT_FALSE(under_a_file);
    EXPECT_NE(under_a_file.error().message.find((root.path() / "file" / "records").string()),
        std::string::npos)
        << under_a_file.error().to_string();
    // Here the path itself exists but is a file, which must be refused as well and not taken for a
    // folder that is ready.
    auto a_file = prepare_folder(root.path() / "file");
    ASSERT_FALSE(a_file);
    EXPECT_EQ(
        a_file.error().message.rfind("create directory " + (root.path() / "file").string(), 0), 0u)
        << a_file.error().to_string();
}

// Four digits is a minimum width and not a limit: 1 is padded to 0001, while 12345 keeps its five
// digits.
TEST(SessionFolderName, CountsFromOneInFourDigitsAtLeast)
{
    const quorvane_base::net::SocketAddressV4 client { { { 127, 0, 0, 1 } }, 54321 };
    EXPECT_EQ(session_folder_name(1, client), "0001-127.0.0.1-54321");
    EXPECT_EQ(session_folder_name(12345, client), "12345-127.0.0.1-54321");
}

}
}
