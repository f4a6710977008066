#include <quorvane_ilda/writer.h>

#include "dac_point.h"

#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/matchers.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvane_ilda {
namespace {

using quorvane::protocol::DacPoint;
using quorvane::tests::IsOk;
using tests::point;

TEST(IldaWriter, WritesAFrameAndTheEndAsTheFormatLaysThemOut)
{
    const std::vector<DacPoint> frame {
        point(-2, 0x1234, 0xFFFF, 0x8000, 0x00FF),
        point(32767, -32768, 0, 0, 0),
    };
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(append_frame(bytes, frame, 0x0102));
    append_end(bytes);

    const std::vector<std::uint8_t> expected {
        // Header: "ILDA", reserved, format 5, blank name, company, 2 records, number 0x0102,
        // total 0, projector 0, reserved.
        'I', 'L', 'D', 'A', 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, //
        'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 0, 2, 0x01, 0x02, 0, 0, 0, 0, //
        // x, y big-endian; status; blue, green, red cut to 8 bits: blue 0x00FF becomes 0.
        0xFF, 0xFE, 0x12, 0x34, 0x00, 0x00, 0x80, 0xFF, //
        // Black: blanked, and the last point.
        0x7F, 0xFF, 0x80, 0x00, 0xC0, 0x00, 0x00, 0x00, //
        // The end header: no records.
        'I', 'L', 'D', 'A', 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, //
        'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', 0, 0, 0, 0, 0, 0, 0, 0, //
    };
    EXPECT_EQ(bytes, expected);
}

TEST(IldaWriter, WritesNothingForAFrameNoSectionCanHold)
{
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(append_frame(bytes, {}, 0));
    const std::vector<DacPoint> too_long(MAX_POINTS + 1);
    EXPECT_FALSE(append_frame(bytes, too_long, 0));
    EXPECT_TRUE(bytes.empty());
    const std::vector<DacPoint> longest(MAX_POINTS, point(1, 1, 0xFFFF, 0, 0));
    EXPECT_TRUE(append_frame(bytes, longest, 0));
    EXPECT_EQ(bytes.size(), HEADER_SIZE + MAX_POINTS * record_size(Format::TrueColour2D));
}

// Every regrowth copies all that the buffer holds: one per frame made gathering n frames cost n²
// bytes of copying.
TEST(IldaWriter, GrowsABufferThatGathersFramesByDoublingNotFrameByFrame)
{
    const std::vector<DacPoint> frame(10, point(1, 2, 0xFFFF, 0, 0));
    std::vector<std::uint8_t> bytes;
    std::size_t regrowths = 0;
    for (std::uint16_t n = 0; n < 1000; ++n) {
        const std::size_t capacity = bytes.capacity();
        ASSERT_TRUE(append_frame(bytes, frame, n));
        regrowths += bytes.capacity() != capacity;
    }
    EXPECT_EQ(bytes.size(), 1000 * (HEADER_SIZE + 10 * record_size(Format::TrueColour2D)));
    // Doubling from one frame's size to a thousand's.
    EXPECT_LE(regrowths, 11u);
}

// What the reader makes of a written file is what the frames were, as far as the format
// carries them: positions exactly, colours to their top 8 bits, black points dark.
TEST(IldaWriter, ReadsBackThroughTheReaderAsTheFramesWere)
{
    std::vector<std::vector<DacPoint>> frames;
    std::uint16_t seed = 1;
    for (std::size_t length : { 1, 2, 500, 1666, 7 }) {
        std::vector<DacPoint> frame;
        for (std::size_t n = 0; n < length; ++n) {
            seed = static_cast<std::uint16_t>(seed * 25173 + 13849);
            const bool dark = n % 5 == 0;
            frame.push_back(DacPoint {
                .control = static_cast<std::uint16_t>(n % 3 == 0 ? 0x8000 : 0),
                .x = static_cast<std::int16_t>(seed),
                .y = static_cast<std::int16_t>(seed ^ 0x5A5A),
                .i = seed,
                .r = dark ? std::uint16_t { 0x00FF } : seed,
                .g = dark ? std::uint16_t { 0 } : static_cast<std::uint16_t>(seed * 3),
                .b = dark ? std::uint16_t { 0x0012 } : static_cast<std::uint16_t>(seed * 7),
                .u1 = 1,
                .u2 = 2,
            });
        }
        frames.push_back(frame);
    }
    frames.push_back({ point(std::numeric_limits<std::int16_t>::min(),
        std::numeric_limits<std::int16_t>::max(), 0xFFFF, 0xFFFF, 0xFFFF) });

    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n < frames.size(); ++n)
        ASSERT_TRUE(append_frame(bytes, frames[n], static_cast<std::uint16_t>(n)));
    append_end(bytes);

    auto file = read(bytes, "frames.ild");
    ASSERT_THAT(file, IsOk());
    EXPECT_TRUE(file->has_end_header);
    EXPECT_EQ(file->last_point_mismatches, 0u);
    ASSERT_EQ(file->frames.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const auto& read = file->frames[f];
        EXPECT_EQ(read.format, Format::TrueColour2D);
        EXPECT_EQ(read.number, f);
        EXPECT_EQ(read.company, "quorvane");
        ASSERT_EQ(read.points.size(), frames[f].size());
        for (std::size_t n = 0; n < read.points.size(); ++n) {
            const DacPoint& written = frames[f][n];
            const Colour colour { static_cast<std::uint8_t>(written.r >> 8),
                static_cast<std::uint8_t>(written.g >> 8),
                static_cast<std::uint8_t>(written.b >> 8) };
            const bool black = colour == Colour {};
            EXPECT_EQ(read.points[n], to_dac_point(written.x, written.y, colour, black))
                << "point " << n;
        }
    }
}

}
}
