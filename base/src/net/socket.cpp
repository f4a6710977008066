/*
 * Wraps the IPv4 socket calls of Linux in types that report failures as io::Result instead of
 * through errno. An address goes from text through the parse functions to SocketAddressV4, and
 * to_sockaddr and from_sockaddr convert it at the edge of each system call that needs one. The
 * bind, connect and listen paths build on open_socket and small helpers, and hand the finished
 * Socket to a UdpSocket, TcpStream or TcpListener. A failing call has its errno saved first and
 * then combined with the call's name and a subject, usually the address concerned. A non-blocking
 * connect takes two steps, TcpConnect::start and later finish, while TcpStream::connect does it
 * all in one call.
 */
#include <quorvane_base/net/socket.h>

#include <quorvane_base/os_error.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvane_base::net {

namespace {

// Runs a system call again for as long as a signal interrupts it.
template <typename F> auto retry_on_interrupt(F call)
{
    for (;;) {
        auto result = call();
        // errno means something only after a result of -1, so a result of 0, such as a poll that
        // timed out, is returned without looking at it.
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// Takes the errno value rather than reading it: the caller must have saved it right after the
// failing call, since building the subject string may allocate, and allocation may change errno.
[[nodiscard]] std::unexpected<io::Error> os_error(
    int saved_errno, std::string_view call, std::string_view subject)
{
    std::string context(call);
    if (!subject.empty()) {
        context += ' ';
        context += subject;
    }
    return fail_errno(saved_errno, context);
}

// These read errno before doing anything else. The subject is a plain string or an address, never
// a std::string, so that no call site can allocate while evaluating the arguments.
[[nodiscard]] std::unexpected<io::Error> os_error(const char* call, const char* subject)
{
    int saved_errno = errno;
    return os_error(saved_errno, call, subject);
}

// The address is passed by value and turned into text only after errno is saved, because to_string
// allocates.
[[nodiscard]] std::unexpected<io::Error> os_error(const char* call, SocketAddressV4 subject)
{
    int saved_errno = errno;
    return os_error(saved_errno, call, subject.to_string());
}

[[nodiscard]] sockaddr_in to_sockaddr(SocketAddressV4 address)
{
    sockaddr_in raw {};
    raw.sin_family = AF_INET;
    raw.sin_port = htons(address.port);
    const auto& o = address.ip.octets;
    // The first octet is the most significant: it goes first on the wire.
    raw.sin_addr.s_addr = htonl((std::uint32_t { o[0] } << 24) | (std::uint32_t { o[1] } << 16)
        | (std::uint32_t { o[2] } << 8) | std::uint32_t { o[3] });
    return raw;
}

// The inverse of to_sockaddr: after ntohl the first octet is in the top eight bits, and each cast
// keeps just the low eight bits of its shifted value.
[[nodiscard]] SocketAddressV4 from_sockaddr(const sockaddr_in& raw)
{
    std::uint32_t host = ntohl(raw.sin_addr.s_addr);
    return SocketAddressV4 {
        .ip = { { static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
            static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host) } },
        .port = ntohs(raw.sin_port),
    };
}

[[nodiscard]] io::Result<Socket> open_socket(int type, SocketAddressV4 address)
{
    // SOCK_CLOEXEC is set in the same call that creates the descriptor, so a program started by
    // another thread at that moment cannot inherit it. The address serves only the error text.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error("socket", address);
    return Socket(fd);
}

[[nodiscard]] io::Result<void> set_int_option(
    const Socket& socket, int level, int option, const char* name, int value)
{
    if (::setsockopt(socket.fd(), level, option, &value, sizeof value) != 0)
        return os_error("setsockopt", name);
    return {};
}

// Without a timeout the timeval stays zero, which removes a timeout set earlier.
[[nodiscard]] io::Result<void> set_timeout_option(
    const Socket& socket, int option, const char* name, Timeout timeout)
{
    timeval value {};
    if (timeout) {
        // A zero timeval means "no timeout" to the OS; the shortest real timeout is 1 µs.
        auto micros = std::max<std::chrono::microseconds::rep>(timeout->count(), 1);
        // The count is split into whole seconds and the rest, since tv_usec must stay below one
        // million: 1,500,000 µs becomes 1 s and 500,000 µs.
        value.tv_sec = static_cast<time_t>(micros / 1'000'000);
        value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    }
    if (::setsockopt(socket.fd(), SOL_SOCKET, option, &value, sizeof value) != 0)
        return os_error("setsockopt", name);
    return {};
}

[[nodiscard]] io::Result<void> bind_socket(const Socket& socket, SocketAddressV4 address)
{
    sockaddr_in raw = to_sockaddr(address);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&raw), sizeof raw) != 0)
        return os_error("bind", address);
    return {};
}

