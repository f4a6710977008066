/*
 * Checks the wire format of the commands in both directions, with fixed examples, cut-short input,
 * wrong opcodes and random records. Decoding is tested at several levels: by kind through
 * `read_command`, by type through `read_from_bytes`, and in pieces through `read_fields`,
 * `read_after_header` and `read_points`. `Outcome` and the `Decoder` pointers let one table drive
 * decoders of different types. `Data` gets the most attention because its length depends on a
 * count, and because points may come from memory as one run or from a stream one by one.
 */
#include <quorvane/protocol/command.h>
#include <quorvane_test_support/bytes.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvane::protocol::command {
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

static_assert(ReadFromBytes<PrepareStream>);
static_assert(ReadFromBytes<Begin>);
static_assert(ReadFromBytes<PointRate>);
static_assert(ReadFromBytes<Data>);
static_assert(ReadFromBytes<Stop>);
static_assert(ReadFromBytes<EmergencyStop>);
static_assert(ReadFromBytes<ClearEmergencyStop>);
static_assert(ReadFromBytes<Ping>);
static_assert(ReadFromBytes<DacPoint>);
static_assert(WriteToBytes<Data>);
static_assert(WriteToBytes<DataRef>);
static_assert(WriteToBytes<DacPoint>);

// The point layout that drawing relies on: the nine fields at their wire offsets, copied whole.
static_assert(sizeof(DacPoint) == DacPoint::SIZE);
// Trivial copying is what permits treating a point as plain bytes, and standard layout is what
// makes the `offsetof` checks below well defined.
static_assert(std::is_trivially_copyable_v<DacPoint>);
static_assert(std::is_standard_layout_v<DacPoint>);
// Nine fields of two bytes each put the offsets two apart. The last one starts at 16 and ends at
// 18, the size of a point, so there is no padding anywhere.
static_assert(offsetof(DacPoint, control) == 0);
static_assert(offsetof(DacPoint, x) == 2);
static_assert(offsetof(DacPoint, y) == 4);
static_assert(offsetof(DacPoint, i) == 6);
static_assert(offsetof(DacPoint, r) == 8);
static_assert(offsetof(DacPoint, g) == 10);
static_assert(offsetof(DacPoint, b) == 12);
static_assert(offsetof(DacPoint, u1) == 14);
static_assert(offsetof(DacPoint, u2) == 16);
// The coordinates must be signed: the bytes 01 80 mean -32767, and an unsigned field would give
// 32769.
static_assert(std::is_same_v<decltype(DacPoint::x), std::int16_t>);
static_assert(std::is_same_v<decltype(DacPoint::y), std::int16_t>);

// Decodes `bytes` as a `T` and reports only the error, if any, and how many bytes were consumed;
// for tables whose rows differ in the command type.
struct Outcome {
    // Empty when the decode succeeded. The count below is filled in either way, so a test can also
    // see how far a failed decode got.
    std::optional<io::Error> error;
    std::size_t consumed { 0 };
};

// Dropping the record gives every instantiation the same signature, which is what allows them to
// be stored as `Decoder` pointers in a table.
template <typename T> Outcome decode_outcome(std::span<const std::uint8_t> bytes)
{
    ByteReader reader(bytes);
    auto record = T::read_from_bytes(reader);
    return Outcome {
        .error = record ? std::nullopt : std::optional(record.error()),
        .consumed = reader.position(),
    };
}

using Decoder = Outcome (*)(std::span<const std::uint8_t>);

// For input that holds one command and nothing else. Tests with bytes following the command use a
// `ByteReader` of their own, since leftover bytes count as a failure here.
template <typename T> io::Result<T> decode(const std::vector<std::uint8_t>& bytes)
{
    ByteReader reader(bytes);
    auto record = T::read_from_bytes(reader);
    if (record) {
        // `EXPECT` rather than `ASSERT`, because a fatal assertion returns without a value and
        // does not compile in a function that returns one. A failed decode is not checked, as it
        // may stop anywhere.
        EXPECT_EQ(reader.remaining(), 0U) << "a command is decoded from exactly its own bytes";
    }
    return record;
}

// Low byte first: 00 80 is 0x8000, FF 7F is 32767, 01 80 is -32767 and FF FF is 65535; the
// remaining fields are zero.
const auto example_point_bytes = hex("00 80 FF 7F 01 80 00 00 FF FF 00 00 00 00 00 00 00 00");
const DacPoint example_point {
    .control = 0x8000,
    .x = 32767,
    .y = -32767,
    .i = 0,
    .r = 65535,
    .g = 0,
    .b = 0,
    .u1 = 0,
    .u2 = 0,
};

