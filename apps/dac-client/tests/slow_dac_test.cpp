// The tool itself against a DAC that answers slowly, in a trickle or not at all, inside a private
// network namespace with only loopback: every wait ends by its deadline, and Ctrl-C at once.

#include "child_process.h"
#include "commands.h"
#include "network_dac.h"

#include <quorvane/protocol/command.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>
#include <quorvane_test_support/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane_dac_client {
namespace {

using namespace std::chrono_literals;
using quorvane::tests::wait_until;
using tests::Child;
using tests::NetworkDac;
using Slowness = NetworkDac::Slowness;
namespace command = protocol::command;
using quorvane::tests::IsOk;
using quorvane::tests::must;

constexpr std::uint8_t PREPARE = 0x70;
constexpr std::uint8_t STOP = 0x73;
constexpr std::uint8_t PING = 0x3F;

// What a run may take beyond its own deadlines: starting the process, connecting, exiting.
constexpr auto MARGIN = 1500ms;

// A slow DAC makes a run fail within the time the run allows, whatever it sends.
struct SlowRun {
    const char* name;
    NetworkDac::Manner manner;
    std::vector<std::string> args;
    // The start of the one line on standard error.
    std::string error;
    // The deadlines that the run's own options allow.
    std::chrono::milliseconds allowed;
};

TEST(TheToolAgainstASlowDac, EndsByItsDeadlineWithOneErrorLine)
{
    const std::string dac = "the DAC at 127.0.0.1:7765 ";
    static const std::vector<SlowRun> rows {
        { "ping: the greeting trickles", { 0, Slowness::Trickle, 250ms },
            { "ping", "127.0.0.1", "--count", "1", "--timeout", "1" },
            "dac-client: ping: " + dac
                + "sent no greeting within 1 s (a DAC serves one client at a time: it may be busy "
                  "with another)\n",
            1s },
        { "ping: the answer trickles", { 1, Slowness::Trickle, 250ms },
            { "ping", "127.0.0.1", "--count", "1", "--timeout", "1" },
            "dac-client: ping: " + dac + "did not answer the ping command within 1 s\n", 1s },
        { "play: the prepare's answer trickles", { 1, Slowness::Trickle, 250ms },
            { "play", "127.0.0.1", "--capacity", "1800", "--timeout", "1" },
            "dac-client: play: " + dac + "did not answer the prepare command within 1 s\n", 1s },
        // With --seconds, the run ends within them and one timeout, from the first command on.
        { "play --seconds: answers trickle while streaming", { 10, Slowness::Trickle, 250ms },
            { "play", "127.0.0.1", "--capacity", "1800", "--seconds", "1", "--timeout", "1" },
            "dac-client: play: " + dac + "did not answer the data command within 1 s\n", 2s },
        { "play --seconds: falls silent while streaming", { 10, Slowness::Silent, {} },
            { "play", "127.0.0.1", "--capacity", "1800", "--seconds", "1", "--timeout", "1" },
            "dac-client: play: " + dac + "did not answer the data command within 1 s\n", 2s },
        // Each answer comes within the timeout, but the prepare and the priming take most of the
        // run's two seconds: the begin gets what is left of them.
        { "play --seconds: every answer late", { 1, Slowness::Late, 800ms },
            { "play", "127.0.0.1", "--capacity", "1800", "--seconds", "1", "--timeout", "1" },
            "dac-client: play: " + dac + "did not answer the begin command within 0.", 2s },
    };
    for (const SlowRun& row : rows) {
        SCOPED_TRACE(row.name);
        NetworkDac server(row.manner);
        Child child(row.args);
        const auto ended = child.wait_for(row.allowed + MARGIN);
        if (!ended) {
            ADD_FAILURE() << "still running after " << (row.allowed + MARGIN).count() << " ms";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
        EXPECT_EQ(WEXITSTATUS(ended->status), STATUS_FAILURE);
        EXPECT_TRUE(ended->err.starts_with(row.error)) << ended->err;
        EXPECT_EQ(std::count(ended->err.begin(), ended->err.end(), '\n'), 1) << ended->err;
    }
}

TEST(TheToolAgainstASlowDac, AnInterruptedExchangeLeavesTheConnectionInStep)
{
    // Every answer a little late: an interruption always finds the exchange waiting.
    NetworkDac server({ 1, Slowness::Late, 50ms });
    auto connection = Connection::open({ net::Ipv4Address::LOCALHOST, DAC_PORT }, 5s);
    ASSERT_THAT(connection, IsOk());
    auto prepared = connection->request(protocol::encode(command::PrepareStream {}), {});
    ASSERT_THAT(prepared, IsOk());

    const std::atomic<bool> interrupted { true };
    for (int n = 0; n < 2; ++n) {
        auto pinged = connection->request(protocol::encode(command::Ping {}),
            Patience { .limit = 5s, .interrupted = &interrupted });
        ASSERT_FALSE(pinged);
        EXPECT_EQ(pinged.error().kind, io::ErrorKind::Interrupted);
        EXPECT_EQ(pinged.error().message,
            "interrupted while waiting for the DAC at 127.0.0.1:7765 to answer the ping command");
    }
    // The two pings' answers come first, and are skipped.
    auto stopped = connection->request(protocol::encode(command::Stop {}),
        Patience { .limit = 5s, .interrupted = &interrupted, .after_interruption = 1s });
    ASSERT_THAT(stopped, IsOk());
    EXPECT_EQ(stopped->command, STOP);
    EXPECT_EQ(stopped->response, protocol::DacResponse::ACK);
    EXPECT_EQ(server.opcodes(), (std::vector { PREPARE, PING, PING, STOP }));
}

struct Interrupted {
    const char* name;
    NetworkDac::Manner manner;
    std::vector<std::string> args;
    // Commands the DAC has received when Ctrl-C comes: the last is waiting for its answer.
    std::size_t commands;
    int status;
    // The one line on standard error, if any.
    std::string error;
    bool stop_sent;
};

TEST(TheToolAgainstASlowDac, CtrlCIsActedOnAtOnceAndTheDacStillStopped)
{
    const std::string unanswered_stop
        = "dac-client: play: the DAC at 127.0.0.1:7765 did not answer the stop command within "
          "0.5 s\n";
    // Timeouts far beyond the bound below: only the interruption can end the runs in time.
    static const std::vector<Interrupted> rows {
        { "play: waiting for the prepare's trickled answer", { 1, Slowness::Trickle, 250ms },
            { "play", "127.0.0.1", "--capacity", "1800", "--timeout", "30" }, 1, STATUS_FAILURE,
            unanswered_stop, true },
        { "play: streaming to a DAC fallen silent", { 10, Slowness::Silent, {} },
            { "play", "127.0.0.1", "--capacity", "1800", "--timeout", "30" }, 10, STATUS_FAILURE,
            unanswered_stop, true },
        // The answer waited for and the stop's both come within half a second: the stop's is
        // told apart from the one before it.
        { "play: streaming to a DAC fallen behind", { 10, Slowness::Late, 150ms },
            { "play", "127.0.0.1", "--capacity", "1800", "--timeout", "30" }, 10, STATUS_OK, "",
            true },
        { "ping: waiting for a trickled answer", { 1, Slowness::Trickle, 250ms },
            { "ping", "127.0.0.1", "--count", "1", "--timeout", "30" }, 1, STATUS_OK, "", false },
    };
    for (const Interrupted& row : rows) {
        SCOPED_TRACE(row.name);
        NetworkDac server(row.manner);
        Child child(row.args);
        ASSERT_TRUE(wait_until([&] { return server.opcodes().size() >= row.commands; }, 5s));
        child.interrupt();
        const auto ended = child.wait_for(2s);
        if (!ended) {
            ADD_FAILURE() << "still running 2 s after Ctrl-C";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
        EXPECT_EQ(WEXITSTATUS(ended->status), row.status) << ended->err;
        EXPECT_EQ(ended->err, row.error);
        const auto opcodes = server.opcodes();
        ASSERT_GE(opcodes.size(), row.commands);
        EXPECT_EQ(opcodes.front(), row.stop_sent ? PREPARE : PING);
        if (row.stop_sent) {
            EXPECT_TRUE(wait_until(
                [&] {
                    const auto sent = server.opcodes();
                    return !sent.empty() && sent.back() == STOP;
                },
                2s));
            const auto sent = server.opcodes();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), STOP), 1);
        } else {
            EXPECT_EQ(opcodes.size(), row.commands);
        }
        if (row.status == STATUS_OK && row.stop_sent) {
            EXPECT_NE(ended->out.find(" points per second (interrupted)\n"), std::string::npos)
                << ended->out;
        }
    }
}

