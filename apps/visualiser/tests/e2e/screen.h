#pragma once

// Screenshots of an X display, read from the dump that `xwd` writes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace e2e {

struct Rgb8 {
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };

    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

[[nodiscard]] std::string to_string(Rgb8 colour);

struct Screenshot {
    int width { 0 };
    int height { 0 };
    // Row after row from the top-left corner.
    std::vector<Rgb8> pixels;

    [[nodiscard]] Rgb8 at(int x, int y) const
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)
            + static_cast<std::size_t>(x)];
    }
};

// Decodes an XWD dump of a true-colour screen (24 or 32 bits per pixel, either byte order).
// Throws with what is wrong if the bytes are not such a dump.
[[nodiscard]] Screenshot decode_xwd(std::span<const std::uint8_t> bytes);

// The whole screen of `display` (":N"), taken with the `xwd` program at `xwd`.
[[nodiscard]] Screenshot take_screenshot(const std::string& xwd, const std::string& display);

// Writes a binary PPM, which any image tool opens, for people to look at.
void save_ppm(const Screenshot& shot, const std::string& path);

}
