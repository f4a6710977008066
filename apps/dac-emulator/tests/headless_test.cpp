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

#include <algorithm>
#include <array>
#include <atomic>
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

// The sessions' folders in `root`, beside the files the program writes there.
std::vector<fs::path> session_folders(const fs::path& root)
{
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory())
            folders.push_back(entry.path());
    }
    return folders;
}

// The one session's folder in `root`.
fs::path only_session_folder(const fs::path& root)
{
    const std::vector<fs::path> folders = session_folders(root);
    if (folders.size() != 1)
        throw std::runtime_error(std::to_string(folders.size()) + " folders in " + root.string());
    return folders.front();
}

// Makes every connection from here on come from `port`, so that a test knows the name of a
// session's folder before its client connects. Only in a private network namespace, whose
// setting this is; false there too if the setting cannot be made, saying why.
bool connect_from_port(std::uint16_t port, std::string& why)
{
    if (!network_support::in_private_network_namespace()) {
        why = "choosing the client's port takes a private network namespace";
        return false;
    }
    const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    std::ofstream(range_file) << port << " " << port << "\n";
    std::ifstream range(range_file);
    unsigned low = 0;
    unsigned high = 0;
    range >> low >> high;
    if (low != port || high != port) {
        why = std::string("cannot set ") + range_file;
        return false;
    }
    return true;
}

// Whether something listens on TCP `port` here, seen without connecting, which would make a
// session.
bool listening_on(std::uint16_t port)
{
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    return network_support::any_tcp_socket([&](const network_support::TcpSocketEntry& socket) {
        return socket.state == "0A" && socket.local.ends_with(local_port);
    });
}

// Waits until the program listens, for a client that connects by itself.
bool wait_until_listening(e2e::Process& emulator)
{
    return quorvane::tests::wait_until(
               [&] {
                   emulator.pump();
                   return listening_on(7765) || emulator.status().has_value();
               },
               20000ms)
        && !emulator.status();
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

    // The frame cut short and every empty one after it underflowed, all after the last data:
    // the buffer drained at the end. Only frames with points are in the file.
    const auto& frames = report["frames"];
    EXPECT_EQ(frames["recorded"], file.frames.size());
    EXPECT_EQ(frames["not_recorded"], 0);
    EXPECT_GE(frames["underflowed"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(frames["underflowed"].get<std::uint64_t>(), frames["empty"].get<std::uint64_t>() + 1);
    EXPECT_EQ(frames["drained_at_end"], frames["underflowed"]);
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
                  + std::to_string(frames["underflowed"].get<std::uint64_t>()) + " underflowed ("
                  + std::to_string(frames["underflowed"].get<std::uint64_t>())
                  + " drained at the end); responses 5 ACK, 1 BUFFER_FULL, 2 INVALID.\n"),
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

// How a session's playback ran dry, if it did.
enum class RanDry {
    Never,
    // Only once the client had sent its last points, as every finite show ends.
    AtTheEnd,
    // Then the client sent more.
    MidShow,
};

struct FailOnCase {
    const char* name;
    const char* fail_on;
    RanDry ran_dry;
    bool invalid;
    int expected;
};

TEST(DacEmulator, FailOnGivesStatusThreeExactlyWhenASessionShowedWhatItNames)
{
    static const std::vector<FailOnCase> cases = {
        { "playback that ran dry mid-show", "underflow", RanDry::MidShow, false, 3 },
        { "a show that drained at its end", "underflow", RanDry::AtTheEnd, false, 0 },
        { "no underflow", "underflow", RanDry::Never, false, 0 },
        { "an underflow, but only refusals count", "invalid,buffer-full", RanDry::MidShow, false,
            0 },
        { "a refusal", "invalid,buffer-full", RanDry::Never, true, 3 },
        { "a refusal, but only underflows count", "underflow", RanDry::Never, true, 0 },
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
        if (row.ran_dry != RanDry::Never) {
            ASSERT_EQ(client.exchange(command::Begin { .low_water_mark = 0, .point_rate = 30000 })
                          .response,
                ACK);
            ASSERT_TRUE(wait_for_err(*emulator, UNDERFLOW_LINE, 20000ms));
        }
        if (row.ran_dry == RanDry::MidShow) {
            // More points once the buffer has run dry, played whole before the client leaves.
            ASSERT_EQ(client.data(known_points(100, 100)).response, ACK);
            ASSERT_TRUE(client.wait_until_played(200, 20000ms));
        }
        client.close();
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), row.expected)
            << emulator->out() << emulator->err();
    }
}