// Every field distinct, to catch a field at a wrong offset or in the wrong byte order.
const auto distinct_point_bytes = hex("01 02 03 04 05 86 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12");
// The byte 86 sets the sign bit of `y`, so sign handling is covered as well: 0x8605 becomes
// -31227. The cast is needed because that constant does not fit the signed type and braces reject
// narrowing.
const DacPoint distinct_point {
    .control = 0x0201,
    .x = 0x0403,
    .y = static_cast<std::int16_t>(0x8605),
    .i = 0x0807,
    .r = 0x0A09,
    .g = 0x0C0B,
    .b = 0x0E0D,
    .u1 = 0x100F,
    .u2 = 0x1211,
};

TEST(Commands, OpcodeOnlyCommandsDecode)
{
    EXPECT_TRUE(decode<PrepareStream>(hex("70")));
    EXPECT_TRUE(decode<Stop>(hex("73")));
    EXPECT_TRUE(decode<ClearEmergencyStop>(hex("63")));
    EXPECT_TRUE(decode<Ping>(hex("3F")));
    EXPECT_TRUE(decode<EmergencyStop>(hex("00")));
    EXPECT_TRUE(decode<EmergencyStop>(hex("FF")));
}

TEST(Commands, Opcodes)
{
    // The letters stand for their ASCII codes, so 'p' is the 0x70 that the hex examples begin
    // with. Only the emergency stop uses values outside printable text, and it has two of them.
    EXPECT_EQ(PrepareStream::OPCODE, 'p');
    EXPECT_EQ(Begin::OPCODE, 'b');
    EXPECT_EQ(PointRate::OPCODE, 't');
    EXPECT_EQ(Data::OPCODE, 'd');
    EXPECT_EQ(Stop::OPCODE, 's');
    EXPECT_EQ(EmergencyStop::OPCODE, 0x00);
    EXPECT_EQ(EmergencyStop::OPCODE_ALTERNATIVE, 0xFF);
    EXPECT_EQ(ClearEmergencyStop::OPCODE, 'c');
    EXPECT_EQ(Ping::OPCODE, '?');
}

// Every first byte, to the kind a connection routes it to and the kind whose decoder takes it.
TEST(CommandKinds, EveryFirstByteHasItsKind)
{
    static const std::map<std::uint8_t, CommandKind> opcodes {
        { 0x70, CommandKind::Prepare },
        { 0x62, CommandKind::Begin },
        { 0x74, CommandKind::PointRate },
        { 0x64, CommandKind::Data },
        { 0x73, CommandKind::Stop },
        { 0x00, CommandKind::EmergencyStop },
        { 0x63, CommandKind::ClearEmergencyStop },
        { 0x3F, CommandKind::Ping },
    };
    // The counter is an `int` on purpose: an 8-bit one would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        const auto opcode = static_cast<std::uint8_t>(byte);
        const auto found = opcodes.find(opcode);
        const CommandKind routed = found == opcodes.end() ? CommandKind::Unknown : found->second;
        EXPECT_EQ(command_kind(opcode), routed);
        // 0xFF is the one byte on which the two functions differ: routing does not know it, but
        // the emergency stop's decoder accepts it.
        EXPECT_EQ(decoder_kind(opcode), opcode == 0xFF ? CommandKind::EmergencyStop : routed);
    }
}

TEST(CommandKinds, EveryKindHasItsWordsAndItsFixedSize)
{
    // The fixed size is what precedes any variable part: 1 + 2 + 4 = 7 for begin, 1 + 4 = 5 for a
    // rate, and 3 for data, whose points are not included. Name and label are separate texts: the
    // rate's name is "point_rate", but its label is "queue change".
    static const struct {
        CommandKind kind;
        std::string_view name;
        std::string_view label;
        std::size_t fixed_size;
    } rows[] = {
        { CommandKind::Prepare, "prepare", "prepare stream", 1 },
        { CommandKind::Begin, "begin", "begin", 7 },
        { CommandKind::PointRate, "point_rate", "queue change", 5 },
        { CommandKind::Data, "data", "data", 3 },
        { CommandKind::Stop, "stop", "stop", 1 },
        { CommandKind::EmergencyStop, "emergency_stop", "emergency stop", 1 },
        { CommandKind::ClearEmergencyStop, "clear_emergency_stop", "clear emergency stop", 1 },
        { CommandKind::Ping, "ping", "ping", 1 },
        { CommandKind::Unknown, "unknown", "", 1 },
    };
    // Stops the build when a kind is added without a row in this table.
    static_assert(std::size(rows) == COMMAND_KINDS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(name(row.kind), row.name);
        EXPECT_EQ(label(row.kind), row.label);
        EXPECT_EQ(fixed_size(row.kind), row.fixed_size);
    }
}

