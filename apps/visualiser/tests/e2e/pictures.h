#pragma once

// Pictures that the end-to-end tests play to the window.

#include <quorvane/protocol/command.h>

#include <cstdint>
#include <vector>

namespace e2e {

using quorvane::protocol::DacPoint;

constexpr std::uint16_t FULL = 65535;

inline DacPoint point(
    std::int16_t x, std::int16_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b)
{
    return DacPoint {
        .control = 0, .x = x, .y = y, .i = 0, .r = r, .g = g, .b = b, .u1 = 0, .u2 = 0
    };
}

// A red horizontal line, a blank move, and a green vertical line drawn over the red one; nothing
// of it reaches the top-left corner, where the panel goes. On the 1024 x 768 window, y = 8000 is
// row 384 - 8000 / 32767 x 384 = 290.25, so the red line covers rows 289 and 290, from column
// 262.0 to 762.0; x = -8000 is column 512 - 125.004 = 386.996, so the green line covers columns
// 386 and 387, from row 196.5 to 571.5.
inline const std::vector<DacPoint> CROSS {
    point(-16000, 8000, FULL, 0, 0),
    point(16000, 8000, 0, 0, 0),
    point(-8000, -16000, 0, FULL, 0),
    point(-8000, 16000, 0, 0, 0),
};

}
