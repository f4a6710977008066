#pragma once

// The protocol's fixed ports.

#include <cstdint>

namespace quorvane::protocol {

// Clients connect to the DAC on this TCP port.
inline constexpr std::uint16_t DAC_PORT = 7765;
// The DAC's discovery datagrams go to this UDP port, whatever address they are sent to.
inline constexpr std::uint16_t DISCOVERY_PORT = 7654;
// The UDP port from which the DAC sends its discovery datagrams.
inline constexpr std::uint16_t BROADCASTER_PORT = 9001;

}
