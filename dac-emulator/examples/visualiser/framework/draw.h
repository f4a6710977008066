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

// A drawing: collected first, then rendered into a frame in one go. Collecting needs no window,
// so what the application draws can be checked by reading the drawing back.
class Draw {
public:
    void background(Rgba colour) { m_background = colour; }
    void line(Vec2 start, Vec2 end, Rgb colour) { m_lines.push_back(Line { start, end, colour }); }
    void reserve(std::size_t lines) { m_lines.reserve(lines); }

    [[nodiscard]] const std::optional<Rgba>& background_colour() const { return m_background; }
    // In the order they were added, which is the order they are painted in.
    [[nodiscard]] std::span<const Line> lines() const { return m_lines; }

    // Fills the frame with the background, if one was set, then paints the lines over it.
    [[nodiscard]] io::Result<void> to_frame(Frame& frame) const;

private:
    std::optional<Rgba> m_background;
    std::vector<Line> m_lines;
};

}