// The client tool plays a finite show: its last frame finds the buffer short, which is the show
// ending, not a fault. A buffer that holds the whole show keeps a slow client from falling behind.
TEST(DacEmulator, AFiniteShowThatEndsShortPassesFailOnUnderflow)
{
    TemporaryFolder root;
    auto emulator = start_emulator({ "--record", root.path().string(), "--sessions", "1",
        "--capacity", "65535", "--fail-on", "underflow" });
    ASSERT_TRUE(wait_until_listening(*emulator)) << emulator->err();
    e2e::Process player({ DAC_CLIENT_PATH, "play", "127.0.0.1", "--file", BEAM_FRAME_FILE,
                            "--loops", "100", "--capacity", "65535" },
        e2e::Environment::inherited());
    ASSERT_EQ(exit_status(player.wait_for_exit(60000ms)), 0) << player.out() << player.err();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->out();

    const json report = json::parse(read_text(only_session_folder(root.path()) / "report.json"));
    // 402 points a loop, 500 a frame: 81 frames, the last of them short.
    EXPECT_EQ(report["points"]["played"], 40200);
    EXPECT_GE(report["frames"]["underflowed"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(report["frames"]["drained_at_end"], report["frames"]["underflowed"]);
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
// Leaves `bytes` free on the file system of `folder`, to the page below, by filling the rest with
// a file.
::testing::AssertionResult leave_free(const fs::path& folder, std::uintmax_t bytes)
{
    constexpr std::uintmax_t PAGE = 4096;
    const std::uintmax_t available = fs::space(folder).available;
    if (available < bytes)
        return ::testing::AssertionFailure() << "only " << available << " bytes free";
    std::ofstream(folder / "filler", std::ios::binary)
        << std::string(static_cast<std::size_t>(available - bytes), 'x');
    if (const auto left = fs::space(folder).available; left > bytes || left + PAGE <= bytes)
        return ::testing::AssertionFailure() << left << " bytes left free, not " << bytes;
    return ::testing::AssertionSuccess();
}

struct NearlyFullCase {
    const char* name;
    std::uintmax_t free;
    bool recorded;
};

// The client tool plays for two seconds onto a disk that fills up within the first: the report
// was given its room when the session began, so it is there and says why the frames stop short.
// Where not even that room is free, the session is not recorded, and says so once.
TEST(DacEmulator, ANearlyFullDiskStillEndsEachRecordedSessionWithItsReport)
{
    static const std::vector<NearlyFullCase> cases = {
        { "60 KiB free", 60 * 1024, true },
        { "100 KiB free", 100 * 1024, true },
        { "127 KiB free", 127 * 1024, true },
        { "8 KiB free, less than the report's room", 8 * 1024, false },
    };
    TemporaryFolder folder;
    std::string why;
    if (!own_mount_namespace(why))
        GTEST_SKIP() << "no file system of our own to fill: " << why;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path root = folder.path() / "disk";
        auto disk = Tmpfs::mount(root, "size=1m", why);
        if (!disk)
            GTEST_SKIP() << "no file system of our own to fill: " << why;
        ASSERT_TRUE(leave_free(root, row.free));
        const fs::path recordings = root / "recordings";
        fs::create_directory(recordings);
        auto emulator = start_emulator(
            { "--record", recordings.string(), "--sessions", "1", "--fail-on", "not-recorded" });
        ASSERT_TRUE(wait_until_listening(*emulator)) << emulator->err();
        e2e::Process player({ DAC_CLIENT_PATH, "play", "127.0.0.1", "--rate", "30000", "--seconds",
                                "2", "--capacity", "1800" },
            e2e::Environment::inherited());
        ASSERT_EQ(exit_status(player.wait_for_exit(60000ms)), 0) << player.out() << player.err();
        // Frames, or the whole session, not recorded.
        ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 3) << emulator->err();
        EXPECT_EQ(count_of(emulator->err(), "warning"), 1u) << emulator->err();

        if (!row.recorded) {
            EXPECT_NE(emulator->err().find("dac-emulator: warning: not recording into "
                          + recordings.string() + "/0001-127.0.0.1-"),
                std::string::npos)
                << emulator->err();
            EXPECT_NE(emulator->err().find("No space left on device"), std::string::npos);
            EXPECT_TRUE(session_folders(recordings).empty());
            continue;
        }
        const fs::path session = only_session_folder(recordings);
        const json report = json::parse(read_text(session / "report.json"));
        EXPECT_NE(report["recording_error"].get<std::string>().find("No space left on device"),
            std::string::npos)
            << report.dump();
        EXPECT_EQ(report["end"], "closed");
        EXPECT_GT(report["frames"]["not_recorded"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(read_recording(session / "frames.ild").frames.size(),
            report["frames"]["recorded"].get<std::uint64_t>());
    }
}

struct SizeLimitCase {
    const char* name;
    // Bytes the limit allows past five whole 500-point frames.
    std::size_t past_five_frames;
};

// 500-point frames take 4032 bytes each; the limit falls just past the fifth. The file keeps the
// five whole frames, and the end header only where all of it fits.
TEST(DacEmulator, AFileSizeLimitLeavesTheFramesReadableToTheLastWholeOne)
{
    static const std::vector<SizeLimitCase> cases = {
        { "exactly five frames", 0 },
        { "16 bytes of an end header", 16 },
        { "31 bytes of an end header", 31 },
        { "the whole end header", 32 },
        { "the end header and 7 bytes more", 39 },
    };
    const auto prlimit = e2e::find_program("prlimit");
    if (!prlimit)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    constexpr std::size_t FRAME_BYTES = 32 + 500 * 8;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryFolder root;
        const std::size_t limit = 5 * FRAME_BYTES + row.past_five_frames;
        auto emulator = start_emulator({ "--record", root.path().string(), "--sessions", "1",
                                           "--capacity", "6000", "--fail-on", "not-recorded" },
            { *prlimit, "--fsize=" + std::to_string(limit), "--" });
        Client client(*emulator);
        // All buffered before the begin: every frame takes 500 points until the last.
        ASSERT_TRUE(start_playing(client, known_points(5500, 0), 30000));
        ASSERT_TRUE(wait_for_err(*emulator, "warning", 20000ms)) << emulator->err();
        client.close();
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 3) << emulator->err();

        const fs::path folder = session_folder(root.path(), 1, client.port());
        const bool end_header = row.past_five_frames >= 32;
        EXPECT_EQ(fs::file_size(folder / "frames.ild"), 5 * FRAME_BYTES + (end_header ? 32 : 0));
        const ilda::File file = read_recording(folder / "frames.ild");
        EXPECT_EQ(file.has_end_header, end_header);
        ASSERT_EQ(file.frames.size(), 5u);
        for (const auto& frame : file.frames)
            EXPECT_EQ(frame.points.size(), 500u);
        const json report = json::parse(read_text(folder / "report.json"));
        EXPECT_EQ(report["frames"]["recorded"], 5);
        EXPECT_NE(
            report["recording_error"].get<std::string>().find("File too large"), std::string::npos);
    }
}

// Streams the longest frames a DAC plays, as fast as it answers: one point, a begin at `rate`,
// then data commands of 65534 points, until `stop` holds or the emulator ends the connection.
// Returns the data commands answered.
std::size_t stream_big_frames(
    net::TcpStream& connection, std::uint32_t rate, const std::function<bool()>& stop)
{
    const auto big = data_command(known_points(65534, 0));
    auto exchange = [&](std::span<const std::uint8_t> bytes) {
        std::uint8_t response[DacResponse::SIZE];
        return connection.write_all(bytes).has_value()
            && connection.read_exact(response).has_value();
    };
    std::uint8_t greeting[DacResponse::SIZE];
    if (!connection.read_exact(greeting) || !exchange(encoded(command::PrepareStream {}))
        || !exchange(data_command(known_points(1, 0)))
        || !exchange(encoded(command::Begin { .low_water_mark = 0, .point_rate = rate })))
        return 0;
    std::size_t answered = 0;
    while (!stop() && exchange(big))
        ++answered;
    return answered;
}

// Frames of up to 65535 points, 1000 a second: far more than the recorder can write, so it falls
// behind. The file size limit keeps what the test writes small; the recorder was stuck long
// before it, where it gathered every waiting frame into one buffer.
std::unique_ptr<e2e::Process> start_big_frame_emulator(
    const fs::path& root, const std::string& prlimit, std::vector<std::string> more)
{
    std::vector<std::string> arguments
        = { "--capacity", "65535", "--frame-rate", "1000", "--record", root.string() };
    arguments.insert(arguments.end(), more.begin(), more.end());
    return start_emulator(arguments, { prlimit, "--fsize=" + std::to_string(64 << 20), "--" });
}

// What a big-frame session left: its files finished and telling the same story.
void expect_finished_files(const fs::path& folder, const char* end)
{
    const json report = json::parse(read_text(folder / "report.json"));
    EXPECT_EQ(report["end"], end);
    const auto& frames = report["frames"];
    EXPECT_GT(frames["recorded"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(frames["recorded"].get<std::uint64_t>() + frames["not_recorded"].get<std::uint64_t>(),
        frames["played"].get<std::uint64_t>() - frames["empty"].get<std::uint64_t>());
    const ilda::File file = read_recording(folder / "frames.ild");
    EXPECT_EQ(file.frames.size(), frames["recorded"].get<std::uint64_t>());
}

TEST(DacEmulator, ABigFrameStreamEndsWithItsSummaryAndFinishedFiles)
{
    const auto prlimit = e2e::find_program("prlimit");
    if (!prlimit)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TemporaryFolder root;
    auto emulator = start_big_frame_emulator(root.path(), *prlimit, { "--sessions", "1" });
    net::TcpStream connection = connect_to(*emulator);
    const auto until = std::chrono::steady_clock::now() + 3s;
    EXPECT_GT(stream_big_frames(connection, 4294967295u,
                  [&] { return std::chrono::steady_clock::now() >= until; }),
        0u);
    const std::uint16_t port = connection.local_addr()->port;
    (void)connection.shutdown();

    // Generous, for a sanitizer on a busy machine: the recorder gives itself half a second.
    ASSERT_EQ(exit_status(emulator->wait_for_exit(60000ms)), 0) << emulator->out();
    EXPECT_NE(emulator->out().find(
                  "Session 1 with 127.0.0.1:" + std::to_string(port) + " ended (closed)"),
        std::string::npos)
        << emulator->out();
    expect_finished_files(session_folder(root.path(), 1, port), "closed");
}

TEST(DacEmulator, SigtermAndSigintEndABigFrameStreamPromptly)
{
    static const std::vector<SignalCase> cases = { { "SIGTERM", SIGTERM }, { "SIGINT", SIGINT } };
    const auto prlimit = e2e::find_program("prlimit");
    if (!prlimit)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryFolder root;
        auto emulator = start_big_frame_emulator(root.path(), *prlimit, {});
        net::TcpStream connection = connect_to(*emulator);
        const std::uint16_t port = connection.local_addr()->port;
        // Until the program ends the session.
        std::atomic<bool> streamed_long { false };
        std::thread client([&] {
            const auto long_after = std::chrono::steady_clock::now() + 3s;
            (void)stream_big_frames(connection, 4294967295u, [&] {
                streamed_long = std::chrono::steady_clock::now() >= long_after;
                return false;
            });
        });
        const fs::path folder = session_folder(root.path(), 1, port);
        // Well behind: three seconds of big frames sent, and the recording under way.
        const bool behind = quorvane::tests::wait_until(
            [&] { return streamed_long && size_or_zero(folder / "frames.ild") > 0; }, 20000ms);
        emulator->signal(row.signal);
        // The program promises a second; this holds under a sanitizer on a busy machine.
        const auto status = emulator->wait_for_exit(10000ms);
        if (!status)
            emulator->signal(SIGKILL);
        (void)connection.shutdown();
        client.join();
        ASSERT_TRUE(behind);
        ASSERT_EQ(exit_status(status), 0) << emulator->out();
        EXPECT_NE(emulator->out().find("ended (shutdown)"), std::string::npos) << emulator->out();
        expect_finished_files(folder, "shutdown");
    }
}

// Whatever has the session's folder name already stays as it is, and is never followed: the
// session takes the next free name.
TEST(DacEmulator, ASessionWhoseFolderNameIsTakenIsRecordedUnderTheNextName)
{
    std::uint16_t port = 40100;
    for (const auto& taker : quorvane::tests::NAME_TAKERS) {
        SCOPED_TRACE(taker.name);
        std::string why;
        if (!connect_from_port(++port, why))
            GTEST_SKIP() << why;
        TemporaryFolder root;
        TemporaryFolder aside;
        const fs::path planted = session_folder(root.path(), 1, port);
        taker.take(planted, aside.path());
        auto emulator = start_emulator(
            { "--record", root.path().string(), "--sessions", "1", "--fail-on", "not-recorded" });
        Client client(*emulator);
        ASSERT_EQ(client.port(), port);
        ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
        client.close();
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
        EXPECT_TRUE(emulator->err().empty()) << emulator->err();

        const fs::path next(planted.string() + "-2");
        EXPECT_FALSE(fs::is_symlink(next));
        EXPECT_EQ(json::parse(read_text(next / "report.json"))["end"], "closed");
        EXPECT_TRUE(fs::is_regular_file(next / "frames.ild"));
        EXPECT_TRUE(fs::is_empty(aside.path()));
        if (fs::is_regular_file(fs::symlink_status(planted))) {
            EXPECT_EQ(read_text(planted), "x");
        }
    }
}

// The recording folder is removed between two sessions: the second makes it again, says so, and
// is recorded.
TEST(DacEmulator, ARecordingFolderRemovedWhileItRunsIsMadeAgainForTheNextSession)
{
    TemporaryFolder root;
    const fs::path recordings = root.path() / "recordings";
    auto emulator = start_emulator(
        { "--record", recordings.string(), "--sessions", "2", "--fail-on", "not-recorded" });
    {
        Client client(*emulator);
        ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
        client.close();
    }
    // The index of the sessions comes last.
    ASSERT_TRUE(
        quorvane::tests::wait_until([&] { return fs::exists(recordings / "index.html"); }, 20000ms))
        << emulator->err();
    fs::remove_all(recordings);
    Client client(*emulator);
    ASSERT_EQ(client.exchange(command::Ping {}).response, ACK);
    client.close();
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    EXPECT_EQ(emulator->err(),
        "dac-emulator: warning: the recording folder " + recordings.string()
            + " had gone; made it again\n");
    EXPECT_EQ(
        json::parse(read_text(session_folder(recordings, 2, client.port()) / "report.json"))["end"],
        "closed");
}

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
        { "failing on what was not recorded without a recording",
            { "--fail-on", "underflow,not-recorded" }, "--fail-on not-recorded needs --record" },
        { "no sessions", { "--sessions", "0" },
            "option '--sessions': expected a whole number of at least 1, got '0'" },
        { "no DACs", { "--dacs", "0" }, "--dacs" },
        { "more DACs than addresses 127.0.0.1 to 127.0.0.250", { "--dacs", "251" }, "--dacs" },
        { "both ways of naming the DACs", { "--dacs", "2", "--address", "127.0.0.5" },
            "give either --dacs or --address, not both" },
        { "an address given twice",
            { "--address", "127.0.0.5", "--address", "127.0.0.6", "--address", "127.0.0.5" },
            "--address 127.0.0.5 is given twice" },
        { "an address that is none", { "--address", "127.0.0" }, "--address" },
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
    for (const char* option : { "--mac", "--hardware-revision", "--software-revision", "--capacity",
             "--max-rate", "--frame-rate", "--broadcast-address", "--record", "--trace",
             "--sessions", "--seconds", "--fail-on", "--expect", "--tolerance",
             "--colour-tolerance", "--junit", "--dacs", "--address" })
        EXPECT_NE(help->out().find(option), std::string::npos) << option;
}

// A rig, as laser-show software meets it: no announcements kept to 127.0.0.1.
std::unique_ptr<e2e::Process> start_rig(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), DAC_EMULATOR_PATH);
    return std::make_unique<e2e::Process>(arguments, e2e::Environment::inherited());
}

