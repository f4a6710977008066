// Round trips against a client stream, measured side by side with a bare TCP ping-pong between two
// threads of this program, so that the ratio says what the stream adds over the loopback itself.
// Stops are also set against the stream's own pings of the same rounds.
//
// Run it in a private network namespace: cmake/netns-exec build/default/bench/stream_bench
//
// On a virtual machine a wake-up across CPUs costs several times one on the same CPU, and the
// scheduler places each thread as it likes. So that both peers are treated alike, the client runs
// on one CPU and every server thread (the stream's, its output processor's, the bare peer's) on
// another: threads take the CPU mask of the thread that starts them.

#include "stream.h"

#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/result.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using namespace quorvane_dac_emulator;
namespace net = quorvane_base::net;
using quorvane::protocol::DacPoint;
using quorvane::protocol::DacResponse;
namespace command = quorvane::protocol::command;
using Clock = std::chrono::steady_clock;
using quorvane::tests::must;

constexpr int ROUNDS = 20000;
constexpr int DATA_ROUNDS = 2000;
constexpr int STOP_ROUNDS = 5000;
constexpr std::size_t POINTS = 1800;

std::pair<net::TcpStream, net::TcpStream> connected_pair()
{
    auto listener = must(net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 }), "bind");
    auto client
        = must(net::TcpStream::connect(must(listener.local_addr(), "local_addr")), "connect");
    auto server = must(listener.accept(), "accept").first;
    must(client.set_nodelay(true), "nodelay");
    must(server.set_nodelay(true), "nodelay");
    return { std::move(client), std::move(server) };
}

// The bare peer: reads a ping (1 byte) or a data command (header and points) and answers 22 bytes.
void serve_bare(net::TcpStream connection)
{
    std::vector<std::uint8_t> buffer(command::Data::size_for(POINTS));
    std::uint8_t response[DacResponse::SIZE] {};
    for (;;) {
        if (!connection.read_exact(std::span(buffer).first(1)))
            return;
        if (buffer[0] == command::Data::OPCODE) {
            if (!connection.read_exact(std::span(buffer).subspan(1, 2)))
                return;
            const std::size_t count = quorvane::protocol::le::u16(buffer.data() + 1);
            if (!connection.read_exact(std::span(buffer).subspan(3, count * DacPoint::SIZE)))
                return;
        }
        if (!connection.write_all(response))
            return;
    }
}

Clock::duration round_trip(net::TcpStream& client, std::span<const std::uint8_t> request)
{
    std::uint8_t response[DacResponse::SIZE];
    const auto start = Clock::now();
    must(client.write_all(request), "write");
    must(client.read_exact(response), "read");
    return Clock::now() - start;
}

// The first two CPUs this process may use, or nothing on a single CPU.
std::optional<std::pair<int, int>> two_cpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return std::nullopt;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    }
    if (cpus.size() < 2)
        return std::nullopt;
    return std::pair { cpus[0], cpus[1] };
}

void run_on(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
}

struct Summary {
    double median_us;
    double p99_us;
};

Summary summarise(std::vector<Clock::duration>& samples)
{
    std::sort(samples.begin(), samples.end());
    auto us
        = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    return { us(samples[samples.size() / 2]), us(samples[samples.size() * 99 / 100]) };
}

void report(
    const char* what, std::vector<Clock::duration>& stream, std::vector<Clock::duration>& bare)
{
    const Summary s = summarise(stream);
    const Summary b = summarise(bare);
    std::printf("%-28s stream median %8.1f us  p99 %8.1f us | bare median %8.1f us  p99 %8.1f us | "
                "ratio median %.2f  p99 %.2f\n",
        what, s.median_us, s.p99_us, b.median_us, b.p99_us, s.median_us / b.median_us,
        s.p99_us / b.p99_us);
}

// A stop against the pings of the same rounds: what waiting for the processor adds to an answer.
void report_stop(const char* what, std::vector<Clock::duration>& stops,
    std::vector<Clock::duration>& pings, std::vector<Clock::duration>& bare)
{
    report(what, stops, bare);
    const Summary s = summarise(stops);
    const Summary p = summarise(pings);
    std::printf("%-28s ping   median %8.1f us  p99 %8.1f us | stop / ping median %.2f  p99 %.2f\n",
        "  same rounds", p.median_us, p.p99_us, s.median_us / p.median_us, s.p99_us / p.p99_us);
}

}

