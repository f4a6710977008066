/*
 * Runs the IPv4 address types, UDP sockets, and TCP streams, listeners and pending connects
 * against real kernel sockets, nearly all on loopback. Tests bind port 0 and read back the address
 * the system chose, so they can run beside other programs without agreeing on ports. Most TCP
 * tests then take a connected pair from one helper and drive both ends from a single thread,
 * adding a second thread where a call has to block or data has to trickle in. Errors are mostly
 * compared whole, kind and message together, because the message must name the system call and the
 * address. Read timeouts are set where a missing event would otherwise hang the test.
 */
#include <quorvane_base/net/socket.h>
#include <quorvane_base/os_error.h>
#include <quorvane_test_support/allocations.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvane::tests::IsOk;

// While set, every allocation on this thread changes errno, as any allocation is allowed to. An
// error path that allocates before it has saved errno then reports the wrong error.
thread_local bool t_allocation_clobbers_errno = false;

// Run as the allocation observer. ENOENT differs from the EMSGSIZE that the test using it expects,
// so an errno saved too late shows up as a different error. It allocates nothing itself, so it
// cannot set itself off.
void clobber_errno_if_asked() noexcept
{
    if (t_allocation_clobbers_errno)
        errno = ENOENT;
}

}

namespace net = quorvane_base::net;
namespace io = quorvane::io;
using namespace std::chrono_literals;
using quorvane::tests::must;

