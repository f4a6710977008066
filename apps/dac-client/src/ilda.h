#pragma once

// A reader of ILDA image files (.ild): the frames of formats 0, 1, 4 and 5, with the palettes
// (format 2) and colour tables (format 3) that colour indexed frames, turned into the DAC's points.

#include <quorvane/io.h>
#include <quorvane/protocol/command.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_dac_client::ilda {

namespace io = quorvane::io;
using quorvane::protocol::DacPoint;

struct Colour {
    std::uint8_t r { 0 };
    std::uint8_t g { 0 };
    std::uint8_t b { 0 };

    friend bool operator==(const Colour&, const Colour&) = default;
};

// The 64 colours that indexed frames use when the file brings no palette of its own.
[[nodiscard]] std::span<const Colour> default_palette();

// The colour of an index beyond the palette in force: visible, so that the point is not lost.
inline constexpr Colour OUT_OF_PALETTE_COLOUR { 255, 255, 255 };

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

inline constexpr std::size_t HEADER_SIZE = 32;
inline constexpr std::uint8_t STATUS_LAST_POINT = 0x80;
inline constexpr std::uint8_t STATUS_BLANKED = 0x40;
inline constexpr std::size_t MAX_PALETTE_SIZE = 256;
// Larger files are refused before they are read: decoded, they would take three times as much.
inline constexpr std::size_t MAX_FILE_SIZE = 256 * 1024 * 1024;

struct Frame {
    Format format { Format::Indexed2D };
    // Where the frame's header starts in the file.
    std::size_t offset { 0 };
    // Header texts with their padding removed; bytes outside printable ASCII shown as '?'.
    std::string name;
    std::string company;
    std::uint16_t number { 0 };
    std::uint16_t total_frames { 0 };
    std::uint8_t projector { 0 };
    std::vector<DacPoint> points;
};

struct File {
    // In file order, which is the order they are played in.
    std::vector<Frame> frames;
    std::size_t palettes { 0 };
    std::size_t colour_tables { 0 };
    // Points whose colour index lay beyond the palette in force, drawn in OUT_OF_PALETTE_COLOUR.
    std::size_t out_of_palette_points { 0 };
    // Frames whose last-point bits disagree with their record count (the count is trusted).
    std::size_t last_point_mismatches { 0 };
    // Whether the file ended with a header of record count 0, rather than at a section's end.
    bool has_end_header { false };
};

// The point the DAC gets for one record: the position as it is (both use the signed 16-bit range),
// each colour channel widened from 8 to 16 bits, and dark when blanked. The intensity channel
// carries the brightest colour channel.
[[nodiscard]] DacPoint to_dac_point(std::int16_t x, std::int16_t y, Colour colour, bool blanked);

// Decodes a whole file held in memory. `name` is what error messages call it; every error names it
// and the byte offset at which the file went wrong.
[[nodiscard]] io::Result<File> read(std::span<const std::uint8_t> bytes, std::string_view name);

// Reads and decodes the file at `path` a piece at a time, so that the memory it takes is about that
// of the frames it returns.
[[nodiscard]] io::Result<File> read_file(const std::string& path);

}
