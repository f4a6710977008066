#pragma once

// A stream serving one client over loopback, set up as the listener sets up a client's.

#include "stream.h"

#include <quorvane_test_support/result.h>
#include <quorvane_test_support/scripted_client.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace quorvane_dac_emulator::testing {

// A DAC with the MAC address 12:34:56:78:9A:BC, a maximum rate of 100000 points a second and a
// buffer of `capacity` points.
inline quorvane::dac::Addressed make_dac(std::uint16_t capacity)
{
    quorvane::dac::Addressed dac;
    dac.mac_address = quorvane::dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC });
    dac->buffer_capacity = capacity;
    dac->max_point_rate = 100000;
    return dac;
}

struct LoopbackStream {
    ScriptedClient client;
    stream::Handle handle;
};

// A new loopback connection served by a stream of `dac` on its own thread. The accepted end has
// timeouts of one second both ways, as the listener gives a client's.
inline LoopbackStream serve_loopback_client(
    quorvane::dac::Addressed dac, std::uint32_t frame_rate, Recording recording = {})
{
    using quorvane::tests::must;
    auto listener = must(net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, 0 }));
    auto client = must(net::TcpStream::connect(must(listener.local_addr())));
    auto connection = must(listener.accept()).first;
    must(connection.set_read_timeout(std::chrono::seconds(1)));
    must(connection.set_write_timeout(std::chrono::seconds(1)));
    auto stream = must(
        stream::Stream::create(std::move(dac), std::move(connection), frame_rate, recording));
    return { ScriptedClient(std::move(client)), must(stream::Stream::spawn(std::move(stream))) };
}

// A test of one stream serving a loopback client: `serve` starts it, `close` or `wait` ends it.
class LoopbackStreamTest : public ::testing::Test {
protected:
    void serve(quorvane::dac::Addressed dac, std::uint32_t frame_rate, Recording recording = {})
    {
        auto served = serve_loopback_client(std::move(dac), frame_rate, recording);
        m_handle.emplace(std::move(served.handle));
        m_client.emplace(std::move(served.client));
    }

    ScriptedClient& client() { return *m_client; }
    stream::Handle& handle() { return *m_handle; }

    [[nodiscard]] stream::ThreadResult close()
    {
        auto result = std::move(*m_handle).close();
        m_handle.reset();
        return result;
    }

    [[nodiscard]] stream::ThreadResult wait()
    {
        auto result = std::move(*m_handle).wait();
        m_handle.reset();
        return result;
    }

private:
    std::optional<stream::Handle> m_handle;
    std::optional<ScriptedClient> m_client;
};

}