namespace {

// Port 0 asks the system for a free port. The real one is known only after the bind, through
// local_addr.
const net::SocketAddressV4 ANY_LOOPBACK_PORT { net::Ipv4Address::LOCALHOST, 0 };

// Both ends of one connection. Tests unpack it with a structured binding, so each end stays open
// until the enclosing scope ends unless the test moves or closes it first.
struct Connection {
    net::TcpStream client;
    net::TcpStream server;
};

// Needs no second thread: the kernel completes the handshake into the listener's backlog, so
// connect returns before accept is called. The listener must have no other connection waiting, or
// accept would hand out that one and the peer check would fail.
Connection connect_over_loopback(net::TcpListener& listener)
{
    auto address = must(listener.local_addr());
    auto client = must(net::TcpStream::connect(address));
    auto [server, peer] = must(listener.accept());
    EXPECT_EQ(peer, must(client.local_addr()));
    return { std::move(client), std::move(server) };
}

// Whether `thread` is blocked in the system call `number` within `timeout`.
bool wait_until_in_system_call(
    const std::atomic<pid_t>& thread, long number, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Zero means the thread has not stored its id yet, so there is no file to look at.
        if (const pid_t id = thread.load(); id != 0) {
            // On Linux this file begins with the number of the system call the thread is blocked
            // in, or with the word "running". That word fails to parse as a number, so the
            // extraction must be tested before the comparison: a failed one stores 0, which is
            // itself a system call number on some machines.
            std::ifstream call("/proc/self/task/" + std::to_string(id) + "/syscall");
            long current = -1;
            if (call >> current && current == number)
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Listing the directory takes a descriptor of its own, which is counted too. The result is
// therefore good for comparing two calls, not as an exact number.
std::size_t open_descriptor_count()
{
    auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(Ipv4Address, OrdersAsTheNumberItStandsForTheFirstOctetHighest)
{
    struct Case {
        net::Ipv4Address lower;
        net::Ipv4Address higher;
    };
    static const Case cases[] = {
        { { { 10, 0, 0, 255 } }, { { 10, 0, 1, 0 } } },
        { { { 9, 255, 255, 255 } }, { { 10, 0, 0, 0 } } },
        { { { 127, 0, 0, 1 } }, { { 127, 0, 0, 2 } } },
        { net::Ipv4Address::UNSPECIFIED, net::Ipv4Address::BROADCAST },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower.to_string() + " < " + c.higher.to_string());
        EXPECT_LT(c.lower, c.higher);
        EXPECT_GT(c.higher, c.lower);
        EXPECT_EQ(c.lower <=> c.lower, std::strong_ordering::equal);
    }
}

TEST(SocketAddressV4, FormatsAndParsesDottedDecimalWithPort)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<net::SocketAddressV4> expected;
    };
    // Ports 65535 and 65536 lie on either side of the 16-bit limit, and 256 is one past the
    // largest octet. Refusing "01" and "+2" leaves one spelling for each number, which the check
    // of the text below relies on.
    static const Case cases[] = {
        { "wildcard", "0.0.0.0:9001", net::SocketAddressV4 { { { 0, 0, 0, 0 } }, 9001 } },
        { "broadcast", "255.255.255.255:7654",
            net::SocketAddressV4 { net::Ipv4Address::BROADCAST, 7654 } },
        { "highest port", "10.1.2.3:65535", net::SocketAddressV4 { { { 10, 1, 2, 3 } }, 65535 } },
        { "port out of range", "10.1.2.3:65536", std::nullopt },
        { "octet out of range", "256.0.0.1:1", std::nullopt },
        { "leading zero", "01.0.0.1:1", std::nullopt },
        { "three octets", "1.2.3:4", std::nullopt },
        { "five octets", "1.2.3.4.5:6", std::nullopt },
        { "no port", "1.2.3.4", std::nullopt },
        { "empty port", "1.2.3.4:", std::nullopt },
        { "signed octet", "1.+2.3.4:5", std::nullopt },
        { "trailing text", "1.2.3.4:5x", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = net::SocketAddressV4::parse(c.text);
        EXPECT_EQ(parsed, c.expected);
        // Text that parses must come back unchanged from to_string; for refused text there is
        // nothing to format.
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
}

TEST(UdpSocket, CarriesADatagramAndReportsItsSender)
{
    auto receiver = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
    auto sender = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
    must(receiver.set_read_timeout(5s));
    const std::array<std::uint8_t, 3> datagram { 1, 2, 3 };
    EXPECT_EQ(must(sender.send_to(datagram, must(receiver.local_addr()))), 3u);

    // Larger than the datagram, so that the size returned has to be the datagram's 3 bytes and not
    // the buffer's 64.
    std::array<std::uint8_t, 64> buffer {};
    auto [size, from] = must(receiver.recv_from(buffer));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + 3),
        std::vector(datagram.begin(), datagram.end()));
    EXPECT_EQ(from, must(sender.local_addr()));
}

TEST(UdpSocket, ABusyPortIsAddressInUseNamingTheCallAndAddress)
{
    // Has to outlive the second bind, since holding this socket open is what keeps the port busy.
    auto first = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
    auto address = must(first.local_addr());
    auto second = net::UdpSocket::bind(address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
        (io::Error { io::ErrorKind::AddrInUse,
            "bind " + address.to_string() + ": Address already in use" }));
}

TEST(UdpSocket, AFailedSendReportsItsOwnErrorEvenIfAllocationChangesErrno)
{
    auto socket = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
    // A loopback address long enough as text that formatting it must allocate; nothing is sent,
    // as no UDP datagram can be this large.
    const net::SocketAddressV4 destination { { { 127, 100, 100, 100 } }, 65535 };
    // UDP over IPv4 carries at most 65,535 - 20 - 8 = 65,507 bytes, so 70,000 fails with EMSGSIZE.
    // The destination is 21 characters as text, more than the 15 that a libstdc++ string holds
    // without allocating.
    const std::vector<std::uint8_t> oversized(70'000, 0);

    // The buffer is allocated before this point and the expected error is built after the observer
    // is gone, so errno is disturbed during send_to alone. Both the flag and the observer are
    // cleared before the assertion, which may leave the test early.
    quorvane::tests::observe_allocations(clobber_errno_if_asked);
    t_allocation_clobbers_errno = true;
    auto sent = socket.send_to(oversized, destination);
    t_allocation_clobbers_errno = false;
    quorvane::tests::observe_allocations(nullptr);
    ASSERT_FALSE(sent);
    EXPECT_EQ(
        sent.error(), quorvane_base::error_from_errno(EMSGSIZE, "sendto 127.100.100.100:65535"));
}

TEST(UdpSocket, AReceiveThatTimesOutIsWouldBlock)
{
    auto socket = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
    must(socket.set_read_timeout(20ms));
    std::array<std::uint8_t, 8> buffer {};
    auto received = socket.recv_from(buffer);
    ASSERT_FALSE(received);
    // A receive timeout on a socket ends in EAGAIN, not ETIMEDOUT, hence WouldBlock and not
    // TimedOut. No sender is known at this point, so the message names the socket's own address.
    EXPECT_EQ(received.error(),
        (io::Error { io::ErrorKind::WouldBlock,
            "recvfrom " + must(socket.local_addr()).to_string()
                + ": Resource temporarily unavailable" }));
}

TEST(TcpStream, ConnectAndAcceptAgreeOnBothAddresses)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    EXPECT_EQ(client.peer_addr(), must(listener.local_addr()));
    EXPECT_EQ(server.peer_addr(), must(client.local_addr()));
    // An accepted connection keeps the listener's address and port; it is the client's address
    // that tells connections apart.
    EXPECT_EQ(must(server.local_addr()), must(listener.local_addr()));
}

TEST(TcpStream, ConnectingToAClosedPortIsRefused)
{
    net::SocketAddressV4 address;
    {
        // Closed at the end of this block, which leaves a port number that was valid a moment ago
        // and has no listener.
        auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
        address = must(listener.local_addr());
    }
    auto stream = net::TcpStream::connect(address);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(),
        (io::Error { io::ErrorKind::ConnectionRefused,
            "connect " + address.to_string() + ": Connection refused" }));
}

