#pragma once

#include "framework/geometry.h"

#include <quorvane/io.h>

#include <cstdint>
#include <vector>

namespace visualiser::framework {

namespace io = quorvane::io;

namespace detail {
class Canvas;
}

struct Rgba8 {
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };
    std::uint8_t a { 0 };

    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Pixels read back from a frame, rows from the top.
struct Image {
    int width { 0 };
    int height { 0 };
    std::vector<Rgba8> pixels;

    [[nodiscard]] Rgba8 at(int x, int y) const
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)
            + static_cast<std::size_t>(x)];
    }
};

// A rectangle of an image's pixels: `width` columns from `x`, `height` rows from `y`, row 0 the
// top.
struct PixelBox {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };

    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// The window's frame for one redraw. The framework hands it to the application's `view`, which
// renders drawings into it and hands it back; the framework then shows it. It is only valid
// during that redraw, and is moved rather than copied so that it cannot outlive it unnoticed.
class Frame {
public:
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) noexcept = default;
    ~Frame() = default;

    // Counts the redraws of the window, from 0.
    [[nodiscard]] std::uint64_t number() const { return m_number; }
    [[nodiscard]] const PixelMapping& mapping() const { return m_mapping; }

    // What has been rendered into the frame so far.
    [[nodiscard]] io::Result<Image> read_pixels() const;

private:
    friend class App;
    friend class Draw;
    friend struct Overlay;

    Frame(detail::Canvas& canvas, PixelMapping mapping, std::uint64_t number)
        : m_canvas(&canvas)
        , m_mapping(mapping)
        , m_number(number)
    {
    }

    detail::Canvas* m_canvas;
    PixelMapping m_mapping;
    std::uint64_t m_number;
};

}
