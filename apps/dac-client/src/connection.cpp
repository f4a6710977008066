#include "connection.h"

#include "describe.h"

#include <quorvane_base/os_error.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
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
    const std::string name(host);
    if (int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); status != 0 || !found) {
        return io::fail(io::ErrorKind::NotFound,
            "cannot resolve " + name + ": "
                + (status != 0 ? ::gai_strerror(status) : "no address"));
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address->sin_addr.s_addr);
    net::Ipv4Address ip { { bytes[0], bytes[1], bytes[2], bytes[3] } };
    ::freeaddrinfo(found);
    return ip;
}

io::Result<protocol::DacResponse> Transport::request(
    std::span<const std::uint8_t> command, const Patience& patience)
{
    auto response = exchange(command, patience);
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

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A signal ends a poll early, but one that comes just before it is seen only when the poll's
// slice is over: short slices keep Ctrl-C prompt.
constexpr auto POLL_SLICE = std::chrono::milliseconds(20);

enum class Outcome : std::uint8_t { Complete, TimedOut, Interrupted, Closed };

// One exchange's deadline, and how an interruption changes it.
class Wait {
public:
    explicit Wait(const Patience& patience)
        : m_deadline(std::chrono::steady_clock::now() + patience.limit)
        , m_limit(patience.limit)
        , m_patience(patience)
    {
    }

    // The limit that ran out, for the message.
    [[nodiscard]] Duration limit() const { return m_limit; }

    // Waits until the socket can take or give bytes (`events`): `Complete` when it can, otherwise
    // what ended the wait.
    [[nodiscard]] io::Result<Outcome> until_ready(int fd, short events)
    {
        for (;;) {
            if (!m_interruption_seen && m_patience.interrupted
                && m_patience.interrupted->load(std::memory_order_relaxed)) {
                m_interruption_seen = true;
                if (m_patience.after_interruption <= Duration::zero())
                    return Outcome::Interrupted;
                const auto now = std::chrono::steady_clock::now();
                if (now + m_patience.after_interruption < m_deadline) {
                    m_deadline = now + m_patience.after_interruption;
                    m_limit = m_patience.after_interruption;
                }
            }
            const auto left = m_deadline - std::chrono::steady_clock::now();
            if (left <= Duration::zero())
                return Outcome::TimedOut;
            const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
                std::min<Duration>(left, POLL_SLICE));
            pollfd waiting { .fd = fd, .events = events, .revents = 0 };
            const int ready = ::poll(&waiting, 1, static_cast<int>(slice.count()));
            if (ready > 0)
                return Outcome::Complete;
            if (const int error = errno; ready < 0 && error != EINTR)
                return quorvane_base::fail_errno(error, "poll");
        }
    }

private:
    SteadyTime m_deadline;
    Duration m_limit;
    const Patience& m_patience;
    bool m_interruption_seen { false };
};

struct Transferred {
    std::size_t bytes { 0 };
    Outcome outcome { Outcome::Complete };
};

// After a `call` that moved nothing and failed with `error`, with `done` bytes moved before it:
// nothing where the transfer goes on (the call was interrupted, or the socket is ready for
// `events` again), else how it ends: the error, or what ended the wait.
std::optional<io::Result<Transferred>> after_failed_call(int error, const char* call,
    const net::TcpStream& stream, short events, Wait& wait, std::size_t done)
{
    if (error == EINTR)
        return std::nullopt;
    if (error != EAGAIN && error != EWOULDBLOCK)
        return quorvane_base::fail_errno(
            error, std::string(call) + " " + stream.peer_addr().to_string());
    auto ready = wait.until_ready(stream.as_raw_fd(), events);
    if (!ready)
        return std::unexpected(ready.error());
    if (*ready != Outcome::Complete)
        return Transferred { done, *ready };
    return std::nullopt;
}

