/*
 * Checks the ILDA reader by building files in memory, reading them and comparing frames, counters
 * and error messages with expected values. Well-formed input mostly goes through read_ok, which
 * unwraps the result; the refusal tests call read directly to look at the error. The expected
 * offsets follow from the section sizes: a 32-byte header, then records of 6 bytes for 2-D
 * indexed, 8 for 3-D indexed or 2-D true colour, 10 for 3-D true colour and 3 for a palette or
 * table colour. The last test goes through read_file with a temporary file instead.
 */
#include <quorvane_ilda/reader.h>
#include <quorvane_test_support/matchers.h>

#include "dac_point.h"
#include "ilda_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace quorvane_ilda {
namespace {

namespace io = quorvane::io;
using quorvane::protocol::DacPoint;
using quorvane::tests::IsOk;
using tests::IldaBuilder;
using tests::point;

// A colour byte of 255 at the 16-bit scale of a DAC point: bytes are widened by 257, and 255 * 257
// = 65535. The expectations below write other values as a product, such as 32 * 257.
constexpr std::uint16_t FULL = 65535;

// Uses EXPECT because ASSERT only works in functions returning void. After a failure the caller
// gets an empty File, so its own ASSERT on the number of frames stops the test before a frame is
// indexed.
File read_ok(const std::vector<std::uint8_t>& bytes)
{
    auto file = read(bytes, "show.ild");
    EXPECT_THAT(file, IsOk());
    return file ? *file : File {};
}

TEST(IldaDefaultPalette, IsTheTableShippedBesideTheLibrary)
{
    std::ifstream tsv(QUORVANE_DEFAULT_PALETTE_TSV);
    ASSERT_TRUE(tsv) << QUORVANE_DEFAULT_PALETTE_TSV;
    std::string header;
    std::getline(tsv, header);
    std::vector<Colour> expected;
    // Read as int, since extracting into a std::uint8_t would take a single character instead of a
    // number.
    int index = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    while (tsv >> index >> r >> g >> b) {
        // The index column must count up from 0 without gaps, which makes the position in the
        // vector the palette index.
        ASSERT_EQ(index, static_cast<int>(expected.size()));
        expected.push_back(Colour { static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
            static_cast<std::uint8_t>(b) });
    }
    // The loop also stops at a row that does not parse, so the size check is what notices a table
    // cut short by one.
    ASSERT_EQ(expected.size(), 64U);
    const auto palette = default_palette();
    EXPECT_EQ(std::vector<Colour>(palette.begin(), palette.end()), expected);
    // Two rows checked by hand, so that a broken table and a broken generator cannot agree.
    EXPECT_EQ(palette[0], (Colour { 255, 0, 0 }));
    EXPECT_EQ(palette[63], (Colour { 255, 32, 32 }));
}

TEST(IldaReader, ThreeDimensionalIndexedFrame)
{
    // The coordinates include both ends of the signed 16-bit range, which would come out wrong if
    // the bytes were swapped or the sign lost. The second record carries 0x80, the last-point bit,
    // on the point where the count of 2 ends.
    const auto bytes
        = IldaBuilder()
              .header(0, 2,
                  { .name = "ring", .company = "acme", .number = 7, .total = 9, .projector = 3 })
              .indexed_3d(-32768, 32767, 1234, 0, 0)
              .indexed_3d(100, -200, -5, 0x80, 63)
              .end()
              .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 1U);
    const Frame& frame = file.frames[0];
    EXPECT_EQ(frame.format, Format::Indexed3D);
    EXPECT_EQ(frame.offset, 0U);
    EXPECT_EQ(frame.name, "ring");
    EXPECT_EQ(frame.company, "acme");
    EXPECT_EQ(frame.number, 7);
    EXPECT_EQ(frame.total_frames, 9);
    EXPECT_EQ(frame.projector, 3);
    // Default palette: index 0 is red, index 63 is (255, 32, 32); z is dropped.
    EXPECT_EQ(frame.points,
        (std::vector {
            point(-32768, 32767, FULL, 0, 0), point(100, -200, FULL, 32 * 257, 32 * 257) }));
    EXPECT_TRUE(file.has_end_header);
    EXPECT_EQ(file.out_of_palette_points, 0U);
    // The only 0x80 is on the last of the two records, so bit and count agree.
    EXPECT_EQ(file.last_point_mismatches, 0U);
}

