// The dac-emulator program itself, in a private network namespace: clients on loopback, real files
// in a folder of the test's own, and the ILDA library's reader to read the recordings back.

#include "program.h"

#include <quorvane/dac.h>
#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/files.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/process.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <vector>

#include <sched.h>

namespace quorvane_dac_emulator::testing {
namespace {

namespace fs = std::filesystem;
namespace ilda = quorvane_ilda;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane::tests::IsOk;
using quorvane::tests::read_text;
using quorvane::tests::TemporaryFolder;

constexpr std::uint16_t CHANGE_RATE = quorvane::dac::PointControl::CHANGE_RATE.bits();
constexpr std::string_view UNDERFLOW_LINE = "output processor underflowed\n";

std::size_t count_of(const std::string& text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// How the output processor cuts points that are all buffered before playback begins at `rate`:
// `rate / frame_rate` a frame, the remainder carried to the next, a change-rate point taking the
// next pending rate, counting its frame as one at that rate and keeping the share of the frame
// already filled. Every frame but the last is whole; the last is cut short.
std::vector<std::vector<DacPoint>> cut_into_frames(const std::vector<DacPoint>& points,
    std::uint32_t rate, std::deque<std::uint32_t> pending, std::uint32_t frame_rate)
{
    std::vector<std::vector<DacPoint>> frames;
    std::size_t next = 0;
    // In frame_rate-ths of a point.
    std::uint64_t carry = 0;
    while (next < points.size()) {
        std::vector<DacPoint> frame;
        const std::uint64_t carried = carry;
        const auto share = [&](std::uint32_t per_second) {
            carry = (carried + per_second) % frame_rate;
            return (carried + per_second) / frame_rate;
        };
        std::uint64_t points_per_frame = share(rate);
        for (std::uint64_t i = 0; i < points_per_frame && next < points.size(); ++i) {
            const DacPoint& point = points[next++];
            if (point.control == CHANGE_RATE && !pending.empty()) {
                const float fraction = static_cast<float>(i) / static_cast<float>(points_per_frame);
                rate = pending.front();
                pending.pop_front();
                points_per_frame = share(rate);
                i = static_cast<std::uint64_t>(fraction * static_cast<float>(points_per_frame));
            }
            frame.push_back(point);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// What a point becomes in the file and back out of the client's reader.
DacPoint as_recorded(const DacPoint& point)
{
    const ilda::Colour colour { static_cast<std::uint8_t>(point.r >> 8),
        static_cast<std::uint8_t>(point.g >> 8), static_cast<std::uint8_t>(point.b >> 8) };
    return ilda::to_dac_point(point.x, point.y, colour, colour == ilda::Colour {});
}

ilda::File read_recording(const fs::path& path)
{
    auto file = ilda::read_file(path.string());
    if (!file)
        throw std::runtime_error(file.error().to_string());
    return std::move(*file);
}

std::vector<DacPoint> all_points(const ilda::File& file)
{
    std::vector<DacPoint> points;
    for (const auto& frame : file.frames)
        points.insert(points.end(), frame.points.begin(), frame.points.end());
    return points;
}

TEST(DacEmulator, RecordsThePlayedFramesAsCutAndReportsWhatTheClientSaw)
{
    TemporaryFolder root;
    auto emulator = start_emulator(
        { "--record", root.path().string(), "--trace", "--sessions", "1", "--capacity", "20000" });
    Client client(*emulator);

    // 10000 points, then 10100 of which the buffer takes 10000: 100 dropped by the overfill. The
    // change-rate point at 10250 takes the queued 100000 halfway through a 500-point frame.
    auto points = known_points(20100, 0);
    points[10250].control = CHANGE_RATE;
    ASSERT_EQ(client.exchange(command::PrepareStream {}).response, ACK);
    ASSERT_EQ(client.exchange(command::PointRate { .point_rate = 100000 }).response, ACK);
    ASSERT_EQ(client.data(std::span(points).first(10000)).response, ACK);
    ASSERT_EQ(client.data(std::span(points).subspan(10000)).response, FULL);
    ASSERT_EQ(
        client.exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 }).response, ACK);

    // Sending nothing more runs the buffer dry: an underflow on purpose.
    ASSERT_TRUE(wait_for_err(*emulator, UNDERFLOW_LINE, 20000ms)) << emulator->err();
    const std::uint8_t unknown[] = { 0xFF };
    ASSERT_EQ(client.send(unknown).response, INVALID);
    ASSERT_EQ(client.exchange(command::PrepareStream {}).response, INVALID);
    ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
    client.close();

    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    const std::string client_address = "127.0.0.1:" + std::to_string(client.port());
    EXPECT_NE(emulator->out().find("Connected to " + client_address + "!\n"), std::string::npos)
        << emulator->out();
    EXPECT_NE(emulator->out().find("Stream shutdown.\n"), std::string::npos);

    const fs::path folder = session_folder(root.path(), 1, client.port());
    const json report = json::parse(read_text(folder / "report.json"));
    EXPECT_EQ(report["client"], client_address);
    EXPECT_EQ(report["end"], "closed");
    EXPECT_EQ(report["responses"]["ack"], client.responses(ACK));
    EXPECT_EQ(report["responses"]["buffer_full"], client.responses(FULL));
    EXPECT_EQ(report["responses"]["invalid"], client.responses(INVALID));
    EXPECT_EQ(report["commands"],
        json::parse(R"({"prepare": 2, "begin": 1, "point_rate": 1, "data": 2, "stop": 0,
            "emergency_stop": 0, "clear_emergency_stop": 0, "ping": 1, "unknown": 1})"));
    EXPECT_EQ(report["points"]["received"], client.points_sent());
    EXPECT_EQ(report["points"]["kept"], 20000);
    EXPECT_EQ(report["points"]["dropped"], 100);
    EXPECT_EQ(report["points"]["refused"], 0);
    EXPECT_EQ(report["points"]["played"], 20000);
    EXPECT_EQ(report["point_rates"], json::parse("[30000, 100000]"));
    EXPECT_EQ(report["buffer_fullness"]["min"], 0);
    EXPECT_EQ(report["buffer_fullness"]["max"], 20000 - 500);

    // Exactly the played points, in order, cut as the processor cuts them.
    const std::vector<DacPoint> kept(points.begin(), points.begin() + 20000);
    const auto expected = cut_into_frames(kept, 30000, { 100000 }, 60);
    const ilda::File file = read_recording(folder / "frames.ild");
    EXPECT_TRUE(file.has_end_header);
    EXPECT_EQ(file.last_point_mismatches, 0u);
    ASSERT_EQ(file.frames.size(), expected.size());
    for (std::size_t f = 0; f < expected.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        ASSERT_EQ(file.frames[f].points.size(), expected[f].size());
        for (std::size_t n = 0; n < expected[f].size(); ++n)
            ASSERT_EQ(file.frames[f].points[n], as_recorded(expected[f][n])) << "point " << n;
    }
    // 20 frames of 500, one of 250 + 833, then 1666 or 1667 a frame: the last is cut short.
    EXPECT_EQ(expected[20].size(), 1083u);
    EXPECT_LT(expected.back().size(), 1666u);

    // The frame cut short and every empty one after it underflowed; only frames with points are
    // in the file.
    const auto& frames = report["frames"];
    EXPECT_EQ(frames["recorded"], file.frames.size());
    EXPECT_EQ(frames["not_recorded"], 0);
    EXPECT_GE(frames["underflowed"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(frames["underflowed"].get<std::uint64_t>(), frames["empty"].get<std::uint64_t>() + 1);
    EXPECT_EQ(frames["played"].get<std::uint64_t>(),
        frames["empty"].get<std::uint64_t>() + file.frames.size());
    EXPECT_LE(
        count_of(emulator->err(), UNDERFLOW_LINE), frames["underflowed"].get<std::uint64_t>());

    // The summary line says the same.
    EXPECT_NE(emulator->out().find("Session 1 with " + client_address + " ended (closed) after "),
        std::string::npos)
        << emulator->out();
    EXPECT_NE(emulator->out().find(" s: 20000 points played in "
                  + std::to_string(frames["played"].get<std::uint64_t>()) + " frames, "
                  + std::to_string(frames["underflowed"].get<std::uint64_t>())
                  + " underflowed; responses 5 ACK, 1 BUFFER_FULL, 2 INVALID.\n"),
        std::string::npos)
        << emulator->out();

    // One trace line per command, in order, with its answer.
    std::istringstream trace(read_text(folder / "trace.jsonl"));
    std::vector<json> lines;
    for (std::string line; std::getline(trace, line);)
        lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), client.commands());
    EXPECT_EQ(lines[0]["command"], "prepare");
    EXPECT_EQ(lines[1]["command"], "point_rate");
    EXPECT_EQ(lines[1]["point_rate"], 100000);
    EXPECT_EQ(lines[3]["command"], "data");
    EXPECT_EQ(lines[3]["points"], 10100);
    EXPECT_EQ(lines[3]["first"]["x"], points[10000].x);
    EXPECT_EQ(lines[3]["last"]["x"], points[20099].x);
    EXPECT_EQ(lines[3]["response"], "buffer_full");
    EXPECT_EQ(lines[3]["status"]["buffer_fullness"], 20000);
    EXPECT_EQ(lines[4]["command"], "begin");
    EXPECT_EQ(lines[5]["command"], "unknown");
    EXPECT_EQ(lines[5]["opcode"], 255);
    EXPECT_EQ(lines[5]["response"], "invalid");
    for (std::size_t n = 1; n < lines.size(); ++n)
        EXPECT_LE(lines[n - 1]["time_s"].get<double>(), lines[n]["time_s"].get<double>());
}

struct FailOnCase {
    const char* name;
    const char* fail_on;
    bool underflow;
    bool invalid;
    int expected;
};

TEST(DacEmulator, FailOnGivesStatusThreeExactlyWhenASessionShowedWhatItNames)
{
    static const std::vector<FailOnCase> cases = {
        { "an underflow", "underflow", true, false, 3 },
        { "no underflow", "underflow", false, false, 0 },
        { "an underflow, but only refusals count", "invalid,buffer-full", true, false, 0 },
        { "a refusal", "invalid,buffer-full", false, true, 3 },
        { "a refusal, but only underflows count", "underflow", false, true, 0 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto emulator = start_emulator({ "--sessions", "1", "--fail-on", row.fail_on });
        Client client(*emulator);
        ASSERT_EQ(client.exchange(command::PrepareStream {}).response, ACK);
        ASSERT_EQ(client.data(known_points(100, 0)).response, ACK);
        if (row.invalid) {
            ASSERT_EQ(client.exchange(command::PrepareStream {}).response, INVALID);
        }
        if (row.underflow) {
            ASSERT_EQ(client.exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 })
                          .response,
                ACK);
            ASSERT_TRUE(wait_for_err(*emulator, UNDERFLOW_LINE, 20000ms));
        }
        client.close();
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), row.expected)
            << emulator->out() << emulator->err();
    }
}

// Whether this test may make a mount namespace of its own, where it mounts file systems that only
// it and the emulator it starts see.
bool own_mount_namespace(std::string& why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A small file system of the test's own, unmounted when it goes so that its folder can go too.
class Tmpfs {
public:
    [[nodiscard]] static std::unique_ptr<Tmpfs> mount(
        const fs::path& at, const std::string& options, std::string& why)
    {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("mount tmpfs: ") + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<Tmpfs>(new Tmpfs(at));
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    ~Tmpfs() { ::umount2(m_at.c_str(), MNT_DETACH); }

private:
    explicit Tmpfs(fs::path at)
        : m_at(std::move(at))
    {
    }

    fs::path m_at;
};

std::uintmax_t size_or_zero(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

struct RefusedFolderCase {
    const char* name;
    fs::path folder;
};

// The test holds the emulator's ports: a program that bound before it checked its folder would
// fail with the ports in use instead of naming the folder.
TEST(DacEmulator, RefusesAFolderItCannotRecordIntoBeforeItBindsAnyPort)
{
    TemporaryFolder root;
    std::ofstream(root.path() / "a-file") << "x";
    std::vector<RefusedFolderCase> cases = {
        { "under a file", root.path() / "a-file" / "records" },
        { "a file", root.path() / "a-file" },
    };
    std::string why;
    const fs::path read_only = root.path() / "read-only";
    std::unique_ptr<Tmpfs> mounted;
    if (own_mount_namespace(why))
        mounted = Tmpfs::mount(read_only, "ro,size=64k", why);
    if (mounted)
        cases.push_back({ "on a read-only file system", read_only });
    else
        std::cout << "no read-only file system to try: " << why << "\n";

    auto tcp = net::TcpListener::bind({ net::Ipv4Address::UNSPECIFIED, 7765 });
    ASSERT_THAT(tcp, IsOk());
    auto udp = net::UdpSocket::bind({ net::Ipv4Address::UNSPECIFIED, 9001 });
    ASSERT_THAT(udp, IsOk());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto emulator = start_emulator({ "--record", row.folder.string() });
        ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 1);
        const std::string& err = emulator->err();
        EXPECT_EQ(
            err.rfind("dac-emulator: cannot record into " + row.folder.string() + ": ", 0), 0u)
            << err;
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(err.find("in use"), std::string::npos) << err;
        EXPECT_TRUE(emulator->out().empty());
    }
    EXPECT_FALSE(fs::exists(root.path() / "a-file" / "records"));
}

// A recording that cannot be written stops with one warning; the session's report says so, and
// the next client is served and recorded as if nothing had happened.
TEST(DacEmulator, AFileSizeLimitStopsOneRecordingAndTheEmulatorServesTheNextClient)
{
    const auto prlimit = e2e::find_program("prlimit");
    if (!prlimit)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TemporaryFolder root;
    constexpr std::size_t LIMIT = 256 * 1024;
    auto emulator = start_emulator({ "--record", root.path().string(), "--sessions", "2" },
        { *prlimit, "--fsize=" + std::to_string(LIMIT), "--" });
    const auto points = known_points(3000, 0);
    std::uint16_t first_port = 0;
    {
        Client client(*emulator);
        first_port = client.port();
        ASSERT_TRUE(start_playing(client, std::span(points).first(1000), 100000));
        // 800 kB of frames a second: the limit is met well within the deadline.
        client.keep_fed(
            1800, points, [&] { return err_holds(*emulator, "warning"); }, 20000ms);
        ASSERT_TRUE(emulator->err().find("warning") != std::string::npos) << emulator->err();
        // The stream is untouched by it.
        ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
        client.close();
    }
    std::uint16_t second_port = 0;
    {
        Client client(*emulator);
        second_port = client.port();
        ASSERT_TRUE(start_playing(client, std::span(points).first(1200), 30000));
        // Counting underflow lines would not do: the first session's may still be on their way.
        ASSERT_TRUE(client.wait_until_played(1200, 20000ms));
        client.close();
    }
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    const fs::path first = session_folder(root.path(), 1, first_port);
    EXPECT_EQ(count_of(emulator->err(), "warning"), 1u) << emulator->err();
    EXPECT_NE(emulator->err().find("dac-emulator: warning: recording into " + first.string()
                  + " stopped: write frames.ild: File too large"),
        std::string::npos)
        << emulator->err();
    const json report = json::parse(read_text(first / "report.json"));
    EXPECT_NE(
        report["recording_error"].get<std::string>().find("File too large"), std::string::npos);
    EXPECT_GT(report["frames"]["not_recorded"].get<std::uint64_t>(), 0u);
    // What was written before the limit reads back, whole frames only.
    const ilda::File recorded = read_recording(first / "frames.ild");
    EXPECT_EQ(recorded.frames.size(), report["frames"]["recorded"].get<std::uint64_t>());
    EXPECT_LE(fs::file_size(first / "frames.ild"), LIMIT);

    const fs::path second = session_folder(root.path(), 2, second_port);
    const json next = json::parse(read_text(second / "report.json"));
    EXPECT_FALSE(next.contains("recording_error"));
    EXPECT_EQ(next["points"]["played"], 1200);
    EXPECT_EQ(all_points(read_recording(second / "frames.ild")).size(), 1200u);
}

// A full disk: the report was given room beforehand, so it still says what happened.
TEST(DacEmulator, AFullDiskStopsOneRecordingAndTheEmulatorServesTheNextClient)
{
    TemporaryFolder folder;
    const fs::path root = folder.path() / "disk";
    std::string why;
    std::unique_ptr<Tmpfs> disk;
    if (own_mount_namespace(why))
        disk = Tmpfs::mount(root, "size=512k", why);
    if (!disk)
        GTEST_SKIP() << "no file system of our own to fill: " << why;
    auto emulator = start_emulator({ "--record", root.string(), "--sessions", "2" });
    const auto points = known_points(3000, 0);
    std::uint16_t first_port = 0;
    {
        Client client(*emulator);
        first_port = client.port();
        ASSERT_TRUE(start_playing(client, std::span(points).first(1000), 100000));
        client.keep_fed(
            1800, points, [&] { return err_holds(*emulator, "warning"); }, 20000ms);
        ASSERT_TRUE(emulator->err().find("No space left on device") != std::string::npos)
            << emulator->err();
        client.close();
    }
    {
        Client client(*emulator);
        ASSERT_TRUE(start_playing(client, std::span(points).first(600), 30000));
        ASSERT_TRUE(client.wait_until_played(600, 20000ms));
        ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
        client.close();
    }
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    EXPECT_EQ(count_of(emulator->out(), "Connected to "), 2u);

    const fs::path first = session_folder(root, 1, first_port);
    const json report = json::parse(read_text(first / "report.json"));
    EXPECT_NE(report["recording_error"].get<std::string>().find("No space left on device"),
        std::string::npos);
    EXPECT_EQ(read_recording(first / "frames.ild").frames.size(),
        report["frames"]["recorded"].get<std::uint64_t>());
}

struct SignalCase {
    const char* name;
    int signal;
};

TEST(DacEmulator, SigintAndSigtermFinishTheOpenSessionsFilesAndExitZero)
{
    static const std::vector<SignalCase> cases = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT } };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryFolder root;
        auto emulator = start_emulator({ "--record", root.path().string(), "--trace" });
        Client client(*emulator);
        const auto points = known_points(1800, 0);
        ASSERT_TRUE(start_playing(client, std::span(points).first(1000), 30000));
        const fs::path folder = session_folder(root.path(), 1, client.port());
        // Playing, with frames on their way to the file.
        client.keep_fed(
            1800, points, [&] { return size_or_zero(folder / "frames.ild") > 0; }, 20000ms);
        emulator->signal(row.signal);
        ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
        EXPECT_NE(emulator->out().find("Stream shutdown.\n"), std::string::npos);
        EXPECT_NE(emulator->out().find("ended (shutdown)"), std::string::npos) << emulator->out();

