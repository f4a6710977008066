/*
 * Runs the emulator over real sockets, from the endpoints that `create` binds to a whole
 * `Emulator` that announces its DAC and hands accepted streams to its owner. Scripted clients play
 * the laser software, a datagram receiver listens for the announcements, and small helpers break
 * the listening socket, put a time limit on destruction or count wake calls. The fixture compares
 * threads and sockets before and after each test, so what a test starts has to end with it. The
 * ports are mostly the protocol's fixed ones, so an emulator must be gone before another can start
 * on the same address.
 */
#include "create.h"
#include "stderr_pipe.h"

#include <quorvane/ports.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/scripted_client.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace qde = quorvane_dac_emulator;
namespace listener = quorvane_dac_emulator::listener;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;
using namespace network_support;
using namespace std::chrono_literals;
using quorvane::tests::must;
using quorvane::tests::wait_until;
using quorvane_dac_emulator::testing::greeted_client;

namespace {

using protocol::BROADCASTER_PORT;
using protocol::DAC_PORT;
using protocol::DISCOVERY_PORT;
using quorvane::tests::IsOk;

// The wildcard addresses that a default description binds. Tests also bind them directly, either
// to occupy a port beforehand or to find out whether one was given back.
const net::SocketAddressV4 BROADCASTER_ADDRESS { net::Ipv4Address::UNSPECIFIED, BROADCASTER_PORT };
const net::SocketAddressV4 LISTENER_ADDRESS { net::Ipv4Address::UNSPECIFIED, DAC_PORT };

// What the default description announces: MAC 12:34:56:78:9A:BC, revisions 0, capacity 1800,
// maximum point rate 100000 and the all-zero status.
const std::vector<std::uint8_t> DEFAULT_BROADCAST {
    0x12,
    0x34,
    0x56,
    0x78,
    0x9A,
    0xBC,
    0x00,
    0x00,
    0x00,
    0x00,
    0x08,
    0x07,
    0xA0,
    0x86,
    0x01,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
};

// The default description, except that broadcasts stay on loopback.
qde::Description loopback_description()
{
    qde::Description description;
    description.broadcast_ip = net::Ipv4Address::LOCALHOST;
    return description;
}

// Counts the descriptors whose link under /proc/self/fd starts with "socket:", which leaves out
// files, pipes and the descriptor that the directory walk itself has open. A descriptor that
// closes between being listed and being read yields an empty path and is not counted, and a
// directory that cannot be opened gives 0.
int open_socket_count()
{
    int count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error).string().starts_with("socket:"))
            ++count;
    }
    return count;
}

// Holds each test to leaving nothing behind. The locals of a test body are destroyed before
// `TearDown` runs, so emulators, clients and receivers declared there must have let go of their
// threads and sockets by then. The counts are compared with a baseline and not with zero, because
// the test process may have threads and sockets of its own.
class EmulatorTest : public testing::Test {
protected:
    void SetUp() override
    {
        // ThreadSanitizer's runtime starts a thread of its own when the first thread is started;
        // starting one here first keeps it out of the count. A joined thread can still be listed
        // for a moment, until the kernel has released it.
        pid_t warm_up = 0;
        std::thread([&] { warm_up = ::gettid(); }).join();
        const std::string warm_up_task = "/proc/self/task/" + std::to_string(warm_up);
        ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(warm_up_task); }, 3000ms));
        m_threads_before = count_threads();
        m_sockets_before = open_socket_count();
    }

    void TearDown() override
    {
        EXPECT_TRUE(emulator_threads_reach(0, 3000ms)) << "emulator threads still running";
        // Every thread, named or not, for a thread that the library might start without a name.
        EXPECT_TRUE(wait_until([&] { return count_threads() == m_threads_before; }, 3000ms))
            << count_threads() - m_threads_before << " threads left running";
        // Counted last and without waiting: the threads that could still have been closing a
        // socket are known to have ended by now if the checks above passed.
        EXPECT_EQ(open_socket_count(), m_sockets_before) << "sockets left open";
    }

private:
    int m_threads_before { 0 };
    int m_sockets_before { 0 };
};

// Whether another program could take both ports now: a socket of the emulator's still open on
// either makes its bind fail.
bool both_ports_free()
{
    // Both probes are temporaries that close as the function returns, so asking does not itself
    // occupy the ports. When the UDP bind fails, the TCP one is not tried.
    return net::UdpSocket::bind(BROADCASTER_ADDRESS).has_value()
        && net::TcpListener::bind(LISTENER_ADDRESS).has_value();
}