// Asks the kernel rather than repeating the requested address, so that a socket bound to port 0
// reports the port it was really given.
[[nodiscard]] io::Result<SocketAddressV4> socket_name(const Socket& socket)
{
    sockaddr_in raw {};
    socklen_t length = sizeof raw;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&raw), &length) != 0)
        return os_error("getsockname", "");
    return from_sockaddr(raw);
}

// An interrupted connect goes on in the background and must not be restarted (that reports
// EALREADY): wait until it has finished and return its errno, 0 on success.
[[nodiscard]] int finish_interrupted_connect(int fd)
{
    // A connect that has ended makes the socket writable whether it succeeded or failed, so
    // POLLOUT covers both, and SO_ERROR then tells which it was.
    pollfd waiting { .fd = fd, .events = POLLOUT, .revents = 0 };
    if (retry_on_interrupt([&] { return ::poll(&waiting, 1, -1); }) < 0)
        return errno;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return errno;
    return pending;
}

// The current flags are read first and only O_NONBLOCK is changed, since F_SETFL replaces the
// whole set of status flags.
[[nodiscard]] io::Result<void> set_blocking(const Socket& socket, bool blocking)
{
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0)
        return os_error("fcntl", "F_GETFL");
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (::fcntl(socket.fd(), F_SETFL, wanted) != 0)
        return os_error("fcntl", "F_SETFL");
    return {};
}

[[nodiscard]] std::optional<std::uint8_t> parse_octet(std::string_view text)
{
    // No sign, no leading zeros beyond a lone "0", at most three digits.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must use up the whole text: "1a" stops before the "a" and is refused. "256" has an
    // allowed length but fails the range check.
    if (error != std::errc {} || end != text.data() + text.size() || value > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}

// Cuts at the first three dots and takes all that remains as the last octet. "1.2.3" fails for
// want of a third dot, and "1.2.3.4.5" fails because its last piece, "4.5", is not a number.
std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text)
{
    Ipv4Address address;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        auto octet = parse_octet(text.substr(0, dot));
        if (!octet)
            return std::nullopt;
        address.octets[i] = *octet;
        // The last piece has no dot after it; removing dot + 1 characters there would go past the
        // end of the view, which is undefined.
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return address;
}

std::string Ipv4Address::to_string() const
{
    std::string text;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(octets[i]);
    }
    return text;
}

std::optional<SocketAddressV4> SocketAddressV4::parse(std::string_view text)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto ip = Ipv4Address::parse(text.substr(0, colon));
    std::string_view port_text = text.substr(colon + 1);
    // A colon at the very end leaves an empty port, refused here. Five digits at most also keep
    // the number far from overflowing an unsigned.
    if (!ip || port_text.empty() || port_text.size() > 5)
        return std::nullopt;
    unsigned port = 0;
    auto [end, error]
        = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // "65536" passes the length check and is stopped here. Leading zeros are accepted, unlike in
    // an octet: "00080" is port 80.
    if (error != std::errc {} || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    return SocketAddressV4 { *ip, static_cast<std::uint16_t>(port) };
}

std::string SocketAddressV4::to_string() const
{
    std::string text = ip.to_string();
    text += ':';
    text += std::to_string(port);
    return text;
}

void Socket::CloseDescriptor::operator()(int fd) const noexcept
{
    // Not retried on EINTR: Linux releases the descriptor even then, and a retry could close a
    // descriptor that another thread has just been given.
    ::close(fd);
}

io::Result<UdpSocket> UdpSocket::bind(SocketAddressV4 address)
{
    auto socket = open_socket(SOCK_DGRAM, address);
    if (!socket)
        return std::unexpected(socket.error());
    if (auto r = bind_socket(*socket, address); !r)
        return std::unexpected(r.error());
    return UdpSocket(std::move(*socket));
}

// Linux refuses to send to a broadcast address, with EACCES, until this option is on.
io::Result<void> UdpSocket::set_broadcast(bool enabled)
{
    return set_int_option(m_socket, SOL_SOCKET, SO_BROADCAST, "SO_BROADCAST", enabled ? 1 : 0);
}

// Once set, a recv_from that gets no datagram in time fails with EAGAIN.
io::Result<void> UdpSocket::set_read_timeout(Timeout timeout)
{
    return set_timeout_option(m_socket, SO_RCVTIMEO, "SO_RCVTIMEO", timeout);
}

