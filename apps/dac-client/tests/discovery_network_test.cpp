// Runs inside a private network namespace with only loopback: the emulator's broadcaster sends to
// 255.255.255.255 there, or to 127.0.0.1 where no namespace could be made.

#include "commands.h"
#include "create.h"
#include "discovery.h"

#include <gtest/gtest.h>
#include <quorvane_test_support/matchers.h>
#include <quorvane_test_support/network.h>
#include <quorvane_test_support/result.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_dac_client::discovery {
namespace {

namespace emulator = quorvane_dac_emulator;
using network_support::in_private_network_namespace;
using quorvane::tests::IsOk;
using quorvane::tests::must;

// The DAC these tests announce. The revisions, capacity and point rate come back in the expected
// output, so a change here has to be made there too.
emulator::Description description()
{
    emulator::Description description;
    description.mac_address = std::array<std::uint8_t, 6> { 0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD };
    description.hw_revision = 3;
    description.sw_revision = 7;
    description.buffer_capacity = 1000;
    description.max_point_rate = 50000;
    // Without a namespace of its own the test would broadcast on the machine's real network;
    // loopback keeps the datagrams local.
    if (!in_private_network_namespace())
        description.broadcast_ip = net::Ipv4Address::LOCALHOST;
    return description;
}

// Where the emulator's datagrams come from: inside the namespace a broadcast leaves loopback
// without a source address.
std::string emulator_source()
{
    return in_private_network_namespace() ? "0.0.0.0:9001" : "127.0.0.1:9001";
}

// Runs two senders against one discovery: the emulator, which must be printed once, and a thread
// whose datagrams must be reported and skipped without ending the discovery.
TEST(DiscoverNetwork, PrintsTheEmulatorsAnnouncementOnceAndReportsStrangeDatagrams)
{
    auto [broadcaster, listener] = must(emulator::create(description()));
    auto handle = must(std::move(broadcaster).spawn());
    ASSERT_TRUE(handle.spawn_once_per_second_timer());

    // Strange datagrams keep coming while the discovery listens; a sender to port 7654 needs no
    // handshake, so it simply sends until told to stop.
    auto sender = must(net::UdpSocket::bind({ net::Ipv4Address::LOCALHOST, 0 }));
    // Port 0 lets the system choose a free port, so the address has to be read back for the
    // messages expected below.
    const auto sender_address = must(sender.local_addr());
    std::atomic<bool> done { false };
    std::thread noise([&] {
        // Right in length but with a playback state that does not convert. The MAC address keeps
        // its initial zeros, which is how the message below comes to name 00:00:00:00:00:00.
        protocol::DacBroadcast strange;
        strange.dac_status.playback_state = 9;
        const auto broken = protocol::encode(strange);
        const std::uint8_t short_datagram[12] {};
        while (!done.load()) {
            (void)sender.send_to(short_datagram, { net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
            (void)sender.send_to(broken, { net::Ipv4Address::LOCALHOST, DISCOVERY_PORT });
            // Sets the pace at about 50 datagrams of each kind a second, some 125 over the 2.5
            // seconds of listening.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::ostringstream out;
    std::ostringstream err;
    // Long enough for two announcements, one second apart: each DAC is still printed once.
    auto heard = discover(std::chrono::milliseconds(2500), out, err);
    done = true;
    // Joined before the first assertion that can leave the test: destroying a thread that is still
    // joinable ends the whole process. The thread also uses locals of this test by reference.
    noise.join();

    ASSERT_THAT(heard, IsOk());
    // Counts DACs and not announcements: two from the same DAC still make 1.
    EXPECT_EQ(*heard, 1U);
    EXPECT_EQ(out.str(),
        "02:00:5E:10:AB:CD at " + emulator_source()
            + ": hardware revision 3, software revision 7, buffer capacity 1000, maximum point "
              "rate 50000; light engine Ready, playback Idle, source NetworkStreaming; light "
              "engine flags none, playback flags none, source flags none; buffer fullness 0, "
              "point rate 0, point count 0\n");
    // The messages are searched for and not compared as a whole, since how many strange datagrams
    // arrive depends on timing.
    const std::string from = " from " + sender_address.to_string() + "\n";
    EXPECT_NE(
        err.str().find(
            "dac-client: discover: skipped a datagram of 12 bytes, where an announcement has 36"
            + from),
        std::string::npos)
        << err.str();
    EXPECT_NE(
        err.str().find(
            "dac-client: discover: skipped the announcement of 00:00:00:00:00:00, whose status "
            "does not convert (UnknownPlaybackState)"
            + from),
        std::string::npos)
        << err.str();
}

TEST(DiscoverNetwork, FindsTheAnnouncementOfTheDacAtALoopbackAddress)
{
    auto [broadcaster, listener] = must(emulator::create(description()));
    auto handle = must(std::move(broadcaster).spawn());
    ASSERT_TRUE(handle.spawn_once_per_second_timer());
    // Three seconds leave room for several announcements at one a second, so a late first one does
    // not fail the test.
    auto announcement
        = must(wait_for_announcement(net::Ipv4Address::LOCALHOST, std::chrono::seconds(3)));
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->broadcast.buffer_capacity, 1000);
    EXPECT_EQ(announcement->broadcast.max_point_rate, 50000U);
}

// Each DAC of a rig on loopback, from its own address: the address that `play` and `ping` take.
TEST(DiscoverNetwork, ListsEveryDacOfARigOnALineOfItsOwn)
{
    // Keeps all three emulators alive until the listing has been made.
    std::vector<emulator::Emulator> rig;
    for (std::uint8_t k = 1; k <= 3; ++k) {
        emulator::Description each = description();
        each.address = net::Ipv4Address { { 127, 0, 0, k } };
        // Replaces the broadcast address that `description` set, and is derived from the DAC's own
        // address, so that one must be assigned first.
        each.broadcast_ip = emulator::default_broadcast_ip(each.address);
        each.mac_address = std::array<std::uint8_t, 6> { 0x02, 0x00, 0x5E, 0x10, 0xAB, k };
        rig.push_back(must(emulator::Emulator::start(each)));
    }
    std::ostringstream out;
    std::ostringstream err;
    // Long enough for two announcements of each.
    ASSERT_EQ(run_discover(cli::DiscoverArgs { 2.5 }, out, err), STATUS_OK) << err.str();
    std::vector<std::string> lines;
    std::istringstream listed(out.str());
    for (std::string line; std::getline(listed, line);)
        lines.push_back(line.substr(0, line.find(": ")));
    // The DACs announce independently, so the order in which they are heard is not fixed.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
        (std::vector<std::string> { "02:00:5E:10:AB:01 at 127.0.0.1:9001",
            "02:00:5E:10:AB:02 at 127.0.0.2:9001", "02:00:5E:10:AB:03 at 127.0.0.3:9001" }));
    EXPECT_EQ(err.str(), "");
}

TEST(DiscoverNetwork, SaysSoWhenNoDacIsHeard)
{
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_discover(cli::DiscoverArgs { 0.2 }, out, err), STATUS_FAILURE);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "dac-client: discover: no DAC heard on UDP port 7654 in 0.2 s\n");
}

TEST(DiscoverNetwork, SaysSoWhenThePortIsTaken)
{
    // Holds the discovery port on all addresses until the test ends, so that the command's own
    // bind fails.
    auto taken = must(net::UdpSocket::bind({ net::Ipv4Address::UNSPECIFIED, DISCOVERY_PORT }));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_discover(cli::DiscoverArgs { 0.2 }, out, err), STATUS_FAILURE);
    EXPECT_EQ(err.str(),
        "dac-client: discover: cannot listen on UDP port 7654: bind 0.0.0.0:7654: Address already "
        "in use\n");
}

}
}
