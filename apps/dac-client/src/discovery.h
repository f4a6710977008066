#pragma once

// Listening for the DACs' once-a-second UDP announcements on port 7654.

#include "connection.h"
#include "stats.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/protocol.h>
#include <quorvane_base/net/socket.h>

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace quorvane_dac_client::discovery {

namespace dac = quorvane::dac;

struct Announcement {
    net::SocketAddressV4 from {};
    protocol::DacBroadcast broadcast {};
    dac::Status status {};
};

// The announcement in a datagram, or why the datagram is none (a sentence without the sender).
[[nodiscard]] std::expected<Announcement, std::string> decode(
    net::SocketAddressV4 from, std::span<const std::uint8_t> datagram);

// The DAC's address, identity, limits and status in one line.
[[nodiscard]] std::string describe(const Announcement& announcement);

// Calls `on_datagram` with every datagram that reaches UDP port 7654 within `duration`, until it
// returns false.
[[nodiscard]] io::Result<void> listen(Duration duration,
    const std::function<bool(net::SocketAddressV4, std::span<const std::uint8_t>)>& on_datagram);

// Prints each DAC heard within `duration` once to `out`, a line each, and every skipped datagram
// to `err`; returns how many DACs were heard. A DAC is its address and MAC address together, so
// that every DAC of a rig is listed, and one DAC heard on two addresses twice.
[[nodiscard]] io::Result<std::size_t> discover(
    Duration duration, std::ostream& out, std::ostream& err);

// The first announcement within `duration` from the DAC reachable at `host`: sent from that
// address, or from any of this machine's own addresses (or none) when `host` is a loopback address.
[[nodiscard]] io::Result<std::optional<Announcement>> wait_for_announcement(
    net::Ipv4Address host, Duration duration);

}