// Sends what the socket takes of `bytes` before the wait ends. Each call returns at once
// (MSG_DONTWAIT), so that only the poll waits, and never past the deadline.
io::Result<Transferred> send_some(
    net::TcpStream& stream, std::span<const std::uint8_t> bytes, Wait& wait)
{
    Transferred sent;
    while (sent.bytes < bytes.size()) {
        const ssize_t n = ::send(stream.as_raw_fd(), bytes.data() + sent.bytes,
            bytes.size() - sent.bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (auto end = after_failed_call(errno, "send", stream, POLLOUT, wait, sent.bytes))
            return *end;
    }
    return sent;
}

// Fills `into` with what arrives before the wait ends or the peer closes the connection.
io::Result<Transferred> receive_some(
    net::TcpStream& stream, std::span<std::uint8_t> into, Wait& wait)
{
    Transferred received;
    while (received.bytes < into.size()) {
        const ssize_t n = ::recv(stream.as_raw_fd(), into.data() + received.bytes,
            into.size() - received.bytes, MSG_DONTWAIT);
        if (n > 0) {
            received.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return Transferred { received.bytes, Outcome::Closed };
        if (auto end = after_failed_call(errno, "recv", stream, POLLIN, wait, received.bytes))
            return *end;
    }
    return received;
}

// Without a deadline of its own a connect to an address that never answers waits for the
// kernel to give up, which takes minutes.
io::Result<net::TcpStream> connect(net::SocketAddressV4 address, const Patience& patience)
{
    auto connecting = net::TcpConnect::start(address);
    if (!connecting)
        return std::unexpected(connecting.error());
    Wait wait(patience);
    auto ready = wait.until_ready(connecting->as_raw_fd(), POLLOUT);
    if (!ready)
        return std::unexpected(ready.error());
    switch (*ready) {
    case Outcome::TimedOut:
        return io::fail(io::ErrorKind::TimedOut,
            "connect " + address.to_string() + ": no connection within "
                + format_seconds(wait.limit()));
    case Outcome::Interrupted:
        return io::fail(
            io::ErrorKind::Interrupted, "interrupted while connecting to " + address.to_string());
    case Outcome::Complete:
    case Outcome::Closed:
        break;
    }
    return std::move(*connecting).finish();
}

}

io::Result<Connection> Connection::open(
    net::SocketAddressV4 address, Duration timeout, const std::atomic<bool>* interrupted)
{
    const Patience patience { .limit = timeout, .interrupted = interrupted };
    auto stream = connect(address, patience);
    if (!stream)
        return std::unexpected(stream.error());
    // Every command is answered before the next is sent, so each must leave at once.
    if (auto r = stream->set_nodelay(true); !r)
        return std::unexpected(r.error());
    Connection connection(std::move(*stream), address);
    auto greeting = connection.transfer({}, patience);
    if (!greeting)
        return std::unexpected(greeting.error());
    connection.m_greeting = *greeting;
    return connection;
}

io::Result<protocol::DacResponse> Connection::exchange(
    std::span<const std::uint8_t> command, const Patience& patience)
{
    if (command.empty())
        return io::fail(io::ErrorKind::InvalidInput, "no command to send");
    return transfer(command, patience);
}

io::Result<protocol::DacResponse> Connection::transfer(
    std::span<const std::uint8_t> command, const Patience& patience)
{
    Wait wait(patience);
    const std::optional<std::uint8_t> opcode
        = command.empty() ? std::nullopt : std::optional(command[0]);
    const auto cut_short = [&](Outcome outcome) -> std::unexpected<io::Error> {
        const std::string dac = "the DAC at " + m_peer.to_string();
        const std::string what = opcode ? "the " + describe_command(*opcode) + " command" : "";
        switch (outcome) {
        case Outcome::Closed:
            return io::fail(io::ErrorKind::UnexpectedEof,
                dac + " closed the connection "
                    + (opcode ? "before answering " + what : "instead of greeting"));
        case Outcome::Interrupted:
            return io::fail(io::ErrorKind::Interrupted,
                "interrupted while waiting for " + dac
                    + (opcode ? " to answer " + what : " to greet"));
        case Outcome::TimedOut:
        case Outcome::Complete:
            break;
        }
        return io::fail(io::ErrorKind::TimedOut,
            dac + (opcode ? " did not answer " + what : " sent no greeting") + " within "
                + format_seconds(wait.limit())
                // Its listener accepts the next connection only once the current one has ended.
                + (opcode ? ""
                          : " (a DAC serves one client at a time: it may be busy with another)"));
    };

    if (!m_unsent.empty()) {
        auto sent = send_some(m_stream, m_unsent, wait);
        if (!sent)
            return std::unexpected(sent.error());
        m_unsent.erase(
            m_unsent.begin(), m_unsent.begin() + static_cast<std::ptrdiff_t>(sent->bytes));
        // This command has not left at all: it is dropped, and owes no answer.
        if (sent->outcome != Outcome::Complete)
            return cut_short(sent->outcome);
    }
    if (opcode) {
        auto sent = send_some(m_stream, command, wait);
        if (!sent)
            return std::unexpected(sent.error());
        // A command that has begun to leave is finished later, and will be answered.
        if (sent->bytes > 0)
            m_owed += protocol::DacResponse::SIZE;
        if (sent->outcome != Outcome::Complete) {
            if (sent->bytes > 0)
                m_unsent.assign(
                    command.begin() + static_cast<std::ptrdiff_t>(sent->bytes), command.end());
            return cut_short(sent->outcome);
        }
    }

    // The last 22 bytes owed are this command's answer; any before them belong to commands whose
    // answers nobody waits for any more.
    std::array<std::uint8_t, protocol::DacResponse::SIZE> answer {};
    std::array<std::uint8_t, protocol::DacResponse::SIZE> dropped {};
    while (m_owed > 0) {
        const std::span<std::uint8_t> into = m_owed <= answer.size()
            ? std::span(answer).last(m_owed)
            : std::span(dropped).first(std::min(m_owed - answer.size(), dropped.size()));
        auto received = receive_some(m_stream, into, wait);
        if (!received)
            return std::unexpected(received.error());
        m_owed -= received->bytes;
        if (received->outcome != Outcome::Complete)
            return cut_short(received->outcome);
    }
    protocol::ByteReader reader(answer);
    return protocol::DacResponse::read_from_bytes(reader);
}

}