        const json report = json::parse(read_text(folder / "report.json"));
        EXPECT_EQ(report["end"], "shutdown");
        const ilda::File file = read_recording(folder / "frames.ild");
        EXPECT_TRUE(file.has_end_header);
        EXPECT_GT(file.frames.size(), 0u);
        EXPECT_EQ(file.frames.size(), report["frames"]["recorded"].get<std::uint64_t>());
        EXPECT_EQ(report["frames"]["not_recorded"], 0);
        std::istringstream trace(read_text(folder / "trace.jsonl"));
        std::size_t lines = 0;
        for (std::string line; std::getline(trace, line); ++lines)
            EXPECT_TRUE(json::accept(line)) << line;
        EXPECT_EQ(lines, client.commands());
    }
}

// The listening socket is destroyed from outside, as `ss -K` does it, while a client is served.
// The listener finds out when it would take the next client, once that session has ended with its
// files finished; the program then ends at once, saying why.
TEST(DacEmulator, AListeningSocketThatFailsEndsItWithStatusOneAndOneLine)
{
    if (!network_support::in_private_network_namespace())
        GTEST_SKIP() << "destroying a socket takes the network administration that a private "
                        "network namespace gives";
    TemporaryFolder root;
    auto emulator = start_emulator({ "--record", root.path().string() });
    Client client(*emulator);
    ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);

    ASSERT_EQ(std::system("ss -K -t -l 'sport = :7765' >/dev/null"), 0);
    client.close();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 1) << emulator->err();
    EXPECT_EQ(emulator->err(),
        "dac-emulator: stopped accepting clients: accept 0.0.0.0:7765: Invalid argument\n");
    EXPECT_NE(emulator->out().find("ended (closed)"), std::string::npos) << emulator->out();
    const json report
        = json::parse(read_text(session_folder(root.path(), 1, client.port()) / "report.json"));
    EXPECT_EQ(report["end"], "closed");
}

