#pragma once

// The client's side of the DAC's TCP protocol: one command out, exactly one 22-byte response back.

#include "stats.h"

#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane_base/net/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_dac_client {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace protocol = quorvane::protocol;

using protocol::DAC_PORT;
using protocol::DISCOVERY_PORT;
// Far longer than any answer takes; a DAC silent for this long is not going to answer.
inline constexpr Duration DEFAULT_RESPONSE_TIMEOUT = std::chrono::seconds(2);

// Dotted decimal as it is; any other name through the system's resolver, IPv4 only.
[[nodiscard]] io::Result<net::Ipv4Address> resolve(std::string_view host);

// How long one exchange may take, and what cuts it short.
struct Patience {
    // From the first byte of the command to the last of its answer.
    Duration limit { DEFAULT_RESPONSE_TIMEOUT };
    // Set by Ctrl-C; none when nothing interrupts the wait.
    const std::atomic<bool>* interrupted { nullptr };
    // How much longer the wait goes on once `interrupted` is set: nothing for a command that can
    // be given up, a moment for the stop command, whose answer says that the DAC has stopped.
    Duration after_interruption {};
};

// Whatever carries commands to a DAC and brings its responses back. Tests put a simulated DAC
// behind it.
class Transport {
public:
    virtual ~Transport() = default;

    // Sends one whole command and returns the one response to it, as the DAC sent it. A wait cut
    // short fails with `TimedOut` or `Interrupted`.
    [[nodiscard]] virtual io::Result<protocol::DacResponse> exchange(
        std::span<const std::uint8_t> command, const Patience& patience)
        = 0;

    // `exchange`, refusing a response that answers a different command than the one sent: after
    // that, responses and commands no longer line up.
    [[nodiscard]] io::Result<protocol::DacResponse> request(
        std::span<const std::uint8_t> command, const Patience& patience);
};

// After an interrupted exchange the connection stays in step with the DAC: the rest of a command
// cut off halfway goes out before the next one, and the answers still owed are read and dropped
// before the next answer. So the stop command can follow Ctrl-C on the same connection.
class Connection final : public Transport {
public:
    // Connects and reads the DAC's greeting: the connection must be made within `timeout`, and the
    // greeting come whole within `timeout` more. Setting `interrupted` cuts either wait short.
    [[nodiscard]] static io::Result<Connection> open(net::SocketAddressV4 address,
        Duration timeout = DEFAULT_RESPONSE_TIMEOUT,
        const std::atomic<bool>* interrupted = nullptr);

    [[nodiscard]] const protocol::DacResponse& greeting() const { return m_greeting; }
    [[nodiscard]] net::SocketAddressV4 peer() const { return m_peer; }

    [[nodiscard]] io::Result<protocol::DacResponse> exchange(
        std::span<const std::uint8_t> command, const Patience& patience) override;

private:
    Connection(net::TcpStream stream, net::SocketAddressV4 peer)
        : m_stream(std::move(stream))
        , m_peer(peer)
    {
    }

    // Sends `command` (after what is left of an earlier one) and reads the answers owed up to
    // its own, all within one deadline. Without a command it reads the greeting.
    [[nodiscard]] io::Result<protocol::DacResponse> transfer(
        std::span<const std::uint8_t> command, const Patience& patience);

    net::TcpStream m_stream;
    net::SocketAddressV4 m_peer;
    protocol::DacResponse m_greeting {};
    std::vector<std::uint8_t> m_unsent;
    // Bytes of answers still to come, the greeting's at first.
    std::size_t m_owed { protocol::DacResponse::SIZE };
};

}