io::Result<std::size_t> UdpSocket::send_to(
    std::span<const std::uint8_t> datagram, SocketAddressV4 destination)
{
    sockaddr_in raw = to_sockaddr(destination);
    // A datagram is sent whole or not at all, so there is no loop for a remainder as in
    // TcpStream::write_all.
    ssize_t sent = retry_on_interrupt([&] {
        return ::sendto(m_socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr*>(&raw), sizeof raw);
    });
    if (sent < 0)
        return os_error("sendto", destination);
    return static_cast<std::size_t>(sent);
}

// Returns the size and the sender of one datagram. One longer than the buffer is cut to fit and
// its rest is lost, so the buffer must be as large as the largest datagram expected. A size of 0
// is an empty datagram, not an end.
io::Result<std::pair<std::size_t, SocketAddressV4>> UdpSocket::recv_from(
    std::span<std::uint8_t> buffer)
{
    sockaddr_in raw {};
    socklen_t length = sizeof raw;
    ssize_t received = retry_on_interrupt([&] {
        // The kernel overwrites length with the size of the address it stored, so each try has to
        // start from the full size again.
        length = sizeof raw;
        return ::recvfrom(m_socket.fd(), buffer.data(), buffer.size(), 0,
            reinterpret_cast<sockaddr*>(&raw), &length);
    });
    if (received < 0) {
        // Saved first: the getsockname below is a system call of its own.
        int saved_errno = errno;
        // A failed receive has no sender to name, so the error names the local address. If that
        // cannot be read either, the message holds just the call name.
        auto local = socket_name(m_socket);
        return os_error(saved_errno, "recvfrom", local ? local->to_string() : std::string());
    }
    return std::pair { static_cast<std::size_t>(received), from_sockaddr(raw) };
}

io::Result<SocketAddressV4> UdpSocket::local_addr() const
{
    return socket_name(m_socket);
}

io::Result<TcpStream> TcpStream::connect(SocketAddressV4 address)
{
    auto socket = open_socket(SOCK_STREAM, address);
    if (!socket)
        return std::unexpected(socket.error());
    sockaddr_in raw = to_sockaddr(address);
    if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&raw), sizeof raw) != 0) {
        // Only an interrupted connect is waited for; any other errno is already the final answer.
        int failure = errno == EINTR ? finish_interrupted_connect(socket->fd()) : errno;
        if (failure != 0)
            return os_error(failure, "connect", address.to_string());
    }
    return TcpStream(std::move(*socket), address);
}

// Returns while the connect may still be under way, so success here does not mean connected: the
// result comes from finish. The socket is made non-blocking before connect, which would otherwise
// wait.
io::Result<TcpConnect> TcpConnect::start(SocketAddressV4 address)
{
    auto socket = open_socket(SOCK_STREAM, address);
    if (!socket)
        return std::unexpected(socket.error());
    if (auto r = set_blocking(*socket, false); !r)
        return std::unexpected(r.error());
    sockaddr_in raw = to_sockaddr(address);
    // Interrupted, a non-blocking connect goes on in the background just as one in progress does.
    if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&raw), sizeof raw) != 0
        && errno != EINPROGRESS && errno != EINTR)
        return os_error("connect", address);
    return TcpConnect(std::move(*socket), address);
}

// Call this once the socket has become writable. SO_ERROR also reads 0 while a connect is still in
// progress, so calling too early would hand out a stream that is not connected yet.
io::Result<TcpStream> TcpConnect::finish() &&
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(m_socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return os_error("getsockopt", "SO_ERROR");
    if (pending != 0)
        return os_error(pending, "connect", m_address.to_string());
    // TcpStream's read and write_all rely on calls that wait, so the socket goes back to blocking
    // before it becomes a stream.
    if (auto r = set_blocking(m_socket, true); !r)
        return std::unexpected(r.error());
    return TcpStream(std::move(m_socket), m_address);
}

io::Result<void> TcpStream::set_read_timeout(Timeout timeout)
{
    if (auto r = set_timeout_option(m_socket, SO_RCVTIMEO, "SO_RCVTIMEO", timeout); !r)
        return r;
    // Recorded only after the socket has accepted it, so a failed call leaves the old value for
    // read_deadline_from_now.
    m_read_timeout = timeout;
    return {};
}

io::Result<void> TcpStream::set_write_timeout(Timeout timeout)
{
    return set_timeout_option(m_socket, SO_SNDTIMEO, "SO_SNDTIMEO", timeout);
}

