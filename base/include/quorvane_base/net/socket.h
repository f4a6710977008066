#pragma once

// Blocking IPv4 sockets over the POSIX API. Each type owns its descriptor, closes it on
// destruction and is move-only. Every failure is the operating system's error, with a message that
// names the call and the address it was made for; an interrupted call is retried, never reported.

#include <quorvane/io.h>
#include <quorvane_base/unique.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_base::net {

namespace io = quorvane::io;

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets {};

    static const Ipv4Address UNSPECIFIED;
    static const Ipv4Address LOCALHOST;
    static const Ipv4Address BROADCAST;
    // The loopback network's own broadcast address: every program on this machine hears it, and it
    // never leaves the machine.
    static const Ipv4Address LOOPBACK_BROADCAST;

    // Dotted decimal, four numbers of 0 to 255 and nothing else.
    [[nodiscard]] static std::optional<Ipv4Address> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    // On the loopback network 127.0.0.0/8, all of which is this machine's.
    [[nodiscard]] constexpr bool is_loopback() const { return octets[0] == 127; }

    friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
    // In the order of the numbers the addresses stand for, the first octet highest. Written out
    // rather than defaulted: a standard library whose std::array has no <=> leaves a defaulted
    // one deleted.
    friend constexpr std::strong_ordering operator<=>(const Ipv4Address& a, const Ipv4Address& b)
    {
        for (std::size_t i = 0; i < a.octets.size(); ++i) {
            if (const auto order = a.octets[i] <=> b.octets[i]; order != 0)
                return order;
        }
        return std::strong_ordering::equal;
    }
};

inline constexpr Ipv4Address Ipv4Address::UNSPECIFIED { { 0, 0, 0, 0 } };
inline constexpr Ipv4Address Ipv4Address::LOCALHOST { { 127, 0, 0, 1 } };
inline constexpr Ipv4Address Ipv4Address::BROADCAST { { 255, 255, 255, 255 } };
inline constexpr Ipv4Address Ipv4Address::LOOPBACK_BROADCAST { { 127, 255, 255, 255 } };

struct SocketAddressV4 {
    Ipv4Address ip {};
    std::uint16_t port { 0 };

    // "a.b.c.d:port".
    [[nodiscard]] static std::optional<SocketAddressV4> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// A socket descriptor and the duty to close it.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }

    // -1 once closed.
    [[nodiscard]] int fd() const { return m_fd ? *m_fd : -1; }
    [[nodiscard]] bool is_open() const { return m_fd.has_value(); }
    void close() { m_fd.reset(); }

private:
    struct CloseDescriptor {
        void operator()(int fd) const noexcept;
    };

    Unique<int, CloseDescriptor> m_fd;
};

// A timeout of std::nullopt blocks without limit.
using Timeout = std::optional<std::chrono::microseconds>;
// The time by which a read must be complete; std::nullopt waits without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class UdpSocket {
public:
    [[nodiscard]] static io::Result<UdpSocket> bind(SocketAddressV4 address);

    [[nodiscard]] io::Result<void> set_broadcast(bool enabled);
    // A receive that waits longer than the timeout fails with `WouldBlock`.
    [[nodiscard]] io::Result<void> set_read_timeout(Timeout timeout);

    // Sends one datagram and returns the number of bytes sent.
    [[nodiscard]] io::Result<std::size_t> send_to(
        std::span<const std::uint8_t> datagram, SocketAddressV4 destination);
    // Receives one datagram into `buffer`; a longer datagram is cut to the buffer's size. Returns
    // the number of bytes kept and the sender's address.
    [[nodiscard]] io::Result<std::pair<std::size_t, SocketAddressV4>> recv_from(
        std::span<std::uint8_t> buffer);

    [[nodiscard]] io::Result<SocketAddressV4> local_addr() const;
    [[nodiscard]] int as_raw_fd() const { return m_socket.fd(); }

private:
    explicit UdpSocket(Socket socket)
        : m_socket(std::move(socket))
    {
    }

    Socket m_socket;
};

class TcpStream {
public:
    [[nodiscard]] static io::Result<TcpStream> connect(SocketAddressV4 address);

    // A read or write that waits longer than its timeout fails with `WouldBlock`.
    [[nodiscard]] io::Result<void> set_read_timeout(Timeout timeout);
    [[nodiscard]] io::Result<void> set_write_timeout(Timeout timeout);
    [[nodiscard]] io::Result<void> set_nodelay(bool enabled);
    // How the stream ends on close: with `std::nullopt` as the OS prefers; with a linger time of
    // zero seconds the close resets the connection instead of ending it in order.
    [[nodiscard]] io::Result<void> set_linger(std::optional<std::chrono::seconds> linger);

