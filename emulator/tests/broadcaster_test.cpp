#include "broadcaster.h"

#include "stderr_pipe.h"

#include <quorvane/ports.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace qde = quorvane_dac_emulator;
namespace broadcaster = quorvane_dac_emulator::broadcaster;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;
using namespace network_support;
using namespace std::chrono_literals;
using quorvane::tests::must;

namespace {

using protocol::BROADCASTER_PORT;
using protocol::DISCOVERY_PORT;

// Long enough that a missing datagram is not just late, short enough to keep the suite quick.
constexpr auto QUIET = 500ms;
constexpr auto ARRIVAL = 3000ms;

dac::Addressed sample_dac()
{
    dac::Addressed addressed {
        .mac_address = dac::MacAddress({ 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 }),
        .dac = { .hw_revision = 0x0102,
            .sw_revision = 0x0304,
            .buffer_capacity = 0x0506,
            .max_point_rate = 0x0708090A,
            .status = {} },
    };
    addressed->status.playback = dac::Playback::Playing;
    addressed->status.point_rate = 30000;
    addressed->status.buffer_fullness = 17;
    return addressed;
}

std::vector<std::uint8_t> encoded(const protocol::DacBroadcast& broadcast)
{
    auto bytes = protocol::encode(broadcast);
    return { bytes.begin(), bytes.end() };
}

class BroadcasterTest : public testing::Test {
protected:
    void TearDown() override
    {
        // No test may leave a broadcaster or timer thread behind.
        EXPECT_TRUE(emulator_threads_reach(0, 3000ms)) << "emulator threads still running";
    }

    broadcaster::Broadcaster create(net::Ipv4Address broadcast_ip = net::Ipv4Address::LOCALHOST)
    {
        return must(broadcaster::Broadcaster::create(sample_dac(), BROADCASTER_PORT, broadcast_ip));
    }

    Datagram expect_datagram(std::chrono::milliseconds timeout = ARRIVAL)
    {
        auto datagram = receiver.next(timeout);
        if (!datagram)
            throw std::runtime_error("no datagram arrived");
        return *datagram;
    }

    DatagramReceiver receiver { { net::Ipv4Address::LOCALHOST, DISCOVERY_PORT } };
};

TEST_F(BroadcasterTest, SendsTheDacItWasGivenAsOneDatagramFromItsPort)
{
    auto broadcaster = create();
    EXPECT_EQ(broadcaster.broadcast_addr(),
        (net::SocketAddressV4 { net::Ipv4Address::LOCALHOST, DISCOVERY_PORT }));
    EXPECT_EQ(must(broadcaster.local_addr()),
        (net::SocketAddressV4 { net::Ipv4Address::UNSPECIFIED, BROADCASTER_PORT }));

    const auto dac = sample_dac();
    const protocol::DacBroadcast expected {
        .mac_address = { 0x02, 0x00, 0x5E, 0x10, 0x20, 0x30 },
        .hw_revision = 0x0102,
        .sw_revision = 0x0304,
        .buffer_capacity = 0x0506,
        .max_point_rate = 0x0708090A,
        .dac_status = dac->status.to_protocol(),
    };
    EXPECT_EQ(broadcaster.create_broadcast(), expected);

    must(broadcaster.send());
    auto datagram = expect_datagram();
    EXPECT_EQ(datagram.bytes, encoded(expected));
    EXPECT_EQ(
        datagram.from, (net::SocketAddressV4 { net::Ipv4Address::LOCALHOST, BROADCASTER_PORT }));
}

TEST_F(BroadcasterTest, ASecondBroadcasterOnTheSamePortIsAddressInUse)
{
    auto first = create();
    auto second = broadcaster::Broadcaster::create(
        sample_dac(), BROADCASTER_PORT, net::Ipv4Address::LOCALHOST);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
        (io::Error { io::ErrorKind::AddrInUse, "bind 0.0.0.0:9001: Address already in use" }));
}

TEST_F(BroadcasterTest, RunSendsOncePerTickAndEndsWithTheLastSender)
{
    auto broadcaster = create();
    auto [tx, rx] = qde::channel<broadcaster::Message>();
    ASSERT_TRUE(tx.send(broadcaster::Message::Send));
    ASSERT_TRUE(tx.send(broadcaster::Message::Send));
    {
        auto gone = std::move(tx);
    }
    broadcaster.run(std::move(rx));
    EXPECT_TRUE(receiver.next(ARRIVAL));
    EXPECT_TRUE(receiver.next(ARRIVAL));
    EXPECT_FALSE(receiver.next(QUIET));
}

