#pragma once

// Writes played frames as ILDA image data: one 2-D true-colour section (format 5) per frame, and
// the header of record count 0 that ends the file.

#include <quorvane/protocol/command.h>
#include <quorvane_ilda/ilda.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane_ilda {

// One point as a record: the coordinates as they are (the DAC's and ILDA's ranges are the same),
// each colour channel cut to its top 8 bits, in the order blue, green, red. A point whose colour
// comes out black is marked blanked, as readers expect of a dark point; the intensity channel and
// the DAC's control and user words have no place in the record.
void append_record(
    std::vector<std::uint8_t>& out, const quorvane::protocol::DacPoint& point, bool last);

// Appends the section of one frame, numbered `number`, its last point marked as such. A frame of
// no points or of more than `MAX_POINTS` appends nothing and returns false: the first would read
// as the end of the file, the second does not fit a section. It costs what the frame costs,
// however much `out` holds already.
[[nodiscard]] bool append_frame(std::vector<std::uint8_t>& out,
    std::span<const quorvane::protocol::DacPoint> points, std::uint16_t number);

// Appends the header that ends the file.
void append_end(std::vector<std::uint8_t>& out);

}