net::Ipv4Address loopback(int k)
{
    return net::Ipv4Address { { 127, 0, 0, static_cast<std::uint8_t>(k) } };
}

// Whether every line of `text` names one of the rig's DACs first.
bool every_line_names_a_dac(const std::string& text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("DAC 127.0.0.") && !line.starts_with("dac-emulator: DAC 127.0.0."))
            return false;
    }
    return true;
}

// Four clients stream at once, each at its own rate and with points of its own: each DAC greets
// its own client, and plays and records that client's points alone.
TEST(DacEmulatorRig, FourDacsServeFourClientsStreamingAtOnceEachIntoItsOwnRecording)
{
    constexpr int DACS = 4;
    static const std::uint32_t RATES[DACS] = { 10000, 20000, 30000, 45000 };
    TemporaryFolder root;
    auto emulator
        = start_rig({ "--dacs", "4", "--record", root.path().string(), "--sessions", "4" });
    std::vector<std::unique_ptr<Client>> clients;
    // DAC k's points have an x of their own: from k * 5000 - 15000, 4000 of them.
    std::vector<std::vector<DacPoint>> points;
    for (int k = 1; k <= DACS; ++k) {
        clients.push_back(std::make_unique<Client>(*emulator, loopback(k)));
        points.push_back(known_points(4000, static_cast<std::size_t>(k) * 5000));
    }
    std::atomic<int> streamed { 0 };
    std::vector<std::thread> streams;
    for (int n = 0; n < DACS; ++n) {
        streams.emplace_back([&, n] {
            Client& client = *clients[n];
            if (!start_playing(client, std::span(points[n]).first(1000), RATES[n]))
                return;
            // Half a second's worth, all four playing at the same time.
            const std::uint32_t played = RATES[n] / 2;
            bool done = false;
            client.keep_fed(
                1800, points[n],
                [&] { return done = client.data({}).dac_status.point_count >= played; }, 20000ms);
            client.close();
            streamed += done ? 1 : 0;
        });
    }
    for (auto& stream : streams)
        stream.join();
    ASSERT_EQ(streamed, DACS);
    ASSERT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();

    for (int n = 0; n < DACS; ++n) {
        const int k = n + 1;
        SCOPED_TRACE("DAC " + std::to_string(k));
        const std::string name = "DAC " + loopback(k).to_string() + ": ";
        const std::string client = clients[n]->address().to_string();
        EXPECT_NE(emulator->out().find(name + "Connected to " + client + "!\n"), std::string::npos)
            << emulator->out();
        EXPECT_NE(emulator->out().find(name + "Session 1 with " + client + " ended (closed)"),
            std::string::npos);

        const fs::path dac_folder = root.path() / loopback(k).to_string();
        EXPECT_EQ(std::distance(fs::directory_iterator(dac_folder), fs::directory_iterator()), 1);
        const fs::path folder = session_folder(dac_folder, 1, clients[n]->address());
        const json report = json::parse(read_text(folder / "report.json"));
        EXPECT_EQ(report["dac"]["address"], loopback(k).to_string());
        EXPECT_EQ(report["dac"]["mac_address"], "12:34:56:78:9A:B" + std::string(1, "CDEF"[n]));
        EXPECT_EQ(report["client"], client);
        EXPECT_EQ(report["point_rates"], json::array({ RATES[n] }));

        // The index at the top links the session in its DAC's folder.
        EXPECT_NE(
            read_text(root.path() / "index.html")
                .find("href=\"" + fs::relative(folder, root.path()).string() + "/report.html\""),
            std::string::npos);
        EXPECT_TRUE(fs::exists(folder / "report.html"));

        const auto recorded = all_points(read_recording(folder / "frames.ild"));
        EXPECT_EQ(recorded.size(), report["points"]["played"].get<std::size_t>());
        EXPECT_GE(recorded.size(), RATES[n] / 2);
        const auto lowest = static_cast<std::int16_t>(k * 5000 - 15000);
        EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [&](const DacPoint& point) {
            return point.x >= lowest && point.x < lowest + 4000;
        })) << "another DAC's points";
    }
    EXPECT_TRUE(every_line_names_a_dac(emulator->out())) << emulator->out();
    EXPECT_TRUE(every_line_names_a_dac(emulator->err())) << emulator->err();
}

