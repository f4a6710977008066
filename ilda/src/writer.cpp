#include <quorvane_ilda/writer.h>

#include <algorithm>
#include <string_view>

namespace quorvane_ilda {

using quorvane::protocol::DacPoint;

namespace {

// Every frame is written in this one format.
constexpr Format FORMAT = Format::TrueColour2D;

// Who wrote the file, in the header's company field.
constexpr std::string_view COMPANY = "quorvane";

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The frame's number and count; the total of the sequence is unknown while frames are still
// being played, which a 0 says.
void append_header(std::vector<std::uint8_t>& out, std::uint16_t records, std::uint16_t number)
{
    out.insert(out.end(), { 'I', 'L', 'D', 'A', 0, 0, 0, static_cast<std::uint8_t>(FORMAT) });
    // The frame name stays blank; the company name is padded with NUL bytes.
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), COMPANY.begin(), COMPANY.end());
    out.insert(out.end(), 8 - COMPANY.size(), 0);
    append_u16(out, records);
    append_u16(out, number);
    append_u16(out, 0);
    // Projector and reserved byte.
    out.insert(out.end(), { 0, 0 });
}

}

void append_record(std::vector<std::uint8_t>& out, const DacPoint& point, bool last)
{
    const auto r = static_cast<std::uint8_t>(point.r >> 8);
    const auto g = static_cast<std::uint8_t>(point.g >> 8);
    const auto b = static_cast<std::uint8_t>(point.b >> 8);
    std::uint8_t status = last ? STATUS_LAST_POINT : 0;
    if (r == 0 && g == 0 && b == 0)
        status |= STATUS_BLANKED;
    append_u16(out, static_cast<std::uint16_t>(point.x));
    append_u16(out, static_cast<std::uint16_t>(point.y));
    out.insert(out.end(), { status, b, g, r });
}

bool append_frame(
    std::vector<std::uint8_t>& out, std::span<const DacPoint> points, std::uint16_t number)
{
    if (points.empty() || points.size() > MAX_POINTS)
        return false;
    // Grown by doubling, never to the exact size: a buffer that gathers many frames would
    // otherwise be copied whole for each one.
    const std::size_t needed = out.size() + HEADER_SIZE + points.size() * record_size(FORMAT);
    if (needed > out.capacity())
        out.reserve(std::max(needed, 2 * out.capacity()));
    append_header(out, static_cast<std::uint16_t>(points.size()), number);
    for (std::size_t n = 0; n < points.size(); ++n)
        append_record(out, points[n], n + 1 == points.size());
    return true;
}

void append_end(std::vector<std::uint8_t>& out)
{
    append_header(out, 0, 0);
}

}