// Whether the emulator closes or resets `connection` within `timeout`, sending nothing more.
bool ends_within(net::TcpStream& connection, std::chrono::milliseconds timeout)
{
    must(connection.set_read_timeout(timeout));
    std::array<std::uint8_t, 64> buffer {};
    auto read = connection.read(buffer);
    // A read of 0 bytes is an orderly close, and an error other than `WouldBlock` is a reset.
    // `WouldBlock` means that the timeout ran out on an open connection, and a read that brings
    // data gives false as well, since the peer was still sending.
    return read ? *read == 0 : read.error().kind != io::ErrorKind::WouldBlock;
}

// Destroys `emulator` on a thread of its own, so that a destruction that hangs fails the test
// instead of hanging it.
bool destroyed_within(qde::Emulator emulator, std::chrono::milliseconds timeout)
{
    // Shared with the thread because this function may return on a timeout while the destruction
    // still hangs; a promise on this stack would then be gone when the thread sets it. The future
    // comes from a promise and not from `std::async`, so its destructor does not wait for the
    // thread either.
    auto destroyed = std::make_shared<std::promise<void>>();
    auto done = destroyed->get_future();
    std::thread([emulator = std::move(emulator), destroyed]() mutable {
        {
            // Moved into an inner block so that the destruction is complete before the promise is
            // set. Left in the capture, the emulator would be destroyed only after `set_value`,
            // and a hang would go unnoticed.
            auto gone = std::move(emulator);
        }
        destroyed->set_value();
    }).detach();
    return done.wait_for(timeout) == std::future_status::ready;
}

// Shuts the listening socket on `port` down behind the emulator's back, as a failing network stack
// would leave it: its accept then fails.
void break_listening_socket(std::uint16_t port)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address {};
        socklen_t address_length = sizeof address;
        // Descriptors that are not sockets fail the first call. Accepted connections share the
        // listener's local port, so it is `SO_ACCEPTCONN` that keeps them from being shut down
        // too. The port arrives in network byte order, hence `ntohs`. Shutting down leaves the
        // descriptor open for its owner to close; closing it here would free its number for reuse
        // while the emulator still holds it.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0
            && ntohs(address.sin_port) == port)
            ::shutdown(fd, SHUT_RDWR);
    }
}

TEST_F(EmulatorTest, TheListenerHoldsTheInitialDacAndTheFrameRate)
{
    auto description = loopback_description();
    description.frame_rate = 30;
    auto [broadcaster, listener] = must(qde::create(description));

    EXPECT_EQ(listener.frame_rate, 30u);
    EXPECT_EQ(must(listener.tcp_listener.local_addr()), LISTENER_ADDRESS);
    ASSERT_TRUE(listener.state);
    auto* waiting = std::get_if<listener::Waiting>(&*listener.state);
    ASSERT_NE(waiting, nullptr);
    const dac::Addressed expected {
        .mac_address = dac::MacAddress({ 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC }),
        .dac = { .hw_revision = 0,
            .sw_revision = 0,
            .buffer_capacity = 1800,
            .max_point_rate = 100000,
            .status = dac::initial_dac_status() },
    };
    EXPECT_EQ(waiting->dac, expected);
    EXPECT_EQ(must(broadcaster.local_addr()), BROADCASTER_ADDRESS);
    EXPECT_EQ(broadcaster.broadcast_addr(),
        (net::SocketAddressV4 { net::Ipv4Address::LOCALHOST, DISCOVERY_PORT }));

    // Listening already: a client's connection completes in the backlog before any accept.
    auto client = must(net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT }));
    EXPECT_EQ(client.peer_addr().port, DAC_PORT);
}

