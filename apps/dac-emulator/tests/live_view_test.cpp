// The live view as a browser reaches it: the page, and /live's server-sent events read off a raw
// socket while real clients stream to the program's DACs; viewers that stall, too many viewers,
// bad requests, and viewers coming and going.

#include "control_client.h"
#include "program.h"

#include <quorvane_test_support/result.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvane_dac_emulator::testing;
using json = nlohmann::json;

constexpr std::size_t MAX_VIEWERS = 16;
constexpr std::size_t CAPACITY = 20000;
// A figure of 100 points played 60 times a second: each frame holds about one.
constexpr std::size_t FIGURE_POINTS = 100;
constexpr std::uint32_t FIGURE_RATE = 6000;

std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

struct Event {
    std::string name;
    json data;
};

// A viewer of /live reading it as a browser's event source would: the response's head, then its
// chunked body cut into events.
class LiveReader {
public:
    explicit LiveReader(const net::SocketAddressV4& server)
        : m_connection(quorvane::tests::must(net::TcpStream::connect(server), "connect"))
    {
        quorvane::tests::must(m_connection.set_read_timeout(std::chrono::seconds(20)));
        quorvane::tests::must(m_connection.write_all(bytes_of("GET /live HTTP/1.1\r\nHost: "
            + server.to_string() + "\r\nAccept: text/event-stream\r\n\r\n")));
    }

    // The status line and headers.
    std::string head()
    {
        while (m_head.empty()) {
            if (const auto end = m_raw.find("\r\n\r\n"); end != std::string::npos) {
                m_head = m_raw.substr(0, end + 2);
                m_raw.erase(0, end + 4);
            } else if (!read_more()) {
                throw std::runtime_error("the stream ended before its head: " + m_raw);
            }
        }
        return m_head;
    }

    int status()
    {
        const std::string line = head();
        return line.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(line.substr(9, 3)) : 0;
    }

    Event next()
    {
        head();
        for (;;) {
            if (const auto end = m_body.find("\n\n"); end != std::string::npos) {
                std::istringstream lines(m_body.substr(0, end));
                m_body.erase(0, end + 2);
                Event event;
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("event: ", 0) == 0)
                        event.name = line.substr(7);
                    else if (line.rfind("data: ", 0) == 0)
                        event.data = json::parse(line.substr(6));
                }
                return event;
            }
            if (!take_chunk() && !read_more())
                throw std::runtime_error("the stream ended");
        }
    }

    // The next event named `name`, those before it passed to `passed`.
    template <typename F> Event next(const std::string& name, F passed)
    {
        for (;;) {
            Event event = next();
            if (event.name == name)
                return event;
            passed(event);
        }
    }

    net::TcpStream& connection() { return m_connection; }

private:
    bool read_more()
    {
        std::uint8_t buffer[65536];
        auto n = m_connection.read(buffer);
        if (!n || *n == 0)
            return false;
        m_raw.append(reinterpret_cast<const char*>(buffer), *n);
        return true;
    }

    // Moves one whole chunk from the raw bytes to the body, if one is there.
    bool take_chunk()
    {
        const auto line_end = m_raw.find("\r\n");
        if (line_end == std::string::npos)
            return false;
        const std::size_t size = std::stoul(m_raw.substr(0, line_end), nullptr, 16);
        if (size == 0)
            throw std::runtime_error("the stream ended with its last chunk");
        if (m_raw.size() < line_end + 2 + size + 2)
            return false;
        m_body.append(m_raw, line_end + 2, size);
        m_raw.erase(0, line_end + 2 + size + 2);
        return true;
    }

    net::TcpStream m_connection;
    std::string m_raw;
    std::string m_head;
    std::string m_body;
};

// A viewer let in once the server has noticed enough of those gone before it: each is noticed at
// its next event, which fails.
std::unique_ptr<LiveReader> admitted_viewer(const net::SocketAddressV4& server)
{
    std::unique_ptr<LiveReader> viewer;
    const bool admitted = quorvane::tests::wait_until(
        [&] {
            viewer = std::make_unique<LiveReader>(server);
            return viewer->status() == 200;
        },
        20000ms);
    if (!admitted)
        throw std::runtime_error("no viewer let in: " + viewer->head());
    return viewer;
}

