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

// An image stretched over `area`, in window coordinates, its rows from the top, of which only
// `parts` are drawn. The image is borrowed: it is read when the drawing is rendered, and must
// live until then.
struct ImageArea {
    const Image* image { nullptr };
    Rect area;
    std::vector<PixelBox> parts;

    friend bool operator==(const ImageArea&, const ImageArea&) = default;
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
    // Room for this many more lines.
    void reserve(std::size_t lines) { m_lines.reserve(m_lines.size() + lines); }
    // Opaque: its pixels replace what is under them, whatever their alpha. Painted over the
    // background and under every line.
    void image(const Image& image, Rect area)
    {
        m_images.push_back(
            ImageArea { &image, area, { PixelBox { 0, 0, image.width, image.height } } });
    }
    // Only `parts` of the image, each where it falls in `area`; the rest of the area is left as
    // it is. On a CPU rasteriser every pixel of an image costs on every frame, and a picture that
    // is mostly black over a black background need only be drawn where it is not.
    void image(const Image& image, Rect area, std::span<const PixelBox> parts)
    {
        m_images.push_back(ImageArea { &image, area, { parts.begin(), parts.end() } });
    }

    [[nodiscard]] const std::optional<Rgba>& background_colour() const { return m_background; }
    // In the order they were added, which is the order they are painted in.
    [[nodiscard]] std::span<const Line> lines() const { return m_lines; }
    [[nodiscard]] std::span<const Line> hairlines() const { return m_hairlines; }
    [[nodiscard]] std::span<const Dot> dots() const { return m_dots; }
    [[nodiscard]] std::span<const ImageArea> images() const { return m_images; }

    // Fills the frame with the background, if one was set, then paints the images, the hairlines,
    // the lines and the dots over it, each in the order they were added.
    [[nodiscard]] io::Result<void> to_frame(Frame& frame) const;

private:
    std::optional<Rgba> m_background;
    std::vector<ImageArea> m_images;
    std::vector<Line> m_hairlines;
    std::vector<Line> m_lines;
    std::vector<Dot> m_dots;
};

}