TEST_F(EmulatorTest, EveryBroadcastCarriesTheInitialDacWhateverTheListenersCopyDoes)
{
    DatagramReceiver receiver({ net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
    auto [broadcaster, listener] = must(qde::create(loopback_description()));
    // Edited once before the broadcaster starts and again after each tick. The datagrams must stay
    // equal to `DEFAULT_BROADCAST` throughout, which they would not if the two endpoints shared
    // one DAC.
    auto& listeners_dac = std::get<listener::Waiting>(*listener.state).dac;
    listeners_dac->status.playback = dac::Playback::Playing;
    listeners_dac->status.point_rate = 30000;

    auto handle = must(std::move(broadcaster).spawn());
    must(handle.spawn_once_per_second_timer());
    for (int tick = 0; tick < 3; ++tick) {
        SCOPED_TRACE(tick);
        auto datagram = receiver.next(3000ms);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, DEFAULT_BROADCAST);
        EXPECT_EQ(datagram->from,
            (net::SocketAddressV4 { net::Ipv4Address::LOCALHOST, BROADCASTER_PORT }));
        // The listener was never started, so this thread alone touches its copy and needs no lock.
        // The fullness becomes 100, 200 and 300 after ticks 0, 1 and 2, so that each later
        // datagram would show a different leak.
        listeners_dac->status.light_engine = dac::LightEngine::EmergencyStop;
        listeners_dac->status.buffer_fullness = static_cast<std::uint16_t>(100 * (tick + 1));
    }
}

TEST_F(EmulatorTest, TheDescriptionShapesTheBroadcast)
{
    // One change to the description together with the bytes of the datagram that must follow from
    // it, starting at `offset`.
    struct Case {
        const char* name;
        void (*change)(qde::Description&);
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // Numbers go out with their low byte first: a capacity of 1000 is 0x03E8, so bytes 10 and 11
    // are E8 03. The MAC address starts at 0, the two revisions at 6 and 8, and the maximum point
    // rate at 12.
    static const Case cases[] = {
        { "buffer capacity", [](qde::Description& d) { d.buffer_capacity = 1000; }, 10,
            { 0xE8, 0x03 } },
        { "maximum point rate", [](qde::Description& d) { d.max_point_rate = 0x00012345; }, 12,
            { 0x45, 0x23, 0x01, 0x00 } },
        { "revisions",
            [](qde::Description& d) {
                d.hw_revision = 0x0201;
                d.sw_revision = 0x0403;
            },
            6, { 0x01, 0x02, 0x03, 0x04 } },
        { "MAC address",
            [](qde::Description& d) {
                d.mac_address = dac::MacAddress({ 1, 2, 3, 4, 5, 6 });
            },
            0, { 1, 2, 3, 4, 5, 6 } },
    };
    DatagramReceiver receiver({ net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto description = loopback_description();
        c.change(description);
        // Both endpoints go at the end of each round, which is what lets the next `create` bind
        // the same ports.
        auto [broadcaster, listener] = must(qde::create(description));
        must(broadcaster.send());
        auto datagram = receiver.next(3000ms);
        ASSERT_TRUE(datagram);
        // Starting from the full default datagram means that a change which spilled into a
        // neighbouring field fails as well. For the maximum point rate, bytes 12 to 15 are
        // replaced and the other 32 must stay as they were.
        auto expected = DEFAULT_BROADCAST;
        std::copy(c.bytes.begin(), c.bytes.end(),
            expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(datagram->bytes, expected);
    }
}

TEST_F(EmulatorTest, TheBroadcasterPortIsTheDescriptions)
{
    DatagramReceiver receiver({ net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
    auto description = loopback_description();
    // Different from the default 9001, so that a broadcaster which ignored the description would
    // show in the datagram's source port.
    description.broadcaster_port = 9100;
    auto [broadcaster, listener] = must(qde::create(description));
    must(broadcaster.send());
    auto datagram = receiver.next(3000ms);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->from.port, 9100);
}

TEST_F(EmulatorTest, ABusyUdpPortFailsBeforeTheTcpPortIsTouched)
{
    auto squatter = must(net::UdpSocket::bind(BROADCASTER_ADDRESS));
    auto created = qde::create(loopback_description());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
        (io::Error { io::ErrorKind::AddrInUse, "bind 0.0.0.0:9001: Address already in use" }));
    EXPECT_TRUE(net::TcpListener::bind(LISTENER_ADDRESS)) << "the TCP port was left bound";
}

TEST_F(EmulatorTest, ABusyTcpPortFailsAndFreesTheUdpPortAgain)
{
    // Only the TCP port is taken, so the UDP port is free for `create` to bind. The bind at the
    // end succeeds only if the failed call kept no socket on it.
    auto squatter = must(net::TcpListener::bind(LISTENER_ADDRESS));
    auto created = qde::create(loopback_description());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
        (io::Error { io::ErrorKind::AddrInUse, "bind 0.0.0.0:7765: Address already in use" }));
    EXPECT_TRUE(net::UdpSocket::bind(BROADCASTER_ADDRESS)) << "the UDP port was left bound";
}

TEST_F(EmulatorTest, ReleasingTheUnstartedEndpointsFreesBothPorts)
{
    {
        auto created = must(qde::create(loopback_description()));
    }
    // Needs both ports, so it fails if dropping endpoints that were never spawned left either of
    // them bound.
    auto again = qde::create(loopback_description());
    EXPECT_THAT(again, IsOk());
}

TEST_F(EmulatorTest, TheDefaultDescriptionBroadcastsToEveryoneOnPort7654)
{
    if (!in_private_network_namespace())
        GTEST_SKIP() << "a broadcast to 255.255.255.255 may leave the machine outside a private "
                        "network namespace";
    DatagramReceiver receiver({ net::Ipv4Address::UNSPECIFIED, DISCOVERY_PORT });
    auto [broadcaster, listener] = must(qde::create(qde::Description {}));
    EXPECT_EQ(broadcaster.broadcast_addr(),
        (net::SocketAddressV4 { net::Ipv4Address::BROADCAST, DISCOVERY_PORT }));
    auto handle = must(std::move(broadcaster).spawn());
    must(handle.spawn_once_per_second_timer());
    auto datagram = receiver.next(3000ms);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, DEFAULT_BROADCAST);
    EXPECT_EQ(datagram->from.port, BROADCASTER_PORT);
}

// The library's entry point as its users run it: everything `create` binds, started, with each
// accepted stream handed over through a take that waits for it, or one that never waits.
TEST_F(EmulatorTest, StartAnnouncesTheDacAndHandsOverEachAcceptedStream)
{
    // Declared outside the emulator's block so that it is still listening once the emulator has
    // gone, when the last check waits for an announcement that must not come. That wait of 1500 ms
    // is longer than the one second between ticks, so a timer left running would be caught.
    DatagramReceiver receiver({ net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
    {
        auto emulator = must(qde::Emulator::start(loopback_description()));
        auto datagram = receiver.next(3000ms);
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, DEFAULT_BROADCAST);
        EXPECT_FALSE(emulator.try_take());
        EXPECT_FALSE(emulator.wait_for_client(50ms));

        // The first emulator still runs, so this one meets its UDP port. `start` passes on the
        // error kind from `create` and wraps the message in context and advice.
        auto again = qde::Emulator::start(loopback_description());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(),
            (io::Error { io::ErrorKind::AddrInUse,
                "failed to create the DAC emulator: bind 0.0.0.0:9001: Address already in use "
                "(another DAC emulator may be running in this network namespace: give each its "
                "own address, or run this one in a private network namespace)" }));

        auto client = greeted_client();
        auto stream = emulator.wait_for_client(5000ms);
        ASSERT_TRUE(stream);
        // The stream's peer is the client's own local end, which ties the stream to this
        // connection and not just to some client.
        EXPECT_EQ(stream->peer_addr(), must(client.connection().local_addr()));
        EXPECT_EQ(client.exchange(protocol::command::Ping {}).response, protocol::DacResponse::ACK);
        EXPECT_TRUE(std::holds_alternative<qde::NoFrame>(stream->output().try_next_frame()));
    }
    // Gone with the emulator, both ports with it, and no announcement after it.
    EXPECT_TRUE(both_ports_free());
    EXPECT_FALSE(receiver.next(1500ms));
}

// One emulator per test, as a test suite runs it: each is gone with its ports and threads before
// the next starts.
TEST_F(EmulatorTest, StartsAgainAtOnceAfterEachDestructionAndServesAClientEveryTime)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            // Locals go in reverse order, so here the stream and the client end before the
            // emulator. The next test covers an emulator that goes first.
            auto emulator = must(qde::Emulator::start(loopback_description()));
            auto client = greeted_client();
            auto stream = emulator.wait_for_client(5000ms);
            ASSERT_TRUE(stream);
            EXPECT_EQ(
                client.exchange(protocol::command::Ping {}).response, protocol::DacResponse::ACK);
        }
        // Connections closed a moment ago may still linger in the kernel on the TCP port. They
        // must not block a new listener, or a suite with one emulator per test could not run back
        // to back.
        ASSERT_TRUE(both_ports_free());
    }
}

