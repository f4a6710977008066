#include "listener.h"

#include "channel.h"
#include "frames.h"
#include "loopback_stream.h"

#include <quorvane/ports.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/scripted_client.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

namespace quorvane_dac_emulator::testing {
namespace {

using namespace std::chrono_literals;
using listener::Listener;
using quorvane::io::ErrorKind;
using quorvane::tests::IsOk;
using quorvane::tests::must;

constexpr std::uint16_t CAPACITY = 100;
const net::SocketAddressV4 LISTENER_ADDRESS { net::Ipv4Address::LOCALHOST,
    quorvane::protocol::DAC_PORT };
const std::array<std::uint8_t, DacResponse::SIZE> ZERO_STATUS_GREETING { 0x61, 0x3F };

// Calls `accept` in a loop on a thread of its own and hands every stream over through a channel,
// as the application does.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto listener = must(Listener::create(make_dac(CAPACITY), 60));
        m_listening_fd = listener.tcp_listener.as_raw_fd();
        auto [tx, rx] = channel<Stream>();
        m_streams.emplace(std::move(rx));
        m_thread
            = std::thread([listener = std::move(listener), tx = std::move(tx), this]() mutable {
                  for (;;) {
                      auto accepted = listener.accept();
                      if (!accepted) {
                          m_accept_error = accepted.error();
                          return;
                      }
                      if (!tx.send(std::move(*accepted)))
                          return;
                  }
              });
    }

    void TearDown() override
    {
        // A shut-down listening socket fails the next accept, which ends the thread; streams still
        // held are released so that a thread waiting for one goes on to that accept.
        ::shutdown(m_listening_fd, SHUT_RDWR);
        m_streams.reset();
        m_thread.join();
    }

    // The next stream the listener accepted, waiting up to a deadline.
    [[nodiscard]] std::optional<Stream> next_stream() { return m_streams->recv_for(5s); }

public:
    [[nodiscard]] static ScriptedClient connect_client()
    {
        return ScriptedClient(must(net::TcpStream::connect(LISTENER_ADDRESS)));
    }

    [[nodiscard]] static ScriptedClient connect() { return connect_client(); }

    [[nodiscard]] static std::array<std::uint8_t, DacResponse::SIZE> read_greeting(
        ScriptedClient& client)
    {
        std::array<std::uint8_t, DacResponse::SIZE> bytes {};
        EXPECT_TRUE(client.connection().read_exact(bytes));
        return bytes;
    }

protected:
    std::optional<quorvane::io::Error> m_accept_error;

private:
    int m_listening_fd { -1 };
    std::optional<Receiver<Stream>> m_streams;
    std::thread m_thread;
};

TEST_F(ListenerTest, AClientIsGreetedBeforeItSendsAnything)
{
    auto client = connect();
    EXPECT_EQ(read_greeting(client), ZERO_STATUS_GREETING);
    auto accepted = next_stream();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peer_addr(), must(client.connection().local_addr()));
}

TEST_F(ListenerTest, OneClientAtATimeAndEachFindsTheDacReset)
{
    auto first = connect();
    ASSERT_EQ(read_greeting(first), ZERO_STATUS_GREETING);
    auto active = next_stream();
    ASSERT_TRUE(active);
    ASSERT_EQ(first.exchange(command::PrepareStream {}).response, DacResponse::ACK);
    ASSERT_EQ(first.exchange(command::Data { numbered_points(10) }).response, DacResponse::ACK);
    const auto playing = first.exchange(command::Begin { .low_water_mark = 0, .point_rate = 1000 });
    ASSERT_EQ(playing.dac_status.playback_state, 2);

    // The second client's connection completes in the backlog, but nobody answers it yet.
    auto second = connect();
    EXPECT_FALSE(second.readable_within(200ms));

    active.reset();
    EXPECT_EQ(read_greeting(second), ZERO_STATUS_GREETING);
    auto second_active = next_stream();
    ASSERT_TRUE(second_active);
    // Ready and idle again, with the same limits: the capacity still cuts at 100 points.
    const auto ping = second.exchange(command::Ping {});
    EXPECT_EQ(ping.dac_status, quorvane::protocol::DacStatus {});
    ASSERT_EQ(second.exchange(command::PrepareStream {}).response, DacResponse::ACK);
    EXPECT_EQ(second.exchange(command::Data { numbered_points(99) }).response, DacResponse::ACK);
    EXPECT_EQ(
        second.exchange(command::Data { numbered_points(1) }).response, DacResponse::BUFFER_FULL);
}

