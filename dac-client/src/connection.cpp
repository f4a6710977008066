/*
 * Carries commands to a DAC over TCP and brings the responses back. resolve turns a host into an
 * address, and Connection::open connects to one, sets the timeouts and reads the greeting. After
 * that each exchange writes one command and reads one fixed-size response, and request adds the
 * check that the response belongs to the command. Commands and responses are matched by their
 * order alone, so an exchange has to finish before the next one starts.
 */
#include "connection.h"

#include "describe.h"

#include <array>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane_dac_client {

io::Result<net::Ipv4Address> resolve(std::string_view host)
{
    if (auto literal = net::Ipv4Address::parse(host))
        return *literal;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string name(host);
    if (int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); status != 0 || !found) {
        return io::fail(io::ErrorKind::NotFound,
            "cannot resolve " + name + ": "
                + (status != 0 ? ::gai_strerror(status) : "no address"));
    }
    // The hints allow IPv4 only, so the entry holds a sockaddr_in. Only the first address found is
    // used.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address->sin_addr.s_addr);
    net::Ipv4Address ip { { bytes[0], bytes[1], bytes[2], bytes[3] } };
    ::freeaddrinfo(found);
    return ip;
}

io::Result<protocol::DacResponse> Transport::request(std::span<const std::uint8_t> command)
{
    auto response = exchange(command);
    // An empty command has no opcode to compare with.
    if (!response || command.empty())
        return response;
    if (response->command != command[0]) {
        return io::fail(io::ErrorKind::InvalidData,
            "the DAC answered the " + describe_command(command[0]) + " command ("
                + hex_byte(command[0]) + ") with a response to command "
                + hex_byte(response->command));
    }
    return response;
}

io::Result<Connection> Connection::open(net::SocketAddressV4 address, Duration timeout)
{
    auto stream = net::TcpStream::connect(address);
    if (!stream)
        return std::unexpected(stream.error());
    // Every command is answered before the next is sent, so each must leave at once.
    if (auto r = stream->set_nodelay(true); !r)
        return std::unexpected(r.error());
    // The timeouts are set before the greeting is read, so that they cover it too.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    if (auto r = stream->set_read_timeout(micros); !r)
        return std::unexpected(r.error());
    if (auto r = stream->set_write_timeout(micros); !r)
        return std::unexpected(r.error());
    Connection connection(std::move(*stream), address, timeout);
    // The DAC speaks first. A greeting left unread would be taken for the answer to the first
    // command, and every later answer would be off by one.
    auto greeting = connection.read_response(std::nullopt);
    if (!greeting)
        return std::unexpected(greeting.error());
    connection.m_greeting = *greeting;
    return connection;
}

io::Result<protocol::DacResponse> Connection::exchange(std::span<const std::uint8_t> command)
{
    if (auto r = m_stream.write_all(command); !r)
        return std::unexpected(r.error());
    return read_response(command.empty() ? std::nullopt : std::optional(command[0]));
}

// The opcode serves only to word the errors; whether the response matches it is checked in
// request.
io::Result<protocol::DacResponse> Connection::read_response(std::optional<std::uint8_t> opcode)
{
    // TCP keeps no message boundaries, so exactly one response is read, leaving the stream at the
    // start of the next.
    std::array<std::uint8_t, protocol::DacResponse::SIZE> bytes;
    if (auto r = m_stream.read_exact(bytes); !r) {
        const std::string dac = "the DAC at " + m_peer.to_string();
        const std::string command = opcode ? "the " + describe_command(*opcode) + " command" : "";
        const std::string timeout = format_seconds(m_timeout);
        switch (r.error().kind) {
        case io::ErrorKind::UnexpectedEof:
            return io::fail(io::ErrorKind::UnexpectedEof,
                dac + " closed the connection "
                    + (opcode ? "before answering " + command : "instead of greeting"));
        // A socket read that runs into its timeout reports "would block" on POSIX systems, so both
        // kinds become TimedOut.
        case io::ErrorKind::WouldBlock:
        case io::ErrorKind::TimedOut:
            return io::fail(io::ErrorKind::TimedOut,
                dac + (opcode ? " did not answer " + command : " sent no greeting") + " within "
                    + timeout);
        default:
            return std::unexpected(r.error());
        }
    }
    protocol::ByteReader reader(bytes);
    return protocol::DacResponse::read_from_bytes(reader);
}

}