// However its clients stand, destroying the emulator returns promptly with both ports free, and a
// stream its owner still holds serves its client until it is released.
TEST_F(EmulatorTest, DestroyingItWithClientsConnectedNeitherHangsNorKeepsThePorts)
{
    // How the clients stand when the emulator is destroyed: the stream taken by its owner, the
    // stream accepted but still inside the emulator, or a taken stream with another client
    // connected behind it.
    enum class Stream { Held, NotTaken, HeldWithASecondClientWaiting };
    struct Case {
        const char* name;
        Stream stream;
    };
    static const Case cases[] = {
        { "a stream its owner holds", Stream::Held },
        { "a stream accepted and not taken yet", Stream::NotTaken },
        { "a held stream and a client waiting behind it", Stream::HeldWithASecondClientWaiting },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto emulator = must(qde::Emulator::start(loopback_description()));
        auto client = greeted_client();
        std::optional<qde::Stream> stream;
        if (c.stream == Stream::NotTaken) {
            // Accepted once greeted; what is left is the hand-over, which nothing takes.
        } else {
            stream = emulator.wait_for_client(5000ms);
            ASSERT_TRUE(stream);
        }
        std::optional<qde::testing::ScriptedClient> waiting;
        if (c.stream == Stream::HeldWithASecondClientWaiting) {
            waiting.emplace(
                must(net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT })));
            // The connect succeeds because the kernel completes it in the backlog. The silence
            // afterwards shows that the emulator has not begun to serve this client, which is the
            // situation the case needs.
            EXPECT_FALSE(waiting->readable_within(200ms)) << "greeted while another was served";
        }

        // An assertion and not an expectation: if the destruction hangs, the ports stay taken and
        // the rest of the case could only fail confusingly.
        ASSERT_TRUE(destroyed_within(std::move(emulator), 5000ms));
        EXPECT_TRUE(both_ports_free());

        // Empty in the `NotTaken` case, where the stream went with the emulator. In the other two
        // the stream must go on answering without it, and the `reset` is then what ends the
        // client's connection.
        if (stream) {
            EXPECT_EQ(
                client.exchange(protocol::command::Ping {}).response, protocol::DacResponse::ACK);
            EXPECT_TRUE(std::holds_alternative<qde::NoFrame>(stream->output().try_next_frame()));
            stream.reset();
        }
        // The client whose stream went, with the emulator or after it, sees its connection end;
        // the one that was never served is turned away instead of left waiting.
        EXPECT_TRUE(ends_within(client.connection(), 5000ms));
        if (waiting) {
            EXPECT_TRUE(ends_within(waiting->connection(), 5000ms));
        }

        // Free ports alone would not prove a clean end, so a new emulator has to accept and hand
        // over a client after each of the three situations.
        auto next = must(qde::Emulator::start(loopback_description()));
        auto next_client = greeted_client();
        EXPECT_TRUE(next.wait_for_client(5000ms));
    }
}

