// Runs thousands of client sessions one after the other against a listener, with connections that
// drop at once in between, and prints the process's threads, open descriptors and resident memory
// before and after: all three must come back to where they started.
//
// Binds TCP 7765, so run it in a private network namespace:
//   cmake/netns-exec build/default/bench/listener_soak [SESSIONS] [DROPS]

#include "channel.h"
#include "listener.h"

#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/result.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvane_dac_emulator;
namespace net = quorvane_base::net;
using namespace std::chrono_literals;
using quorvane::protocol::DacPoint;
using quorvane::protocol::DacResponse;
namespace command = quorvane::protocol::command;
using quorvane::tests::must;

struct Usage {
    long threads;
    long descriptors;
    long resident_kib;
};

long count_entries(const char* directory)
{
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

Usage usage()
{
    long size = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return Usage { count_entries("/proc/self/task"), count_entries("/proc/self/fd"),
        resident * (sysconf(_SC_PAGESIZE) / 1024) };
}

std::vector<std::uint8_t> encode(const auto& record)
{
    quorvane::protocol::VectorWriter writer;
    (void)record.write_to_bytes(writer);
    return writer.take();
}

// Takes each accepted stream, drains its frames and releases it once it has ended, as the window
// does.
void consume(Receiver<Stream>& streams, std::atomic<bool>& stop)
{
    std::optional<Stream> active;
    while (!stop.load()) {
        if (auto accepted = streams.try_recv()) {
            active.reset();
            active.emplace(std::move(*accepted));
        }
        bool ended = false;
        if (active) {
            const auto output = active->output();
            for (;;) {
                auto next = output.try_next_frame();
                if (std::holds_alternative<NoFrame>(next))
                    break;
                if (std::holds_alternative<Closed>(next))
                    ended = true;
            }
        }
        if (ended)
            active.reset();
        std::this_thread::sleep_for(1ms);
    }
}

enum class Ending { Close, Reset };

// One client session: greeting, then as far into prepare, data, begin and pings as `steps` says,
// possibly stopping inside a data command, then a close or a reset. Returns whether it was
// greeted.
bool session(std::mt19937& random, const std::vector<std::uint8_t>& data)
{
    auto client = must(
        net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, quorvane::protocol::DAC_PORT }),
        "connect");
    (void)client.set_nodelay(true);
    (void)client.set_read_timeout(5s);
    std::uint8_t response[DacResponse::SIZE];
    if (!client.read_exact(response))
        return false;

    const auto prepare = encode(command::PrepareStream {});
    const auto begin = encode(command::Begin { .low_water_mark = 0, .point_rate = 30000 });
    const auto ping = encode(command::Ping {});
    std::vector<std::span<const std::uint8_t>> script { prepare, data, data, begin, ping, ping,
        data, ping };
    const std::size_t steps = std::uniform_int_distribution<std::size_t>(0, script.size())(random);
    for (std::size_t n = 0; n < steps; ++n) {
        if (!client.write_all(script[n]) || !client.read_exact(response))
            break;
    }
    if (std::bernoulli_distribution(0.25)(random)) {
        // Stop inside a command.
        (void)client.write_all(std::span(data).first(data.size() / 2));
    }
    const Ending ending = std::bernoulli_distribution(0.5)(random) ? Ending::Close : Ending::Reset;
    if (ending == Ending::Reset)
        (void)client.reset();
    return true;
}

void drop_at_once()
{
    auto client = must(
        net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, quorvane::protocol::DAC_PORT }),
        "connect");
    (void)client.reset();
}

void print(const char* when, const Usage& u)
{
    std::printf("%-6s threads %3ld  descriptors %3ld  resident %7ld KiB\n", when, u.threads,
        u.descriptors, u.resident_kib);
}

}

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int drops = argc > 2 ? std::atoi(argv[2]) : 200;

    quorvane::dac::Addressed dac;
    dac->buffer_capacity = 1800;
    auto listener = must(listener::Listener::create(dac, 60), "listen");
    auto stopper = must(listener.stopper(), "stopper");
    auto [tx, rx] = channel<Stream>();
    std::thread accepting([listener = std::move(listener), tx = std::move(tx)]() mutable {
        for (;;) {
            auto accepted = listener.accept();
            if (!accepted || !tx.send(std::move(*accepted)))
                return;
        }
    });
    std::atomic<bool> stop { false };
    std::thread consumer([&] { consume(rx, stop); });

    std::mt19937 random(20261220);
    const auto data = encode(command::DataRef { std::vector<DacPoint>(1000) });
    // Warm up, so that what the allocator and the threads keep once is in the starting figures.
    for (int n = 0; n < 50; ++n)
        (void)session(random, data);
    std::this_thread::sleep_for(200ms);
    const Usage start = usage();
    print("start", start);

    const auto began = std::chrono::steady_clock::now();
    int greeted = 0;
    const int drop_every = drops > 0 ? std::max(1, sessions / drops) : 0;
    int dropped = 0;
    for (int n = 0; n < sessions; ++n) {
        if (drop_every > 0 && n % drop_every == 0 && dropped < drops) {
            drop_at_once();
            ++dropped;
        }
        greeted += session(random, data) ? 1 : 0;
    }
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // The last stream is released once its end reaches the consumer, and its output processor
    // ends on its own just after: let the figures settle, up to a deadline.
    Usage end = usage();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((end.threads != start.threads || end.descriptors != start.descriptors)
        && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        end = usage();
    }
    print("end", end);
    std::printf("%d sessions (%d greeted) and %d dropped connections in %.1f s\n", sessions,
        greeted, dropped, seconds);

    stop = true;
    consumer.join();
    const bool settled = end.threads == start.threads && end.descriptors == start.descriptors
        && end.resident_kib <= start.resident_kib + 1024;
    std::printf("%s\n",
        settled && greeted == sessions ? "OK: back to the starting level"
                                       : "NOT OK: something was kept");
    // The accept thread waits for a client, or for the last stream's DAC state, until stopped.
    stopper.stop();
    accepting.join();
    return settled && greeted == sessions ? 0 : 1;
}