// Two emulators at once in one network namespace: the second stops at once, saying what failed
// and then what to do about it.
TEST(DacEmulator, ASecondEmulatorStopsWithThePortInUseAndWhatToDo)
{
    auto first = start_emulator({});
    // Served, so bound to both ports.
    Client client(*first);
    ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
    auto second = start_emulator({});
    ASSERT_EQ(exit_status(second->wait_for_exit(20000ms)), 1) << second->err();
    EXPECT_EQ(second->err(),
        "dac-emulator: failed to create the DAC emulator: bind 0.0.0.0:9001: Address already in "
        "use (another DAC emulator may be running in this network namespace: give each its own "
        "address, or run this one in a private network namespace)\n");
    EXPECT_TRUE(second->out().empty());
}

TEST(DacEmulator, EndsAfterItsSecondsWithNoClient)
{
    const auto started = std::chrono::steady_clock::now();
    auto emulator = start_emulator({ "--seconds", "0.3" });
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(emulator->out().empty());
}

// The client tool plays a recording back as it was recorded: its second recording holds the
// same records, in the same order.
TEST(DacEmulator, TheClientToolPlaysARecordingBackAsItWasRecorded)
{
    TemporaryFolder root;
    auto emulator = start_emulator({ "--record", root.path().string(), "--sessions", "2" });
    const auto points = known_points(1700, 100);
    std::uint16_t port = 0;
    {
        Client client(*emulator);
        port = client.port();
        ASSERT_TRUE(start_playing(client, points, 30000));
        ASSERT_TRUE(wait_for_err(*emulator, UNDERFLOW_LINE, 20000ms));
        client.close();
    }
    ASSERT_TRUE(emulator->wait_for_out("Session 1 ", 20000ms)) << emulator->err();
    const fs::path recording = session_folder(root.path(), 1, port) / "frames.ild";
    e2e::Process player({ DAC_CLIENT_PATH, "play", "127.0.0.1", "--file", recording.string(),
                            "--loops", "1", "--capacity", "1800" },
        e2e::Environment::inherited());
    ASSERT_EQ(exit_status(player.wait_for_exit(20000ms)), 0) << player.out() << player.err();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    fs::path replayed;
    for (const auto& entry : fs::directory_iterator(root.path())) {
        if (entry.path().filename().string().starts_with("0002-"))
            replayed = entry.path() / "frames.ild";
    }
    ASSERT_FALSE(replayed.empty());
    const auto first = all_points(read_recording(recording));
    const auto second = all_points(read_recording(replayed));
    ASSERT_EQ(first.size(), points.size());
    EXPECT_EQ(second, first);
}

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