TEST_F(BroadcasterTest, RunEndsAtCloseWithoutServingLaterTicks)
{
    auto broadcaster = create();
    auto [tx, rx] = qde::channel<broadcaster::Message>();
    for (auto message :
        { broadcaster::Message::Send, broadcaster::Message::Close, broadcaster::Message::Send })
        ASSERT_TRUE(tx.send(message));
    broadcaster.run(std::move(rx));
    EXPECT_TRUE(receiver.next(ARRIVAL));
    EXPECT_FALSE(receiver.next(QUIET));
}

TEST_F(BroadcasterTest, SendsNothingUntilTheTimerStartsThenAtOnceAndAboutEverySecond)
{
    auto handle = must(create().spawn());
    ASSERT_TRUE(emulator_threads_reach(1, ARRIVAL));
    EXPECT_FALSE(receiver.next(QUIET)) << "a datagram went out before the timer started";

    must(handle.spawn_once_per_second_timer());
    const auto first = expect_datagram(QUIET);
    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(tick);
        EXPECT_FALSE(receiver.next(QUIET)) << "ticks come faster than once a second";
        EXPECT_EQ(expect_datagram().bytes, first.bytes);
    }
}

TEST_F(BroadcasterTest, RestartingTheTimerGivesOneExtraDatagramAndKeepsTheRate)
{
    auto handle = must(create().spawn());
    must(handle.spawn_once_per_second_timer());
    expect_datagram();
    ASSERT_TRUE(emulator_threads_reach(2, ARRIVAL));

    must(handle.spawn_once_per_second_timer());
    expect_datagram(QUIET);
    for (int tick = 0; tick < 2; ++tick) {
        SCOPED_TRACE(tick);
        EXPECT_FALSE(receiver.next(QUIET)) << "two timers are ticking";
        expect_datagram();
    }
    // The replaced timer was stopped and waited for; only the new one is left.
    EXPECT_EQ(count_threads_named("qdac-timer"), 1);
    EXPECT_EQ(count_threads_named("qdac-broadcast"), 1);
}

TEST_F(BroadcasterTest, DestroyingTheHandleStopsTheBroadcastsAndBothThreads)
{
    {
        auto handle = must(create().spawn());
        must(handle.spawn_once_per_second_timer());
        expect_datagram();
        ASSERT_TRUE(emulator_threads_reach(2, ARRIVAL));
    }
    // The tick just served was the only one queued; the next would come a second later.
    EXPECT_FALSE(receiver.next(1500ms));
    EXPECT_TRUE(emulator_threads_reach(0, ARRIVAL));
}

TEST_F(BroadcasterTest, ADestroyedTimerHasEndedRatherThanSleepingOutItsSecond)
{
    auto [tx, rx] = qde::channel<broadcaster::Message>();
    {
        auto timer = must(broadcaster::spawn_once_per_second_timer(std::move(tx)));
        EXPECT_EQ(rx.recv(), std::optional(broadcaster::Message::Send));
    }
    // The timer thread held the only sender, so the channel has ended only if the thread has.
    EXPECT_EQ(rx.try_recv(), std::unexpected(qde::TryRecvError::Disconnected));
}

TEST_F(BroadcasterTest, CloseInnerStopsTheThreadAndGivesItsJoinHandleOnce)
{
    auto handle = must(create().spawn());
    auto thread = handle.close_inner();
    ASSERT_TRUE(thread);
    // The join returns only because `Close` ended the message loop.
    thread->join();
    EXPECT_FALSE(handle.close_inner());
    // With the broadcaster gone, a timer's first send fails and the timer ends at once.
    must(handle.spawn_once_per_second_timer());
    EXPECT_TRUE(emulator_threads_reach(0, ARRIVAL));
    EXPECT_FALSE(receiver.next(QUIET));
}

TEST_F(BroadcasterTest, AMovedFromHandleDoesNothingWhenDestroyed)
{
    std::optional<broadcaster::Handle> kept;
    {
        auto handle = must(create().spawn());
        kept.emplace(std::move(handle));
    }
    must(kept->spawn_once_per_second_timer());
    expect_datagram(QUIET);
    kept.reset();
}

TEST_F(BroadcasterTest, FailedSendsInARowAreReportedOnce)
{
    if (!in_private_network_namespace())
        GTEST_SKIP() << "changes routes, which only a private network namespace allows";
    // An unreachable route makes every send fail at once, without a packet leaving.
    ASSERT_EQ(std::system("ip route replace unreachable 10.9.9.9/32"), 0);
    const net::Ipv4Address unreachable { { 10, 9, 9, 9 } };
    auto broadcaster = create(unreachable);
    const io::Error expected { io::ErrorKind::HostUnreachable,
        "sendto 10.9.9.9:7654: No route to host" };
    EXPECT_EQ(broadcaster.send(), std::unexpected(expected));

    StderrPipe stderr_pipe;
    auto [tx, rx] = qde::channel<broadcaster::Message>();
    for (auto message : { broadcaster::Message::Send, broadcaster::Message::Send,
             broadcaster::Message::Send, broadcaster::Message::Close })
        ASSERT_TRUE(tx.send(message));
    broadcaster.run(std::move(rx));
    EXPECT_EQ(stderr_pipe.next_line(0ms),
        "broadcast failed: sendto 10.9.9.9:7654: No route to host; retrying every second\n");
    EXPECT_EQ(stderr_pipe.next_line(0ms), std::nullopt);
}