// A DAC's port where a connect can never complete, on loopback alone: a listener whose backlog
// of one is taken by a connection that nobody accepts, so that the kernel drops every further
// SYN (and the client's connect goes on waiting, as for an address that never answers).
class FullBacklog {
public:
    FullBacklog()
        : m_listener(must(net::TcpListener::bind({ net::Ipv4Address::LOCALHOST, DAC_PORT }, 0)))
        , m_waiting(must(net::TcpStream::connect({ net::Ipv4Address::LOCALHOST, DAC_PORT })))
    {
    }

private:
    net::TcpListener m_listener;
    net::TcpStream m_waiting;
};

// Whether this network namespace has a connect to the DAC's port waiting for its answer (a
// socket in SYN_SENT).
bool connect_waiting()
{
    return network_support::any_tcp_socket([](const network_support::TcpSocketEntry& socket) {
        return socket.remote.ends_with(":1E55") && socket.state == "02";
    });
}

TEST(TheToolAgainstADacThatCannotBeReached, GivesUpTheConnectByTheTimeout)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
    };
    static const std::vector<Row> rows {
        { "ping", { "ping", "127.0.0.1", "--count", "1", "--timeout", "0.5" } },
        { "play",
            { "play", "127.0.0.1", "--capacity", "1800", "--seconds", "1", "--timeout", "0.5" } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FullBacklog dac;
        Child child(row.args);
        const auto ended = child.wait_for(500ms + MARGIN);
        ASSERT_TRUE(ended) << "still connecting";
        ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
        EXPECT_EQ(WEXITSTATUS(ended->status), STATUS_FAILURE);
        EXPECT_EQ(ended->err,
            "dac-client: " + std::string(row.name)
                + ": connect 127.0.0.1:7765: no connection within 0.5 s\n");
        EXPECT_EQ(ended->out, "");
    }
}

TEST(TheToolAgainstADacThatCannotBeReached, CtrlCEndsTheConnectAtOnceWithALineSayingSo)
{
    static const std::vector<std::vector<std::string>> runs {
        { "ping", "127.0.0.1", "--timeout", "60" },
        { "play", "127.0.0.1", "--capacity", "1800", "--timeout", "60" },
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.front());
        FullBacklog dac;
        Child child(args);
        ASSERT_TRUE(wait_until(connect_waiting, 5s));
        child.interrupt();
        const auto ended = child.wait_for(2s);
        ASSERT_TRUE(ended) << "still running 2 s after Ctrl-C";
        ASSERT_TRUE(WIFEXITED(ended->status)) << ended->status;
        EXPECT_EQ(WEXITSTATUS(ended->status), STATUS_OK);
        EXPECT_EQ(ended->out, "interrupted while connecting to 127.0.0.1:7765\n");
        EXPECT_EQ(ended->err, "");
    }
}

}
}