// What laser-show software does: it hears four announcements, each from its own address with
// its own MAC address, and connects to each announcement's source.
TEST(DacEmulatorRig, FourSourcesAnnounceFourMacAddressesAndEachSourceIsItsDac)
{
    network_support::DatagramReceiver receiver({ net::Ipv4Address::UNSPECIFIED, 7654 });
    auto emulator = start_rig({ "--dacs", "4", "--mac", "02:00:00:00:00:FE", "--sessions", "4" });
    std::map<net::Ipv4Address, std::string> heard;
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] {
            if (auto datagram = receiver.next(100ms); datagram && datagram->bytes.size() == 36) {
                EXPECT_EQ(datagram->from.port, 9001);
                std::array<std::uint8_t, 6> mac {};
                std::copy_n(datagram->bytes.begin(), 6, mac.begin());
                heard[datagram->from.ip] = quorvane::dac::to_string(quorvane::dac::MacAddress(mac));
            }
            return heard.size() == 4;
        },
        20000ms))
        << emulator->err();
    EXPECT_EQ(heard,
        (std::map<net::Ipv4Address, std::string> { { loopback(1), "02:00:00:00:00:FE" },
            { loopback(2), "02:00:00:00:00:FF" }, { loopback(3), "02:00:00:00:01:00" },
            { loopback(4), "02:00:00:00:01:01" } }));

    for (const auto& [source, mac] : heard) {
        SCOPED_TRACE(source.to_string());
        Client client(*emulator, source);
        EXPECT_EQ(client.exchange(command::Ping {}).response, ACK);
        EXPECT_TRUE(emulator->wait_for_out(
            "DAC " + source.to_string() + ": Connected to " + client.address().to_string() + "!\n",
            20000ms))
            << emulator->out();
        client.close();
    }
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
}