    // Copies waiting bytes into `buffer` without consuming them, waiting for at least one. Returns
    // how many were copied; 0 means that the peer has closed the connection.
    [[nodiscard]] io::Result<std::size_t> peek(std::span<std::uint8_t> buffer);
    // Reads what is there, at least one byte unless the peer has closed the connection (0).
    [[nodiscard]] io::Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Reads exactly `buffer.size()` bytes; an end of the stream first is `UnexpectedEof`.
    [[nodiscard]] io::Result<void> read_exact(std::span<std::uint8_t> buffer);
    // The same, but however the bytes are split, all of them must have come by `deadline`: if not,
    // it fails as a read that times out does (`WouldBlock`), whatever the read timeout. Bytes that
    // are waiting already are taken even once the deadline has passed.
    [[nodiscard]] io::Result<void> read_exact(std::span<std::uint8_t> buffer, Deadline deadline);
    // The read timeout counted from now, for a `read_exact` that a single read's timeout bounds as
    // a whole; none without a read timeout.
    [[nodiscard]] Deadline read_deadline_from_now() const;
    // Writes every byte. A peer that has gone is an error, never a SIGPIPE.
    [[nodiscard]] io::Result<void> write_all(std::span<const std::uint8_t> bytes);
    // Ends the connection in both directions; a read blocked on another handle of it returns.
    [[nodiscard]] io::Result<void> shutdown();
    // A second handle onto the same connection.
    [[nodiscard]] io::Result<TcpStream> try_clone() const;
    // Closes the connection with a reset (RST) instead of an orderly end.
    [[nodiscard]] io::Result<void> reset();
    // Resets the connection at once through this handle, whatever other handles of it are open:
    // the peer gets a reset, and a read or write blocked on another handle fails.
    [[nodiscard]] io::Result<void> abort();

    [[nodiscard]] SocketAddressV4 peer_addr() const { return m_peer; }
    [[nodiscard]] io::Result<SocketAddressV4> local_addr() const;
    [[nodiscard]] int as_raw_fd() const { return m_socket.fd(); }

private:
    friend class TcpListener;
    friend class TcpConnect;

    TcpStream(Socket socket, SocketAddressV4 peer, Timeout read_timeout = std::nullopt)
        : m_socket(std::move(socket))
        , m_peer(peer)
        , m_read_timeout(read_timeout)
    {
    }

    Socket m_socket;
    // Kept from the connect or accept, so that errors can name the peer after a reset too.
    SocketAddressV4 m_peer;
    // As last set, kept so that a deadline costs no system call to compute.
    Timeout m_read_timeout;
};

// A connect under way, for a caller that waits for it in its own way (poll for POLLOUT on
// `as_raw_fd`, with its own deadline) and gives it up by dropping it.
class TcpConnect {
public:
    // Starts connecting without waiting; a connect that fails at once fails here.
    [[nodiscard]] static io::Result<TcpConnect> start(SocketAddressV4 address);

    // Once the socket is writable: the connection, blocking as every stream is, or the connect's
    // error.
    [[nodiscard]] io::Result<TcpStream> finish() &&;

    [[nodiscard]] int as_raw_fd() const { return m_socket.fd(); }

private:
    TcpConnect(Socket socket, SocketAddressV4 address)
        : m_socket(std::move(socket))
        , m_address(address)
    {
    }

    Socket m_socket;
    SocketAddressV4 m_address;
};

class TcpListener {
public:
    static constexpr int DEFAULT_BACKLOG = 128;

    // Binds with address reuse, so that a restart finds the port free while old connections of it
    // linger in TIME_WAIT.
    [[nodiscard]] static io::Result<TcpListener> bind(
        SocketAddressV4 address, int backlog = DEFAULT_BACKLOG);
    // Whether `bind` could take `address` now: binds a socket as `bind` does, without listening,
    // so that nothing can connect to it, and closes it again.
    [[nodiscard]] static io::Result<void> can_bind(SocketAddressV4 address);

    // Waits for the next connection and returns it with the peer's address.
    [[nodiscard]] io::Result<std::pair<TcpStream, SocketAddressV4>> accept();
    // The errno of the last failed `accept` (0 if none failed), for callers that tell errors of one
    // connection (ECONNABORTED, EMFILE) from errors of the listener.
    [[nodiscard]] int last_accept_errno() const { return m_last_accept_errno; }
    // Stops listening for good: an `accept` blocked on any handle of the socket fails (EINVAL),
    // and so does every later one; connections waiting in the backlog are reset.
    [[nodiscard]] io::Result<void> shutdown();
    // Listens again after a `shutdown`: on the same port when it was bound to one, on a new one
    // when the system chose it.
    [[nodiscard]] io::Result<void> listen_again(int backlog = DEFAULT_BACKLOG);
    // A second handle onto the same listening socket.
    [[nodiscard]] io::Result<TcpListener> try_clone() const;

    [[nodiscard]] io::Result<SocketAddressV4> local_addr() const;
    [[nodiscard]] int as_raw_fd() const { return m_socket.fd(); }

private:
    TcpListener(Socket socket, SocketAddressV4 address)
        : m_socket(std::move(socket))
        , m_address(address)
    {
    }

    Socket m_socket;
    SocketAddressV4 m_address;
    int m_last_accept_errno { 0 };
};

}
