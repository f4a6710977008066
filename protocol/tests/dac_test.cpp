/*
 * Checks the typed DAC values of `quorvane::dac` against the raw records of the wire protocol:
 * status, data source, flag sets, MAC address and the addressed DAC. Most tests send a table or a
 * whole range of values through a `from_` or `parse` function and compare the result or the error
 * with what they expect. Accepted values are then often converted back, which shows whether
 * anything was lost. The one loss the tests expect is that of the source flags of network
 * streaming, which come back as zero. The tests share no mutable state, so they can run in any
 * order.
 */
#include <quorvane/dac.h>
#include <quorvane/protocol.h>
#include <quorvane_test_support/bytes.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::dac {

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest looks for this name.
void PrintTo(ProtocolError error, std::ostream* out)
{
    *out << to_string(error);
}

namespace {

using protocol::DacStatus;
using Conversion = std::expected<Status, ProtocolError>;

// `Status` has to stay copyable as plain bytes, so giving it a member that owns memory, such as a
// string, stops the build here.
static_assert(std::is_trivially_copyable_v<Status>);
static_assert(std::is_copy_constructible_v<Addressed>);
// One byte each, the width of `light_engine_state` and `playback_state` in the wire record.
static_assert(sizeof(LightEngine) == 1 && sizeof(Playback) == 1);

TEST(Status, TheAllZeroStatusConverts)
{
    const Conversion status = Status::from_protocol(DacStatus {});
    // An assertion rather than an expectation, because the lines below dereference the result and
    // must not run on an error.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->protocol, 0);
    EXPECT_EQ(status->light_engine, LightEngine::Ready);
    EXPECT_EQ(status->playback, Playback::Idle);
    EXPECT_EQ(status->data_source, DataSource(DataSource::NetworkStreaming {}));
    EXPECT_EQ(status->light_engine_flags.bits(), 0);
    EXPECT_EQ(status->playback_flags.bits(), 0);
    EXPECT_EQ(status->buffer_fullness, 0);
    EXPECT_EQ(status->point_rate, 0U);
    EXPECT_EQ(status->point_count, 0U);
    // The member defaults of `Status` must agree with a zeroed wire record. The rows of the
    // `Conversions` test lean on this, since they name only the fields that differ from zero.
    EXPECT_EQ(*status, Status {});
    EXPECT_EQ(protocol::encode(status->to_protocol()), (std::array<std::uint8_t, 20> {}));
}

TEST(Status, TheInitialStatusIsAllZeroAndReadsAsReadyAndIdle)
{
    // One function gives the wire form and the other the typed form. The last line converts the
    // typed one back, so the two cannot drift apart.
    EXPECT_EQ(initial_status(), DacStatus {});
    const Status status = initial_dac_status();
    EXPECT_EQ(status.light_engine, LightEngine::Ready);
    EXPECT_EQ(status.playback, Playback::Idle);
    EXPECT_EQ(status.data_source, DataSource(DataSource::NetworkStreaming {}));
    EXPECT_EQ(status.to_protocol(), DacStatus {});
}

TEST(Status, Conversions)
{
    struct Row {
        std::string name;
        DacStatus wire;
        Conversion expected;
    };
    // Fields that a row leaves out are zero, and zero is valid for each of them, so a row with one
    // bad field can fail only at that field. The row "light engine first" breaks two fields, state
    // 4 and playback 3, and expects the error of the light engine.
    const Row rows[] = {
        { "network streaming ignores any source flags",
            DacStatus { .source = 0, .source_flags = 0xFFFF }, Status {} },
        { "ILDA playback repeating", DacStatus { .source = 1, .source_flags = 0x0001 },
            Status { .data_source = DataSource::IldaPlayback { IldaPlaybackFlags::REPEAT } } },
        { "ILDA playback playing", DacStatus { .source = 1, .source_flags = 0x0000 },
            Status { .data_source = DataSource::IldaPlayback { IldaPlaybackFlags::PLAYING } } },
        { "ILDA playback with an unknown flag", DacStatus { .source = 1, .source_flags = 0x0002 },
            std::unexpected(ProtocolError::UnknownDataSource) },
        { "internal generator playing", DacStatus { .source = 2, .source_flags = 0x0000 },
            Status { .data_source = DataSource::
                         InternalAbstractGenerator { InternalAbstractGeneratorFlags::PLAYING } } },
        { "internal generator with a flag", DacStatus { .source = 2, .source_flags = 0x0001 },
            std::unexpected(ProtocolError::UnknownDataSource) },
        { "source 3 without flags", DacStatus { .source = 3 },
            std::unexpected(ProtocolError::UnknownDataSource) },
        { "source 3 with flags", DacStatus { .source = 3, .source_flags = 0x0001 },
            std::unexpected(ProtocolError::UnknownDataSource) },
        { "source 255", DacStatus { .source = 255, .source_flags = 0xFFFF },
            std::unexpected(ProtocolError::UnknownDataSource) },
        { "light engine first", DacStatus { .light_engine_state = 4, .playback_state = 3 },
            std::unexpected(ProtocolError::UnknownLightEngineState) },
        { "emergency stop", DacStatus { .light_engine_state = 3 },
            Status { .light_engine = LightEngine::EmergencyStop } },
        { "warm-up", DacStatus { .light_engine_state = 1 },
            Status { .light_engine = LightEngine::Warmup } },
        { "cool-down", DacStatus { .light_engine_state = 2 },
            Status { .light_engine = LightEngine::Cooldown } },
        { "prepared", DacStatus { .playback_state = 1 },
            Status { .playback = Playback::Prepared } },
        { "playing", DacStatus { .playback_state = 2 }, Status { .playback = Playback::Playing } },
        { "playback state 3", DacStatus { .playback_state = 3 },
            std::unexpected(ProtocolError::UnknownPlaybackState) },
        { "all light engine flags", DacStatus { .light_engine_flags = 0x003F },
            Status { .light_engine_flags = LightEngineFlags::all() } },
        { "an unknown light engine flag", DacStatus { .light_engine_flags = 0x0040 },
            std::unexpected(ProtocolError::UnknownLightEngineFlags) },
        { "all playback flags", DacStatus { .playback_flags = 0x0007 },
            Status { .playback_flags = PlaybackFlags::all() } },
        { "an unknown playback flag", DacStatus { .playback_flags = 0x0008 },
            std::unexpected(ProtocolError::UnknownPlaybackFlags) },
        { "valid playback state, invalid playback flags",
            DacStatus { .light_engine_state = 3,
                .playback_state = 2,
                .source = 1,
                .light_engine_flags = 0x003F,
                .playback_flags = 0x8000,
                .source_flags = 1 },
            std::unexpected(ProtocolError::UnknownPlaybackFlags) },
        { "plain fields are copied",
            DacStatus {
                .protocol = 7, .buffer_fullness = 1800, .point_rate = 30000, .point_count = 513 },
            Status {
                .protocol = 7, .buffer_fullness = 1800, .point_rate = 30000, .point_count = 513 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares both outcomes at once: two values must be equal, two errors must be equal, and
        // a value does not equal an error.
        EXPECT_EQ(Status::from_protocol(row.wire), row.expected);
    }
}

TEST(Status, ChecksRunInWireOrderAndTheFirstFailureWins)
{
    // One bit per step that is made to fail; every combination of failing steps is tried.
    const ProtocolError order[] = {
        ProtocolError::UnknownLightEngineState,
        ProtocolError::UnknownPlaybackState,
        ProtocolError::UnknownDataSource,
        ProtocolError::UnknownLightEngineFlags,
        ProtocolError::UnknownPlaybackFlags,
    };
    // Starts at 1 because with no step failing there is no error to expect, and the zero count of
    // 0 would index past the end of `order`. The values 1 to 31 are the non-empty combinations of
    // five bits.
    for (unsigned failing = 1; failing < 32; ++failing) {
        SCOPED_TRACE(failing);
        // Valid as it stands, with a nonzero value in each checked field, so an error can come
        // only from a step that is broken below.
        DacStatus wire { .light_engine_state = 2,
            .playback_state = 1,
            .source = 1,
            .light_engine_flags = 0x0021,
            .playback_flags = 0x0005,
            .source_flags = 1 };
        if (failing & 1U)
            wire.light_engine_state = 4;
        if (failing & 2U)
            wire.playback_state = 0x80;
        // The source stays 1, which is valid by itself. Flags 3 hold the known bit 0x0001 and the
        // unknown bit 0x0002, and that makes the pair fail.
        if (failing & 4U)
            wire.source_flags = 3;
        // The valid 0x0021 with the unknown bit 0x0040 added.
        if (failing & 8U)
            wire.light_engine_flags = 0x0061;
        // Keeps the valid 0x0005 and adds a bit in the high byte, which a check of the low byte
        // alone would let through.
        if (failing & 16U)
            wire.playback_flags = 0x0105;
        // The lowest set bit is the earliest broken step. With `failing` at 12, binary 01100, the
        // source and the light engine flags are both bad; the count is 2 and `order[2]` is
        // `UnknownDataSource`.
        const int first = std::countr_zero(failing);
        EXPECT_EQ(Status::from_protocol(wire), std::unexpected(order[first]));
    }
}

TEST(Status, ToProtocolWritesEveryField)
{
    // No field is left at zero, so a field that `to_protocol` forgets shows up as a difference.
    const Status status {
        .protocol = 9,
        .light_engine = LightEngine::Cooldown,
        .playback = Playback::Playing,
        .data_source = DataSource::IldaPlayback { IldaPlaybackFlags::REPEAT },
        .light_engine_flags = LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT
            | LightEngineFlags::EMERGENCY_STOP_LOST_ETHERNET_LINK,
        .playback_flags = PlaybackFlags::SHUTTER_OPEN | PlaybackFlags::EMERGENCY_STOP,
        .buffer_fullness = 1234,
        .point_rate = 56789,
        .point_count = 0xDEADBEEF,
    };
    // The values stand in the order of the wire fields. `Cooldown` and `Playing` are both 2, and
    // ILDA playback is source 1 with its `REPEAT` bit in the seventh place. The flag words are the
    // unions 0x0002 | 0x0020 = 0x0022 and 0x0001 | 0x0004 = 0x0005.
    EXPECT_EQ(status.to_protocol(),
        (DacStatus { 9, 2, 2, 1, 0x0022, 0x0005, 0x0001, 1234, 56789, 0xDEADBEEF }));
}

TEST(Status, NetworkStreamingDropsItsSourceFlags)
{
    const DacStatus wire { .source = 0, .source_flags = 0xFFFF };
    const Conversion status = Status::from_protocol(wire);
    ASSERT_TRUE(status);
    // Flags that came in as 0xFFFF go out as 0, so wire to status and back is not an identity for
    // source 0. Code that forwards a status this way changes those two bytes.
    EXPECT_EQ(status->to_protocol(), DacStatus {});
}

TEST(Status, ProtocolErrorText)
{
    struct Row {
        ProtocolError error;
        std::string_view text;
    };
    // `PrintTo` writes the same texts, so they are also what a failed comparison of two errors
    // shows.
    static const Row rows[] = {
        { ProtocolError::UnknownLightEngineState, "UnknownLightEngineState" },
        { ProtocolError::UnknownPlaybackState, "UnknownPlaybackState" },
        { ProtocolError::UnknownDataSource, "UnknownDataSource" },
        { ProtocolError::UnknownLightEngineFlags, "UnknownLightEngineFlags" },
        { ProtocolError::UnknownPlaybackFlags, "UnknownPlaybackFlags" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(to_string(row.error), row.text);
    }
}

TEST(Status, RandomWireStatusesConvertBackUnchanged)
{
    // A fixed seed makes a failing round repeatable. The standard fixes the sequence of the engine
    // but not the mapping of the distribution, so another standard library may draw other values.
    std::mt19937 random { 20240603 };
    // Both ends are included: `uint(4)` gives 0 to 4, of which 4 is the one invalid light engine
    // state. The engine is captured by reference so that each call moves the same sequence on.
    auto uint = [&random](std::uint32_t max) {
        return std::uniform_int_distribution<std::uint32_t>(0, max)(random);
    };
    int converted = 0;
    for (int round = 0; round < 20000; ++round) {
        SCOPED_TRACE(round);
        // Small ranges around the valid values, so that both outcomes are common.
        const DacStatus wire {
            .protocol = static_cast<std::uint8_t>(uint(255)),
            .light_engine_state = static_cast<std::uint8_t>(uint(4)),
            .playback_state = static_cast<std::uint8_t>(uint(3)),
            .source = static_cast<std::uint8_t>(uint(3)),
            .light_engine_flags = static_cast<std::uint16_t>(uint(0x40)),
            .playback_flags = static_cast<std::uint16_t>(uint(0x8)),
            .source_flags = static_cast<std::uint16_t>(uint(2)),
            .buffer_fullness = static_cast<std::uint16_t>(uint(0xFFFF)),
            .point_rate = uint(0xFFFFFFFF),
            .point_count = uint(0xFFFFFFFF),
        };
        const Conversion status = Status::from_protocol(wire);
        // States the rules again without calling the code under test. A plain `<=` is enough for
        // the flags because the named bits are contiguous from bit 0: the values up to 0x3F are
        // exactly the combinations of the six light engine bits.
        const bool valid = wire.light_engine_state <= 3 && wire.playback_state <= 2
            && (wire.source == 0 || (wire.source == 1 && wire.source_flags <= 1)
                || (wire.source == 2 && wire.source_flags == 0))
            && wire.light_engine_flags <= 0x3F && wire.playback_flags <= 7;
        ASSERT_EQ(status.has_value(), valid);
        if (!status)
            continue;
        ++converted;
        // The record must come back as it was sent, except that source 0 gives up its flags.
        DacStatus expected = wire;
        if (wire.source == 0)
            expected.source_flags = 0;
        EXPECT_EQ(status->to_protocol(), expected);
        // A second trip starts from the normalised record, so here the typed values must agree
        // even for network streaming.
        EXPECT_EQ(Status::from_protocol(status->to_protocol()), *status);
    }
    // Keeps the test from passing with hardly any valid records. The chances are 4/5 for the light
    // engine, 3/4 for playback, 1/2 for the source with its flags, 64/65 and 8/9 for the flag
    // words, together about 0.26, or some 5250 of the 20000 rounds.
    EXPECT_GT(converted, 1000);
}

TEST(LightEngine, WireValues)
{
    // The counter is an `int` because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int value = 0; value <= 0xFF; ++value) {
        SCOPED_TRACE(value);
        const auto engine = light_engine_from_protocol(static_cast<std::uint8_t>(value));
        ASSERT_EQ(engine.has_value(), value <= 3);
        if (engine) {
            EXPECT_EQ(to_protocol(*engine), value);
        }
    }
    // The loop above would also pass if two states were swapped in both directions, so each number
    // is tied to its name here.
    EXPECT_EQ(light_engine_from_protocol(0), LightEngine::Ready);
    EXPECT_EQ(light_engine_from_protocol(1), LightEngine::Warmup);
    EXPECT_EQ(light_engine_from_protocol(2), LightEngine::Cooldown);
    EXPECT_EQ(light_engine_from_protocol(3), LightEngine::EmergencyStop);
}

TEST(Playback, WireValues)
{
    // The same sweep as for the light engine, with one state fewer: 3 is already rejected.
    for (int value = 0; value <= 0xFF; ++value) {
        SCOPED_TRACE(value);
        const auto playback = playback_from_protocol(static_cast<std::uint8_t>(value));
        ASSERT_EQ(playback.has_value(), value <= 2);
        if (playback) {
            EXPECT_EQ(to_protocol(*playback), value);
        }
    }
    // As above, the round trip alone does not show which number belongs to which state.
    EXPECT_EQ(playback_from_protocol(0), Playback::Idle);
    EXPECT_EQ(playback_from_protocol(1), Playback::Prepared);
    EXPECT_EQ(playback_from_protocol(2), Playback::Playing);
}

TEST(DataSource, WireValues)
{
    using Wire = std::pair<std::uint8_t, std::uint16_t>;
    // The pair is the source byte followed by the source flags, the two wire fields that one
    // `DataSource` stands for.
    EXPECT_EQ(DataSource(DataSource::NetworkStreaming {}).to_protocol(), Wire(0, 0));
    EXPECT_EQ(DataSource(DataSource::IldaPlayback { IldaPlaybackFlags::REPEAT }).to_protocol(),
        Wire(1, 1));
    EXPECT_EQ(DataSource(DataSource::IldaPlayback { IldaPlaybackFlags::PLAYING }).to_protocol(),
        Wire(1, 0));
    // Without an argument the generator has empty flags, the one set that source 2 accepts.
    EXPECT_EQ(DataSource(DataSource::InternalAbstractGenerator {}).to_protocol(), Wire(2, 0));
    EXPECT_EQ(DataSource {}, DataSource(DataSource::NetworkStreaming {}));

    for (int source = 0; source <= 0xFF; ++source) {
        // Samples instead of all 65536 words: the empty set, the one known bit, an unknown bit
        // alone and beside the known one, the top bit, and all bits.
        for (const std::uint16_t flags : { 0x0000, 0x0001, 0x0002, 0x0003, 0x8000, 0xFFFF }) {
            SCOPED_TRACE(std::to_string(source) + ", " + std::to_string(flags));
            const auto converted
                = DataSource::from_protocol(static_cast<std::uint8_t>(source), flags);
            // Which flags are allowed depends on the source: 1 takes 0 or 1, 2 takes 0 alone, and
            // 0 takes anything.
            const bool valid
                = source == 0 || (source == 1 && flags <= 1) || (source == 2 && flags == 0);
            ASSERT_EQ(converted.has_value(), valid);
            if (!converted)
                continue;
            const Wire back = converted->to_protocol();
            EXPECT_EQ(back.first, source);
            // Source 0 accepts the flags but does not keep them, so 0xFFFF comes back as 0.
            EXPECT_EQ(back.second, source == 0 ? 0 : flags);
        }
    }
}

// Takes the table as a reference to an array so that its length is deduced, and calls the `name`
// overload for `T`. The expected text doubles as the trace, which tells the rows apart in a
// failure.
template <typename T, std::size_t N>
void expect_names(const std::pair<T, std::string_view> (&rows)[N])
{
    for (const auto& [value, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(name(value), text);
    }
}

// Each case by its own name, and a value that no case has as "unknown".
TEST(Names, EveryStateAndSourceByItsCaseName)
{
    // The cast makes 4, the first value after `EmergencyStop`, which an enum can hold although no
    // case has it.
    static const std::pair<LightEngine, std::string_view> light_engines[] = {
        { LightEngine::Ready, "Ready" },
        { LightEngine::Warmup, "Warmup" },
        { LightEngine::Cooldown, "Cooldown" },
        { LightEngine::EmergencyStop, "EmergencyStop" },
        { static_cast<LightEngine>(4), "unknown" },
    };
    expect_names(light_engines);
    static const std::pair<Playback, std::string_view> playbacks[] = {
        { Playback::Idle, "Idle" },
        { Playback::Prepared, "Prepared" },
        { Playback::Playing, "Playing" },
        { static_cast<Playback>(3), "unknown" },
    };
    expect_names(playbacks);
    // The rows are built from the case types of `DataSource` itself, so there is no number to cast
    // and no "unknown" row.
    static const std::pair<DataSource, std::string_view> sources[] = {
        { DataSource::NetworkStreaming {}, "NetworkStreaming" },
        { DataSource::IldaPlayback { IldaPlaybackFlags::REPEAT }, "IldaPlayback" },
        { DataSource::InternalAbstractGenerator {}, "InternalAbstractGenerator" },
    };
    expect_names(sources);
}

// Tries all 65536 words on one flag set. `all` is the mask of its named bits, written out by the
// caller so that it does not come from the code under test.
template <typename Flags> void expect_from_bits_exactly_within(std::uint16_t all)
{
    EXPECT_EQ(Flags::all().bits(), all);
    // The counter is wider than the bits it produces, since a 16-bit one would wrap at 0xFFFF and
    // never end the loop.
    for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
        const auto bits = static_cast<std::uint16_t>(value);
        const std::optional<Flags> flags = Flags::from_bits(bits);
        // Accepted only if no bit lies outside the mask. With a mask of 0x0007, 0x0005 leaves
        // nothing over and passes, while 0x0008 remains and fails. It asserts so that a wrong mask
        // ends the sweep at the first bad value instead of reporting thousands.
        ASSERT_EQ(flags.has_value(), (bits & ~all) == 0) << value;
        if (flags) {
            ASSERT_EQ(flags->bits(), bits) << value;
        }
    }
}

TEST(FlagSets, FromBitsAcceptsExactlyTheNamedBits)
{
    expect_from_bits_exactly_within<LightEngineFlags>(0x003F);
    expect_from_bits_exactly_within<PlaybackFlags>(0x0007);
    expect_from_bits_exactly_within<IldaPlaybackFlags>(0x0001);
    // A mask of 0 leaves one legal value, the empty set, so each of the other 65535 words must be
    // refused.
    expect_from_bits_exactly_within<InternalAbstractGeneratorFlags>(0x0000);
    expect_from_bits_exactly_within<PointControl>(0x8000);
}

TEST(FlagSets, Constants)
{
    // The sweep above checks only the union of the bits and would not notice two names with their
    // bits swapped. These lines pin each constant; the six light engine bits add up to the 0x003F
    // used there.
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND.bits(), 0x0001);
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT.bits(), 0x0002);
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE.bits(), 0x0004);
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE.bits(), 0x0008);
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE.bits(), 0x0010);
    EXPECT_EQ(LightEngineFlags::EMERGENCY_STOP_LOST_ETHERNET_LINK.bits(), 0x0020);
    EXPECT_EQ(PlaybackFlags::SHUTTER_OPEN.bits(), 0x0001);
    EXPECT_EQ(PlaybackFlags::UNDERFLOWED.bits(), 0x0002);
    EXPECT_EQ(PlaybackFlags::EMERGENCY_STOP.bits(), 0x0004);
    EXPECT_EQ(IldaPlaybackFlags::PLAYING.bits(), 0x0000);
    EXPECT_EQ(IldaPlaybackFlags::REPEAT.bits(), 0x0001);
    EXPECT_EQ(InternalAbstractGeneratorFlags::PLAYING.bits(), 0x0000);
    EXPECT_EQ(PointControl::CHANGE_RATE.bits(), 0x8000);
    // `PLAYING` has no bit of its own: it is the empty set.
    EXPECT_EQ(IldaPlaybackFlags::PLAYING, IldaPlaybackFlags {});
    EXPECT_EQ(LightEngineFlags {}.bits(), 0);
}