TEST(DacEmulatorRig, AnEmergencyStopOnOneDacLeavesTheOthersPlaying)
{
    auto emulator = start_rig({ "--dacs", "3", "--capacity", "20000" });
    std::vector<std::unique_ptr<Client>> clients;
    const auto points = known_points(18000, 0);
    for (int k = 1; k <= 3; ++k) {
        clients.push_back(std::make_unique<Client>(*emulator, loopback(k)));
        // Nearly two seconds of playing, all buffered, so that no feeding races the frame clock.
        ASSERT_TRUE(start_playing(*clients.back(), points, 10000));
    }
    for (auto& client : clients)
        ASSERT_TRUE(client->wait_until_played(500, 20000ms));

    const DacResponse stopped = clients[1]->exchange(command::EmergencyStop {});
    EXPECT_EQ(stopped.response, ACK);
    EXPECT_EQ(stopped.dac_status.light_engine_state,
        quorvane::dac::to_protocol(quorvane::dac::LightEngine::EmergencyStop));
    EXPECT_EQ(stopped.dac_status.playback_state,
        quorvane::dac::to_protocol(quorvane::dac::Playback::Idle));
    for (const int n : { 0, 2 }) {
        SCOPED_TRACE("DAC " + std::to_string(n + 1));
        const std::uint32_t before = clients[n]->data({}).dac_status.point_count;
        ASSERT_TRUE(clients[n]->wait_until_played(before + 2000, 20000ms));
        const DacResponse playing = clients[n]->data({});
        EXPECT_EQ(playing.dac_status.light_engine_state,
            quorvane::dac::to_protocol(quorvane::dac::LightEngine::Ready));
        EXPECT_EQ(playing.dac_status.playback_state,
            quorvane::dac::to_protocol(quorvane::dac::Playback::Playing));
    }
    EXPECT_EQ(clients[1]->data({}).dac_status.light_engine_state,
        quorvane::dac::to_protocol(quorvane::dac::LightEngine::EmergencyStop));
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
}