TEST_F(EmulatorTest, AFailedListeningSocketIsReportedAndTheAnnouncementsGoOn)
{
    DatagramReceiver receiver({ net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
    auto emulator = must(qde::Emulator::start(loopback_description()));
    {
        // Serving one client first shows that accepting worked, and the check after the block
        // shows that a client leaving is not itself taken for a failure of accepting.
        auto client = greeted_client();
        auto stream = emulator.wait_for_client(5000ms);
        ASSERT_TRUE(stream);
    }
    EXPECT_FALSE(emulator.accept_error());

    break_listening_socket(DAC_PORT);
    // Polled because the accepting thread meets the failure in its own time. On Linux, `accept` on
    // a socket that has been shut down fails with EINVAL, which is the "Invalid argument" in the
    // message below.
    ASSERT_TRUE(wait_until([&] { return emulator.accept_error().has_value(); }, 5000ms));
    EXPECT_EQ(*emulator.accept_error(),
        (io::Error { io::ErrorKind::InvalidInput, "accept 0.0.0.0:7765: Invalid argument" }));
    // The kernel itself refuses the connection, since nothing listens on the port any more,
    // although the emulator still exists and holds the descriptor.
    auto refused = net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, io::ErrorKind::ConnectionRefused);
    EXPECT_FALSE(emulator.try_take());
    EXPECT_TRUE(receiver.next(3000ms));

    ASSERT_TRUE(destroyed_within(std::move(emulator), 5000ms));
    EXPECT_TRUE(both_ports_free());
}

// Each of its threads by name: the emulator's own go with it, a stream's with the stream.
TEST_F(EmulatorTest, ItsThreadsEndWithItAndAStreamsThreadsWithTheStream)
{
    const std::string_view emulators[] = { "qdac-broadcast", "qdac-timer", "qdac-accept" };
    const std::string_view streams[] = { "qdac-stream", "qdac-output" };
    // True once a single look finds every name in the group with the wanted count. It polls
    // because threads appear and vanish in the kernel's list slightly apart from the calls that
    // start and end them.
    const auto each_counts = [](std::span<const std::string_view> names, int count) {
        return wait_until(
            [&] {
                return std::all_of(names.begin(), names.end(),
                    [&](std::string_view name) { return count_threads_named(name) == count; });
            },
            3000ms);
    };

    auto emulator = must(qde::Emulator::start(loopback_description()));
    auto client = greeted_client();
    auto stream = emulator.wait_for_client(5000ms);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(each_counts(emulators, 1));
    EXPECT_TRUE(each_counts(streams, 1));

    ASSERT_TRUE(destroyed_within(std::move(emulator), 5000ms));
    EXPECT_TRUE(each_counts(emulators, 0));
    EXPECT_EQ(client.exchange(protocol::command::Ping {}).response, protocol::DacResponse::ACK);
    EXPECT_TRUE(each_counts(streams, 1));

    stream.reset();
    EXPECT_TRUE(emulator_threads_reach(0, 3000ms));
}

// The owner's sink takes the lines that would go to standard error: a broadcast that fails, and
// one line for every frame played short.
TEST_F(EmulatorTest, ASinkOfTheOwnersGetsTheDiagnosticLinesAndStandardErrorNone)
{
    if (!in_private_network_namespace())
        GTEST_SKIP() << "changes routes, which only a private network namespace allows";
    // An unreachable route makes every send fail at once, without a packet leaving.
    ASSERT_EQ(std::system("ip route replace unreachable 10.9.9.9/32"), 0);
    auto description = loopback_description();
    description.broadcast_ip = net::Ipv4Address { { 10, 9, 9, 9 } };

    // Filled through the sink by the emulator's threads while the test reads it, hence the mutex.
    struct Received {
        std::mutex mutex;
        std::vector<std::string> lines;

        // Matches whole lines, so a line with a trailing newline or other extra text would not
        // count. The total compared at the end of the test would then give it away.
        std::size_t count(std::string_view line)
        {
            std::lock_guard lock(mutex);
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
        }
    };
    const auto received = std::make_shared<Received>();
    // The sink holds its own shared pointer, so the record lives as long as any copy of the sink
    // that could still be called.
    const qde::Diagnostics diagnostics { .sink = [received](std::string_view line) {
        std::lock_guard lock(received->mutex);
        received->lines.emplace_back(line);
    } };
    const std::string_view broadcast_failed
        = "broadcast failed: sendto 10.9.9.9:7654: No route to host; retrying every second";
    const std::string_view underflowed = "output processor underflowed";

    // In place before the emulator starts, so that a line written to standard error at any later
    // point is caught.
    StderrPipe stderr_pipe;
    std::shared_ptr<const qde::SessionStatistics> statistics;
    {
        auto emulator = must(qde::Emulator::start(description, {}, diagnostics));
        auto client = greeted_client();
        auto stream = emulator.wait_for_client(5000ms);
        ASSERT_TRUE(stream);
        // Kept beyond the stream, so that the final number of short frames can be compared with
        // the lines received after everything has stopped.
        statistics = stream->statistics();
        // 100 points where a frame at 30000 points per second takes 500: every frame is short.
        EXPECT_EQ(client.exchange(protocol::command::PrepareStream {}).response,
            protocol::DacResponse::ACK);
        client.send(qde::testing::data_command(qde::testing::numbered_points(100)));
        EXPECT_EQ(client.read_response().response, protocol::DacResponse::ACK);
        EXPECT_EQ(
            client.exchange(protocol::command::Begin { .low_water_mark = 0, .point_rate = 30000 })
                .response,
            protocol::DacResponse::ACK);
        EXPECT_TRUE(wait_until([&] { return received->count(underflowed) >= 3; }, 5000ms));
        // The send fails on each tick, but failures in a row give a single line, so one is
        // expected however many seconds the streaming above took.
        EXPECT_TRUE(wait_until([&] { return received->count(broadcast_failed) == 1; }, 5000ms));
    }
    // With the stream released its processor has ended, and its count is final.
    EXPECT_EQ(received->count(underflowed), statistics->snapshot().frames_underflowed);
    // The two known lines must add up to everything received, so any other diagnostic fails the
    // test. The list is read without the lock because the emulator and the stream that called the
    // sink are gone.
    EXPECT_EQ(
        received->count(broadcast_failed) + received->count(underflowed), received->lines.size());
    EXPECT_EQ(stderr_pipe.next_line(0ms), std::nullopt);
}

}

