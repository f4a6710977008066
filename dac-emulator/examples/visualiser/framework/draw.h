#pragma once

#include "framework/frame.h"
#include "framework/geometry.h"

#include <quorvane/io.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace visualiser::framework {

// A line of the default width, opaque.
struct Line {
    Vec2 start;
    Vec2 end;
    Rgb colour;

    friend bool operator==(const Line&, const Line&) = default;
};

// A filled square of side `DOT_SIZE` centred on `centre`, opaque.
struct Dot {
    Vec2 centre;
    Rgb colour;

    friend bool operator==(const Dot&, const Dot&) = default;
};

inline constexpr float HAIRLINE_WIDTH = 1.0f;
inline constexpr float DOT_SIZE = 4.0f;

// A drawing: collected first, then rendered into a frame in one go. Collecting needs no window,
// so what the application draws can be checked by reading the drawing back.
class Draw {
public:
    void background(Rgba colour) { m_background = colour; }
    void line(Vec2 start, Vec2 end, Rgb colour) { m_lines.push_back(Line { start, end, colour }); }
    // A line `HAIRLINE_WIDTH` wide, painted under every line of the default width.
    void hairline(Vec2 start, Vec2 end, Rgb colour)
    {
        m_hairlines.push_back(Line { start, end, colour });
    }
    // Painted over every line.
    void dot(Vec2 centre, Rgb colour) { m_dots.push_back(Dot { centre, colour }); }
    void reserve(std::size_t lines) { m_lines.reserve(lines); }

    [[nodiscard]] const std::optional<Rgba>& background_colour() const { return m_background; }
    // In the order they were added, which is the order they are painted in.
    [[nodiscard]] std::span<const Line> lines() const { return m_lines; }
    [[nodiscard]] std::span<const Line> hairlines() const { return m_hairlines; }
    [[nodiscard]] std::span<const Dot> dots() const { return m_dots; }

    // Fills the frame with the background, if one was set, then paints the hairlines, the lines
    // and the dots over it, each in the order they were added.
    [[nodiscard]] io::Result<void> to_frame(Frame& frame) const;

private:
    std::optional<Rgba> m_background;
    std::vector<Line> m_hairlines;
    std::vector<Line> m_lines;
    std::vector<Dot> m_dots;
};

}
