#pragma once

// The emulator library's entry point: from a description of the emulated DAC to its two bound
// network endpoints, neither of them running yet.

#include "broadcaster.h"
#include "listener.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane_base/net/socket.h>

#include <cstdint>
#include <utility>

namespace quorvane_dac_emulator {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

// The emulated DAC's identity, limits and addresses. The defaults are what the application uses.
struct Description {
    dac::MacAddress mac_address { { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC } };
    std::uint16_t hw_revision { 0 };
    std::uint16_t sw_revision { 0 };
    // In points; carried in every broadcast and sizing each stream's command buffer.
    std::uint16_t buffer_capacity { 1800 };
    // In points per second.
    std::uint32_t max_point_rate { 100000 };
    // Discovery datagrams go to this address, port `DISCOVERY_PORT`.
    net::Ipv4Address broadcast_ip { net::Ipv4Address::BROADCAST };
    // The broadcaster's local UDP port, on all interfaces.
    std::uint16_t broadcaster_port { protocol::BROADCASTER_PORT };
    // Frames per second into which each stream's played points are cut.
    std::uint32_t frame_rate { 60 };
};

// Binds the broadcaster's UDP socket and then the listener's TCP socket; each holds its own copy
// of the DAC built from `description`. The UDP socket is bound first, so a busy UDP port is
// reported before the TCP port is touched; a busy TCP port releases the UDP socket again.
[[nodiscard]] io::Result<std::pair<broadcaster::Broadcaster, listener::Listener>> create(
    Description description);

}