TEST(DacEmulator, RefusesWhatItCannotServeAsAUsageError)
{
    static const std::vector<UsageCase> cases = {
        { "capacity 0", { "--capacity", "0" }, "--capacity" },
        { "capacity past 16 bits", { "--capacity", "65536" }, "--capacity" },
        { "frame rate 0", { "--frame-rate", "0" }, "--frame-rate" },
        { "frame rate above 1000", { "--frame-rate", "1001" }, "--frame-rate" },
        { "a MAC address too short", { "--mac", "12:34:56" }, "--mac" },
        { "a broadcast address that is none", { "--broadcast-address", "300.1.1.1" },
            "--broadcast-address" },
        { "an unknown failure", { "--fail-on", "slowness" }, "--fail-on" },
        { "a trace without a recording", { "--trace" }, "--trace needs --record" },
        { "no sessions", { "--sessions", "0" },
            "option '--sessions': expected a whole number of at least 1, got '0'" },
        { "a golden without a recording", { "--expect", "golden.ild" }, "--expect needs --record" },
        { "a tolerance without a golden", { "--tolerance", "2" },
            "--tolerance and --colour-tolerance need --expect" },
        { "a colour tolerance past 8 bits",
            { "--record", "r", "--expect", "g", "--colour-tolerance", "256" },
            "--colour-tolerance" },
        { "an unknown option", { "--window" }, "--window" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto emulator = start_emulator(row.arguments);
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 2);
        EXPECT_EQ(emulator->err().rfind("dac-emulator: ", 0), 0u) << emulator->err();
        EXPECT_NE(emulator->err().find(row.message), std::string::npos) << emulator->err();
        EXPECT_TRUE(emulator->out().empty());
    }

    auto help = start_emulator({ "--help" });
    EXPECT_EQ(exit_status(help->wait_for_exit(20000ms)), 0);
    for (const char* option :
        { "--mac", "--hardware-revision", "--software-revision", "--capacity", "--max-rate",
            "--frame-rate", "--broadcast-address", "--record", "--trace", "--sessions", "--seconds",
            "--fail-on", "--expect", "--tolerance", "--colour-tolerance", "--junit" })
        EXPECT_NE(help->out().find(option), std::string::npos) << option;
}

}
}
