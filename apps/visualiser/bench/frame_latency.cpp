// How long a data command's points take to show in the visualiser's window, against the frame
// period. A client on loopback and a watcher of the X display in one program, so that both ends
// of the measurement read the same clock.
//
//   frame_latency [trials, default 200]
//
// Needs a running visualiser on DISPLAY with its window covering the screen from the top-left
// corner, as it does on a 1024 x 768 virtual display, and no other client.
//
// One trial: the DAC plays 2 points a frame (120 points per second) from an empty buffer, so that
// every frame is empty and the window black. After a random wait of up to two frame periods,
// which puts the trial at a random phase of both the output processor and the window's loop, the
// client sends one data command holding a white line through the centre of the window, twice
// over: two frames' worth. The time from just before the command is written to the moment the
// centre pixel reads white from the X server is the latency. Two copies and not one because the
// window keeps only the newest frame of each update: a lone frame followed at once by an empty
// one could be skipped, and that trial would measure nothing. The line shows for two frames and
// then the buffer is empty again; how long it shows gives the frame period as it really is.
//
// Each poll of the pixel is one X round trip (tens of microseconds), far below a frame period.
// The empty buffer makes the output processor print its underflow line on every empty frame:
// that is what it is meant to do, and it goes to the visualiser's standard error.

#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/bytes.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/result.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = quorvane_base::net;
namespace protocol = quorvane::protocol;
namespace command = protocol::command;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorvane::tests::must;

constexpr std::uint32_t FRAME_RATE = 60;
constexpr std::uint32_t POINTS_PER_FRAME = 2;
constexpr auto NOMINAL_PERIOD = std::chrono::duration<double, std::milli>(1000.0 / FRAME_RATE);

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "frame_latency: %s\n", what.c_str());
    std::exit(EXIT_FAILURE);
}

class Client {
public:
    Client()
        : m_connection(
            must(net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, protocol::DAC_PORT }),
                "connect to the DAC"))
    {
        must(m_connection.set_nodelay(true), "set no-delay");
        must(m_connection.set_read_timeout(5s), "set the read timeout");
        std::array<std::uint8_t, protocol::DacResponse::SIZE> greeting {};
        must(m_connection.read_exact(greeting), "read the greeting");
    }

    template <typename Command> void send(const Command& command)
    {
        protocol::VectorWriter writer;
        must(command.write_to_bytes(writer), "encode");
        must(m_connection.write_all(writer.bytes()), "send a command");
    }

    protocol::DacResponse answer()
    {
        std::array<std::uint8_t, protocol::DacResponse::SIZE> bytes {};
        must(m_connection.read_exact(bytes), "read an answer");
        protocol::ByteReader reader(bytes);
        auto response = must(protocol::DacResponse::read_from_bytes(reader), "decode an answer");
        if (response.response != protocol::DacResponse::ACK)
            fail("a command was not acknowledged: " + std::to_string(response.response));
        return response;
    }

private:
    net::TcpStream m_connection;
};

class Probe {
public:
    Probe()
        : m_display(XOpenDisplay(nullptr))
    {
        if (m_display == nullptr)
            fail("cannot open the X display named by DISPLAY");
        m_root = DefaultRootWindow(m_display);
        XWindowAttributes attributes;
        XGetWindowAttributes(m_display, m_root, &attributes);
        m_x = attributes.width / 2;
        m_y = attributes.height / 2;
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() { XCloseDisplay(m_display); }

    // Whether the centre pixel of the screen is lit, as the X server has it now.
    bool lit()
    {
        XImage* image = XGetImage(m_display, m_root, m_x, m_y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            fail("XGetImage failed");
        unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return (pixel & 0xFFFFFF) != 0;
    }

    // Polls until the pixel is `lit` or the timeout passes; the time it changed, if it did.
    std::optional<Clock::time_point> wait_for(bool wanted, std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (lit() == wanted)
                return Clock::now();
        }
        return std::nullopt;
    }

private:
    Display* m_display;
    Window m_root;
    int m_x { 0 };
    int m_y { 0 };
};

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}

int main(int argc, char** argv)
{
    int trials = argc > 1 ? std::atoi(argv[1]) : 200;
    if (trials < 1) {
        std::fprintf(stderr, "usage: %s [trials]\n", argv[0]);
        return EXIT_FAILURE;
    }

    Probe probe;
    Client client;
    // A white line across the window's centre row, then a black point to end it. Sent twice per
    // trial, so the two frames after the command both hold it.
    const std::vector<protocol::DacPoint> line {
        protocol::DacPoint { .x = -30000, .y = 0, .r = 65535, .g = 65535, .b = 65535 },
        protocol::DacPoint { .x = 30000, .y = 0 },
    };
    std::vector<protocol::DacPoint> twice = line;
    twice.insert(twice.end(), line.begin(), line.end());
    // An empty first frame to begin with: begin needs points in the buffer.
    const std::vector<protocol::DacPoint> dark(POINTS_PER_FRAME);

    client.send(command::PrepareStream {});
    (void)client.answer();
    client.send(command::DataRef { dark });
    (void)client.answer();
    client.send(
        command::Begin { .low_water_mark = 0, .point_rate = POINTS_PER_FRAME * FRAME_RATE });
    (void)client.answer();

    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> phase(0, 2 * 16667);
    std::vector<double> latencies;
    std::vector<double> round_trips;
    std::vector<double> shown;
    int missed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        if (!probe.wait_for(false, 2s))
            fail("the window did not go dark between trials");
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        auto sent = Clock::now();
        client.send(command::DataRef { twice });
        (void)client.answer();
        auto answered = Clock::now();
        auto appeared = probe.wait_for(true, 1s);
        if (!appeared) {
            ++missed;
            continue;
        }
        auto gone = probe.wait_for(false, 1s);
        latencies.push_back(milliseconds(*appeared - sent));
        round_trips.push_back(milliseconds(answered - sent));
        if (gone)
            shown.push_back(milliseconds(*gone - *appeared) / 2.0);
    }
    if (latencies.empty())
        fail("the line never appeared");

    double median = percentile(latencies, 0.5);
    std::printf("data command to drawn frame over %zu trials (%d never seen): median %.2f ms, "
                "p10 %.2f ms, p90 %.2f ms, max %.2f ms\n",
        latencies.size(), missed, median, percentile(latencies, 0.1), percentile(latencies, 0.9),
        percentile(latencies, 1.0));
    std::printf("frame period: nominal %.2f ms, measured %.2f ms (median time a frame stays "
                "drawn)\n",
        NOMINAL_PERIOD.count(), shown.empty() ? 0.0 : percentile(shown, 0.5));
    std::printf("median latency / nominal frame period: %.2f\n", median / NOMINAL_PERIOD.count());
    std::printf("data command round trip (written to answered): median %.3f ms\n",
        percentile(round_trips, 0.5));
    return EXIT_SUCCESS;
}