// One client at a time is each DAC's own rule: a second client of DAC 1 waits for the first,
// while DACs 2 and 3 serve theirs.
TEST(DacEmulatorRig, AClientOfOneDacIsHeldWhileTheOthersAreServed)
{
    auto emulator = start_rig({ "--dacs", "3" });
    auto first = std::make_unique<Client>(*emulator, loopback(1));
    ASSERT_EQ(first->exchange(command::Ping {}).response, ACK);
    ScriptedClient held(quorvane::tests::must(net::TcpStream::connect({ loopback(1), 7765 })));
    const std::string held_address
        = quorvane::tests::must(held.connection().local_addr()).to_string();
    for (int k = 2; k <= 3; ++k) {
        SCOPED_TRACE("DAC " + std::to_string(k));
        Client client(*emulator, loopback(k));
        EXPECT_EQ(client.exchange(command::Ping {}).response, ACK);
        client.close();
        EXPECT_TRUE(emulator->wait_for_out(
            "DAC " + loopback(k).to_string() + ": Session 1 with " + client.address().to_string(),
            20000ms))
            << emulator->out() << emulator->err();
        // Kept from falling silent for the second that would end its session.
        ASSERT_EQ(first->exchange(command::Ping {}).response, ACK);
        EXPECT_FALSE(held.readable_within(0ms)) << "greeted while DAC 1 served another";
    }
    EXPECT_FALSE(held.readable_within(200ms)) << "greeted while DAC 1 served another";

    first->close();
    EXPECT_EQ(held.read_response().response, ACK);
    EXPECT_TRUE(
        emulator->wait_for_out("DAC 127.0.0.1: Connected to " + held_address + "!\n", 20000ms))
        << emulator->out();
    EXPECT_EQ(held.exchange(command::Ping {}).response, ACK);
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
}