// Waited for by the caller, a connect ends as the blocking one does: a blocking stream to the
// listener, or the same refusal.
TEST(TcpConnect, FinishesIntoABlockingStreamOrTheConnectsError)
{
    // A pending connect makes its socket writable both when it succeeds and when it fails, so one
    // wait serves both halves of the test. ASSERT_EQ returns from the lambda alone, which is why
    // the lambda returns nothing and the test goes on after a failed wait.
    auto wait_writable = [](const net::TcpConnect& connecting) {
        pollfd waiting { .fd = connecting.as_raw_fd(), .events = POLLOUT, .revents = 0 };
        ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    };
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    const auto address = must(listener.local_addr());
    auto connecting = must(net::TcpConnect::start(address));
    wait_writable(connecting);
    // finish is called on an rvalue, so the pending connect counts as used up and is not touched
    // again.
    auto client = must(std::move(connecting).finish());
    EXPECT_EQ(client.peer_addr(), address);
    // With O_NONBLOCK clear, later reads and writes wait as they do on a stream from
    // TcpStream::connect.
    EXPECT_EQ(::fcntl(client.as_raw_fd(), F_GETFL) & O_NONBLOCK, 0);
    auto [server, peer] = must(listener.accept());
    EXPECT_EQ(peer, must(client.local_addr()));

    net::SocketAddressV4 closed;
    {
        auto gone = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
        closed = must(gone.local_addr());
    }
    // A refusal may come at once from start or later from finish. The lambda folds both into one
    // result, so the test does not depend on how quickly the kernel answers.
    auto refused = [&]() -> io::Result<net::TcpStream> {
        auto started = net::TcpConnect::start(closed);
        if (!started)
            return std::unexpected(started.error());
        wait_writable(*started);
        return std::move(*started).finish();
    }();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        (io::Error { io::ErrorKind::ConnectionRefused,
            "connect " + closed.to_string() + ": Connection refused" }));
}