io::Result<void> TcpStream::set_nodelay(bool enabled)
{
    return set_int_option(m_socket, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", enabled ? 1 : 0);
}

// Without a value, close returns at once and the kernel still delivers what is queued. Zero
// seconds makes close drop that data and reset the connection, which reset() uses; a longer time
// makes close wait up to that long.
io::Result<void> TcpStream::set_linger(std::optional<std::chrono::seconds> linger)
{
    ::linger value {};
    if (linger) {
        value.l_onoff = 1;
        value.l_linger = static_cast<int>(linger->count());
    }
    if (::setsockopt(m_socket.fd(), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        return os_error("setsockopt", "SO_LINGER");
    return {};
}

// The bytes stay queued, so the next read returns them again.
io::Result<std::size_t> TcpStream::peek(std::span<std::uint8_t> buffer)
{
    ssize_t received = retry_on_interrupt(
        [&] { return ::recv(m_socket.fd(), buffer.data(), buffer.size(), MSG_PEEK); });
    if (received < 0)
        return os_error("recv", m_peer);
    return static_cast<std::size_t>(received);
}

// Makes one successful recv, which may bring fewer bytes than the buffer holds. For a buffer that
// is not empty, 0 means the peer has ended its side.
io::Result<std::size_t> TcpStream::read(std::span<std::uint8_t> buffer)
{
    ssize_t received = retry_on_interrupt(
        [&] { return ::recv(m_socket.fd(), buffer.data(), buffer.size(), 0); });
    if (received < 0)
        return os_error("recv", m_peer);
    return static_cast<std::size_t>(received);
}

// A read timeout applies to each recv, not to the whole: a peer that sends a byte now and then can
// keep this going much longer. Bytes received before a failure are already taken from the stream.
io::Result<void> TcpStream::read_exact(std::span<std::uint8_t> buffer)
{
    while (!buffer.empty()) {
        auto received = read(buffer);
        if (!received)
            return std::unexpected(received.error());
        if (*received == 0)
            return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        buffer = buffer.subspan(*received);
    }
    return {};
}

// Here the deadline bounds the whole read, however many pieces it arrives in; without one the wait
// has no limit. Since recv is tried first, bytes already there are taken even after the deadline
// has passed.
io::Result<void> TcpStream::read_exact(std::span<std::uint8_t> buffer, Deadline deadline)
{
    while (!buffer.empty()) {
        // Tried without waiting first: bytes that are there already cost the one call that a
        // blocking read would, and the wait below is made only when there is something to wait for.
        ssize_t received = retry_on_interrupt(
            [&] { return ::recv(m_socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
        if (received > 0) {
            buffer = buffer.subspan(static_cast<std::size_t>(received));
            continue;
        }
        if (received == 0)
            return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return os_error("recv", m_peer);

        int wait_ms = -1;
        // A passed deadline is reported as EAGAIN, the same errno a blocking recv gives when its
        // read timeout runs out, so callers see one kind of timeout. Otherwise 1.2 ms left becomes
        // a wait of 2 ms, capped at what an int can hold.
        if (deadline) {
            const auto remaining = *deadline - std::chrono::steady_clock::now();
            if (remaining <= std::chrono::steady_clock::duration::zero())
                return os_error(EAGAIN, "recv", m_peer.to_string());
            // Rounded up, so that the wait never ends before the deadline.
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(remaining).count(),
                std::numeric_limits<int>::max()));
        }
        // Readable, an error, an end or a hang-up: the next recv tells which. An interrupted or
        // timed-out wait goes round again, and the deadline is checked anew.
        pollfd waiting { .fd = m_socket.fd(), .events = POLLIN, .revents = 0 };
        if (::poll(&waiting, 1, wait_ms) < 0 && errno != EINTR)
            return os_error("poll", m_peer);
    }
    return {};
}

// Turns the timeout of a single read into one fixed point in time that several read_exact calls
// can share. No timeout gives no deadline.
Deadline TcpStream::read_deadline_from_now() const
{
    if (!m_read_timeout)
        return std::nullopt;
    return std::chrono::steady_clock::now() + *m_read_timeout;
}

io::Result<void> TcpStream::write_all(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        ssize_t sent = retry_on_interrupt(
            [&] { return ::send(m_socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (sent < 0)
            return os_error("send", m_peer);
        if (sent == 0)
            return io::fail(io::ErrorKind::WriteZero, "failed to write whole buffer");
        // send may take only part of the bytes: if it takes 4 of 10, the next round offers the
        // other 6. After an error the caller cannot tell how many went out.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

// Acts on the connection, not the descriptor, so clones are affected too, and a read waiting in
// another thread returns. The descriptor stays open.
io::Result<void> TcpStream::shutdown()
{
    if (::shutdown(m_socket.fd(), SHUT_RDWR) != 0)
        return os_error("shutdown", m_peer);
    return {};
}

// The clone has its own descriptor for the same connection, so socket options and incoming bytes
// are shared, while m_read_timeout is a copy held by each object.
io::Result<TcpStream> TcpStream::try_clone() const
{
    int fd = ::fcntl(m_socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return os_error("dup", m_peer);
    return TcpStream(Socket(fd), m_peer, m_read_timeout);
}

io::Result<void> TcpStream::reset()
{
    // The linger time must be set before the close, since it is the close that sends the reset.
    // With a clone still open the connection lives on until the last descriptor is closed; abort
    // does not have to wait for that.
    if (auto r = set_linger(std::chrono::seconds { 0 }); !r)
        return r;
    m_socket.close();
    return {};
}

// Unlike reset, this leaves m_socket open, so its descriptor number cannot be reused while another
// thread still works with it.
io::Result<void> TcpStream::abort()
{
    // Connecting a TCP socket to no address disconnects it with a reset, on every descriptor of it.
    sockaddr none {};
    none.sa_family = AF_UNSPEC;
    if (::connect(m_socket.fd(), &none, sizeof none) != 0)
        return os_error("disconnect", m_peer);
    return {};
}

io::Result<SocketAddressV4> TcpStream::local_addr() const
{
    return socket_name(m_socket);
}

namespace {

[[nodiscard]] io::Result<Socket> bound_for_listening(SocketAddressV4 address)
{
    auto socket = open_socket(SOCK_STREAM, address);
    if (!socket)
        return std::unexpected(socket.error());
    // Has to come before bind, which is where the option is looked at. It lets a restarted server
    // take its port while old connections on it are still in TIME_WAIT.
    if (auto r = set_int_option(*socket, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", 1); !r)
        return std::unexpected(r.error());
    if (auto r = bind_socket(*socket, address); !r)
        return std::unexpected(r.error());
    return socket;
}

}

// Binds as a listener would, but does not listen or keep the socket, so success tells only that
// the address was free at that moment.
io::Result<void> TcpListener::can_bind(SocketAddressV4 address)
{
    auto socket = bound_for_listening(address);
    if (!socket)
        return std::unexpected(socket.error());
    return {};
}

io::Result<TcpListener> TcpListener::bind(SocketAddressV4 address, int backlog)
{
    auto socket = bound_for_listening(address);
    if (!socket)
        return std::unexpected(socket.error());
    if (::listen(socket->fd(), backlog) != 0)
        return os_error("listen", address);
    // A request for port 0 gets a port chosen by the kernel, so the address is read back and
    // m_address holds the real one.
    auto bound = socket_name(*socket);
    if (!bound)
        return std::unexpected(bound.error());
    return TcpListener(std::move(*socket), *bound);
}

io::Result<std::pair<TcpStream, SocketAddressV4>> TcpListener::accept()
{
    sockaddr_in raw {};
    socklen_t length = sizeof raw;
    int fd = retry_on_interrupt([&] {
        length = sizeof raw;
        return ::accept4(m_socket.fd(), reinterpret_cast<sockaddr*>(&raw), &length, SOCK_CLOEXEC);
    });
    if (fd < 0) {
        // Kept as a plain number next to the returned error. A later success does not clear it, so
        // it means something only right after a failed accept.
        m_last_accept_errno = errno;
        return os_error(m_last_accept_errno, "accept", m_address.to_string());
    }
    SocketAddressV4 peer = from_sockaddr(raw);
    return std::pair { TcpStream(Socket(fd), peer), peer };
}

// On Linux this also wakes an accept waiting in another thread, which then fails with EINVAL.
// Clones share the listening socket and stop as well, until listen_again.
io::Result<void> TcpListener::shutdown()
{
    if (::shutdown(m_socket.fd(), SHUT_RDWR) != 0)
        return os_error("shutdown", m_address);
    return {};
}

io::Result<void> TcpListener::listen_again(int backlog)
{
    // A shut-down listening socket keeps a port it was bound to, so it can listen on it again.
    if (::listen(m_socket.fd(), backlog) != 0)
        return os_error("listen", m_address);
    return {};
}

// Both listeners take connections from one queue, so each connection goes to just one of them. The
// last accept errno is not carried over.
io::Result<TcpListener> TcpListener::try_clone() const
{
    int fd = ::fcntl(m_socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return os_error("dup", m_address);
    return TcpListener(Socket(fd), m_address);
}

io::Result<SocketAddressV4> TcpListener::local_addr() const
{
    return socket_name(m_socket);
}

}