TEST(IldaReader, TwoDimensionalIndexedFrame)
{
    const auto bytes = IldaBuilder()
                           .header(1, 2)
                           .indexed_2d(1, 2, 0, 16)
                           .indexed_2d(-1, -2, 0x80, 32)
                           .end()
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 1U);
    EXPECT_EQ(file.frames[0].format, Format::Indexed2D);
    const auto palette = default_palette();
    // The expected points come from to_dac_point, so this test is about picking the right palette
    // entry; the widening itself is checked with written-out numbers in other tests.
    EXPECT_EQ(file.frames[0].points,
        (std::vector {
            to_dac_point(1, 2, palette[16], false), to_dac_point(-1, -2, palette[32], false) }));
}

TEST(IldaReader, TrueColourFramesStoreBlueFirst)
{
    // Three different components show a swapped order: the builder stores { 1, 2, 3 } as the bytes
    // 3, 2, 1, and the reader must give back red 257, green 514 and blue 771.
    const auto bytes = IldaBuilder()
                           .header(4, 1)
                           .true_colour_3d(10, 20, 30, 0x80, { 1, 2, 3 })
                           .header(5, 1)
                           .true_colour_2d(-10, -20, 0x80, { 255, 128, 0 })
                           .end()
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 2U);
    EXPECT_EQ(file.frames[0].format, Format::TrueColour3D);
    EXPECT_EQ(file.frames[0].points, (std::vector { point(10, 20, 257, 514, 771) }));
    EXPECT_EQ(file.frames[1].format, Format::TrueColour2D);
    // The first section takes 32 bytes of header and one 10-byte record, so the second header
    // starts at 42.
    EXPECT_EQ(file.frames[1].offset, 42U);
    EXPECT_EQ(file.frames[1].points, (std::vector { point(-10, -20, FULL, 128 * 257, 0) }));
}

TEST(IldaReader, BlankedPointsAreDarkWhateverTheirColour)
{
    // Status 0x40 blanks a point, and 0xC0 is that bit together with the last-point bit 0x80. The
    // middle point has neither and keeps its white, which shows that blanking does not carry over
    // to the next point.
    const auto bytes = IldaBuilder()
                           .header(5, 3)
                           .true_colour_2d(5, 6, 0x40, { 255, 255, 255 })
                           .true_colour_2d(7, 8, 0x00, { 255, 255, 255 })
                           .true_colour_2d(9, 10, 0xC0, { 0, 255, 0 })
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 1U);
    EXPECT_EQ(file.frames[0].points,
        (std::vector {
            point(5, 6, 0, 0, 0), point(7, 8, FULL, FULL, FULL), point(9, 10, 0, 0, 0) }));
}

TEST(IldaReader, APaletteColoursTheIndexedFramesAfterIt)
{
    // Index 2 is used on both sides of the palette, so the same index must give two different
    // colours. The palette then has to last for two frames, the second of them in the other
    // indexed format.
    const auto bytes = IldaBuilder()
                           .header(1, 1)
                           .indexed_2d(0, 0, 0x80, 2)
                           .header(2, 3)
                           .colour({ 10, 20, 30 })
                           .colour({ 40, 50, 60 })
                           .colour({ 70, 80, 90 })
                           .header(1, 3)
                           .indexed_2d(1, 1, 0, 2)
                           .indexed_2d(2, 2, 0, 3)
                           .indexed_2d(3, 3, 0x80, 0)
                           .header(0, 1)
                           .indexed_3d(4, 4, 4, 0x80, 1)
                           .end()
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 3U);
    EXPECT_EQ(file.palettes, 1U);
    // Before the palette, the default one.
    EXPECT_EQ(
        file.frames[0].points, (std::vector { to_dac_point(0, 0, default_palette()[2], false) }));
    // Index 3 is beyond a palette of three colours: white, and counted.
    EXPECT_EQ(file.frames[1].points,
        (std::vector { point(1, 1, 70 * 257, 80 * 257, 90 * 257), point(2, 2, FULL, FULL, FULL),
            point(3, 3, 10 * 257, 20 * 257, 30 * 257) }));
    // Index 1 is the palette's second colour, { 40, 50, 60 }: the palette is still in force one
    // frame later.
    EXPECT_EQ(file.frames[2].points, (std::vector { point(4, 4, 40 * 257, 50 * 257, 60 * 257) }));
    EXPECT_EQ(file.out_of_palette_points, 1U);
}