int main()
{
    const auto cpus = two_cpus();
    if (cpus)
        run_on(cpus->second);
    auto [stream_client, stream_server] = connected_pair();
    must(stream_server.set_read_timeout(std::chrono::seconds(1)), "timeout");
    must(stream_server.set_write_timeout(std::chrono::seconds(1)), "timeout");
    quorvane::dac::Addressed dac;
    dac->buffer_capacity = POINTS;
    auto handle = must(stream::Stream::spawn(must(
                           stream::Stream::create(dac, std::move(stream_server), 60), "stream")),
        "spawn");

    auto [bare_client, bare_server] = connected_pair();
    std::thread bare(serve_bare, std::move(bare_server));
    if (cpus) {
        run_on(cpus->first);
        std::printf("client on CPU %d, servers on CPU %d\n", cpus->first, cpus->second);
    }

    quorvane::protocol::VectorWriter writer;
    must(command::Ping {}.write_to_bytes(writer), "encode");
    const auto ping = writer.take();
    std::vector<DacPoint> points(POINTS);
    must(command::DataRef { points }.write_to_bytes(writer), "encode");
    const auto data = writer.take();

    // Warm both paths up, and put the stream where it accepts data.
    must(command::PrepareStream {}.write_to_bytes(writer), "encode");
    (void)round_trip(stream_client, writer.take());
    for (int n = 0; n < 1000; ++n) {
        (void)round_trip(stream_client, ping);
        (void)round_trip(bare_client, ping);
    }

    std::vector<Clock::duration> stream_pings, bare_pings, stream_data, bare_data;
    for (int n = 0; n < ROUNDS; ++n) {
        stream_pings.push_back(round_trip(stream_client, ping));
        bare_pings.push_back(round_trip(bare_client, ping));
    }
    // After the first command the DAC's buffer is full, so later ones are read and decoded whole
    // and answered BUFFER_FULL with nothing kept: the cost measured is the reading and decoding.
    for (int n = 0; n < DATA_ROUNDS; ++n) {
        stream_data.push_back(round_trip(stream_client, data));
        bare_data.push_back(round_trip(bare_client, data));
    }

    // A stop is answered only once the output processor has carried it out. Each is preceded, out
    // of the timing, by what makes it a stop to carry out: a prepare, and for a playing processor
    // one point and a begin at rate 0, which plays empty frames (no underflow lines) and leaves the
    // processor in its wait between frames when the stop comes.
    const auto encoded = [&](const auto& command) {
        must(command.write_to_bytes(writer), "encode");
        return writer.take();
    };
    const auto prepare = encoded(command::PrepareStream {});
    const auto stop = encoded(command::Stop {});
    const std::vector<DacPoint> one_point(1);
    const auto one_point_data = encoded(command::DataRef { one_point });
    const auto begin = encoded(command::Begin { .low_water_mark = 0, .point_rate = 0 });
    (void)round_trip(stream_client, stop);

    struct StopRounds {
        std::vector<Clock::duration> stops, pings, bare;
    };
    StopRounds waiting, playing;
    for (int n = 0; n < STOP_ROUNDS; ++n) {
        (void)round_trip(stream_client, prepare);
        waiting.stops.push_back(round_trip(stream_client, stop));
        waiting.pings.push_back(round_trip(stream_client, ping));
        waiting.bare.push_back(round_trip(bare_client, ping));

        (void)round_trip(stream_client, prepare);
        (void)round_trip(stream_client, one_point_data);
        (void)round_trip(stream_client, begin);
        playing.stops.push_back(round_trip(stream_client, stop));
        playing.pings.push_back(round_trip(stream_client, ping));
        playing.bare.push_back(round_trip(bare_client, ping));
    }

    std::printf("%d ping rounds and %d data rounds of %zu points (%zu bytes), alternating; "
                "%d rounds of each stop\n",
        ROUNDS, DATA_ROUNDS, POINTS, data.size(), STOP_ROUNDS);
    report("ping", stream_pings, bare_pings);
    report("1800-point data command", stream_data, bare_data);
    report_stop("stop, processor waiting", waiting.stops, waiting.pings, waiting.bare);
    report_stop("stop, processor playing", playing.stops, playing.pings, playing.bare);

    must(bare_client.shutdown(), "shutdown");
    bare.join();
    (void)std::move(handle).close();
    return 0;
}
