#pragma once

// What the ILDA image data format (.ild) lays down for reader and writer alike: a file is a run of
// sections, each a 32-byte header followed by its records, every number big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane_ilda {

enum class Format : std::uint8_t {
    Indexed3D = 0,
    Indexed2D = 1,
    Palette = 2,
    ColourTable = 3,
    TrueColour3D = 4,
    TrueColour2D = 5,
};

// "2-D indexed frame" and the like, for messages.
[[nodiscard]] std::string_view describe(Format format);

// The bytes of one record of a section of `format`.
[[nodiscard]] constexpr std::size_t record_size(Format format)
{
    switch (format) {
    case Format::Indexed3D:
        return 8;
    case Format::Indexed2D:
        return 6;
    case Format::Palette:
    case Format::ColourTable:
        return 3;
    case Format::TrueColour3D:
        return 10;
    case Format::TrueColour2D:
        return 8;
    }
    return 0;
}

inline constexpr std::size_t HEADER_SIZE = 32;
// A section's record count is 16 bits wide.
inline constexpr std::size_t MAX_POINTS = 65535;
inline constexpr std::size_t MAX_PALETTE_SIZE = 256;

// The bits of a point record's status byte.
inline constexpr std::uint8_t STATUS_LAST_POINT = 0x80;
inline constexpr std::uint8_t STATUS_BLANKED = 0x40;

struct Colour {
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };

    bool operator==(const Colour&) const = default;
};

// The 64 colours that indexed frames use when the file brings no palette of its own.
[[nodiscard]] std::span<const Colour> default_palette();

}
