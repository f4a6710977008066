/*
 * Checks the in-memory byte readers and writers, the little-endian field codecs built on them, and
 * the record interfaces on top of both. Most tests compare against hand-written hex, so a wrong
 * byte order or width shows up directly. The rule tested throughout is all or nothing: a run that
 * does not fit, or is not there in full, fails and leaves the position where it was.
 */
#include <quorvane/protocol/bytes.h>
#include <quorvane_test_support/bytes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quorvane::protocol {
namespace {

using tests::end_of_input;
using tests::hex;
using tests::to_vector;
using tests::writer_full;

TEST(ByteWriter, TakesRunsWholeUntilFull)
{
    std::array<std::uint8_t, 5> buffer {};
    ByteWriter writer(buffer);
    ASSERT_TRUE(writer.write(hex("01 02")));
    ASSERT_TRUE(writer.write(hex("03 04 05")));
    EXPECT_EQ(writer.position(), 5U);
    EXPECT_EQ(to_vector(writer.written()), hex("01 02 03 04 05"));
    // An empty run always fits, even into a full buffer.
    EXPECT_TRUE(writer.write({}));

    // The buffer is full, so even one byte is refused, and the five bytes already written stay as
    // they were.
    auto full = writer.write(hex("06"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), writer_full());
    EXPECT_EQ(to_vector(writer.written()), hex("01 02 03 04 05"));
}

TEST(ByteWriter, ARunThatDoesNotFitWritesNothingOfIt)
{
    // The 0xAA filler makes a partial write visible: copying the two bytes that still fit before
    // failing would leave 03 04 at the end.
    std::array<std::uint8_t, 4> buffer { 0xAA, 0xAA, 0xAA, 0xAA };
    ByteWriter writer(buffer);
    ASSERT_TRUE(writer.write(hex("01 02")));
    auto r = writer.write(hex("03 04 05"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), writer_full());
    EXPECT_EQ(writer.position(), 2U);
    EXPECT_EQ(to_vector(buffer), hex("01 02 AA AA"));
    // The writer is still usable for a run that fits.
    ASSERT_TRUE(writer.write(hex("03 04")));
    EXPECT_EQ(to_vector(buffer), hex("01 02 03 04"));
}

TEST(ByteWriter, OverAnEmptyBuffer)
{
    ByteWriter writer(std::span<std::uint8_t> {});
    EXPECT_TRUE(writer.write({}));
    auto r = write_u8(writer, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), writer_full());
    EXPECT_EQ(writer.position(), 0U);
}

TEST(VectorWriter, GrowsAndNeverFails)
{
    VectorWriter writer;
    ASSERT_TRUE(write_u8(writer, 0x61));
    ASSERT_TRUE(write_u16(writer, 0x0708));
    // -2 is 0xFFFE in two's complement, so it goes out as FE FF. The four writes add up to 1 + 2 +
    // 2 + 4 = 9 bytes.
    ASSERT_TRUE(write_i16(writer, -2));
    ASSERT_TRUE(write_u32(writer, 0x01020304));
    EXPECT_EQ(writer.bytes(), hex("61 08 07 FE FF 04 03 02 01"));
    const std::vector<std::uint8_t> taken = writer.take();
    EXPECT_EQ(taken.size(), 9U);
    // Clearing first means the check for emptiness does not depend on what `take` leaves in the
    // writer.
    writer.clear();
    EXPECT_TRUE(writer.bytes().empty());
}

TEST(ByteReader, DeliversExactlyWhatIsAskedFor)
{
    const auto bytes = hex("01 02 03 04 05");
    ByteReader reader(bytes);
    std::array<std::uint8_t, 2> two {};
    ASSERT_TRUE(reader.read_exact(two));
    EXPECT_EQ(to_vector(two), hex("01 02"));
    EXPECT_EQ(reader.position(), 2U);
    EXPECT_EQ(reader.remaining(), 3U);

    std::array<std::uint8_t, 4> four {};
    // Four bytes are asked for with three left.
    auto r = reader.read_exact(four);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), end_of_input());
    // A failed read consumes nothing.
    EXPECT_EQ(reader.position(), 2U);

    std::array<std::uint8_t, 3> three {};
    ASSERT_TRUE(reader.read_exact(three));
    EXPECT_EQ(to_vector(three), hex("03 04 05"));
    EXPECT_EQ(reader.remaining(), 0U);
    // At the end of the input, reading nothing still succeeds.
    EXPECT_TRUE(reader.read_exact({}));
}

TEST(ByteReader, OverNoBytes)
{
    ByteReader reader(std::span<const std::uint8_t> {});
    EXPECT_TRUE(reader.read_exact({}));
    auto byte = read_u8(reader);
    ASSERT_FALSE(byte);
    EXPECT_EQ(byte.error(), end_of_input());
    // A run of no bytes is a success with an empty result, not the end of input.
    auto run = reader.take(0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->empty());
}

TEST(ByteReader, TakeHandsOutARunOrNothing)
{
    const auto bytes = hex("01 02 03");
    ByteReader reader(bytes);
    auto run = reader.take(2);
    ASSERT_TRUE(run);
    EXPECT_EQ(to_vector(*run), hex("01 02"));
    // One byte is left, so a run of two fails; since nothing is consumed, that byte can still be
    // taken afterwards.
    auto short_run = reader.take(2);
    ASSERT_FALSE(short_run);
    EXPECT_EQ(short_run.error(), end_of_input());
    EXPECT_EQ(reader.position(), 2U);
    auto rest = reader.take(1);
    ASSERT_TRUE(rest);
    EXPECT_EQ(to_vector(*rest), hex("03"));
}