// Each kind is read by its own decoder into the alternative of that kind, and the command gives
// back the opcode it is sent with.
TEST(CommandKinds, ReadCommandDecodesWithTheKindsDecoder)
{
    static const struct {
        CommandKind kind;
        std::vector<std::uint8_t> bytes;
        Command expected;
        std::uint8_t opcode;
    } rows[] = {
        { CommandKind::Prepare, hex("70"), PrepareStream {}, 0x70 },
        { CommandKind::Begin, hex("62 E8 03 30 75 00 00"), Begin { 1000, 30000 }, 0x62 },
        { CommandKind::PointRate, hex("74 A0 86 01 00"), PointRate { 100000 }, 0x74 },
        { CommandKind::Data, concat(hex("64 01 00"), example_point_bytes),
            Data { { example_point } }, 0x64 },
        { CommandKind::Stop, hex("73"), Stop {}, 0x73 },
        // Sent with 0x00 whichever opcode it was read from.
        { CommandKind::EmergencyStop, hex("FF"), EmergencyStop {}, 0x00 },
        { CommandKind::ClearEmergencyStop, hex("63"), ClearEmergencyStop {}, 0x63 },
        { CommandKind::Ping, hex("3F"), Ping {}, 0x3F },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(name(row.kind));
        ByteReader reader(row.bytes);
        const io::Result<Command> read = read_command(row.kind, reader);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, row.expected);
        // The variant's alternatives must be in the order of the kinds. The lookup of a command's
        // opcode goes by this index, so reordering one without the other would return another
        // command's opcode.
        EXPECT_EQ(read->index(), static_cast<std::size_t>(row.kind));
        EXPECT_EQ(reader.remaining(), 0U);
        EXPECT_EQ(opcode(*read), row.opcode);
    }
}

TEST(CommandKinds, ReadCommandFailsAsTheKindsDecoderDoes)
{
    static const struct {
        const char* name;
        CommandKind kind;
        std::vector<std::uint8_t> bytes;
        io::Error error;
        // How far the reader gets depends on the failure. A wrong opcode is noticed after its one
        // byte; a data command with one byte of its point loses only the three header bytes,
        // because the failed read of the point takes nothing; an unknown kind is refused before
        // anything is read.
        std::size_t consumed;
    } rows[] = {
        { "a wrong opcode", CommandKind::PointRate, hex("71 A0 86 01 00"),
            { io::ErrorKind::InvalidData, "invalid \"queue change\" command byte" }, 1 },
        { "a command cut short", CommandKind::Data, hex("64 01 00 00"), end_of_input(), 3 },
        { "an unknown kind", CommandKind::Unknown, hex("70"),
            { io::ErrorKind::InvalidInput, "no command of an unknown kind to read" }, 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ByteReader reader(row.bytes);
        const io::Result<Command> read = read_command(row.kind, reader);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.error);
        EXPECT_EQ(reader.position(), row.consumed);
    }
}

TEST(Commands, BeginDecodes)
{
    // E8 03 is 0x03E8, or 1000, and 30 75 00 00 is 0x7530, or 30000.
    auto begin = decode<Begin>(hex("62 E8 03 30 75 00 00"));
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->low_water_mark, 1000);
    EXPECT_EQ(begin->point_rate, 30000U);

    auto extremes = decode<Begin>(hex("62 FF FF FF FF FF FF"));
    ASSERT_TRUE(extremes);
    EXPECT_EQ(*extremes, (Begin { .low_water_mark = 0xFFFF, .point_rate = 0xFFFFFFFF }));
}

TEST(Commands, PointRateDecodes)
{
    auto rate = decode<PointRate>(hex("74 A0 86 01 00"));
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->point_rate, 100000U);
}

TEST(Commands, DataWithoutPoints)
{
    // The trailing 70 belongs to whatever follows. It would trip the leftover check in `decode`,
    // so this test reads directly.
    const auto bytes = hex("64 00 00 70");
    ByteReader reader(bytes);
    auto data = Data::read_from_bytes(reader);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->points.empty());
    // Only the three header bytes are consumed.
    EXPECT_EQ(reader.position(), 3U);
}

TEST(Commands, DataWithOnePoint)
{
    auto data = decode<Data>(concat(hex("64 01 00"), example_point_bytes));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->points.size(), 1U);
    const DacPoint& point = data->points[0];
    EXPECT_EQ(point.control, 0x8000);
    EXPECT_EQ(point.x, 32767);
    EXPECT_EQ(point.y, -32767);
    EXPECT_EQ(point.i, 0);
    EXPECT_EQ(point.r, 65535);
    EXPECT_EQ(point.g, 0);
    EXPECT_EQ(point.b, 0);
    EXPECT_EQ(point.u1, 0);
    EXPECT_EQ(point.u2, 0);
    EXPECT_EQ(point, example_point);
}

