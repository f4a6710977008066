#include "rig_addresses.h"

#include <quorvane/ports.h>
#include <quorvane_base/net/socket.h>

namespace quorvane_dac_emulator::options {

namespace {

namespace net = quorvane_base::net;
namespace io = quorvane::io;

std::string named(const RigDac& dac)
{
    return dac.description.address.to_string() + " (from " + dac.origin + ")";
}

}

std::optional<std::string> check_addresses(const std::vector<RigDac>& dacs)
{
    // Held until every DAC has been seen: two DACs of the rig whose addresses overlap (0.0.0.0 and
    // any other) cannot both bind the same broadcaster port.
    std::vector<net::UdpSocket> held;
    for (const auto& dac : dacs) {
        const net::Ipv4Address address = dac.description.address;
        // Any free port will do to ask the kernel whether the address is this machine's.
        if (auto probe = net::UdpSocket::bind({ address, 0 }); !probe) {
            if (probe.error().kind == io::ErrorKind::AddrNotAvailable)
                return named(dac) + " is not an address of this machine";
            return named(dac) + " cannot be used: " + probe.error().message;
        }
        auto broadcaster = net::UdpSocket::bind({ address, dac.description.broadcaster_port });
        if (!broadcaster)
            return named(dac) + " is taken: " + broadcaster.error().message;
        // Never listening: a client that connects meanwhile must not be taken in and dropped.
        if (auto listener = net::TcpListener::can_bind({ address, quorvane::protocol::DAC_PORT });
            !listener)
            return named(dac) + " is taken: " + listener.error().message;
        held.push_back(std::move(*broadcaster));
    }
    return std::nullopt;
}

}