TEST(FieldCodecs, LittleEndianReads)
{
    // In order: 34 12 is 0x1234, FE FF is -2, 78 56 34 12 is 0x12345678, 01 80 is 0x8001 or
    // -32767, FF 7F is 32767, and the last four bytes are the largest 32-bit value.
    const auto bytes = hex("34 12 FE FF 78 56 34 12 01 80 FF 7F FF FF FF FF");
    ByteReader reader(bytes);
    EXPECT_EQ(read_u16(reader), 0x1234);
    EXPECT_EQ(read_i16(reader), -2);
    EXPECT_EQ(read_u32(reader), 0x12345678U);
    EXPECT_EQ(read_i16(reader), -32767);
    EXPECT_EQ(read_i16(reader), 32767);
    EXPECT_EQ(read_u32(reader), 0xFFFFFFFFU);
    auto end = read_u8(reader);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), end_of_input());
}

TEST(FieldCodecs, ShortReadsFailWithTheReadersError)
{
    const auto one = hex("01");
    const auto three = hex("01 02 03");
    {
        ByteReader reader(one);
        auto r = read_u16(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
    {
        ByteReader reader(one);
        auto r = read_i16(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
    {
        ByteReader reader(three);
        auto r = read_u32(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
        // Three of the four bytes were there, yet none of them is used up.
        EXPECT_EQ(reader.position(), 0U);
    }
}

TEST(FieldCodecs, LittleEndianWrites)
{
    // Exactly the 1 + 2 + 2 + 4 + 4 bytes written below, so comparing the whole buffer covers
    // every byte. 100000 is 0x000186A0 and ends up as A0 86 01 00.
    std::array<std::uint8_t, 13> buffer {};
    ByteWriter writer(buffer);
    ASSERT_TRUE(write_u8(writer, 0xAB));
    ASSERT_TRUE(write_u16(writer, 0x1234));
    ASSERT_TRUE(write_i16(writer, -32768));
    ASSERT_TRUE(write_u32(writer, 100000));
    ASSERT_TRUE(write_u32(writer, 0xFFFFFFFF));
    EXPECT_EQ(to_vector(buffer), hex("AB 34 12 00 80 A0 86 01 00 FF FF FF FF"));
}

TEST(FieldCodecs, ShiftHelpersMatchTheWire)
{
    std::array<std::uint8_t, 4> bytes {};
    // The helpers get only a pointer and cannot check a length: the caller must provide two or
    // four bytes.
    le::put_u16(bytes.data(), 0xBEEF);
    EXPECT_EQ(to_vector(std::span(bytes).first(2)), hex("EF BE"));
    EXPECT_EQ(le::u16(bytes.data()), 0xBEEF);
    // The top bit of 0xBEEF is set, so the signed read has to give -16657, not 48879.
    EXPECT_EQ(le::i16(bytes.data()), static_cast<std::int16_t>(0xBEEF));
    le::put_u32(bytes.data(), 0xDEADBEEF);
    EXPECT_EQ(to_vector(bytes), hex("EF BE AD DE"));
    EXPECT_EQ(le::u32(bytes.data()), 0xDEADBEEFU);
}

// A record with one field, to show that the byte interfaces call the record's own operations.
struct Word {
    std::uint16_t value { 0 };

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        return write_u16(writer, value);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<Word> read_from_bytes(R& reader)
    {
        auto value = read_u16(reader);
        if (!value)
            return std::unexpected(value.error());
        return Word { *value };
    }
};

// Checked at compile time, so a signature that drifts away from a concept stops the build here.
static_assert(WriteToBytes<Word>);
static_assert(ReadFromBytes<Word>);
static_assert(ByteSink<ByteWriter>);
static_assert(ByteSink<VectorWriter>);
static_assert(ByteSource<ByteReader>);

TEST(ByteInterfaces, WriteBytesOfARecordAndOfAPointerAgree)
{
    const Word word { 0x0708 };
    VectorWriter by_reference;
    ASSERT_TRUE(write_bytes(by_reference, word));
    VectorWriter by_pointer;
    ASSERT_TRUE(write_bytes(by_pointer, &word));
    EXPECT_EQ(by_reference.bytes(), hex("08 07"));
    EXPECT_EQ(by_pointer.bytes(), by_reference.bytes());
}

TEST(ByteInterfaces, WriteBytesPassesTheWritersErrorOn)
{
    // Room for one byte, while a `Word` needs two.
    std::array<std::uint8_t, 1> buffer {};
    ByteWriter writer(buffer);
    auto r = write_bytes(writer, Word { 1 });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), writer_full());
}

TEST(ByteInterfaces, ReadBytesCallsTheRecordsDecoder)
{
    const auto bytes = hex("08 07 01");
    ByteReader reader(bytes);
    auto word = read_bytes<Word>(reader);
    ASSERT_TRUE(word);
    EXPECT_EQ(word->value, 0x0708);
    // Only 01 is left after the first record, one byte short of a second.
    auto short_word = read_bytes<Word>(reader);
    ASSERT_FALSE(short_word);
    EXPECT_EQ(short_word.error(), end_of_input());
}

}
}