TEST(Commands, DataPointsKeepTheirOrder)
{
    // The two points differ, so swapping them or reading one of them twice would be noticed.
    auto data
        = decode<Data>(concat(concat(hex("64 02 00"), example_point_bytes), distinct_point_bytes));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->points, (std::vector { example_point, distinct_point }));
}

TEST(Commands, DataCanHandOverItsPoints)
{
    auto data = decode<Data>(concat(hex("64 01 00"), distinct_point_bytes));
    ASSERT_TRUE(data);
    const std::vector<DacPoint> points = std::move(data->points);
    EXPECT_EQ(points, std::vector { distinct_point });
}

TEST(Commands, DataDecodesTheLargestCount)
{
    std::vector<std::uint8_t> bytes = hex("64 FF FF");
    // 65535 is the most a 16-bit count can announce, which makes 1179633 bytes in all. The size is
    // compared with unsigned literals, so a result cut to 16 bits would fail.
    ASSERT_EQ(Data::size_for(65535), 3U + 18U * 65535U);
    for (std::size_t n = 0; n < 65535; ++n)
        bytes.insert(bytes.end(), distinct_point_bytes.begin(), distinct_point_bytes.end());
    ASSERT_EQ(bytes.size(), Data::size_for(65535));
    auto data = decode<Data>(bytes);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->points.size(), 65535U);
    EXPECT_EQ(data->points.front(), distinct_point);
    EXPECT_EQ(data->points.back(), distinct_point);
}

TEST(Commands, ReadNPointsReadsTheCountBytes)
{
    const auto bytes = hex("64 08 07");
    // Skips the opcode, because `read_n_points` starts at the count itself. 08 07 is 0x0708, or
    // 1800.
    ByteReader reader { std::span(bytes).subspan(1) };
    EXPECT_EQ(Data::read_n_points(reader), 1800);
    EXPECT_EQ(reader.remaining(), 0U);
}

// `read_fields` expects the opcode to be gone already, so none of these inputs has one; leaving it
// in would shift every field by a byte.
TEST(Commands, ReadFieldsReadsThePayloadOnly)
{
    {
        const auto bytes = hex("E8 03 30 75 00 00");
        ByteReader reader(bytes);
        EXPECT_EQ(Begin::read_fields(reader), (Begin { 1000, 30000 }));
        EXPECT_EQ(reader.remaining(), 0U);
    }
    {
        const auto bytes = hex("A0 86 01 00");
        ByteReader reader(bytes);
        EXPECT_EQ(PointRate::read_fields(reader), PointRate { 100000 });
        EXPECT_EQ(reader.remaining(), 0U);
    }
    {
        const auto bytes = concat(hex("01 00"), distinct_point_bytes);
        ByteReader reader(bytes);
        auto data = Data::read_fields(reader);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->points, std::vector { distinct_point });
    }
}

TEST(Commands, ReadAfterHeaderTakesAsManyPointsAsAsked)
{
    // A header announcing two points, of which the reader of a long command keeps one.
    const auto bytes = concat(hex("64 02 00"), concat(distinct_point_bytes, example_point_bytes));
    ByteReader header { std::span(bytes).first(Data::HEADER_SIZE) };
    ASSERT_TRUE(read_u8(header));
    ASSERT_EQ(Data::read_n_points(header), 2);

    ByteReader reader { std::span(bytes).subspan(Data::HEADER_SIZE) };
    // The argument decides how many points are read, not the count in the header. With 1 asked for
    // and 2 present, the second point's 18 bytes stay in the reader for the caller to deal with.
    auto data = Data::read_after_header(reader, 1);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->points, std::vector { distinct_point });
    EXPECT_EQ(reader.remaining(), DacPoint::SIZE);

    // The opposite case: two points asked for, with the bytes of only one.
    ByteReader short_reader { std::span(bytes).subspan(Data::HEADER_SIZE, DacPoint::SIZE) };
    auto r = Data::read_after_header(short_reader, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), end_of_input());
}

TEST(Commands, ReadPointsAppends)
{
    const auto bytes = concat(distinct_point_bytes, example_point_bytes);
    ByteReader reader(bytes);
    // Starts with a point already in place, so a function that replaced the contents instead of
    // appending would be caught.
    std::vector<DacPoint> points { example_point };
    ASSERT_TRUE(Data::read_points(reader, 2, points));
    EXPECT_EQ(points, (std::vector { example_point, distinct_point, example_point }));
}

