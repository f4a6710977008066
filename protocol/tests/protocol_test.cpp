/*
 * Checks the byte layout of the three DAC records: status, broadcast and response. Hand-written
 * tables fix the exact bytes, little-endian and without gaps, and each record is written through
 * two writers and read back. Further tests cover buffers too small to write into and input too
 * short to read, each of which must give its own error. Random records and random bytes then make
 * the round trip in both directions. The broadcast and the response both end with a status, so the
 * status samples and field sizes are reused for them.
 */
#include <quorvane/protocol.h>
#include <quorvane_test_support/bytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvane::protocol {
namespace {

using tests::concat;
using tests::encoded;
using tests::end_of_input;
using tests::expect_bytes_round_trip;
using tests::expect_round_trips;
using tests::hex;
using tests::RandomRecords;
using tests::to_vector;
using tests::writer_full;

static_assert(std::is_trivially_copyable_v<DacStatus>);
static_assert(std::is_trivially_copyable_v<DacBroadcast>);
static_assert(std::is_trivially_copyable_v<DacResponse>);
// The concept is checked at compile time, so a record that loses its writing function fails here
// with a clear message.
static_assert(WriteToBytes<DacStatus>);
static_assert(WriteToBytes<DacBroadcast>);
static_assert(WriteToBytes<DacResponse>);

// Fields not named are zero. The numbers need more than one byte, so their order shows: 1800 is
// 0x0708 and is written as 08 07.
const DacStatus playing_status {
    .playback_state = 2,
    .buffer_fullness = 1800,
    .point_rate = 30000,
    .point_count = 513,
};

// Every field a different value, so that a field at a wrong offset or in the wrong byte order
// shows.
const DacStatus distinct_status {
    .protocol = 0x01,
    .light_engine_state = 0x02,
    .playback_state = 0x03,
    .source = 0x04,
    .light_engine_flags = 0x0605,
    .playback_flags = 0x0807,
    .source_flags = 0x0A09,
    .buffer_fullness = 0x0C0B,
    .point_rate = 0x100F0E0D,
    .point_count = 0x14131211,
};

// The bytes simply count up, because each value above has its lowest byte first: 0x100F0E0D
// becomes 0D 0E 0F 10. A field in the wrong place breaks the count.
const auto distinct_status_bytes
    = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");

// Checks that `record` writes `bytes` through either writer, and reads back from exactly them.
template <typename T>
void expect_encodes_as(const T& record, const std::vector<std::uint8_t>& bytes)
{
    EXPECT_EQ(encoded(record), bytes);
    EXPECT_EQ(to_vector(encode(record)), bytes);
    ByteReader reader(bytes);
    EXPECT_EQ(T::read_from_bytes(reader), record);
    // Nothing may be left over, or a reader would start the next record at the wrong byte.
    EXPECT_EQ(reader.remaining(), 0U);
}

TEST(DacStatus, Encodings)
{
    struct Row {
        std::string name;
        DacStatus status;
        std::vector<std::uint8_t> bytes;
    };
    // In the playing row 30000 is 0x7530, written 30 75 00 00, and 513 is 0x0201, written 01 02 00
    // 00.
    static const Row rows[] = {
        { "all zero", DacStatus {}, std::vector<std::uint8_t>(20, 0) },
        { "playing with a full buffer", playing_status,
            hex("00 00 02 00 00 00 00 00 00 00 08 07 30 75 00 00 01 02 00 00") },
        { "every field distinct", distinct_status, distinct_status_bytes },
        { "every bit set",
            DacStatus {
                0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF },
            std::vector<std::uint8_t>(20, 0xFF) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_encodes_as(row.status, row.bytes);
    }
}

TEST(DacBroadcast, Encodings)
{
    struct Row {
        std::string name;
        DacBroadcast broadcast;
        std::vector<std::uint8_t> bytes;
    };
    // The rate 100000 is 0x000186A0 and appears in the rows as A0 86 01 00.
    const DacBroadcast announced {
        .mac_address = { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC },
        .buffer_capacity = 1800,
        .max_point_rate = 100000,
    };
    // Its own fields count from 0x21 to 0x30 and the status from 0x01 to 0x14, so no byte value
    // occurs twice in the record.
    const DacBroadcast distinct {
        .mac_address = { 0x21, 0x22, 0x23, 0x24, 0x25, 0x26 },
        .hw_revision = 0x2827,
        .sw_revision = 0x2A29,
        .buffer_capacity = 0x2C2B,
        .max_point_rate = 0x302F2E2D,
        .dac_status = distinct_status,
    };
    const Row rows[] = {
        { "all zero", DacBroadcast {}, std::vector<std::uint8_t>(36, 0) },
        { "the emulator's announcement", announced,
            concat(hex("12 34 56 78 9A BC 00 00 00 00 08 07 A0 86 01 00"),
                std::vector<std::uint8_t>(20, 0)) },
        { "announcement while playing",
            DacBroadcast { announced.mac_address, 0, 0, 1800, 100000, playing_status },
            concat(
                hex("12 34 56 78 9A BC 00 00 00 00 08 07 A0 86 01 00"), encoded(playing_status)) },
        { "every field distinct", distinct,
            concat(hex("21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30"), distinct_status_bytes) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checks the hand-written row itself first: 16 bytes of its own and 20 of status must make
        // `SIZE`.
        ASSERT_EQ(row.bytes.size(), DacBroadcast::SIZE);
        expect_encodes_as(row.broadcast, row.bytes);
    }
}

TEST(DacResponse, Encodings)
{
    struct Row {
        std::string name;
        DacResponse response;
        std::vector<std::uint8_t> bytes;
    };
    // Each row begins with the response byte and the command byte it answers; the 20 bytes of
    // status follow, 22 in all.
    const Row rows[] = {
        { "the greeting", DacResponse { DacResponse::ACK, 0x3F, DacStatus {} },
            concat(hex("61 3F"), std::vector<std::uint8_t>(20, 0)) },
        { "buffer full for a data command",
            DacResponse { DacResponse::BUFFER_FULL, 0x64, playing_status },
            concat(hex("46 64"), encoded(playing_status)) },
        { "invalid begin", DacResponse { DacResponse::INVALID, 0x62, DacStatus {} },
            concat(hex("49 62"), std::vector<std::uint8_t>(20, 0)) },
        { "every field distinct", DacResponse { 0x31, 0x32, distinct_status },
            concat(hex("31 32"), distinct_status_bytes) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.bytes.size(), DacResponse::SIZE);
        expect_encodes_as(row.response, row.bytes);
    }
}

TEST(DacResponse, ResponseBytes)
{
    EXPECT_EQ(DacResponse::ACK, 'a');
    EXPECT_EQ(DacResponse::BUFFER_FULL, 'F');
    EXPECT_EQ(DacResponse::INVALID, 'I');
}

TEST(DacResponse, ReferenceAndPointerEncodeAsTheRecord)
{
    const DacResponse response { DacResponse::ACK, 0x70, playing_status };
    std::array<std::uint8_t, DacResponse::SIZE> by_reference {};
    ByteWriter reference_writer(by_reference);
    ASSERT_TRUE(write_bytes(reference_writer, response));
    std::array<std::uint8_t, DacResponse::SIZE> by_pointer {};
    ByteWriter pointer_writer(by_pointer);
    // A pointer must write the record it points to and not the address, so both buffers have to
    // come out the same.
    ASSERT_TRUE(write_bytes(pointer_writer, &response));
    EXPECT_EQ(by_reference, by_pointer);
    EXPECT_EQ(to_vector(by_reference), encoded(response));
}

// The offsets at which each field of a record ends; a writer with room for `n` bytes keeps exactly
// the fields that end at or before `n`.
std::vector<std::size_t> field_ends(std::vector<std::size_t> sizes)
{
    // Adds up in place, which `partial_sum` allows: sizes 1, 1, 2 become ends 1, 2, 4.
    std::partial_sum(sizes.begin(), sizes.end(), sizes.begin());
    return sizes;
}

// In the order of writing, and 20 in total. A change to the fields of `DacStatus` has to be
// repeated here.
const std::vector<std::size_t> status_field_sizes { 1, 1, 1, 1, 2, 2, 2, 2, 4, 4 };

std::vector<std::size_t> with_status(std::vector<std::size_t> sizes)
{
    sizes.insert(sizes.end(), status_field_sizes.begin(), status_field_sizes.end());
    return sizes;
}

// Encodes `record` into every buffer too small for it: each fails with the writer's error, keeps
// the fields that fitted whole, and leaves the rest of the buffer untouched.
template <typename T>
void expect_short_buffers_fail(const T& record, const std::vector<std::size_t>& sizes)
{
    const std::vector<std::uint8_t> full = encoded(record);
    ASSERT_EQ(full.size(), T::SIZE);
    const std::vector<std::size_t> ends = field_ends(sizes);
    // Guards the list passed in: sizes that do not add up to the record would make the
    // expectations below wrong.
    ASSERT_EQ(ends.back(), T::SIZE);
    for (std::size_t room = 0; room < T::SIZE; ++room) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        // The filler 0xAA occurs in none of the records passed in, so a byte that was written
        // cannot be taken for an untouched one.
        std::vector<std::uint8_t> buffer(room, 0xAA);
        ByteWriter writer(buffer);
        auto r = record.write_to_bytes(writer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), writer_full());
        // Finds the last field end that fits. For a status with room for 7 the ends run 1, 2, 3,
        // 4, 6, 8, so `kept` is 6: the third flag word does not fit, and byte 7 must still be
        // 0xAA.
        std::size_t kept = 0;
        for (const std::size_t end : ends) {
            if (end <= room)
                kept = end;
        }
        EXPECT_EQ(writer.position(), kept);
        std::vector<std::uint8_t> expected(full.begin(), full.begin() + static_cast<long>(kept));
        expected.resize(room, 0xAA);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(Encoding, AFullWriterFailsAndKeepsTheFieldsBeforeIt)
{
    {
        SCOPED_TRACE("DacStatus");
        expect_short_buffers_fail(distinct_status, status_field_sizes);
    }
    {
        SCOPED_TRACE("DacBroadcast");
        const DacBroadcast broadcast { { 0x21, 0x22, 0x23, 0x24, 0x25, 0x26 }, 0x2827, 0x2A29,
            0x2C2B, 0x302F2E2D, distinct_status };
        // The MAC address counts as six fields of one byte, so a buffer that ends inside it keeps
        // the bytes that fitted.
        expect_short_buffers_fail(broadcast, with_status({ 1, 1, 1, 1, 1, 1, 2, 2, 2, 4 }));
    }
    {
        SCOPED_TRACE("DacResponse");
        expect_short_buffers_fail(
            DacResponse { DacResponse::ACK, 0x3F, distinct_status }, with_status({ 1, 1 }));
    }
}

TEST(Encoding, ABufferOfTheRightSizeIsFilledExactly)
{
    // One byte longer than the record. The marker in the last place shows that the writer stops at
    // `SIZE` although there is room.
    std::array<std::uint8_t, DacResponse::SIZE + 1> buffer {};
    buffer.back() = 0xAA;
    ByteWriter writer(buffer);
    ASSERT_TRUE(write_bytes(writer, DacResponse { DacResponse::ACK, 0x3F, distinct_status }));
    EXPECT_EQ(writer.position(), DacResponse::SIZE);
    EXPECT_EQ(buffer.back(), 0xAA);
}

// The reverse decoders, which a client would use, on every truncated record.
template <typename T> void expect_truncated_fail(const std::vector<std::uint8_t>& bytes)
{
    // Runs from no bytes at all to one byte short. The complete record is left out, since that one
    // must succeed.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        ByteReader reader { std::span(bytes).first(length) };
        auto r = T::read_from_bytes(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
}

TEST(Decoding, TruncatedRecordsFail)
{
    expect_truncated_fail<DacStatus>(distinct_status_bytes);
    expect_truncated_fail<DacBroadcast>(encoded(DacBroadcast {}));
    expect_truncated_fail<DacResponse>(encoded(DacResponse {}));
}

// GoogleTest builds a new fixture for each test, so both tests start from the same seed and do not
// depend on which runs first.
class RoundTrip : public RandomRecords {
protected:
    RoundTrip()
        : RandomRecords(20240601)
    {
    }

    // Draws from the full range of each type, including states that `Status::from_protocol` would
    // refuse. This layer only moves bytes and must carry them all.
    DacStatus random_status()
    {
        return DacStatus {
            .protocol = random_uint<std::uint8_t>(),
            .light_engine_state = random_uint<std::uint8_t>(),
            .playback_state = random_uint<std::uint8_t>(),
            .source = random_uint<std::uint8_t>(),
            .light_engine_flags = random_uint<std::uint16_t>(),
            .playback_flags = random_uint<std::uint16_t>(),
            .source_flags = random_uint<std::uint16_t>(),
            .buffer_fullness = random_uint<std::uint16_t>(),
            .point_rate = random_uint<std::uint32_t>(),
            .point_count = random_uint<std::uint32_t>(),
        };
    }

    DacBroadcast random_broadcast()
    {
        DacBroadcast broadcast;
        for (std::uint8_t& byte : broadcast.mac_address)
            byte = random_uint<std::uint8_t>();
        broadcast.hw_revision = random_uint<std::uint16_t>();
        broadcast.sw_revision = random_uint<std::uint16_t>();
        broadcast.buffer_capacity = random_uint<std::uint16_t>();
        broadcast.max_point_rate = random_uint<std::uint32_t>();
        broadcast.dac_status = random_status();
        return broadcast;
    }

    DacResponse random_response()
    {
        return DacResponse { random_uint<std::uint8_t>(), random_uint<std::uint8_t>(),
            random_status() };
    }

    static constexpr int ROUNDS = 2000;
};

TEST_F(RoundTrip, EncodeThenDecode)
{
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        expect_round_trips(random_status());
        expect_round_trips(random_broadcast());
        expect_round_trips(random_response());
    }
}

TEST_F(RoundTrip, DecodeThenEncode)
{
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // Arbitrary bytes can survive only because each byte of a record belongs to a field. A
        // padding or reserved byte that the reader skipped would be lost on the way back.
        expect_bytes_round_trip<DacStatus>(random_bytes(DacStatus::SIZE));
        expect_bytes_round_trip<DacBroadcast>(random_bytes(DacBroadcast::SIZE));
        expect_bytes_round_trip<DacResponse>(random_bytes(DacResponse::SIZE));
    }
}

}
}