// A viewer that asks for /live and then never reads; its receive buffer kept small, so that the
// server's writes soon find no room.
net::TcpStream stalled_viewer(const net::SocketAddressV4& server)
{
    auto connection = quorvane::tests::must(net::TcpStream::connect(server), "connect");
    const int small = 4096;
    setsockopt(connection.as_raw_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    quorvane::tests::must(connection.write_all(
        bytes_of("GET /live HTTP/1.1\r\nHost: " + server.to_string() + "\r\n\r\n")));
    return connection;
}

// Whether the server's end of the connection from local port `client` to `server` is still
// established, as this network namespace's table of TCP sockets says.
bool server_end_established(const net::SocketAddressV4& server, std::uint16_t client)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto port_of = [](const std::string& end) {
            return static_cast<std::uint16_t>(
                std::stoul(end.substr(end.find(':') + 1), nullptr, 16));
        };
        if (port_of(local) == server.port && port_of(remote) == client)
            return state == "01";
    }
    return false;
}

// A point as /live sends it.
struct LivePoint {
    std::int16_t x { 0 };
    std::int16_t y { 0 };
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };

    bool operator==(const LivePoint&) const = default;
};

std::vector<std::uint8_t> from_base64(const std::string& text)
{
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const auto digit = digits.find(c);
        if (digit == std::string::npos)
            throw std::runtime_error("not base64: " + text);
        group = group << 6 | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits & 0xFF));
        }
    }
    return bytes;
}

std::vector<LivePoint> points_of(const Event& frame)
{
    const std::vector<std::uint8_t> bytes = from_base64(frame.data["points"].get<std::string>());
    if (bytes.size() % 8 != 0)
        throw std::runtime_error("not 8 bytes a point: " + std::to_string(bytes.size()));
    std::vector<LivePoint> points;
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        if (bytes[at + 7] != 0)
            throw std::runtime_error("a point's last byte is not 0");
        points.push_back({ static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8),
            static_cast<std::int16_t>(bytes[at + 2] | bytes[at + 3] << 8), bytes[at + 4],
            bytes[at + 5], bytes[at + 6] });
    }
    return points;
}

LivePoint as_sent(const DacPoint& point)
{
    return { point.x, point.y, static_cast<std::uint8_t>(point.r >> 8),
        static_cast<std::uint8_t>(point.g >> 8), static_cast<std::uint8_t>(point.b >> 8) };
}

// Whether `points` are a run of `figure` played round and round, from wherever it starts.
::testing::AssertionResult a_run_of(
    const std::vector<LivePoint>& points, const std::vector<DacPoint>& figure)
{
    if (points.empty())
        return ::testing::AssertionFailure() << "no points";
    std::size_t start = 0;
    while (start < figure.size() && as_sent(figure[start]) != points[0])
        ++start;
    for (std::size_t n = 0; n < points.size(); ++n) {
        if (start == figure.size() || as_sent(figure[(start + n) % figure.size()]) != points[n])
            return ::testing::AssertionFailure() << "point " << n << " is not the figure's";
    }
    return ::testing::AssertionSuccess();
}

// A client keeping a DAC fed with a figure, on a thread of its own, until it goes.
class Feeder {
public:
    Feeder(e2e::Process& emulator, net::Ipv4Address dac, std::vector<DacPoint> figure,
        std::uint32_t rate)
        : m_client(emulator, dac)
        , m_figure(std::move(figure))
    {
        if (!start_playing(m_client, m_figure, rate))
            throw std::runtime_error("the DAC did not begin");
        m_thread = std::thread([this] {
            m_client.keep_fed(
                CAPACITY, m_figure, [this] { return m_done.load(); }, std::chrono::minutes(10));
        });
    }
    ~Feeder()
    {
        m_done = true;
        m_thread.join();
    }

    // Read before the thread runs, and never written after.
    const net::SocketAddressV4& address() const { return m_client.address(); }

private:
    Client m_client;
    std::vector<DacPoint> m_figure;
    std::atomic<bool> m_done { false };
    std::thread m_thread;
};