TEST(Commands, ReadBytesDecodesEveryCommandType)
{
    // Commands packed back to back, as on a connection. Each decode has to stop exactly at the
    // next opcode: one byte too many or too few would make the following command fail. The FF in
    // the middle is a second emergency stop under its other opcode.
    const auto bytes = concat(hex("70 62 E8 03 30 75 00 00 74 A0 86 01 00 64 00 00 73 FF 00 63 3F"),
        concat(hex("64 01 00"), example_point_bytes));
    ByteReader reader(bytes);
    EXPECT_TRUE(read_bytes<PrepareStream>(reader));
    EXPECT_EQ(read_bytes<Begin>(reader), (Begin { 1000, 30000 }));
    EXPECT_EQ(read_bytes<PointRate>(reader), PointRate { 100000 });
    EXPECT_EQ(read_bytes<Data>(reader), Data {});
    EXPECT_TRUE(read_bytes<Stop>(reader));
    EXPECT_TRUE(read_bytes<EmergencyStop>(reader));
    EXPECT_TRUE(read_bytes<EmergencyStop>(reader));
    EXPECT_TRUE(read_bytes<ClearEmergencyStop>(reader));
    EXPECT_TRUE(read_bytes<Ping>(reader));
    EXPECT_EQ(read_bytes<Data>(reader), Data { { example_point } });
    EXPECT_EQ(reader.remaining(), 0U);
}

// `valid` is a complete encoding of the command. The test swaps its first byte for other opcodes
// and expects `message` as the error text each time.
struct WrongOpcodeRow {
    std::string name;
    Decoder decoder;
    std::vector<std::uint8_t> valid;
    std::string message;
};

const std::vector<WrongOpcodeRow>& wrong_opcode_rows()
{
    // Built on the first call, which comes from a running test, so the namespace-level example
    // bytes used in it are initialised by then.
    static const std::vector<WrongOpcodeRow> rows {
        { "emergency stop", decode_outcome<EmergencyStop>, hex("00"),
            "invalid \"emergency stop\" command byte" },
        { "prepare stream", decode_outcome<PrepareStream>, hex("70"),
            "invalid \"prepare stream\" command byte" },
        { "clear emergency stop", decode_outcome<ClearEmergencyStop>, hex("63"),
            "invalid \"clear emergency stop\" command byte" },
        { "data", decode_outcome<Data>, concat(hex("64 01 00"), example_point_bytes),
            "invalid \"data\" command byte" },
        { "ping", decode_outcome<Ping>, hex("3F"), "invalid \"ping\" command byte" },
        { "stop", decode_outcome<Stop>, hex("73"), "invalid \"stop\" command byte" },
        { "begin", decode_outcome<Begin>, hex("62 E8 03 30 75 00 00"),
            "invalid \"begin\" command byte" },
        { "point rate", decode_outcome<PointRate>, hex("74 A0 86 01 00"),
            "invalid \"queue change\" command byte" },
    };
    return rows;
}

TEST(Commands, WrongOpcodesFromTheExamples)
{
    struct Row {
        std::string name;
        Decoder decoder;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    static const Row rows[] = {
        { "0x71 as prepare stream", decode_outcome<PrepareStream>, hex("71"),
            "invalid \"prepare stream\" command byte" },
        { "0x01 as emergency stop", decode_outcome<EmergencyStop>, hex("01"),
            "invalid \"emergency stop\" command byte" },
        { "a point-rate payload behind 0x71", decode_outcome<PointRate>, hex("71 A0 86 01 00"),
            "invalid \"queue change\" command byte" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = row.decoder(row.bytes);
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(*outcome.error, (io::Error { io::ErrorKind::InvalidData, row.message }));
    }
}

TEST(Commands, EveryWrongOpcodeIsInvalidDataAndNothingMoreIsRead)
{
    for (const WrongOpcodeRow& row : wrong_opcode_rows()) {
        SCOPED_TRACE(row.name);
        // The valid encoding must decode, or the rows below prove nothing.
        ASSERT_FALSE(row.decoder(row.valid).error);
        for (int opcode = 0; opcode <= 0xFF; ++opcode) {
            // Each decoder accepts the first byte of its own valid encoding; the emergency stop
            // alone also accepts 0xFF.
            const bool accepted
                = opcode == row.valid[0] || (row.name == "emergency stop" && opcode == 0xFF);
            if (accepted)
                continue;
            SCOPED_TRACE(opcode);
            // Everything behind the opcode stays valid and complete, so the opcode is the only
            // thing that can cause the error.
            std::vector<std::uint8_t> bytes = row.valid;
            bytes[0] = static_cast<std::uint8_t>(opcode);
            const Outcome outcome = row.decoder(bytes);
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, (io::Error { io::ErrorKind::InvalidData, row.message }));
            // The payload is still unread after the rejection, which shows the opcode is checked
            // before any field is decoded.
            EXPECT_EQ(outcome.consumed, 1U);
        }
    }
}

TEST(Commands, EveryTruncatedCommandFailsWithUnexpectedEnd)
{
    struct Row {
        std::string name;
        Decoder decoder;
        std::vector<std::uint8_t> bytes;
    };
    static const Row rows[] = {
        { "prepare stream", decode_outcome<PrepareStream>, hex("70") },
        { "begin", decode_outcome<Begin>, hex("62 E8 03 30 75 00 00") },
        { "point rate", decode_outcome<PointRate>, hex("74 A0 86 01 00") },
        { "data without points", decode_outcome<Data>, hex("64 00 00") },
        { "data with three points", decode_outcome<Data>,
            concat(concat(concat(hex("64 03 00"), example_point_bytes), distinct_point_bytes),
                example_point_bytes) },
        { "stop", decode_outcome<Stop>, hex("73") },
        { "emergency stop", decode_outcome<EmergencyStop>, hex("00") },
        { "emergency stop, other opcode", decode_outcome<EmergencyStop>, hex("FF") },
        { "clear emergency stop", decode_outcome<ClearEmergencyStop>, hex("63") },
        { "ping", decode_outcome<Ping>, hex("3F") },
        { "point", decode_outcome<DacPoint>, distinct_point_bytes },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole encoding has to decode first; otherwise the shorter ones could be failing for
        // a reason other than their length.
        ASSERT_FALSE(row.decoder(row.bytes).error);
        // Runs from no input at all up to one byte short. With three points that is 0 to 56 of 57
        // bytes, including cuts on a point boundary: at 21 bytes the first point is complete, yet
        // the command must fail because the count says three.
        for (std::size_t length = 0; length < row.bytes.size(); ++length) {
            SCOPED_TRACE("first " + std::to_string(length) + " bytes");
            const Outcome outcome = row.decoder(std::span(row.bytes).first(length));
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, end_of_input());
        }
    }
}