namespace {

// Counts the emulator's calls of its `Wake`, for a test that looks only once told to.
class WakeCounter {
public:
    [[nodiscard]] qde::Wake wake() const
    {
        // The callback shares ownership of the counter, so a call that comes after this object has
        // gone still has a valid one to increment.
        return qde::Wake { .notify = [count = m_count] { count->fetch_add(1); } };
    }
    // Whether a call has come since the last one this saw, waiting for one up to `timeout`.
    bool woken_within(std::chrono::milliseconds timeout)
    {
        // Compares for a difference, so several calls between two looks count as one. With
        // `m_seen` at 2 and the counter at 5 this returns true once, and the next look waits for a
        // sixth call. Whoever uses it must therefore take everything available after each wake.
        if (!wait_until([&] { return m_count->load() != m_seen; }, timeout))
            return false;
        m_seen = m_count->load();
        return true;
    }

private:
    // Atomic because emulator threads add to it while the test reads; `m_seen` belongs to the
    // test's thread alone.
    std::shared_ptr<std::atomic<int>> m_count = std::make_shared<std::atomic<int>>(0);
    int m_seen { 0 };
};

net::Ipv4Address loopback(std::uint8_t k)
{
    return net::Ipv4Address { { 127, 0, 0, k } };
}

qde::Description rig_description(std::uint8_t k)
{
    qde::Description description;
    description.address = loopback(k);
    // Derived from the address, so it has to follow the line above. For these addresses it gives
    // `LOOPBACK_BROADCAST`, which keeps the announcements on the machine.
    description.broadcast_ip = qde::default_broadcast_ip(description.address);
    description.mac_address = dac::MacAddress(
        { 0x12, 0x34, 0x56, 0x78, 0x9A, static_cast<std::uint8_t>(0xBC + k - 1) });
    return description;
}

}