// A rig's recorders all far behind when the signal comes: each DAC's session ends with its files
// finished, every writer given the same half second rather than one after another.
TEST(DacEmulatorRig, SigtermEndsARigWhoseRecordersAreAllFarBehindWithEveryDacsFilesFinished)
{
    constexpr int DACS = 3;
    const auto prlimit = e2e::find_program("prlimit");
    if (!prlimit)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TemporaryFolder root;
    auto emulator = start_big_frame_emulator(root.path(), *prlimit, { "--dacs", "3" });
    std::vector<net::TcpStream> connections;
    for (int k = 1; k <= DACS; ++k)
        connections.push_back(connect_to(*emulator, loopback(k)));
    std::atomic<int> streamed_long { 0 };
    std::vector<std::thread> clients;
    for (auto& connection : connections) {
        clients.emplace_back([&] {
            const auto long_after = std::chrono::steady_clock::now() + 3s;
            bool counted = false;
            (void)stream_big_frames(connection, 4294967295u, [&] {
                if (!counted && std::chrono::steady_clock::now() >= long_after) {
                    counted = true;
                    ++streamed_long;
                }
                return false;
            });
        });
    }
    std::vector<fs::path> folders;
    for (int k = 1; k <= DACS; ++k) {
        folders.push_back(session_folder(root.path() / loopback(k).to_string(), 1,
            *connections[static_cast<std::size_t>(k - 1)].local_addr()));
    }
    const bool behind = quorvane::tests::wait_until(
        [&] {
            return streamed_long == DACS
                && std::all_of(folders.begin(), folders.end(),
                    [](const fs::path& folder) { return size_or_zero(folder / "frames.ild") > 0; });
        },
        30000ms);
    emulator->signal(SIGTERM);
    // The program promises a second; under a sanitizer on a busy machine three sessions' report
    // pages of big frames take a few.
    const auto status = emulator->wait_for_exit(20000ms);
    if (!status)
        emulator->signal(SIGKILL);
    for (auto& connection : connections)
        (void)connection.shutdown();
    for (auto& client : clients)
        client.join();
    ASSERT_TRUE(behind);
    ASSERT_EQ(exit_status(status), 0) << emulator->out();
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        expect_finished_files(folder, "shutdown");
    }
}

