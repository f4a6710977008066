#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace visualiser::framework {

// A position or a direction in window coordinates: logical points, origin at the centre of the
// window, x to the right and y upwards.
struct Vec2 {
    float x { 0.0f };
    float y { 0.0f };

    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// Colour channels from 0.0 to 1.0.
struct Rgb {
    float r { 0.0f };
    float g { 0.0f };
    float b { 0.0f };

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A channel as the window shows it: 0 to 255, rounded to the nearest step.
[[nodiscard]] std::uint8_t to_channel(float value);

// Whether the colour comes out as black on screen. Light too faint for one step of the window's
// 8 bits shows as nothing, so drawing it would only paint black over what is already lit.
[[nodiscard]] bool shows_as_black(Rgb colour);

struct Rgba {
    float r { 0.0f };
    float g { 0.0f };
    float b { 0.0f };
    float a { 1.0f };

    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A rectangle given by its centre and its size, in window coordinates.
struct Rect {
    float x { 0.0f };
    float y { 0.0f };
    float w { 0.0f };
    float h { 0.0f };

    [[nodiscard]] float left() const { return x - w * 0.5f; }
    [[nodiscard]] float right() const { return x + w * 0.5f; }
    [[nodiscard]] float bottom() const { return y - h * 0.5f; }
    [[nodiscard]] float top() const { return y + h * 0.5f; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

// The largest rectangle of `shape`'s proportions that fits in `area`, centred on it. A shape or an
// area with no size gives an empty rectangle at the area's centre.
[[nodiscard]] Rect fit_within(Rect shape, Rect area);

// Every line is this wide, centred on its segment.
inline constexpr float DEFAULT_LINE_WIDTH = 2.0f;

// The four corners of the filled rectangle that draws a line from `start` to `end`: the
// rectangle reaches `half_width` to either side of the segment and is cut square at both end
// points. Corners go round the rectangle: start on the left of the direction of travel, start on
// the right, end on the right, end on the left. A segment of zero length has no direction and
// draws nothing.
[[nodiscard]] std::optional<std::array<Vec2, 4>> line_corners(
    Vec2 start, Vec2 end, float half_width);

// The two triangles that fill the rectangle, as indices into the corners above.
inline constexpr std::array<int, 6> LINE_TRIANGLES { 0, 1, 2, 0, 2, 3 };

// From window coordinates to the pixels of the window's frame, whose origin is the top-left
// corner with y downwards. On a high-density display one logical point covers several pixels.
struct PixelMapping {
    Rect window;
    float pixels_per_point_x { 1.0f };
    float pixels_per_point_y { 1.0f };

    [[nodiscard]] Vec2 to_pixels(Vec2 point) const
    {
        return Vec2 { (point.x - window.left()) * pixels_per_point_x,
            (window.top() - point.y) * pixels_per_point_y };
    }
};

}