TEST(DefaultBroadcastIp, IsTheLoopbackNetworksOwnForADacOnItAndEveryonesOtherwise)
{
    struct Case {
        net::Ipv4Address address;
        net::Ipv4Address broadcast_ip;
    };
    static const Case cases[] = {
        { net::Ipv4Address::LOCALHOST, net::Ipv4Address::LOOPBACK_BROADCAST },
        { { { 127, 0, 0, 250 } }, net::Ipv4Address::LOOPBACK_BROADCAST },
        { { { 127, 255, 1, 2 } }, net::Ipv4Address::LOOPBACK_BROADCAST },
        { net::Ipv4Address::UNSPECIFIED, net::Ipv4Address::BROADCAST },
        { { { 192, 168, 1, 20 } }, net::Ipv4Address::BROADCAST },
        { { { 128, 0, 0, 1 } }, net::Ipv4Address::BROADCAST },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.to_string());
        EXPECT_EQ(qde::default_broadcast_ip(c.address), c.broadcast_ip);
    }
}

// Laser-show software's view of a rig: it hears four DACs, each from its own address, and the
// client that connects to an announcement's source is greeted by that DAC and no other.
TEST_F(EmulatorTest, ARigOnLoopbackAnnouncesEachDacFromItsOwnAddressAndEachServesItsOwnClient)
{
    constexpr std::uint8_t DACS = 4;
    DatagramReceiver receiver({ net::Ipv4Address::UNSPECIFIED, DISCOVERY_PORT });
    std::vector<qde::Emulator> rig;
    // The vector constructs each counter separately, so each has its own count and a wake tells
    // which DAC has something to take. Filling it with copies of one counter would make them all
    // share a single count.
    std::vector<WakeCounter> wakes(DACS);
    for (std::uint8_t k = 1; k <= DACS; ++k)
        rig.push_back(must(qde::Emulator::start(rig_description(k), {}, {}, wakes[k - 1].wake())));

    // Keyed by source address: a DAC that announces itself again only overwrites its entry, so the
    // size reaches 4 only when four different addresses have been heard.
    std::map<net::Ipv4Address, std::vector<std::uint8_t>> heard;
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto datagram = receiver.next(100ms)) {
                EXPECT_EQ(datagram->from.port, BROADCASTER_PORT);
                heard[datagram->from.ip] = datagram->bytes;
            }
            return heard.size() == DACS;
        },
        5000ms));
    for (std::uint8_t k = 1; k <= DACS; ++k) {
        SCOPED_TRACE(int(k));
        ASSERT_TRUE(heard.contains(loopback(k)));
        const auto& bytes = heard[loopback(k)];
        ASSERT_EQ(bytes.size(), DEFAULT_BROADCAST.size());
        EXPECT_EQ(bytes[5], 0xBC + k - 1) << "the MAC address of another DAC";
        EXPECT_TRUE(std::equal(bytes.begin() + 6, bytes.end(), DEFAULT_BROADCAST.begin() + 6));
    }

    // Connected in reverse order, so that a DAC serving whichever client comes first would show.
    std::vector<std::optional<qde::testing::ScriptedClient>> clients(DACS);
    std::vector<std::optional<qde::Stream>> streams(DACS);
    // `k` is unsigned, but the condition stops the loop at 0, before a further decrement could
    // wrap it round.
    for (std::uint8_t k = DACS; k >= 1; --k) {
        SCOPED_TRACE(int(k));
        const std::size_t index = k - 1;
        clients[index].emplace(must(net::TcpStream::connect({ loopback(k), DAC_PORT })));
        EXPECT_EQ(clients[index]->read_response().response, protocol::DacResponse::ACK);
        // After the wake the stream is taken without waiting, so this also checks that an emulator
        // wakes its owner only once the stream is there to take.
        ASSERT_TRUE(wakes[index].woken_within(5000ms));
        streams[index] = rig[index].try_take();
        ASSERT_TRUE(streams[index]);
        EXPECT_EQ(streams[index]->peer_addr(), must(clients[index]->connection().local_addr()));
        EXPECT_EQ(streams[index]->dac(),
            (qde::DacIdentity { loopback(k), rig_description(k).mac_address }));
        for (std::size_t other = 0; other < DACS; ++other) {
            if (other != index) {
                EXPECT_FALSE(rig[other].try_take()) << "DAC " << other + 1 << " took it too";
            }
        }
    }
    // Pinged only after all four have connected, which shows that the DACs serve their clients
    // side by side and that a later connection did not disturb an earlier one.
    for (auto& client : clients)
        EXPECT_EQ(
            client->exchange(protocol::command::Ping {}).response, protocol::DacResponse::ACK);
}