// What the viewer was sent of each DAC, to check its own counts against.
struct FramesSeen {
    std::map<int, std::uint64_t> newest;
    std::uint64_t sent { 0 };
    std::uint64_t missed { 0 };

    void saw(const Event& frame)
    {
        const int dac = frame.data["dac"].get<int>();
        const auto number = frame.data["frame"].get<std::uint64_t>();
        if (auto previous = newest.find(dac); previous != newest.end()) {
            EXPECT_GT(number, previous->second);
            missed += number - previous->second - 1;
        }
        newest[dac] = number;
        ++sent;
    }
    // A state event's counts are of the frames sent before it.
    void check(const Event& state) const
    {
        EXPECT_EQ(state.data["viewer"]["frames_sent"], sent) << state.data.dump();
        EXPECT_EQ(state.data["viewer"]["frames_missed"], missed) << state.data.dump();
    }
};

void expect_exits_cleanly(e2e::Process& emulator)
{
    emulator.signal(SIGTERM);
    EXPECT_EQ(exit_status(emulator.wait_for_exit(20000ms)), 0) << emulator.err();
}

TEST(LiveView, GivesTheRigThenTheNewestFramesOfTheDacPlayedToAndTheRigsState)
{
    auto emulator = start_emulator(
        { "--dacs", "2", "--control", "0", "--capacity", std::to_string(CAPACITY) });
    const net::SocketAddressV4 control = control_address(*emulator);
    const HttpResponse page = http(control, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("EventSource(\"/live\")"), std::string::npos) << page.body;

    const std::vector<DacPoint> figure = known_points(FIGURE_POINTS, 0);
    std::optional<Feeder> feeder;
    feeder.emplace(*emulator, net::Ipv4Address { 127, 0, 0, 2 }, figure, FIGURE_RATE);
    // The begin's rate comes into force at the processor's next frame, after the client's answer:
    // on a busy machine a state taken in between still has none.
    ASSERT_TRUE(quorvane::tests::wait_until(
        [&] {
            const json dacs = json::parse(http(control, "GET", "/dacs").body);
            return dacs[1]["session"].is_object()
                && dacs[1]["session"]["point_rate"] == FIGURE_RATE;
        },
        20000ms));
    LiveReader viewer(control);
    EXPECT_EQ(viewer.status(), 200) << viewer.head();
    EXPECT_NE(viewer.head().find("Content-Type: text/event-stream\r\n"), std::string::npos)
        << viewer.head();
    const Event rig = viewer.next();
    EXPECT_EQ(rig.name, "rig");
    EXPECT_EQ(rig.data, json::parse(R"({"dacs": [
        {"dac": 1, "address": "127.0.0.1", "mac_address": "12:34:56:78:9A:BC"},
        {"dac": 2, "address": "127.0.0.2", "mac_address": "12:34:56:78:9A:BD"}]})"));

    FramesSeen seen;
    std::size_t states = 0;
    while (seen.sent < 30 || states < 3) {
        const Event event = viewer.next();
        if (event.name == "frame") {
            SCOPED_TRACE(event.data["frame"].dump());
            EXPECT_EQ(event.data["dac"], 2);
            EXPECT_EQ(event.data["point_rate"], FIGURE_RATE);
            EXPECT_TRUE(a_run_of(points_of(event), figure));
            seen.saw(event);
        } else {
            ASSERT_EQ(event.name, "state");
            ++states;
            seen.check(event);
            const json& dacs = event.data["dacs"];
            ASSERT_EQ(dacs.size(), 2u) << event.data.dump();
            EXPECT_EQ(dacs[0]["client"], nullptr);
            EXPECT_EQ(dacs[1]["client"], feeder->address().to_string());
            EXPECT_EQ(dacs[1]["session"]["point_rate"], FIGURE_RATE);
            EXPECT_EQ(dacs[1]["playback"], "Playing");
        }
    }
    // Its client gone first, so that the client does not see the program end.
    feeder.reset();
    expect_exits_cleanly(*emulator);
}