TEST(PointControl, FromBits)
{
    struct Row {
        std::uint16_t bits;
        bool valid;
    };
    // The known bit does not excuse an unknown one: 0x8001 is refused as a whole and not trimmed
    // to 0x8000.
    static const Row rows[] = {
        { 0x0000, true },
        { 0x8000, true },
        { 0x0001, false },
        { 0x8001, false },
        { 0x4000, false },
        { 0xFFFF, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        const auto control = PointControl::from_bits(row.bits);
        ASSERT_EQ(control.has_value(), row.valid);
        if (control) {
            EXPECT_EQ(control->bits(), row.bits);
        }
    }
    EXPECT_EQ(PointControl::from_bits(0x8000), PointControl::CHANGE_RATE);
}

TEST(MacAddress, KeepsTheByteOrder)
{
    // Six different bytes, so that a reversed or shifted copy cannot compare equal.
    const std::array<std::uint8_t, 6> bytes { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC };
    const MacAddress address(bytes);
    EXPECT_EQ(address.to_array(), bytes);
    // Relies on the implicit conversion to an array, so making that conversion explicit breaks the
    // build here.
    const std::array<std::uint8_t, 6> back = address;
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(MacAddress {}.to_array(), (std::array<std::uint8_t, 6> {}));
}

TEST(MacAddress, ReadsSixHexadecimalBytesWithOneSeparator)
{
    using Bytes = std::array<std::uint8_t, 6>;
    // Many of the bad texts have the same 17 characters as a good address, so a check of the
    // length alone would not refuse them. The sign, the space and the prefix are there because
    // common number parsers accept them: " 1" would read as 1. "123:45:67:89:AB:C" has six groups
    // and the right length, but its groups have the wrong widths.
    static const struct {
        const char* name;
        std::string_view text;
        std::optional<Bytes> expected;
    } rows[] = {
        { "colons", "12:34:56:78:9A:BC", Bytes { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC } },
        { "dashes, lower case", "02-00-5e-10-ab-cd", Bytes { 0x02, 0x00, 0x5E, 0x10, 0xAB, 0xCD } },
        { "mixed case", "aB:Cd:eF:01:23:45", Bytes { 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45 } },
        { "the extremes", "00:00:00:FF:ff:FF", Bytes { 0, 0, 0, 0xFF, 0xFF, 0xFF } },
        { "dots", "12.34.56.78.9A.BC", std::nullopt },
        { "no separators", "123456789ABC", std::nullopt },
        { "mixed separators", "12:34-56:78:9A:BC", std::nullopt },
        { "a separator doubled", "12::34:56:78:9A:B", std::nullopt },
        { "five groups", "12:34:56:78:9A", std::nullopt },
        { "seven groups", "12:34:56:78:9A:BC:DE", std::nullopt },
        { "a trailing separator", "12:34:56:78:9A:BC:", std::nullopt },
        { "nothing", "", std::nullopt },
        { "a letter past F", "12:34:56:78:9A:BG", std::nullopt },
        { "a hexadecimal prefix", "0x:12:34:56:78:9A", std::nullopt },
        { "a sign", "+1:34:56:78:9A:BC", std::nullopt },
        { "a space", " 1:34:56:78:9A:BC", std::nullopt },
        { "a byte past FF", "123:45:67:89:AB:C", std::nullopt },
        { "single digits", "1:2:3:4:5:6", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = MacAddress::parse(row.text);
        if (row.expected) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->to_array(), *row.expected);
        } else {
            ASSERT_FALSE(parsed);
            // The whole error is compared, kind and message, so rewording the message in the
            // parser means changing it here too. The message quotes the rejected text unchanged.
            EXPECT_EQ(parsed.error(),
                (io::Error { io::ErrorKind::InvalidInput,
                    "expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got '"
                        + std::string(row.text) + "'" }));
        }
    }
}