TEST(Commands, TruncatedPayloadsFailInReadFields)
{
    const auto begin = hex("E8 03 30 75 00 00");
    const auto rate = hex("A0 86 01 00");
    const auto data = concat(hex("01 00"), example_point_bytes);
    for (std::size_t length = 0; length < begin.size(); ++length) {
        ByteReader reader { std::span(begin).first(length) };
        auto r = Begin::read_fields(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
    for (std::size_t length = 0; length < rate.size(); ++length) {
        ByteReader reader { std::span(rate).first(length) };
        auto r = PointRate::read_fields(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
    // Covers a cut inside the count as well as one inside the point, and both must report the same
    // error.
    for (std::size_t length = 0; length < data.size(); ++length) {
        ByteReader reader { std::span(data).first(length) };
        auto r = Data::read_fields(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
    // The count takes two bytes, so only lengths 0 and 1 are too short for it.
    for (std::size_t length = 0; length < 2; ++length) {
        ByteReader reader { std::span(data).first(length) };
        auto r = Data::read_n_points(reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }
}

TEST(Commands, ADataCommandShortOfPointsDeliversNone)
{
    // The header announces two points and only one follows. The caller gets an error, not a
    // shorter list.
    auto data = decode<Data>(concat(hex("64 02 00"), example_point_bytes));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), end_of_input());

    // Read into a caller's sequence, the points decoded before the failure are not kept either.
    ByteReader reader(example_point_bytes);
    std::vector<DacPoint> points { distinct_point };
    auto r = Data::read_points(reader, 2, points);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), end_of_input());
    // What the caller had before the call must survive, so a failed read may neither clear the
    // sequence nor leave it longer.
    EXPECT_EQ(points, std::vector { distinct_point });
}

TEST(Commands, ReadPointsWithACountBeyondAnyMemoryFails)
{
    // 18 times this count wraps around to 2 in a 64-bit size: the count must not be trusted to
    // compute the length of the run.
    const std::size_t count = (std::numeric_limits<std::size_t>::max() - 15) / DacPoint::SIZE + 1;
    static_assert(sizeof(std::size_t) == 8);
    ASSERT_EQ(count * DacPoint::SIZE, 2U);
    // Exactly as many bytes as the wrapped product, so comparing that product with the bytes
    // remaining would let the count through.
    const auto bytes = hex("01 02");
    ByteReader reader(bytes);
    std::vector<DacPoint> points { distinct_point };
    auto r = Data::read_points(reader, count, points);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), end_of_input());
    EXPECT_EQ(points, std::vector { distinct_point });
}

// A byte source that has nothing but `read_exact`, like a stream socket would, so that decoding
// goes through the record-by-record path instead of taking a whole run from memory.
class StreamReader {
public:
    explicit StreamReader(std::span<const std::uint8_t> bytes)
        : m_reader(bytes)
    {
    }

    // Forwards to a `ByteReader`, so running short gives the same `end_of_input` error as reading
    // from memory, and the tests can expect one error for both paths.
    [[nodiscard]] io::Result<void> read_exact(std::span<std::uint8_t> out)
    {
        return m_reader.read_exact(out);
    }

private:
    ByteReader m_reader;
};

// Confirms that `read_exact` is all a source must have. If the concept came to demand more, such
// as `take`, this class would stop compiling here.
static_assert(ByteSource<StreamReader>);

TEST(Commands, DataDecodesFromAStreamReader)
{
    const auto bytes = concat(concat(hex("64 02 00"), example_point_bytes), distinct_point_bytes);
    StreamReader reader(bytes);
    auto data = Data::read_from_bytes(reader);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->points, (std::vector { example_point, distinct_point }));

    // The same prefixes as for reading from memory, this time through the point-by-point path,
    // where a cut on a point boundary shows up only when the next point is requested.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        StreamReader short_reader { std::span(bytes).first(length) };
        auto r = Data::read_from_bytes(short_reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), end_of_input());
    }

    // One full point, then nothing. The first of the two can be decoded before the failure, so
    // this path has to drop it again to leave the caller's sequence as it was.
    StreamReader short_reader(example_point_bytes);
    std::vector<DacPoint> points { distinct_point };
    auto r = Data::read_points(short_reader, 2, points);
    ASSERT_FALSE(r);
    EXPECT_EQ(points, std::vector { distinct_point });
}