struct RefusedAddressCase {
    const char* name;
    std::vector<std::string> arguments;
    // Held by the test while the program starts.
    std::optional<net::SocketAddressV4> tcp_port;
    std::optional<net::SocketAddressV4> udp_port;
    const char* line;
};

// Refused before any DAC starts: none of them announces itself.
TEST(DacEmulatorRig, RefusesAnAddressNotOfThisMachineOrTakenBeforeAnyDacStarts)
{
    static const std::vector<RefusedAddressCase> cases = {
        { "an address of another machine", { "--address", "127.0.0.1", "--address", "10.1.2.3" },
            std::nullopt, std::nullopt,
            "dac-emulator: 10.1.2.3 (from --address) is not an address of this machine\n" },
        { "a listener's port held", { "--dacs", "4" }, net::SocketAddressV4 { loopback(3), 7765 },
            std::nullopt,
            "dac-emulator: 127.0.0.3 (from --dacs 4) is taken: bind 127.0.0.3:7765: Address "
            "already in use\n" },
        { "a broadcaster's port held", { "--address", "127.0.0.1", "--address", "127.0.0.2" },
            std::nullopt, net::SocketAddressV4 { loopback(2), 9001 },
            "dac-emulator: 127.0.0.2 (from --address) is taken: bind 127.0.0.2:9001: Address "
            "already in use\n" },
        { "every interface and one of them", { "--address", "0.0.0.0", "--address", "127.0.0.2" },
            std::nullopt, std::nullopt,
            "dac-emulator: 127.0.0.2 (from --address) is taken: bind 127.0.0.2:9001: Address "
            "already in use\n" },
    };
    network_support::DatagramReceiver receiver({ net::Ipv4Address::UNSPECIFIED, 7654 });
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<net::TcpListener> tcp;
        std::optional<net::UdpSocket> udp;
        if (row.tcp_port)
            tcp.emplace(quorvane::tests::must(net::TcpListener::bind(*row.tcp_port)));
        if (row.udp_port)
            udp.emplace(quorvane::tests::must(net::UdpSocket::bind(*row.udp_port)));
        auto emulator = start_rig(row.arguments);
        EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 1);
        EXPECT_EQ(emulator->err(), row.line);
        EXPECT_TRUE(emulator->out().empty());
        EXPECT_FALSE(receiver.next(0ms)) << "a DAC announced itself";
    }
}

// An address taken off the machine while its DAC runs: that DAC says so once, and the others go on
// announcing themselves and serving clients.
TEST(DacEmulatorRig, ADacWhoseAddressGoesAwaySaysSoOnceAndTheOthersGoOn)
{
    if (!network_support::in_private_network_namespace())
        GTEST_SKIP() << "changes the addresses of loopback, which only a private network namespace "
                        "allows";
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo"), 0);
    const net::Ipv4Address staying { { 10, 9, 0, 1 } };
    const net::Ipv4Address going { { 10, 9, 0, 2 } };
    network_support::AnnouncementCounter announcements;
    auto emulator = start_rig({ "--address", "10.9.0.1", "--address", "10.9.0.2" });
    const auto hear = [&](net::Ipv4Address from, int count) {
        return announcements.hear(from, count, 20000ms);
    };
    ASSERT_TRUE(hear(staying, 1) && hear(going, 1)) << emulator->err();

    ASSERT_EQ(std::system("ip addr del 10.9.0.2/32 dev lo"), 0);
    ASSERT_TRUE(wait_for_err(*emulator, "DAC 10.9.0.2: ", 20000ms));
    // Three more announcements of the other take two seconds at least: time for more lines.
    const int before = announcements.heard(staying);
    ASSERT_TRUE(hear(staying, before + 3));
    {
        Client client(*emulator, staying);
        EXPECT_EQ(client.exchange(command::Ping {}).response, ACK);
    }
    emulator->signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator->wait_for_exit(20000ms)), 0) << emulator->err();
    EXPECT_EQ(count_of(emulator->err(), "\n"), 1u) << emulator->err();
    EXPECT_EQ(emulator->err().rfind("DAC 10.9.0.2: broadcast failed: sendto 255.255.255.255:7654: "
                                    "Network is unreachable (10.9.0.2 is no longer an address of "
                                    "this machine); retrying every second\n",
                  0),
        0u)
        << emulator->err();
}

}
}