// The network going down and coming back as a running broadcaster meets it: the default route taken
// away and put back, so that a send to 255.255.255.255 fails at once and then goes out again.
class BroadcastOutageTest : public testing::Test {
protected:
    // As long as the outage that once ended discovery for good.
    static constexpr auto OUTAGE = 2500ms;
    // A tick is due within a second of the route's return; two leave room for a slow machine.
    static constexpr auto RESUMPTION = 2500ms;

    void SetUp() override
    {
        if (!in_private_network_namespace())
            GTEST_SKIP() << "takes the default route away, which only a private network "
                            "namespace whose only interface is loopback allows";
        receiver.emplace(net::SocketAddressV4 { net::Ipv4Address::UNSPECIFIED, DISCOVERY_PORT });
    }

    void TearDown() override
    {
        // Even after a failed assertion, for the tests that run next in this namespace.
        if (m_route_away)
            restore_route();
        EXPECT_TRUE(emulator_threads_reach(0, 3000ms)) << "emulator threads still running";
    }

    broadcaster::Handle start()
    {
        auto handle = must(must(broadcaster::Broadcaster::create(
                                    sample_dac(), BROADCASTER_PORT, net::Ipv4Address::BROADCAST))
                               .spawn());
        must(handle.spawn_once_per_second_timer());
        return handle;
    }

    Datagram expect_datagram(std::chrono::milliseconds timeout)
    {
        auto datagram = receiver->next(timeout);
        if (!datagram)
            throw std::runtime_error("no datagram arrived");
        return *datagram;
    }

    void take_route_away()
    {
        ASSERT_EQ(std::system("ip route del default"), 0);
        m_route_away = true;
    }

    void restore_route()
    {
        ASSERT_EQ(std::system("ip route replace default dev lo"), 0);
        m_route_away = false;
    }

    std::optional<DatagramReceiver> receiver;

private:
    bool m_route_away { false };
};

TEST_F(BroadcastOutageTest, BroadcastsResumeOnceTheRouteIsBackAndEachOutageIsReportedOnce)
{
    StderrPipe stderr_pipe;
    auto handle = start();
    const std::regex resumed_line("broadcast resumed after ([0-9]+) failed sends\n");
    for (int outage = 0; outage < 2; ++outage) {
        SCOPED_TRACE(outage);
        // Taken away just after a datagram, so that the next tick is a second away.
        const auto before = expect_datagram(ARRIVAL);
        take_route_away();
        EXPECT_EQ(stderr_pipe.next_line(ARRIVAL),
            "broadcast failed: sendto 255.255.255.255:7654: Network is unreachable; retrying "
            "every second\n");
        EXPECT_FALSE(receiver->next(OUTAGE)) << "a datagram went out with no route";
        EXPECT_EQ(stderr_pipe.next_line(0ms), std::nullopt) << "a failure reported twice";

        restore_route();
        auto resumed = receiver->next(RESUMPTION);
        ASSERT_TRUE(resumed) << "no datagram after the route came back";
        EXPECT_EQ(resumed->bytes, before.bytes);
        auto line = stderr_pipe.next_line(ARRIVAL);
        ASSERT_TRUE(line);
        std::smatch count;
        ASSERT_TRUE(std::regex_match(*line, count, resumed_line)) << *line;
        // The first failure and at least one tick a second through the outage after it.
        EXPECT_GE(std::stoi(count[1]), 3);
    }
}

TEST_F(BroadcastOutageTest, AStandardErrorThatNobodyReadsDoesNotHoldUpTheRetries)
{
    StderrPipe stderr_pipe;
    stderr_pipe.fill();
    ASSERT_TRUE(stderr_pipe.full());
    auto handle = start();
    expect_datagram(ARRIVAL);
    take_route_away();
    // The first failed tick, and its report finding standard error full, come within a second.
    EXPECT_FALSE(receiver->next(1500ms)) << "a datagram went out with no route";
    restore_route();
    EXPECT_TRUE(receiver->next(RESUMPTION)) << "no datagram after the route came back";
    EXPECT_TRUE(receiver->next(ARRIVAL)) << "the ticks stopped after the outage";
}

}
