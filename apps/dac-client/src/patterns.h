#pragma once

// Built-in test patterns, each one closed loop of points that starts and ends at the same place,
// so that it can be played over and over without a visible seam.

#include <quorvane/protocol/command.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane_dac_client::patterns {

using quorvane::protocol::DacPoint;

enum class Pattern {
    // Two nested squares, the beam travelling dark between them.
    Square,
    // A circle running once through the hues.
    Circle,
    // Seven vertical bars: white, yellow, cyan, green, magenta, red, blue.
    Bars,
    // Five horizontal and five vertical lines, with dark moves between them.
    Grid,
};

inline constexpr Pattern ALL[] = { Pattern::Square, Pattern::Circle, Pattern::Bars, Pattern::Grid };

[[nodiscard]] std::string_view name(Pattern pattern);
[[nodiscard]] std::optional<Pattern> from_name(std::string_view name);

[[nodiscard]] std::vector<DacPoint> points(Pattern pattern);

// The frames a second into which the emulator cuts the points it plays, unless told otherwise; its
// window draws one at a time. A DAC does not announce its own.
inline constexpr std::uint32_t FRAME_RATE = 60;
// The point rate at which every frame at `FRAME_RATE` holds the pattern once, whole: its points
// `FRAME_RATE` times a second.
[[nodiscard]] std::uint32_t default_rate(Pattern pattern);

// How the patterns are drawn, exposed so that tests can check the rules they keep.
// Lit points are at most this far apart along a line, in DAC units.
inline constexpr int LIT_STEP = 1000;
// Dark moves take a point at least every this many units.
inline constexpr int BLANK_STEP = 2000;
// Points spent at a corner (lit) and at the end of a dark move (dark), so that the mirrors settle.
inline constexpr int CORNER_DWELL = 3;
inline constexpr int BLANK_DWELL = 4;

}