TEST_F(EmulatorTest, ADacOnEveryInterfaceLeavesNoAddressToAnotherOnTheSamePorts)
{
    auto everywhere = must(qde::Emulator::start(loopback_description()));
    auto second = qde::Emulator::start(rig_description(2));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, io::ErrorKind::AddrInUse);
    // `rfind` with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the advice after it open.
    EXPECT_EQ(
        second.error().message.rfind(
            "failed to create the DAC emulator: bind 127.0.0.2:9001: Address already in use", 0),
        0u)
        << second.error().message;
}

// An owner that looks only when told finds everything: the client, each frame, the end marker and
// the failure of the accepting.
TEST_F(EmulatorTest, WakeTellsOfEachClientFrameAndEndOnceItCanBeTaken)
{
    WakeCounter wakes;
    auto emulator = must(qde::Emulator::start(loopback_description(), {}, {}, wakes.wake()));
    EXPECT_FALSE(wakes.woken_within(300ms)) << "woken with nothing to take";

    auto client = greeted_client();
    ASSERT_TRUE(wakes.woken_within(5000ms));
    auto stream = emulator.try_take();
    ASSERT_TRUE(stream);
    const qde::Output frames = stream->output();

    EXPECT_EQ(
        client.exchange(protocol::command::PrepareStream {}).response, protocol::DacResponse::ACK);
    // At 30000 points per second, where a frame takes 500, these 1000 points fill two frames.
    client.send(qde::testing::data_command(qde::testing::numbered_points(1000)));
    EXPECT_EQ(client.read_response().response, protocol::DacResponse::ACK);
    EXPECT_EQ(client.exchange(protocol::command::Begin { .low_water_mark = 0, .point_rate = 30000 })
                  .response,
        protocol::DacResponse::ACK);

    std::size_t points = 0;
    bool closed = false;
    // Each pass needs a new wake, so a frame or an end marker that came without one would leave
    // the loop to run out after five seconds with `closed` still false.
    while (!closed && wakes.woken_within(5000ms)) {
        // Drains until `NoFrame` because several wakes may have merged into one. `closed` is set
        // anew for each item, so it ends up true only if the end marker is the last thing taken.
        for (auto next = frames.try_next_frame(); !std::holds_alternative<qde::NoFrame>(next);
             next = frames.try_next_frame()) {
            if (auto* frame = std::get_if<qde::Frame>(&next))
                points += frame->size();
            closed = std::holds_alternative<qde::Closed>(next);
        }
        // Once every point has been played, the client hangs up, and that is what brings the end
        // marker the loop is waiting for.
        if (points == 1000)
            (void)client.connection().shutdown();
    }
    EXPECT_TRUE(closed) << "the end marker came untold";
    EXPECT_EQ(points, 1000u);
    stream.reset();

    break_listening_socket(DAC_PORT);
    // The error is looked at once, straight after the wake, so it has to be recorded before the
    // owner is told.
    ASSERT_TRUE(wakes.woken_within(5000ms));
    EXPECT_TRUE(emulator.accept_error());
}