TEST(TcpStream, PeekLeavesTheBytesForTheNextReadAndSeesTheEndAsZero)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    must(server.set_read_timeout(5s));
    const std::array<std::uint8_t, 2> bytes { 0x64, 0x01 };
    must(client.write_all(bytes));

    // One byte of the two is peeked. Had peek consumed it, read_exact would find only 0x01 left
    // and wait for a second byte until the timeout.
    std::array<std::uint8_t, 1> opcode {};
    EXPECT_EQ(must(server.peek(opcode)), 1u);
    EXPECT_EQ(opcode[0], 0x64);
    std::array<std::uint8_t, 2> whole {};
    must(server.read_exact(whole));
    EXPECT_EQ(whole, bytes);

    must(client.shutdown());
    // Both bytes were read above, so nothing but the end of the stream is left to see.
    EXPECT_EQ(must(server.peek(opcode)), 0u);
}

TEST(TcpStream, AnEndInTheMiddleOfAnExactReadIsUnexpectedEof)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    must(server.set_read_timeout(5s));
    const std::array<std::uint8_t, 3> part { 1, 2, 3 };
    must(client.write_all(part));
    must(client.shutdown());

    // Three of the seven bytes arrive before the end. No system call fails here, so the expected
    // message names neither a call nor an address.
    std::array<std::uint8_t, 7> command {};
    auto read = server.read_exact(command);
    ASSERT_FALSE(read);
    EXPECT_EQ(
        read.error(), (io::Error { io::ErrorKind::UnexpectedEof, "failed to fill whole buffer" }));
}

TEST(TcpStream, TimedOutReadsAndPeeksAreWouldBlock)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    // The client stays open and sends nothing. If it closed, the reads would see the end of the
    // stream instead of a timeout.
    must(server.set_read_timeout(20ms));
    const io::Error timed_out { io::ErrorKind::WouldBlock,
        "recv " + server.peer_addr().to_string() + ": Resource temporarily unavailable" };
    std::array<std::uint8_t, 4> buffer {};

    auto peeked = server.peek(buffer);
    ASSERT_FALSE(peeked);
    EXPECT_EQ(peeked.error(), timed_out);
    auto read = server.read_exact(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), timed_out);
}

TEST(TcpStream, AnExactReadWithADeadlineTakesPiecesUntilItAndThenFailsAsATimedOutRead)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    // Shorter than the gaps between the pieces below: the deadline, not the timeout of each read,
    // bounds the whole read.
    must(server.set_read_timeout(30ms));
    const io::Error timed_out { io::ErrorKind::WouldBlock,
        "recv " + server.peer_addr().to_string() + ": Resource temporarily unavailable" };
    // Turns a duration into the absolute time that read_exact takes; a negative one gives a
    // deadline already past.
    const auto in = [](auto duration) { return std::chrono::steady_clock::now() + duration; };

    const std::array<std::uint8_t, 4> bytes { 1, 2, 3, 4 };
    // Four bytes 50 ms apart take about 200 ms, far inside the 10 s deadline, while every gap is
    // longer than the 30 ms read timeout. A read that gave up on its first timeout would fail
    // here.
    std::thread trickle([&] {
        for (std::uint8_t byte : bytes) {
            std::this_thread::sleep_for(50ms);
            must(client.write_all(std::span(&byte, 1)));
        }
    });
    std::array<std::uint8_t, 4> whole {};
    auto read = server.read_exact(whole, in(10s));
    // Joined before the assertion, because leaving the test with the thread still joinable would
    // terminate the program.
    trickle.join();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(whole, bytes);

    must(client.write_all(std::span(bytes).first(2)));
    // Two of four bytes have been sent, so the read takes them, waits out the deadline and fails.
    read = server.read_exact(whole, in(50ms));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), timed_out);

    // What has come already is read even after the deadline; nothing is waited for.
    must(client.write_all(bytes));
    must(server.read_exact(whole, in(-1s)));
    // Also shows that the failed read consumed its two bytes. Had they stayed queued, this read
    // would have returned 1, 2, 1, 2.
    EXPECT_EQ(whole, bytes);
    read = server.read_exact(whole, in(-1s));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), timed_out);

    must(client.write_all(std::span(bytes).first(1)));
    must(client.shutdown());
    // The end of the stream has to be reported as such, even with part of the buffer filled and
    // most of the 10 s still to go.
    read = server.read_exact(whole, in(10s));
    ASSERT_FALSE(read);
    EXPECT_EQ(
        read.error(), (io::Error { io::ErrorKind::UnexpectedEof, "failed to fill whole buffer" }));
}