TEST(LiveView, SendsEachDacAtTheDisplaysRateAtMostAndCountsTheFramesItDidNotSend)
{
    // Four frames played for each the display shows.
    auto emulator = start_emulator(
        { "--control", "0", "--capacity", std::to_string(CAPACITY), "--frame-rate", "240" });
    const net::SocketAddressV4 control = control_address(*emulator);
    std::optional<Feeder> feeder;
    feeder.emplace(*emulator, net::Ipv4Address::LOCALHOST, known_points(FIGURE_POINTS, 0), 24000);
    LiveReader viewer(control);
    ASSERT_EQ(viewer.next().name, "rig");
    FramesSeen seen;
    json counts;
    while (seen.sent < 20 || counts["frames_missed"] == 0) {
        const Event event = viewer.next();
        if (event.name == "frame") {
            seen.saw(event);
        } else {
            seen.check(event);
            counts = event.data["viewer"];
        }
    }
    // Its client gone first, so that the client does not see the program end.
    feeder.reset();
    expect_exits_cleanly(*emulator);
}

TEST(LiveView, AStalledViewerIsDroppedWithoutStoppingAnotherViewerOrTheDac)
{
    auto emulator = start_emulator({ "--control", "0", "--capacity", std::to_string(CAPACITY) });
    const net::SocketAddressV4 control = control_address(*emulator);
    // 1000 points a frame, some 7 KB in each event.
    std::optional<Feeder> feeder;
    feeder.emplace(*emulator, net::Ipv4Address::LOCALHOST, known_points(1000, 0), 60000);
    net::TcpStream stalled = stalled_viewer(control);
    const std::uint16_t stalled_port = quorvane::tests::must(stalled.local_addr()).port;
    LiveReader viewer(control);
    ASSERT_EQ(viewer.next().name, "rig");

    FramesSeen seen;
    std::uint64_t frames_played = 0;
    const auto watch = [&](const Event& event) {
        if (event.name == "frame")
            seen.saw(event);
        else {
            // A state taken before the program has taken the client has no session yet.
            const json& session = event.data["dacs"][0]["session"];
            if (session.is_object())
                frames_played = session["frames_played"].get<std::uint64_t>();
        }
    };
    EXPECT_TRUE(quorvane::tests::wait_until(
        [&] {
            watch(viewer.next());
            return !server_end_established(control, stalled_port);
        },
        60000ms));
    // And still after.
    const std::uint64_t newest = seen.newest[1];
    const std::uint64_t played = frames_played;
    EXPECT_TRUE(quorvane::tests::wait_until(
        [&] {
            watch(viewer.next());
            return seen.newest[1] > newest && frames_played > played;
        },
        20000ms));
    // Its client gone first, so that the client does not see the program end.
    feeder.reset();
    expect_exits_cleanly(*emulator);
}

TEST(LiveView, RefusesAViewerBeyondSixteenUntilOneHasGone)
{
    auto emulator = start_emulator({ "--control", "0" });
    const net::SocketAddressV4 control = control_address(*emulator);
    std::vector<std::unique_ptr<LiveReader>> viewers;
    for (std::size_t n = 0; n < MAX_VIEWERS; ++n) {
        viewers.push_back(std::make_unique<LiveReader>(control));
        ASSERT_EQ(viewers.back()->next().name, "rig");
    }
    const HttpResponse refused = http(control, "GET", "/live");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.parsed(),
        json::parse(R"({"error": "expected at most 16 viewers at once", "field": "viewers"})"));
    // The control API is still served by its own workers.
    EXPECT_EQ(http(control, "GET", "/dacs").status, 200);

    viewers.pop_back();
    EXPECT_EQ(admitted_viewer(control)->next().name, "rig");
    expect_exits_cleanly(*emulator);
}

struct BadRequest {
    const char* name;
    std::string bytes;
    int status;
};

