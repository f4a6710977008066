#pragma once

// The dac-emulator program run by its tests: started with its announcements kept on loopback, and
// a scripted client of its own.

#include <quorvane/protocol/command.h>
#include <quorvane_test_support/process.h>
#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvane_dac_emulator::testing {

using namespace std::chrono_literals;

inline int exit_status(std::optional<int> status)
{
    if (!status)
        return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// The program, with its announcements kept on loopback.
inline std::unique_ptr<e2e::Process> start_emulator(
    std::vector<std::string> arguments, std::vector<std::string> prefix = {})
{
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(DAC_EMULATOR_PATH);
    argv.push_back("--broadcast-address");
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<e2e::Process>(argv, e2e::Environment::inherited());
}

// Whether the process's standard error holds `text` by now.
inline bool err_holds(e2e::Process& process, std::string_view text)
{
    process.pump();
    return process.err().find(text) != std::string::npos;
}

// Waits until the process's standard error holds `text`.
inline bool wait_for_err(
    e2e::Process& process, std::string_view text, std::chrono::milliseconds timeout)
{
    return quorvane::tests::wait_until([&] { return err_holds(process, text); }, timeout);
}

// A connection to the program's DAC at `dac` once it listens.
inline net::TcpStream connect_to(
    e2e::Process& emulator, net::Ipv4Address dac = net::Ipv4Address::LOCALHOST)
{
    std::optional<net::TcpStream> connection;
    const bool connected = quorvane::tests::wait_until(
        [&] {
            emulator.pump();
            auto attempt = net::TcpStream::connect({ dac, 7765 });
            if (attempt)
                connection.emplace(std::move(*attempt));
            return connection.has_value() || emulator.status().has_value();
        },
        20000ms);
    if (!connected || !connection)
        throw std::runtime_error("the emulator never listened; it said: " + emulator.err());
    return std::move(*connection);
}

// A client connected to the program's DAC at `dac` once it listens, greeted.
class Client {
public:
    explicit Client(e2e::Process& emulator, net::Ipv4Address dac = net::Ipv4Address::LOCALHOST)
    {
        net::TcpStream connection = connect_to(emulator, dac);
        m_address = *connection.local_addr();
        m_port = m_address.port;
        m_client.emplace(std::move(connection));
        const DacResponse greeting = m_client->read_response();
        if (greeting.response != ACK)
            throw std::runtime_error("no greeting");
    }

    DacResponse send(std::span<const std::uint8_t> bytes)
    {
        m_client->send(bytes);
        DacResponse response = m_client->read_response();
        m_responses[response.response] += 1;
        ++m_commands;
        return response;
    }

    template <typename Command> DacResponse exchange(const Command& sent)
    {
        if constexpr (std::is_same_v<Command, command::DataRef>)
            m_points_sent += sent.points.size();
        return send(encoded(sent));
    }

    DacResponse data(std::span<const DacPoint> points)
    {
        return exchange(command::DataRef { points });
    }

    // Waits until the DAC says it has played `points` points since the begin. Empty data commands
    // ask: they refresh the count without adding to the buffer.
    bool wait_until_played(std::uint32_t points, std::chrono::milliseconds timeout)
    {
        return quorvane::tests::wait_until(
            [&] { return data({}).dac_status.point_count >= points; }, timeout);
    }

    // Keeps `capacity` points' worth of buffer fed with `points`, looped, until `done` holds.
    void keep_fed(std::size_t capacity, std::span<const DacPoint> points,
        const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        std::size_t next = 0;
        std::size_t fullness = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const std::size_t room = capacity - 1 - std::min(fullness, capacity - 1);
            std::vector<DacPoint> chunk;
            for (std::size_t n = 0; n < std::min<std::size_t>(room, 400); ++n)
                chunk.push_back(points[next++ % points.size()]);
            fullness = data(chunk).dac_status.buffer_fullness;
            if (room < 400)
                std::this_thread::sleep_for(2ms);
        }
    }

    void close() { (void)m_client->connection().shutdown(); }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] const net::SocketAddressV4& address() const { return m_address; }
    [[nodiscard]] std::uint64_t responses(std::uint8_t kind) const
    {
        auto found = m_responses.find(kind);
        return found != m_responses.end() ? found->second : 0;
    }
    [[nodiscard]] std::uint64_t points_sent() const { return m_points_sent; }
    [[nodiscard]] std::uint64_t commands() const { return m_commands; }

private:
    std::optional<ScriptedClient> m_client;
    net::SocketAddressV4 m_address;
    std::uint16_t m_port { 0 };
    std::map<std::uint8_t, std::uint64_t> m_responses;
    std::uint64_t m_points_sent { 0 };
    std::uint64_t m_commands { 0 };
};

// Where the session numbered `number` with `client` is recorded, in `root`.
inline std::filesystem::path session_folder(
    const std::filesystem::path& root, int number, const net::SocketAddressV4& client)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return root
        / (std::string(digits) + "-" + client.ip.to_string() + "-" + std::to_string(client.port));
}

inline std::filesystem::path session_folder(
    const std::filesystem::path& root, int number, std::uint16_t port)
{
    return session_folder(root, number, { net::Ipv4Address::LOCALHOST, port });
}

// Points that tell themselves apart, in colour and dark; every seventh is black.
inline std::vector<DacPoint> known_points(std::size_t count, std::size_t first)
{
    std::vector<DacPoint> points(count);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t k = first + n;
        auto& point = points[n];
        point.x = static_cast<std::int16_t>(static_cast<int>(k) - 15000);
        point.y = static_cast<std::int16_t>(k * 7);
        if (k % 7 != 0) {
            point.r = static_cast<std::uint16_t>(((k * 37) & 0xFF) << 8 | 0x5A);
            point.g = static_cast<std::uint16_t>(((k * 11) & 0xFF) << 8 | 0xA5);
            point.b = static_cast<std::uint16_t>(((k * 3) & 0xFF) << 8);
        }
        point.i = 0xFFFF;
    }
    return points;
}

}