TEST(Commands, DataSizesItsPointSequenceOnceFromTheCount)
{
    // 08 07 announces 0x0708, or 1800 points, and the loop supplies that many.
    std::vector<std::uint8_t> bytes = hex("64 08 07");
    for (std::size_t n = 0; n < 1800; ++n)
        bytes.insert(bytes.end(), distinct_point_bytes.begin(), distinct_point_bytes.end());
    // A sequence grown point by point would end with room for more than it holds.
    {
        ByteReader reader(bytes);
        auto data = Data::read_from_bytes(reader);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->points.size(), 1800U);
        // Doubling from one element would end at a capacity of 2048, so an equal size and capacity
        // points to a single reservation from the count.
        EXPECT_EQ(data->points.capacity(), 1800U);
    }
    {
        // A stream cannot say how many bytes remain, so here the reservation has to come from the
        // count alone.
        StreamReader reader(bytes);
        auto data = Data::read_from_bytes(reader);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->points.size(), 1800U);
        EXPECT_EQ(data->points.capacity(), 1800U);
    }
}

TEST(Commands, Encodings)
{
    struct Row {
        std::string name;
        std::vector<std::uint8_t> encoded;
        std::vector<std::uint8_t> bytes;
    };
    // `Data` and `DataRef` are both built from these points, and their rows expect identical
    // bytes.
    const std::vector<DacPoint> two_points { example_point, distinct_point };
    const Row rows[] = {
        { "prepare stream", encoded(PrepareStream {}), hex("70") },
        { "begin", encoded(Begin { 1000, 30000 }), hex("62 E8 03 30 75 00 00") },
        { "point rate", encoded(PointRate { 100000 }), hex("74 A0 86 01 00") },
        { "data without points", encoded(Data {}), hex("64 00 00") },
        { "data with two points", encoded(Data { two_points }),
            concat(concat(hex("64 02 00"), example_point_bytes), distinct_point_bytes) },
        { "data referring to two points", encoded(DataRef { two_points }),
            concat(concat(hex("64 02 00"), example_point_bytes), distinct_point_bytes) },
        { "stop", encoded(Stop {}), hex("73") },
        { "emergency stop", encoded(EmergencyStop {}), hex("00") },
        { "clear emergency stop", encoded(ClearEmergencyStop {}), hex("63") },
        { "ping", encoded(Ping {}), hex("3F") },
        { "point", encoded(distinct_point), distinct_point_bytes },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.encoded, row.bytes);
    }
}

TEST(Commands, EmergencyStopFromEitherOpcodeEncodesAsZero)
{
    auto stop = decode<EmergencyStop>(hex("FF"));
    ASSERT_TRUE(stop);
    // Which of the two opcodes was read is not remembered, so FF comes back as 00.
    EXPECT_EQ(encoded(*stop), hex("00"));
}