TEST(IldaReader, IndexesBeyondTheDefaultPaletteAreDrawnWhiteAndCounted)
{
    // Index 63 is the last entry of the 64-colour default palette and 64 the first one past it, so
    // an off-by-one in the bounds check changes the count.
    const auto bytes = IldaBuilder()
                           .header(1, 3)
                           .indexed_2d(0, 0, 0, 63)
                           .indexed_2d(0, 0, 0, 64)
                           .indexed_2d(0, 0, 0xC0, 255)
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 1U);
    EXPECT_EQ(file.frames[0].points[1], point(0, 0, FULL, FULL, FULL));
    // A blanked point is dark even when its index is out of range; it is still counted.
    EXPECT_EQ(file.frames[0].points[2], point(0, 0, 0, 0, 0));
    // The indexes 64 and 255 count, 63 does not.
    EXPECT_EQ(file.out_of_palette_points, 2U);
}

TEST(IldaReader, AColourTableColoursTheOneFrameAfterIt)
{
    // The table gives its colours by position: the first point takes { 1, 2, 3 } and the second
    // would take { 4, 5, 6 } if it were not blanked. The 2-D frame after that has no table of its
    // own and must fall back to the default palette.
    const auto bytes = IldaBuilder()
                           .header(3, 2)
                           .colour({ 1, 2, 3 })
                           .colour({ 4, 5, 6 })
                           .header(0, 2)
                           .indexed_3d(10, 10, 0, 0, 250)
                           .indexed_3d(20, 20, 0, 0xC0, 0)
                           .header(1, 1)
                           .indexed_2d(30, 30, 0x80, 0)
                           .end()
                           .bytes();
    const File file = read_ok(bytes);
    EXPECT_EQ(file.colour_tables, 1U);
    ASSERT_EQ(file.frames.size(), 2U);
    // The table replaces the indexes, so 250 is no out-of-palette index; blanking still applies.
    EXPECT_EQ(file.frames[0].points,
        (std::vector { point(10, 10, 257, 514, 771), point(20, 20, 0, 0, 0) }));
    // The frame's offset is that of its own header, not of the table before it: 32 bytes of header
    // and two 3-byte colours make 38.
    EXPECT_EQ(file.frames[0].offset, 38U);
    EXPECT_EQ(
        file.frames[1].points, (std::vector { to_dac_point(30, 30, default_palette()[0], false) }));
    EXPECT_EQ(file.out_of_palette_points, 0U);
}

TEST(IldaReader, TheRecordCountIsTrustedOverTheLastPointBit)
{
    // The three frames cover a bit set too early, a bit missing and a bit in the right place.
    // Stopping at the early bit would leave the first frame with two points and make the reader
    // look for a header in the middle of its records.
    const auto bytes = IldaBuilder()
                           .header(1, 3)
                           .indexed_2d(0, 0, 0, 0)
                           .indexed_2d(1, 1, 0x80, 0)
                           .indexed_2d(2, 2, 0, 0)
                           .header(1, 2)
                           .indexed_2d(0, 0, 0, 0)
                           .indexed_2d(1, 1, 0, 0)
                           .header(1, 1)
                           .indexed_2d(0, 0, 0x80, 0)
                           .end()
                           .bytes();
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 3U);
    EXPECT_EQ(file.frames[0].points.size(), 3U);
    EXPECT_EQ(file.frames[1].points.size(), 2U);
    // The first marks a middle point, the second none: two frames disagree with their counts.
    EXPECT_EQ(file.last_point_mismatches, 2U);
}

TEST(IldaReader, AHeaderWithNoRecordsEndsTheFileWhateverFollows)
{
    // Format 99 is unknown, yet the file is accepted: a count of 0 ends it before the format code
    // matters. The four bytes added behind would be refused as a header cut short if the reader
    // went on.
    auto bytes = IldaBuilder().header(1, 1).indexed_2d(0, 0, 0x80, 0).header(99, 0).bytes();
    bytes.insert(bytes.end(), { 'j', 'u', 'n', 'k' });
    const File file = read_ok(bytes);
    EXPECT_EQ(file.frames.size(), 1U);
    EXPECT_TRUE(file.has_end_header);
}

TEST(IldaReader, AFileMayEndAtASectionsEnd)
{
    const File file = read_ok(IldaBuilder().header(1, 1).indexed_2d(0, 0, 0x80, 0).bytes());
    EXPECT_EQ(file.frames.size(), 1U);
    EXPECT_FALSE(file.has_end_header);
    // An end header alone is a valid file without frames, unlike a file of no bytes, which is
    // refused below.
    EXPECT_TRUE(read_ok(IldaBuilder().end().bytes()).frames.empty());
}