TEST(MacAddress, PrintsInUpperCaseWithColonsAndReadsBackTheSame)
{
    // The bytes below 0x10 show that a leading zero is printed, and 0xBC and 0xFF that the letters
    // are upper case.
    const MacAddress address({ 0x02, 0x00, 0x5E, 0x0A, 0xBC, 0xFF });
    EXPECT_EQ(to_string(address), "02:00:5E:0A:BC:FF");
    EXPECT_EQ(MacAddress::parse(to_string(address)), address);
    EXPECT_EQ(to_string(MacAddress {}), "00:00:00:00:00:00");
}

TEST(Addressed, GivesReadAndWriteAccessToItsDac)
{
    // The status is not given, so it starts from its defaults until the lines below write to it.
    Addressed addressed {
        .mac_address = MacAddress({ 1, 2, 3, 4, 5, 6 }),
        .dac = Dac { .hw_revision = 1,
            .sw_revision = 2,
            .buffer_capacity = 1800,
            .max_point_rate = 100000 },
    };
    EXPECT_EQ(addressed->buffer_capacity, 1800);
    // Written through `->` and, on the next line, through `*`, then read through the member `dac`.
    // This holds only if both operators give a reference to that member and not a copy.
    addressed->status.playback = Playback::Prepared;
    (*addressed).status.buffer_fullness = 17;
    EXPECT_EQ(addressed.dac.status.playback, Playback::Prepared);
    EXPECT_EQ(addressed.dac.status.buffer_fullness, 17);

    // The copy is const, so the next two lines compile only if both operators can also be used on
    // a const object.
    const Addressed copy = addressed;
    EXPECT_EQ(copy->max_point_rate, 100000U);
    EXPECT_EQ((*copy).status, addressed.dac.status);
    EXPECT_EQ(copy, addressed);
}

}
}