// Read to the end, which the server makes: at once after a refusal with "Connection: close", or
// at its idle timeout.
int status_of_answer(net::TcpStream& connection)
{
    const std::string answer = read_to_end(connection);
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(LiveView, BadRequestsAreRefusedOrTimedOutAndTheServerServesOn)
{
    auto emulator = start_emulator({ "--control", "0" });
    const net::SocketAddressV4 control = control_address(*emulator);
    const std::string close = "Connection: close\r\n\r\n";
    static const std::vector<BadRequest> rows = {
        { "POST to /live", "POST /live HTTP/1.1\r\nContent-Length: 2\r\n" + close + "{}", 404 },
        { "POST to /", "POST / HTTP/1.1\r\nContent-Length: 2\r\n" + close + "{}", 404 },
        { "DELETE of /live", "DELETE /live HTTP/1.1\r\n" + close, 404 },
        { "a path below /live", "GET /live/1 HTTP/1.1\r\n" + close, 404 },
        { "a header over 8 KiB",
            "GET /live HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n" + close, 400 },
        { "a target over 8 KiB", "GET /live?" + std::string(9000, 'x') + " HTTP/1.1\r\n" + close,
            414 },
        { "a body declared", "GET /live HTTP/1.1\r\nContent-Length: 100000\r\n" + close, 400 },
        { "a chunked body",
            "GET /live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + close + "zz\r\n", 400 },
        { "not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
            400 },
        { "no version", "GET /live\r\n\r\n", 400 },
        { "a version unknown", "GET /live HTTP/9.9\r\n" + close, 400 },
        { "a NUL in the path", std::string("GET /li\0ve HTTP/1.1\r\n", 22) + close, 400 },
        // Timed out by the server, which says so.
        { "half a request left hanging", "GET /live HTTP/1.1\r\nHost: x\r\n", 400 },
    };
    for (const BadRequest& row : rows) {
        SCOPED_TRACE(row.name);
        auto connection = quorvane::tests::must(net::TcpStream::connect(control), "connect");
        quorvane::tests::must(connection.set_read_timeout(std::chrono::seconds(20)));
        (void)connection.write_all(bytes_of(row.bytes));
        EXPECT_EQ(status_of_answer(connection), row.status);
    }
    EXPECT_EQ(http(control, "GET", "/dacs").status, 200);
    LiveReader viewer(control);
    EXPECT_EQ(viewer.next().name, "rig");
    expect_exits_cleanly(*emulator);
}

TEST(LiveView, ViewersComingAndGoingLeaveItServingAndItEndsPromptlyWithViewersWatching)
{
    auto emulator = start_emulator({ "--control", "0", "--capacity", std::to_string(CAPACITY) });
    const net::SocketAddressV4 control = control_address(*emulator);
    std::optional<Feeder> feeder;
    feeder.emplace(
        *emulator, net::Ipv4Address::LOCALHOST, known_points(FIGURE_POINTS, 0), FIGURE_RATE);
    std::size_t served = 0;
    for (int n = 0; n < 200; ++n) {
        if (n % 4 == 0) {
            // Gone before asking.
            (void)quorvane::tests::must(net::TcpStream::connect(control), "connect");
            continue;
        }
        LiveReader viewer(control);
        if (n % 4 == 1)
            continue;
        // Those that went before may not all have been noticed yet.
        const int status = viewer.status();
        ASSERT_TRUE(status == 200 || status == 503) << viewer.head();
        if (status != 200)
            continue;
        ++served;
        // Gone after the rig, or after a frame, with an end in order or a reset.
        viewer.next("frame", [](const Event&) {});
        if (n % 4 == 3)
            quorvane::tests::must(viewer.connection().reset());
    }
    EXPECT_GT(served, 0u);
    EXPECT_EQ(http(control, "GET", "/dacs").status, 200);
    EXPECT_EQ(threads_named(emulator->pid(), "qdac-http-"), MAX_VIEWERS + 4);

    // Its end waits neither for a viewer watching nor for one whose socket does not drain.
    const std::unique_ptr<LiveReader> watching = admitted_viewer(control);
    watching->next("frame", [](const Event&) {});
    net::TcpStream stalled = stalled_viewer(control);
    feeder.reset();
    expect_exits_cleanly(*emulator);
}

}