TEST(TcpStream, TheReadDeadlineIsTheReadTimeoutFromNow)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    // Without a read timeout there is no deadline, and an empty optional says so.
    EXPECT_EQ(server.read_deadline_from_now(), std::nullopt);
    must(server.set_read_timeout(1s));
    // Taken after the timeout is set and just before the call, so a deadline counted from
    // set_read_timeout would come out too early. A second clock reading after the call gives the
    // upper bound, and the check holds however long the call takes.
    const auto before = std::chrono::steady_clock::now();
    const auto deadline = server.read_deadline_from_now();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + 1s);
    EXPECT_LE(*deadline, std::chrono::steady_clock::now() + 1s);
    // A clone shares the socket and its timeout.
    auto clone = must(server.try_clone());
    EXPECT_NE(clone.read_deadline_from_now(), std::nullopt);
    must(server.set_read_timeout(std::nullopt));
    EXPECT_EQ(server.read_deadline_from_now(), std::nullopt);
}

TEST(TcpStream, AWriteThatCannotCompleteInItsTimeoutIsWouldBlock)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    must(server.set_write_timeout(50ms));
    // The client never reads, so the socket buffers fill and a write has to wait.
    const std::vector<std::uint8_t> chunk(1 << 20, 0xAB);
    // A default-constructed result counts as success, so the loop below starts.
    io::Result<void> written;
    // Stops at the first failed write. The limit of 256 chunks of 1 MiB ends the test even if no
    // write ever has to wait.
    for (int i = 0; i < 256 && written; ++i)
        written = server.write_all(chunk);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
        (io::Error { io::ErrorKind::WouldBlock,
            "send " + server.peer_addr().to_string() + ": Resource temporarily unavailable" }));
}

TEST(TcpStream, AResetPeerIsAnErrorAndNeverASignal)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    must(server.set_read_timeout(5s));
    must(client.reset());
    // Reset gives up the descriptor as well, leaving the stream with -1.
    EXPECT_EQ(client.as_raw_fd(), -1);

    std::array<std::uint8_t, 1> buffer {};
    // The read has to come first. It takes the pending reset off the socket, after which a write
    // finds a closed connection and reports a broken pipe; a write made first would report the
    // reset itself.
    auto read = server.read(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
        (io::Error { io::ErrorKind::ConnectionReset,
            "recv " + server.peer_addr().to_string() + ": Connection reset by peer" }));
    // Without MSG_NOSIGNAL this write would end the test program with SIGPIPE.
    auto written = server.write_all(buffer);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
        (io::Error { io::ErrorKind::BrokenPipe,
            "send " + server.peer_addr().to_string() + ": Broken pipe" }));
}

TEST(TcpStream, ShutdownThroughACloneEndsABlockedRead)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    auto clone = must(server.try_clone());
    EXPECT_EQ(clone.peer_addr(), server.peer_addr());
    // A guard against a hang, far beyond the time the shutdown takes.
    must(server.set_read_timeout(10s));

    // A read into one byte cannot return 99, so this value would show that the thread never stored
    // its result.
    io::Result<std::size_t> read = 99;
    std::thread reader([&] {
        std::array<std::uint8_t, 1> buffer {};
        read = server.read(buffer);
    });
    // Nothing waits for the reader to block first, and nothing needs to: shutdown acts on the
    // connection that both descriptors share, so a read that starts later also returns 0.
    must(clone.shutdown());
    // The join also makes the thread's write to the result visible here, so no lock is needed.
    reader.join();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, 0u);
    // The client sees the end of the stream too.
    must(client.set_read_timeout(5s));
    std::array<std::uint8_t, 1> buffer {};
    EXPECT_EQ(must(client.read(buffer)), 0u);
}

