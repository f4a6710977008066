/*
 * Checks how an announcement is decoded and put into words, using bytes built in memory instead of
 * a socket. A sample broadcast is encoded, decoded as if it came from a fixed sender, and compared
 * both as a value and as the printed line. The refusals start from the same sample and change its
 * length or a single status field, so the reason given can come from that change alone.
 */
#include "discovery.h"

#include <gtest/gtest.h>

namespace quorvane_dac_client::discovery {
namespace {

const net::SocketAddressV4 FROM { { { 10, 1, 2, 3 } }, 9001 };

std::vector<std::uint8_t> bytes_of(const protocol::DacBroadcast& broadcast)
{
    auto bytes = protocol::encode(broadcast);
    return { bytes.begin(), bytes.end() };
}

// A broadcast that converts in full; the tests spoil copies of it. The printed line in the first
// test spells out these values, so the two change together.
protocol::DacBroadcast sample()
{
    protocol::DacBroadcast broadcast;
    broadcast.mac_address = { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC };
    broadcast.hw_revision = 2;
    broadcast.sw_revision = 17;
    broadcast.buffer_capacity = 1800;
    broadcast.max_point_rate = 100000;
    broadcast.dac_status.light_engine_state = 3;
    broadcast.dac_status.playback_state = 2;
    broadcast.dac_status.source = 1;
    broadcast.dac_status.source_flags = 0x0001;
    // Two bits at once, 0x0001 and 0x0020, so that the text has to join two names with `|`; the
    // playback flags 0x0003 do the same.
    broadcast.dac_status.light_engine_flags = 0x0021;
    broadcast.dac_status.playback_flags = 0x0003;
    broadcast.dac_status.buffer_fullness = 1234;
    broadcast.dac_status.point_rate = 30000;
    broadcast.dac_status.point_count = 513;
    return broadcast;
}

TEST(Discovery, DescribesEveryFieldOfAnAnnouncement)
{
    auto announcement = decode(FROM, bytes_of(sample()));
    ASSERT_TRUE(announcement) << announcement.error();
    EXPECT_EQ(announcement->broadcast, sample());
    EXPECT_EQ(describe(*announcement),
        "12:34:56:78:9A:BC at 10.1.2.3:9001: hardware revision 2, software revision 17, buffer "
        "capacity 1800, maximum point rate 100000; light engine EmergencyStop, playback Playing, "
        "source IldaPlayback; light engine flags "
        "EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND|EMERGENCY_STOP_LOST_ETHERNET_LINK, "
        "playback flags SHUTTER_OPEN|UNDERFLOWED, source flags REPEAT; buffer fullness 1234, "
        "point rate 30000, point count 513\n");
}

// A datagram that must be refused, with the exact reason; the reason does not include the sender.
struct Skipped {
    const char* name;
    std::vector<std::uint8_t> datagram;
    const char* reason;
};

TEST(Discovery, SkipsWhatIsNoAnnouncementSayingWhy)
{
    // Encodes a sample after `change` has altered its status, which keeps the length right and
    // leaves one field to blame.
    auto with_status = [](auto change) {
        auto broadcast = sample();
        change(broadcast.dac_status);
        return bytes_of(broadcast);
    };
    auto longer = bytes_of(sample());
    // One byte past a whole announcement, 37 instead of 36: extra bytes are refused and not
    // ignored.
    longer.push_back(0);
    // The state values tried are the first past the highest known one in the case of the light
    // engine, 4 after the sample's 3, and of playback, 3 after its 2. A bad source flag is
    // reported as an unknown data source, not as a flag error.
    static const std::vector<Skipped> rows {
        { "empty", {}, "a datagram of 0 bytes, where an announcement has 36" },
        { "one byte short", std::vector<std::uint8_t>(35, 0),
            "a datagram of 35 bytes, where an announcement has 36" },
        { "one byte long", longer, "a datagram of 37 bytes, where an announcement has 36" },
        { "light engine 4", with_status([](auto& s) { s.light_engine_state = 4; }),
            "the announcement of 12:34:56:78:9A:BC, whose status does not convert "
            "(UnknownLightEngineState)" },
        { "playback 3", with_status([](auto& s) { s.playback_state = 3; }),
            "the announcement of 12:34:56:78:9A:BC, whose status does not convert "
            "(UnknownPlaybackState)" },
        { "ILDA playback flag 0x0002", with_status([](auto& s) { s.source_flags = 2; }),
            "the announcement of 12:34:56:78:9A:BC, whose status does not convert "
            "(UnknownDataSource)" },
        { "playback flag 0x0008", with_status([](auto& s) { s.playback_flags = 8; }),
            "the announcement of 12:34:56:78:9A:BC, whose status does not convert "
            "(UnknownPlaybackFlags)" },
    };
    for (const Skipped& row : rows) {
        SCOPED_TRACE(row.name);
        auto announcement = decode(FROM, row.datagram);
        ASSERT_FALSE(announcement);
        EXPECT_EQ(announcement.error(), row.reason);
    }
}

}
}
