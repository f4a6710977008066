#pragma once

// A small laser client for tests, built on the protocol library's encoders: it sends commands as
// a client would and reads the DAC's 22-byte responses.

#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_test_support/bytes.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <poll.h>
#include <span>
#include <vector>

namespace quorvane_dac_emulator::testing {

using quorvane::protocol::DacPoint;
using quorvane::protocol::DacResponse;
using quorvane::tests::encoded;
namespace command = quorvane::protocol::command;
namespace net = quorvane_base::net;

// The responses a DAC gives, by the names the tests check them with.
inline constexpr std::uint8_t ACK = DacResponse::ACK;
inline constexpr std::uint8_t FULL = DacResponse::BUFFER_FULL;
inline constexpr std::uint8_t INVALID = DacResponse::INVALID;

inline std::vector<DacPoint> numbered_points(std::size_t count, std::int16_t first = 0)
{
    std::vector<DacPoint> points(count);
    for (std::size_t n = 0; n < count; ++n)
        points[n].x = static_cast<std::int16_t>(first + static_cast<std::int16_t>(n));
    return points;
}

inline std::vector<std::uint8_t> data_command(std::span<const DacPoint> points)
{
    return encoded(command::DataRef { points });
}

class ScriptedClient {
public:
    explicit ScriptedClient(net::TcpStream connection)
        : m_connection(std::move(connection))
    {
        EXPECT_TRUE(m_connection.set_nodelay(true).has_value());
        // Generous, so that a broken emulator fails the test instead of hanging it.
        EXPECT_TRUE(m_connection.set_read_timeout(std::chrono::seconds(10)).has_value());
    }

    void send(std::span<const std::uint8_t> bytes)
    {
        auto sent = m_connection.write_all(bytes);
        ASSERT_THAT(sent, quorvane::tests::IsOk());
    }

    template <typename Command> void send_command(const Command& command)
    {
        send(encoded(command));
    }

    [[nodiscard]] DacResponse read_response()
    {
        std::uint8_t bytes[DacResponse::SIZE];
        auto read = m_connection.read_exact(bytes);
        EXPECT_THAT(read, quorvane::tests::IsOk());
        if (!read)
            return DacResponse {};
        quorvane::protocol::ByteReader reader(bytes);
        return *DacResponse::read_from_bytes(reader);
    }

    template <typename Command> [[nodiscard]] DacResponse exchange(const Command& command)
    {
        send_command(command);
        return read_response();
    }

    // True when the DAC has sent something within `window`: used to show that it has not (yet).
    [[nodiscard]] bool readable_within(std::chrono::milliseconds window) const
    {
        pollfd poller { .fd = m_connection.as_raw_fd(), .events = POLLIN, .revents = 0 };
        return ::poll(&poller, 1, static_cast<int>(window.count())) > 0;
    }

    // Reads until the DAC closes the connection and returns what came before the end.
    [[nodiscard]] std::vector<std::uint8_t> read_to_end()
    {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[256];
        for (;;) {
            auto n = m_connection.read(buffer);
            if (!n || *n == 0)
                return bytes;
            bytes.insert(bytes.end(), buffer, buffer + *n);
        }
    }

    net::TcpStream& connection() { return m_connection; }

private:
    net::TcpStream m_connection;
};

// Prepares a stream through `client`, hands it `points` and begins playing them at `point_rate`,
// stopping at the first of these that the DAC does not acknowledge. `Client` is a
// `ScriptedClient` or anything with its `exchange`.
template <typename Client>
[[nodiscard]] ::testing::AssertionResult start_playing(
    Client& client, std::span<const DacPoint> points, std::uint32_t point_rate)
{
    const auto refused = [](const char* what, const DacResponse& answer) {
        return ::testing::AssertionFailure()
            << what << " was answered " << static_cast<int>(answer.response) << ", not ACK";
    };
    if (const auto answer = client.exchange(command::PrepareStream {}); answer.response != ACK)
        return refused("the prepare", answer);
    if (const auto answer = client.exchange(command::DataRef { points }); answer.response != ACK)
        return refused("the data", answer);
    if (const auto answer
        = client.exchange(command::Begin { .low_water_mark = 0, .point_rate = point_rate });
        answer.response != ACK)
        return refused("the begin", answer);
    return ::testing::AssertionSuccess();
}

// A client connected to the DAC at `dac`, on loopback by default, that has read its greeting, an
// acknowledged ping.
inline ScriptedClient greeted_client(net::Ipv4Address dac = net::Ipv4Address::LOCALHOST)
{
    ScriptedClient client(
        quorvane::tests::must(net::TcpStream::connect({ dac, quorvane::protocol::DAC_PORT })));
    EXPECT_EQ(client.read_response().response, DacResponse::ACK);
    return client;
}

}