TEST(TcpStream, AbortThroughACloneResetsThePeerAndEndsABlockedRead)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto [client, server] = connect_over_loopback(listener);
    auto clone = must(server.try_clone());
    must(server.set_read_timeout(10s));

    io::Result<std::size_t> read = 99;
    std::thread reader([&] {
        std::array<std::uint8_t, 1> buffer {};
        read = server.read(buffer);
    });
    // As with shutdown, the reader may or may not be blocked yet. The difference is at the other
    // end, where the client must get a reset instead of an orderly end.
    must(clone.abort());
    reader.join();
    // However the blocked read ends, it reads nothing more.
    EXPECT_TRUE(!read || *read == 0);
    must(client.set_read_timeout(5s));
    std::array<std::uint8_t, 1> buffer {};
    auto peer_read = client.read(buffer);
    ASSERT_FALSE(peer_read);
    EXPECT_EQ(peer_read.error().kind, io::ErrorKind::ConnectionReset);
}

TEST(TcpListener, ABusyPortIsAddressInUseDespiteAddressReuse)
{
    // On Linux, address reuse lets a bind pass over old connections in TIME_WAIT but not over a
    // socket that is still listening, as this one is.
    auto first = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto address = must(first.local_addr());
    auto second = net::TcpListener::bind(address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
        (io::Error { io::ErrorKind::AddrInUse,
            "bind " + address.to_string() + ": Address already in use" }));
}

// What a check of an address before binding it needs: the answer `bind` would give, with nothing
// left bound.
TEST(TcpListener, CanBindAnswersAsBindWouldWithoutListening)
{
    // The listener is destroyed when the lambda returns, so the address it leaves is free again.
    auto free_port = [] {
        auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
        return must(listener.local_addr());
    }();
    // The order matters: the bind that follows succeeds only if this check has released the port.
    EXPECT_THAT(net::TcpListener::can_bind(free_port), IsOk());
    EXPECT_THAT(net::TcpListener::bind(free_port), IsOk()) << "left bound";

    // Kept open so that can_bind meets a busy port and has to give the same error, word for word,
    // as a real bind.
    auto held = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    const auto address = must(held.local_addr());
    EXPECT_EQ(net::TcpListener::can_bind(address).error(),
        (io::Error { io::ErrorKind::AddrInUse,
            "bind " + address.to_string() + ": Address already in use" }));
    // A documentation address, never one of a machine's.
    EXPECT_EQ(net::TcpListener::can_bind({ { { 192, 0, 2, 1 } }, 7765 }).error().kind,
        io::ErrorKind::AddrNotAvailable);
}

TEST(TcpListener, RebindsAPortWhoseLastConnectionIsInTimeWait)
{
    // An optional, so that the listener can be destroyed before the test ends.
    std::optional listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto address = must(listener->local_addr());
    {
        auto [client, server] = connect_over_loopback(*listener);
        // The server side closes first, so its end of the connection waits in TIME_WAIT.
        must(server.shutdown());
        must(client.set_read_timeout(5s));
        std::array<std::uint8_t, 1> buffer {};
        // Reading zero proves that the server's end has reached the client before the client
        // closes. Were the client to close first, TIME_WAIT would fall on its port and the rebind
        // would prove nothing.
        ASSERT_EQ(must(client.read(buffer)), 0u);
    }
    // The listening socket has to go first, since a live one makes the port busy whatever the
    // state of old connections.
    listener.reset();
    auto rebound = must(net::TcpListener::bind(address));
    EXPECT_EQ(must(rebound.local_addr()), address);
}

