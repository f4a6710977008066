#pragma once

// What the model tests start the window's model from: a DAC that announces itself on loopback
// only, at a known frame rate.

#include <quorvane_dac_emulator/dac_emulator.h>

#include <cstdint>

namespace visualiser::testing {

inline quorvane_dac_emulator::Description loopback_description(std::uint32_t frame_rate)
{
    quorvane_dac_emulator::Description description;
    description.broadcast_ip = quorvane_base::net::Ipv4Address::LOCALHOST;
    description.frame_rate = frame_rate;
    return description;
}

}
