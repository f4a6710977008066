#pragma once

// DAC points for the ILDA tests, written as a position and a colour.

#include <quorvane/protocol/command.h>

#include <algorithm>
#include <cstdint>

namespace quorvane_ilda::tests {

// A point with its intensity the brightest of its colours, as the reader makes it.
inline quorvane::protocol::DacPoint point(
    std::int16_t x, std::int16_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b)
{
    return quorvane::protocol::DacPoint { .control = 0,
        .x = x,
        .y = y,
        .i = std::max({ r, g, b }),
        .r = r,
        .g = g,
        .b = b,
        .u1 = 0,
        .u2 = 0 };
}

}
