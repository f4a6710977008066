/*
 * Binds the listening socket first and builds the listener around it only on success, `Waiting`
 * with the DAC and with `taps` at its defaults.
 */
#include "listener.h"

namespace quorvane_dac_emulator::listener {

io::Result<Listener> Listener::create(dac::Addressed dac, std::uint32_t frame_rate)
{
    auto tcp_listener = net::TcpListener::bind({ net::Ipv4Address::UNSPECIFIED, PORT }, BACKLOG);
    if (!tcp_listener)
        return std::unexpected(tcp_listener.error());
    return Listener {
        .state = Waiting { dac },
        .tcp_listener = std::move(*tcp_listener),
        .frame_rate = frame_rate,
    };
}

}