TEST_F(ListenerTest, ASilentClientLosesItsStreamAndTheNextIsAcceptedOnceItIsReleased)
{
    auto silent = connect();
    ASSERT_EQ(read_greeting(silent), ZERO_STATUS_GREETING);
    auto active = next_stream();
    ASSERT_TRUE(active);
    // The read timeout ends the stream; its output's end marker says so.
    auto output = active->output();
    EXPECT_TRUE(ends_within(output, 5s));
    EXPECT_TRUE(silent.read_to_end().empty());

    auto next = connect();
    EXPECT_FALSE(next.readable_within(100ms));
    const auto error = active->close();
    EXPECT_TRUE(error.kind == ErrorKind::WouldBlock || error.kind == ErrorKind::TimedOut)
        << error.to_string();
    EXPECT_EQ(read_greeting(next), ZERO_STATUS_GREETING);
}

TEST_F(ListenerTest, ReleasingAStreamEndsItWithoutWaitingForTheClient)
{
    auto client = connect();
    ASSERT_EQ(read_greeting(client), ZERO_STATUS_GREETING);
    auto active = next_stream();
    ASSERT_TRUE(active);
    const auto error = active->close();
    // The shutdown ended the stream's read, not the one-second timeout.
    EXPECT_EQ(error.kind, ErrorKind::InvalidData) << error.to_string();
    EXPECT_TRUE(client.read_to_end().empty());
}

TEST_F(ListenerTest, ClientsThatDropAtOnceDoNotStopTheNextFromBeingServed)
{
    // Each of these is reset as soon as it is connected, as a port scan does. Most are gone
    // before the listener can greet them; one that it reaches in time gets a stream, which ends
    // at once and is released as the window releases an ended stream.
    for (int n = 0; n < 20; ++n)
        ASSERT_TRUE(must(net::TcpStream::connect(LISTENER_ADDRESS)).reset());
    auto client = connect();
    const auto address = must(client.connection().local_addr());
    std::optional<Stream> ours;
    while (!ours) {
        auto accepted = next_stream();
        ASSERT_TRUE(accepted);
        if (accepted->peer_addr() == address) {
            ours.emplace(std::move(*accepted));
            break;
        }
        auto output = accepted->output();
        EXPECT_TRUE(ends_within(output, 5s));
    }
    EXPECT_EQ(read_greeting(client), ZERO_STATUS_GREETING);
    EXPECT_EQ(client.exchange(command::Ping {}).response, DacResponse::ACK);
    EXPECT_FALSE(m_accept_error);
}

// Without a thread calling `accept` on its own, so that the listener only tries to take the
// connection once no descriptor is left for it.
TEST(ListenerResources, AListenerOutOfDescriptorsWaitsAndThenServesTheClient)
{
    auto listener = must(Listener::create(make_dac(CAPACITY), 60));
    auto client = ListenerTest::connect_client();

    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> fillers;
    std::promise<void> filled;
    // Started before the descriptors run out: starting a thread may itself need one under the
    // sanitizers.
    std::thread relief([&, filled = filled.get_future()]() mutable {
        filled.wait();
        // The listener's first try cannot succeed while the descriptors are gone; this only gives
        // the test thread, however loaded the machine, ample time to get into accept first.
        std::this_thread::sleep_for(1s);
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original);
    });

    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(client.connection().as_raw_fd() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Fill every free descriptor below the limit.
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    const int dup_errno = errno;
    filled.set_value();
    auto accepted = listener.accept();
    relief.join();
    EXPECT_EQ(dup_errno, EMFILE);
    // The listener did meet the shortage before the descriptors came back.
    EXPECT_EQ(listener.tcp_listener.last_accept_errno(), EMFILE);
    ASSERT_THAT(accepted, IsOk());
    EXPECT_EQ(accepted->peer_addr(), must(client.connection().local_addr()));
    EXPECT_EQ(ListenerTest::read_greeting(client), ZERO_STATUS_GREETING);
    EXPECT_EQ(client.exchange(command::Ping {}).response, DacResponse::ACK);
}

}
}
