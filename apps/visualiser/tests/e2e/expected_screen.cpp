#include "e2e/expected_screen.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace e2e {

namespace {

// A line covers the pixels whose centres lie within 1 pixel of its segment, sideways, and
// between its two ends. Within this much of that boundary a pixel may go either way: GL snaps
// vertices to a sub-pixel grid, and a centre right on an edge belongs to one side by a rule of
// its own.
constexpr double EDGE_MARGIN = 0.2;
constexpr double HALF_WIDTH = 1.0;
constexpr Rgb8 BLACK { 0, 0, 0 };

std::uint8_t to_channel(std::uint16_t value)
{
    return static_cast<std::uint8_t>(std::lround(static_cast<float>(value) / 65535.0f * 255.0f));
}

// How far the point lies outside the line's rectangle, negative inside, measured along the axis
// of the segment or across it, whichever is further out.
double outside(const PixelLine& line, double length, double px, double py)
{
    double ux = (line.x1 - line.x0) / length;
    double uy = (line.y1 - line.y0) / length;
    double dx = px - line.x0;
    double dy = py - line.y0;
    double along = dx * ux + dy * uy;
    double across = std::abs(-dx * uy + dy * ux);
    return std::max({ across - HALF_WIDTH, -along, along - length });
}

// The colours a pixel may show: one when it is certain, several near an edge.
struct Allowed {
    std::array<Rgb8, 8> colours { BLACK };
    std::size_t count { 1 };

    void only(Rgb8 colour)
    {
        colours[0] = colour;
        count = 1;
    }
    void also(Rgb8 colour)
    {
        if (std::find(colours.begin(), colours.begin() + static_cast<std::ptrdiff_t>(count), colour)
            != colours.begin() + static_cast<std::ptrdiff_t>(count))
            return;
        if (count < colours.size())
            colours[count++] = colour;
    }
    [[nodiscard]] bool holds(Rgb8 colour) const
    {
        return std::find(
                   colours.begin(), colours.begin() + static_cast<std::ptrdiff_t>(count), colour)
            != colours.begin() + static_cast<std::ptrdiff_t>(count);
    }
};

}

std::vector<PixelLine> expected_lines(
    std::span<const quorvane::protocol::DacPoint> points, int width, int height)
{
    // Window coordinates first, in 32-bit floats as the window computes them: origin at the
    // centre, y upwards, 32767 on the edge. Then pixels, from the top-left corner.
    auto pixel = [&](const quorvane::protocol::DacPoint& point) {
        float x = static_cast<float>(point.x) / 32767.0f * static_cast<float>(width) * 0.5f;
        float y = static_cast<float>(point.y) / 32767.0f * static_cast<float>(height) * 0.5f;
        return std::pair { static_cast<double>(x) + width / 2.0,
            height / 2.0 - static_cast<double>(y) };
    };
    std::vector<PixelLine> lines;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        // Light adds on a projector's screen and never erases: a segment that shows as black is
        // not drawn.
        const Rgb8 colour { to_channel(points[k].r), to_channel(points[k].g),
            to_channel(points[k].b) };
        if (colour == BLACK)
            continue;
        auto [x0, y0] = pixel(points[k]);
        auto [x1, y1] = pixel(points[k + 1]);
        lines.push_back(PixelLine { x0, y0, x1, y1, colour });
    }
    return lines;
}

Comparison compare(const Screenshot& shot, const std::vector<PixelLine>& lines)
{
    struct Placed {
        PixelLine line;
        double length;
        double left, right, top, bottom;
    };
    std::vector<Placed> placed;
    for (const PixelLine& line : lines) {
        double length = std::hypot(line.x1 - line.x0, line.y1 - line.y0);
        // A segment of no length has no direction and draws nothing.
        if (length == 0.0)
            continue;
        double reach = HALF_WIDTH + EDGE_MARGIN + 1.0;
        placed.push_back(Placed { line, length, std::min(line.x0, line.x1) - reach,
            std::max(line.x0, line.x1) + reach, std::min(line.y0, line.y1) - reach,
            std::max(line.y0, line.y1) + reach });
    }

    Comparison result;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            double px = x + 0.5;
            double py = y + 0.5;
            Allowed allowed;
            bool certainly_on_a_line = false;
            // Lines go on in order, each over those before it.
            for (const Placed& p : placed) {
                if (px < p.left || px > p.right || py < p.top || py > p.bottom)
                    continue;
                double d = outside(p.line, p.length, px, py);
                if (d <= -EDGE_MARGIN) {
                    allowed.only(p.line.colour);
                    certainly_on_a_line = true;
                } else if (d < EDGE_MARGIN) {
                    allowed.also(p.line.colour);
                }
            }
            Rgb8 seen = shot.at(x, y);
            if (certainly_on_a_line && allowed.count == 1 && !(allowed.colours[0] == BLACK))
                ++result.certain_line_pixels;
            if (allowed.holds(seen))
                continue;
            if (result.mismatches < 8) {
                result.first_mismatches += "pixel (" + std::to_string(x) + ", " + std::to_string(y)
                    + ") is " + to_string(seen) + ", expected";
                for (std::size_t k = 0; k < allowed.count; ++k)
                    result.first_mismatches
                        += (k == 0 ? " " : " or ") + to_string(allowed.colours[k]);
                result.first_mismatches += "\n";
            }
            ++result.mismatches;
        }
    }
    return result;
}

}
