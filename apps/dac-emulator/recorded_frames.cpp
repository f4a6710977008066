/*
 * Gives access to single frames of an ILDA file without loading the whole of it. `open` hops from
 * header to header, noting where each section starts and how long it is, and `read` later seeks to
 * one section and has the ILDA reader decode it. Both work on the one stream that the object owns,
 * so reads move a shared position and must not overlap.
 */
#include "recorded_frames.h"

#include <quorvane_ilda/ilda.h>
#include <quorvane_ilda/reader.h>

#include <array>

namespace dac_emulator {

namespace {

namespace fs = std::filesystem;
namespace ilda = quorvane_ilda;
using quorvane::io::ErrorKind;

constexpr std::size_t FORMAT_AT = 7;
constexpr std::size_t COUNT_AT = 24;

}

RecordedFrames::RecordedFrames(fs::path file, std::ifstream in, std::vector<Section> sections)
    : m_file(std::move(file))
    , m_in(std::move(in))
    , m_sections(std::move(sections))
{
}

// An empty file, or one shorter than a header, opens without an error and has no frames.
quorvane::io::Result<RecordedFrames> RecordedFrames::open(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return quorvane::io::fail(ErrorKind::NotFound, "open " + file.string() + " failed");
    std::error_code code;
    const std::uint64_t size = fs::file_size(file, code);
    if (code)
        return quorvane::io::fail(
            ErrorKind::Other, "size of " + file.string() + ": " + code.message());

    std::vector<Section> sections;
    std::uint64_t offset = 0;
    std::array<std::uint8_t, ilda::HEADER_SIZE> header {};
    while (offset + ilda::HEADER_SIZE <= size) {
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(header.data()), header.size());
        if (!in || header[0] != 'I' || header[1] != 'L' || header[2] != 'D' || header[3] != 'A')
            return quorvane::io::fail(ErrorKind::InvalidData,
                file.string() + ": no section header at byte " + std::to_string(offset));
        const auto format = static_cast<ilda::Format>(header[FORMAT_AT]);
        // The count is big-endian: bytes 01 and 2C make 300 points.
        const std::size_t points = std::size_t { header[COUNT_AT] } << 8 | header[COUNT_AT + 1];
        // A count of 0 marks the end header. It is tested before the format, so the end header may
        // be of any format.
        if (points == 0)
            break;
        if (format != ilda::Format::TrueColour2D && format != ilda::Format::TrueColour3D)
            return quorvane::io::fail(ErrorKind::InvalidData,
                file.string() + ": a section of another kind than a true-colour frame at byte "
                    + std::to_string(offset));
        // The header counts towards the section, so adding this to the offset lands on the next
        // header. With 300 points of format 5, at 8 bytes each, that is 32 + 2400 = 2432.
        const std::size_t bytes = ilda::HEADER_SIZE + points * ilda::record_size(format);
        // A recording cut short keeps its whole sections.
        if (offset + bytes > size)
            break;
        sections.push_back(Section { offset, points, bytes });
        offset += bytes;
    }
    in.clear();
    return RecordedFrames(file, std::move(in), std::move(sections));
}

quorvane::io::Result<std::vector<quorvane::protocol::DacPoint>> RecordedFrames::read(
    std::size_t frame)
{
    // The index is not checked, so the caller has to keep it below `size()`.
    const Section& section = m_sections[frame];
    std::vector<std::uint8_t> bytes(section.bytes);
    m_in.seekg(static_cast<std::streamoff>(section.offset));
    m_in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!m_in) {
        // Without this the stream would stay failed, and every later read, even of a whole
        // section, would fail too.
        m_in.clear();
        return quorvane::io::fail(ErrorKind::UnexpectedEof,
            "read " + m_file.string() + " at byte " + std::to_string(section.offset) + " failed");
    }
    auto decoded = ilda::read(bytes, m_file.string());
    if (!decoded)
        return std::unexpected(decoded.error());
    // The bytes held exactly one section, header included, so the first frame decoded is the one
    // asked for.
    return std::move(decoded->frames.front().points);
}

}