// Tries each buffer size that is too small, from 0 to 38 of the 39 bytes. A field or point that
// does not fit must leave no part of itself behind.
TEST(Commands, EncodingDataIntoAShortBufferKeepsWholeFieldsOnly)
{
    const Data data { { example_point, distinct_point } };
    const auto full = encoded(data);
    // Header fields of 1 and 2 bytes, then whole points.
    const std::vector<std::size_t> ends { 1, 3, 21, 39 };
    for (std::size_t room = 0; room < full.size(); ++room) {
        SCOPED_TRACE(room);
        std::vector<std::uint8_t> buffer(room, 0xAA);
        ByteWriter writer(buffer);
        auto r = data.write_to_bytes(writer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), writer_full());
        std::size_t kept = 0;
        // The ends rise, so the last one that fits wins. Room for 20 bytes keeps 3, because the
        // first point would need 21; room for 21 keeps all of them.
        for (const std::size_t end : ends) {
            if (end <= room)
                kept = end;
        }
        EXPECT_EQ(writer.position(), kept);
        EXPECT_EQ(to_vector(writer.written()),
            std::vector(full.begin(), full.begin() + static_cast<long>(kept)));
    }
}

TEST(Commands, EncodingMorePointsThanTheCountHoldsFails)
{
    // One more than a 16-bit count can hold; cut to 16 bits it would be announced as 0 points.
    const std::vector<DacPoint> points(65536);
    VectorWriter writer;
    auto r = DataRef { points }.write_to_bytes(writer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, io::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "too many points for one data command");
    // The check comes before the header is written, so the output holds no half command and the
    // same writer can be used again below.
    EXPECT_TRUE(writer.bytes().empty());

    const std::vector<DacPoint> most(65535);
    ASSERT_TRUE(DataRef { most }.write_to_bytes(writer));
    EXPECT_EQ(writer.bytes().size(), Data::size_for(65535));
}

// Supplies random points and data commands, both as records and as raw bytes, for the two
// round-trip tests.
class CommandRoundTrip : public RandomRecords {
protected:
    CommandRoundTrip()
        : RandomRecords(20240602)
    {
    }

    DacPoint random_point()
    {
        return DacPoint {
            .control = random_uint<std::uint16_t>(),
            .x = static_cast<std::int16_t>(random_uint<std::uint16_t>()),
            .y = static_cast<std::int16_t>(random_uint<std::uint16_t>()),
            .i = random_uint<std::uint16_t>(),
            .r = random_uint<std::uint16_t>(),
            .g = random_uint<std::uint16_t>(),
            .b = random_uint<std::uint16_t>(),
            .u1 = random_uint<std::uint16_t>(),
            .u2 = random_uint<std::uint16_t>(),
        };
    }

    Data random_data()
    {
        Data data;
        // Both bounds are included, so commands without points occur too.
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 40)(m_random);
        for (std::size_t n = 0; n < count; ++n)
            data.points.push_back(random_point());
        return data;
    }

    std::vector<std::uint8_t> random_data_bytes()
    {
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 40)(m_random);
        // Any 18 bytes form a valid point, so the payload can stay random; only the three header
        // bytes are overwritten to make the command decodable.
        std::vector<std::uint8_t> bytes = random_bytes(Data::size_for(count));
        bytes[0] = Data::OPCODE;
        // The count is at most 40 and fits the low byte, which is why the high byte is simply 0.
        // Raising the limit above 255 would require splitting the count over both bytes.
        bytes[1] = static_cast<std::uint8_t>(count);
        bytes[2] = 0;
        return bytes;
    }

    static constexpr int ROUNDS = 2000;
};

TEST_F(CommandRoundTrip, EncodeThenDecode)
{
    // These commands carry no fields, so a single pass covers them; the ones with fields are
    // repeated with new values each round.
    expect_round_trips(PrepareStream {});
    expect_round_trips(Stop {});
    expect_round_trips(EmergencyStop {});
    expect_round_trips(ClearEmergencyStop {});
    expect_round_trips(Ping {});
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        expect_round_trips(Begin { random_uint<std::uint16_t>(), random_uint<std::uint32_t>() });
        expect_round_trips(PointRate { random_uint<std::uint32_t>() });
        expect_round_trips(random_point());
        expect_round_trips(random_data());
    }
}

// Starting from bytes shows that decoding drops or alters nothing on the wire, which starting from
// records cannot show. The emergency stop is not included: its FF form is encoded as 00 and would
// not come back unchanged.
TEST_F(CommandRoundTrip, DecodeThenEncode)
{
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto begin = random_bytes(Begin::SIZE);
        // A random first byte would nearly always be rejected as a wrong opcode, so it is
        // replaced; the rest stays random.
        begin[0] = Begin::OPCODE;
        expect_bytes_round_trip<Begin>(begin);
        auto rate = random_bytes(PointRate::SIZE);
        rate[0] = PointRate::OPCODE;
        expect_bytes_round_trip<PointRate>(rate);
        // A point has no opcode, so all of its bytes can be random.
        expect_bytes_round_trip<DacPoint>(random_bytes(DacPoint::SIZE));
        expect_bytes_round_trip<Data>(random_data_bytes());
    }
}

}
}
