#pragma once

// A reader of ILDA image files: the frames of formats 0, 1, 4 and 5, with the palettes (format 2)
// and colour tables (format 3) that colour indexed frames, turned into the DAC's points.

#include <quorvane/io.h>
#include <quorvane/protocol/command.h>
#include <quorvane_ilda/ilda.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_ilda {

// The colour of an index beyond the palette in force: visible, so that the point is not lost.
inline constexpr Colour OUT_OF_PALETTE_COLOUR { 255, 255, 255 };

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
    std::vector<quorvane::protocol::DacPoint> points;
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
[[nodiscard]] quorvane::protocol::DacPoint to_dac_point(
    std::int16_t x, std::int16_t y, Colour colour, bool blanked);

// Decodes a whole file held in memory. `name` is what error messages call it; every error names it
// and the byte offset at which the file went wrong.
[[nodiscard]] quorvane::io::Result<File> read(
    std::span<const std::uint8_t> bytes, std::string_view name);

// Reads and decodes the file at `path` a piece at a time, so that the memory it takes is about that
// of the frames it returns.
[[nodiscard]] quorvane::io::Result<File> read_file(const std::string& path);

}