TEST(TcpListener, ShutdownThroughACloneEndsABlockedAccept)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto address = must(listener.local_addr());
    auto clone = must(listener.try_clone());

    std::atomic<pid_t> acceptor_id { 0 };
    // Starts as a failure with a message of its own, so an accept that never ran cannot pass for
    // the expected error.
    io::Result<std::pair<net::TcpStream, net::SocketAddressV4>> accepted
        = io::fail(io::ErrorKind::Other, "not called");
    std::thread acceptor([&] {
        // This is the kernel's id for the thread, the one that names its directory under
        // /proc/self/task; std::thread::id would not do.
        acceptor_id = ::gettid();
        accepted = listener.accept();
    });
    // Makes sure that accept is really blocked before the shutdown. Otherwise the shutdown could
    // come first, and the test would not show that it wakes a waiting thread. The wait relies on
    // accept being made through accept4.
    ASSERT_TRUE(wait_until_in_system_call(acceptor_id, SYS_accept4, 5s));
    must(clone.shutdown());
    acceptor.join();
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(),
        (io::Error {
            io::ErrorKind::InvalidInput, "accept " + address.to_string() + ": Invalid argument" }));
    // Read from the listener that made the call, not from the clone that shut it down.
    EXPECT_EQ(listener.last_accept_errno(), EINVAL);
}

TEST(TcpListener, AShutDownListenerResetsItsBacklogAndRefusesLaterClients)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    auto address = must(listener.local_addr());
    auto clone = must(listener.try_clone());
    // Connects without being accepted, so the connection stays in the backlog.
    auto waiting = must(net::TcpStream::connect(address));

    must(clone.shutdown());
    must(waiting.set_read_timeout(5s));
    std::array<std::uint8_t, 1> buffer {};
    auto read = waiting.read(buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, io::ErrorKind::ConnectionReset);
    EXPECT_FALSE(listener.accept());
    // Both descriptors are still open here, so the refusal comes from the port no longer listening
    // and not from the socket having been closed.
    auto refused = net::TcpStream::connect(address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, io::ErrorKind::ConnectionRefused);
}

// Bound to a port of the system's choosing, it listens again on a new one; the emulator's tests
// show a fixed port kept, in a network namespace of their own.
TEST(TcpListener, ListensAgainAfterAShutdown)
{
    auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
    const auto address = must(listener.local_addr());
    must(listener.shutdown());
    EXPECT_EQ(net::TcpStream::connect(address).error().kind, io::ErrorKind::ConnectionRefused);

    must(listener.listen_again());
    // The helper asks the listener for its address afresh, which matters because the port may
    // differ from the one saved above.
    auto [client, server] = connect_over_loopback(listener);
    must(client.write_all(std::array<std::uint8_t, 1> { 7 }));
    std::array<std::uint8_t, 1> buffer {};
    must(server.read_exact(buffer));
    EXPECT_EQ(buffer[0], 7);
}

TEST(Sockets, AreCloseOnExecAndLeakNoDescriptor)
{
    // Taken before the first socket is opened. The sockets live in the inner block, so by the
    // final count they must have closed their descriptors.
    const std::size_t before = open_descriptor_count();
    {
        auto udp = must(net::UdpSocket::bind(ANY_LOOPBACK_PORT));
        auto listener = must(net::TcpListener::bind(ANY_LOOPBACK_PORT));
        auto [client, server] = connect_over_loopback(listener);
        auto clone = must(server.try_clone());
        // Failed binds must close the descriptor they opened.
        EXPECT_FALSE(net::UdpSocket::bind(must(udp.local_addr())));
        EXPECT_FALSE(net::TcpListener::bind(must(listener.local_addr())));

        // Accepted and duplicated descriptors do not inherit the close-on-exec flag, so the server
        // and the clone have to be checked separately from the listener.
        for (int fd : { udp.as_raw_fd(), listener.as_raw_fd(), client.as_raw_fd(),
                 server.as_raw_fd(), clone.as_raw_fd() }) {
            SCOPED_TRACE(fd);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }

        // A moved-from socket closes nothing when it goes.
        auto moved = std::move(client);
        {
            auto gone = std::move(server);
        }
        // Moving leaves -1 behind, the same mark that a reset stream carries.
        EXPECT_EQ(server.as_raw_fd(), -1); // NOLINT(bugprone-use-after-move)
        // The moved-to stream must own a working descriptor. The clone still holds the server's
        // end open, so the connection is intact for the write.
        must(moved.set_nodelay(true));
        must(moved.write_all(std::array<std::uint8_t, 1> { 1 }));
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

}
