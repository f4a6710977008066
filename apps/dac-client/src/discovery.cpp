/*
 * Receives the UDP announcements of DACs, decodes them, and either lists the DACs heard or waits
 * for one particular DAC. Both uses run on `listen`, which owns the socket and the deadline and
 * hands each datagram to a callback; the callback's return value says whether to go on. The
 * callbacks pass the bytes to `decode`, which checks size, record and status in that order before
 * it builds an `Announcement`. A datagram that fails to decode does not end the listening, while a
 * socket error does and goes back to the caller.
 */
#include "discovery.h"

#include "cli.h"
#include "describe.h"

#include <chrono>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace quorvane_dac_client::discovery {

namespace {

// The addresses of this machine's interfaces: where its own broadcasts come from.
std::vector<net::Ipv4Address> local_addresses()
{
    // Stays empty when the system cannot list its interfaces; the caller then simply has fewer
    // addresses to match.
    std::vector<net::Ipv4Address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read. IPv6 entries are passed over.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // `s_addr` is in network byte order, so its bytes in memory are already the octets in
        // dotted order, whatever the machine's endianness.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address->sin_addr.s_addr);
        addresses.push_back(net::Ipv4Address { { bytes[0], bytes[1], bytes[2], bytes[3] } });
    }
    ::freeifaddrs(list);
    return addresses;
}

}

std::expected<Announcement, std::string> decode(
    net::SocketAddressV4 from, std::span<const std::uint8_t> datagram)
{
    // An exact size is required, so longer datagrams are refused as well as short ones, before a
    // field is read.
    if (datagram.size() != protocol::DacBroadcast::SIZE) {
        return std::unexpected("a datagram of " + std::to_string(datagram.size())
            + " bytes, where an announcement has 36");
    }
    protocol::ByteReader reader(datagram);
    auto broadcast = protocol::DacBroadcast::read_from_bytes(reader);
    if (!broadcast)
        return std::unexpected(broadcast.error().message);
    auto status = dac::Status::from_protocol(broadcast->dac_status);
    // The record itself was readable at this point, so the message can name the DAC by its MAC
    // address.
    if (!status) {
        return std::unexpected("the announcement of "
            + dac::to_string(dac::MacAddress(broadcast->mac_address))
            + ", whose status does not convert (" + std::string(dac::to_string(status.error()))
            + ")");
    }
    return Announcement { from, *broadcast, *status };
}

std::string describe(const Announcement& announcement)
{
    const protocol::DacBroadcast& broadcast = announcement.broadcast;
    return dac::to_string(dac::MacAddress(broadcast.mac_address)) + " at "
        + announcement.from.to_string() + ": hardware revision "
        + std::to_string(broadcast.hw_revision) + ", software revision "
        + std::to_string(broadcast.sw_revision) + ", buffer capacity "
        + std::to_string(broadcast.buffer_capacity) + ", maximum point rate "
        + std::to_string(broadcast.max_point_rate) + "; " + describe_status(announcement.status)
        + "\n";
}

io::Result<void> listen(Duration duration,
    const std::function<bool(net::SocketAddressV4, std::span<const std::uint8_t>)>& on_datagram)
{
    // Binding to the unspecified address takes in datagrams from all interfaces, broadcasts
    // included.
    auto socket = net::UdpSocket::bind({ net::Ipv4Address::UNSPECIFIED, DISCOVERY_PORT });
    if (!socket)
        return std::unexpected(socket.error());
    // Big enough for any UDP datagram, so that a long one is reported with its true size.
    std::vector<std::uint8_t> buffer(65536);
    // One fixed deadline on the monotonic clock covers the whole call, so neither steady traffic
    // nor a change of the system time stretches it.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Worked out anew in each round: with 3 s in all and a datagram after 1 s, the next
        // receive waits at most 2 s. A remainder below one microsecond is cut to 0 by the cast and
        // then raised to 1.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero())
            return {};
        // A zero timeout would mean no timeout at all.
        const auto timeout = std::max(std::chrono::duration_cast<std::chrono::microseconds>(left),
            std::chrono::microseconds(1));
        if (auto r = socket->set_read_timeout(timeout); !r)
            return std::unexpected(r.error());
        auto received = socket->recv_from(buffer);
        if (!received) {
            // An expired read timeout may be reported as either kind, depending on the platform.
            // It is no failure: the check at the top of the loop decides whether time is up.
            if (received.error().kind == io::ErrorKind::WouldBlock
                || received.error().kind == io::ErrorKind::TimedOut)
                continue;
            return std::unexpected(received.error());
        }
        const auto [size, from] = *received;
        // The span points into `buffer`, which the next receive overwrites, so a callback must
        // copy whatever it wants to keep.
        if (!on_datagram(from, std::span(buffer).first(size)))
            return {};
    }
}

io::Result<std::size_t> discover(Duration duration, std::ostream& out, std::ostream& err)
{
    // Pairs already printed; DACs announce repeatedly, and this keeps each to one line.
    std::set<std::pair<std::string, std::string>> heard;
    auto result
        = listen(duration, [&](net::SocketAddressV4 from, std::span<const std::uint8_t> datagram) {
              auto announcement = decode(from, datagram);
              if (!announcement) {
                  err << cli::PROGRAM << ": discover: skipped " << announcement.error() << " from "
                      << from.to_string() << "\n";
                  return true;
              }
              // `emplace` reports true only for a pair not yet in the set. The flush shows a DAC
              // as soon as it is heard, not when the listening ends.
              if (heard
                      .emplace(from.to_string(),
                          dac::to_string(dac::MacAddress(announcement->broadcast.mac_address)))
                      .second)
                  out << describe(*announcement) << std::flush;
              return true;
          });
    if (!result)
        return std::unexpected(result.error());
    return heard.size();
}

io::Result<std::optional<Announcement>> wait_for_announcement(
    net::Ipv4Address host, Duration duration)
{
    // Source addresses accepted as coming from the DAC. For a host outside 127.x.x.x this is the
    // host alone.
    std::vector<net::Ipv4Address> senders { host };
    if (host.octets[0] == 127) {
        // Only this machine's own datagrams can arrive without a source address: a broadcast
        // over loopback alone has none to give them.
        senders.push_back(net::Ipv4Address::UNSPECIFIED);
        // A DAC on this machine may be reached over loopback yet broadcast from the address of a
        // real interface.
        for (const net::Ipv4Address& local : local_addresses())
            senders.push_back(local);
    }
    std::optional<Announcement> found;
    auto result
        = listen(duration, [&](net::SocketAddressV4 from, std::span<const std::uint8_t> datagram) {
              if (std::find(senders.begin(), senders.end(), from.ip) == senders.end())
                  return true;
              if (auto announcement = decode(from, datagram)) {
                  // Copied out before the callback returns false, which ends `listen` early with
                  // success.
                  found = *announcement;
                  return false;
              }
              return true;
          });
    if (!result)
        return std::unexpected(result.error());
    // Empty when the time ran out without a match, which is a success and distinct from a socket
    // error.
    return found;
}

}
