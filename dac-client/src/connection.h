#pragma once

// The client's side of the DAC's TCP protocol: one command out, exactly one 22-byte response back.

#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane_base/net/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane_dac_client {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace protocol = quorvane::protocol;

using protocol::DAC_PORT;
using protocol::DISCOVERY_PORT;
// Far longer than any answer takes; a DAC silent for this long is not going to answer.
inline constexpr std::chrono::seconds RESPONSE_TIMEOUT { 2 };

// Dotted decimal as it is; any other name through the system's resolver, IPv4 only.
[[nodiscard]] io::Result<net::Ipv4Address> resolve(std::string_view host);

// Whatever carries commands to a DAC and brings its responses back. Tests put a simulated DAC
// behind it.
class Transport {
public:
    virtual ~Transport() = default;

    // Sends one whole command and returns the one response to it, as the DAC sent it.
    [[nodiscard]] virtual io::Result<protocol::DacResponse> exchange(
        std::span<const std::uint8_t> command)
        = 0;

    // `exchange`, refusing a response that answers a different command than the one sent: after
    // that, responses and commands no longer line up.
    [[nodiscard]] io::Result<protocol::DacResponse> request(std::span<const std::uint8_t> command);
};

class Connection final : public Transport {
public:
    // Connects and reads the DAC's greeting.
    [[nodiscard]] static io::Result<Connection> open(net::SocketAddressV4 address);

    [[nodiscard]] const protocol::DacResponse& greeting() const { return m_greeting; }
    [[nodiscard]] net::SocketAddressV4 peer() const { return m_peer; }

    [[nodiscard]] io::Result<protocol::DacResponse> exchange(
        std::span<const std::uint8_t> command) override;

private:
    Connection(net::TcpStream stream, net::SocketAddressV4 peer)
        : m_stream(std::move(stream))
        , m_peer(peer)
    {
    }

    // Reads the response to `opcode`, or the greeting when there is none.
    [[nodiscard]] io::Result<protocol::DacResponse> read_response(
        std::optional<std::uint8_t> opcode);

    net::TcpStream m_stream;
    net::SocketAddressV4 m_peer;
    protocol::DacResponse m_greeting {};
};

}