TEST(IldaReader, HeaderTextsLoseTheirPaddingAndUnprintableBytes)
{
    auto bytes = IldaBuilder()
                     .header(1, 1, { .name = "ab  ", .company = "" })
                     .indexed_2d(0, 0, 0x80, 0)
                     .bytes();
    // The name field starts at byte 8, so this puts a control character in its fifth place, behind
    // two spaces.
    bytes[8 + 4] = 0x07;
    // The company field starts at byte 16; the five bytes after these three stay NUL.
    bytes[16] = 'x';
    bytes[17] = ' ';
    bytes[18] = 'y';
    const File file = read_ok(bytes);
    ASSERT_EQ(file.frames.size(), 1U);
    // Only trailing padding goes. The spaces before the control character are inside the text and
    // stay, and the character itself becomes a question mark.
    EXPECT_EQ(file.frames[0].name, "ab  ?");
    EXPECT_EQ(file.frames[0].company, "x y");
}

// One row of the table below; the message is compared whole, offset included.
struct Refusal {
    const char* name;
    std::vector<std::uint8_t> bytes;
    io::ErrorKind kind;
    const char* message;
};

TEST(IldaReader, RefusesMalformedFilesNamingTheOffset)
{
    // A complete section of 38 bytes, 32 of header and 6 of record. Anything appended to it starts
    // at byte 38, hence the index 38 for the second magic.
    const auto one_frame = IldaBuilder().header(1, 1).indexed_2d(0, 0, 0x80, 0).bytes();
    auto bad_magic = one_frame;
    bad_magic[3] = 'B';
    auto second_bad_magic = IldaBuilder(one_frame).header(1, 1).indexed_2d(0, 0, 0x80, 0).bytes();
    second_bad_magic[38] = 'X';

    // The offset names the place at fault. A short record is reported at its own start: after two
    // whole 8-byte records that is 32 + 16 = 48. A bad format code is at byte 7 of its header, so
    // 38 + 7 = 45 in a second section. A bad count is at byte 24, so 32 + 6 + 24 = 62 for the
    // frame behind a table of two colours. The rows for 257 colours and format 255 have no records
    // at all, so these checks must come before the records are read.
    static const std::vector<Refusal> rows {
        { "empty file", {}, io::ErrorKind::UnexpectedEof,
            "show.ild: byte 0: section header cut short: 0 of 32 bytes" },
        { "header cut short", std::vector<std::uint8_t>(one_frame.begin(), one_frame.begin() + 31),
            io::ErrorKind::UnexpectedEof,
            "show.ild: byte 0: section header cut short: 31 of 32 bytes" },
        { "second header cut short", IldaBuilder(one_frame).raw({ 'I', 'L', 'D', 'A', 0 }).bytes(),
            io::ErrorKind::UnexpectedEof,
            "show.ild: byte 38: section header cut short: 5 of 32 bytes" },
        { "no records at all", IldaBuilder().header(1, 3).bytes(), io::ErrorKind::UnexpectedEof,
            "show.ild: byte 32: 2-D indexed frame cut short: record 1 of 3 needs 6 bytes, 0 left" },
        { "last record cut short",
            IldaBuilder()
                .header(0, 3)
                .indexed_3d(0, 0, 0, 0, 0)
                .indexed_3d(0, 0, 0, 0, 0)
                .raw({ 1, 2, 3 })
                .bytes(),
            io::ErrorKind::UnexpectedEof,
            "show.ild: byte 48: 3-D indexed frame cut short: record 3 of 3 needs 8 bytes, 3 left" },
        { "true-colour record cut short",
            IldaBuilder().header(4, 1).raw({ 0, 0, 0, 0, 0, 0, 0, 0, 0 }).bytes(),
            io::ErrorKind::UnexpectedEof,
            "show.ild: byte 32: 3-D true-colour frame cut short: record 1 of 1 needs 10 bytes, 9 "
            "left" },
        { "palette cut short", IldaBuilder().header(2, 2).colour({ 1, 2, 3 }).raw({ 4 }).bytes(),
            io::ErrorKind::UnexpectedEof,
            "show.ild: byte 35: palette cut short: record 2 of 2 needs 3 bytes, 1 left" },
        { "bad magic", bad_magic, io::ErrorKind::InvalidData,
            "show.ild: byte 0: expected a section header starting with \"ILDA\"" },
        { "bad magic in the second section", second_bad_magic, io::ErrorKind::InvalidData,
            "show.ild: byte 38: expected a section header starting with \"ILDA\"" },
        { "format code 6", IldaBuilder().header(6, 1).raw({ 0, 0, 0, 0, 0, 0 }).bytes(),
            io::ErrorKind::InvalidData, "show.ild: byte 7: unknown format code 6" },
        { "format code 255 after a frame", IldaBuilder(one_frame).header(255, 1).bytes(),
            io::ErrorKind::InvalidData, "show.ild: byte 45: unknown format code 255" },
        { "palette of 257 colours", IldaBuilder().header(2, 257).bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 24: palette of 257 colours, more than 256" },
        { "colour table before a true-colour frame",
            IldaBuilder()
                .header(3, 1)
                .colour({ 1, 2, 3 })
                .header(5, 1)
                .true_colour_2d(0, 0, 0x80, {})
                .bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 35: colour table at byte 0 must be followed by an indexed frame, not a "
            "2-D "
            "true-colour frame" },
        { "colour table before a palette",
            IldaBuilder().header(3, 1).colour({ 1, 2, 3 }).header(2, 1).colour({ 1, 2, 3 }).bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 35: colour table at byte 0 must be followed by an indexed frame, not a "
            "palette" },
        { "colour table longer than its frame",
            IldaBuilder()
                .header(3, 2)
                .colour({})
                .colour({})
                .header(1, 1)
                .indexed_2d(0, 0, 0x80, 0)
                .bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 62: frame of 1 points follows a colour table of 2 colours at byte 0" },
        { "colour table before the end header",
            IldaBuilder(one_frame).header(3, 1).colour({}).end().bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 73: colour table at byte 38 is not followed by any frame" },
        { "colour table at the end of the file", IldaBuilder().header(3, 1).colour({}).bytes(),
            io::ErrorKind::InvalidData,
            "show.ild: byte 35: colour table at byte 0 is not followed by any frame" },
    };
    for (const Refusal& row : rows) {
        // Names the row in a failure, since the assertions are the same for all rows.
        SCOPED_TRACE(row.name);
        auto file = read(row.bytes, "show.ild");
        // Must be an ASSERT: the lines after it ask for the error, which a file that was read does
        // not have.
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, row.kind);
        EXPECT_EQ(file.error().message, row.message);
    }
}

TEST(IldaReader, EveryPrefixOfAFileIsReadOrRefusedWithoutCrashing)
{
    // The sections end at bytes 38, 73, 113, 161 and 193.
    const auto bytes = IldaBuilder()
                           .header(2, 2)
                           .colour({ 1, 2, 3 })
                           .colour({ 4, 5, 6 })
                           .header(3, 1)
                           .colour({ 7, 8, 9 })
                           .header(0, 1)
                           .indexed_3d(1, 2, 3, 0x80, 1)
                           .header(5, 2)
                           .true_colour_2d(1, 2, 0, { 1, 2, 3 })
                           .true_colour_2d(1, 2, 0x80, { 1, 2, 3 })
                           .end()
                           .bytes();
    std::size_t accepted = 0;
    // Includes both the empty prefix and the whole file. Of the section ends, 73 is refused
    // because the colour table there still waits for its frame, which leaves 38, 113, 161 and 193.
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        auto file = read(std::span(bytes).first(size), "show.ild");
        if (file)
            ++accepted;
        else
            EXPECT_TRUE(file.error().message.starts_with("show.ild: byte "))
                << file.error().message;
    }
    // Only the cuts at a section's end with no colour table waiting read as files: after the
    // palette, after each frame, and the whole file.
    EXPECT_EQ(accepted, 4U);
}

TEST(IldaReadFile, ReadsAFileFromDisk)
{
    // A writable array, because mkstemp replaces the Xs in place with the name it chose; it also
    // creates the file and opens it.
    char path[] = "/tmp/quorvane-ilda-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const auto bytes
        = IldaBuilder().header(5, 1).true_colour_2d(1, 2, 0x80, { 3, 4, 5 }).end().bytes();
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // The file is unlinked before the result is checked, since a failed ASSERT returns at once and
    // would leave it on disk.
    auto file = read_file(path);
    ::unlink(path);
    ASSERT_THAT(file, IsOk());
    EXPECT_EQ(file->frames.size(), 1U);

    // The same path again, now that the file is gone, gives a name that was just seen to work and
    // no longer exists.
    auto missing = read_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message,
        std::string("cannot open ") + path + ": No such file or directory");

    // A directory can be opened for reading and fails only at the first read, so the message says
    // "cannot read" where the missing file gave "cannot open".
    auto directory = read_file("/tmp");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "cannot read /tmp: Is a directory");
}

}
}
