// Feeds arbitrary bytes to every decoder of the protocol library. Nothing may crash, every failure
// must be one of the two errors a byte buffer can give, and every success must encode back to
// exactly the bytes it consumed.

#include "check.h"

#include <quorvane/dac.h>
#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace quorvane;
using namespace quorvane::protocol;
using namespace quorvane::protocol::command;

using Bytes = std::span<const std::uint8_t>;

bool same(Bytes a, Bytes b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A byte source with nothing but `read_exact`, as a stream socket would be: decoders take their
// point-by-point path through it instead of one run from memory.
class StreamReader {
public:
    explicit StreamReader(Bytes bytes)
        : m_reader(bytes)
    {
    }

    [[nodiscard]] io::Result<void> read_exact(std::span<std::uint8_t> out)
    {
        return m_reader.read_exact(out);
    }

    [[nodiscard]] std::size_t position() const { return m_reader.position(); }

private:
    ByteReader m_reader;
};

// What a record encodes to, through a growing writer and through a fixed buffer of exactly that
// size; one byte less must fail with the fixed writer's error.
template <typename T> std::vector<std::uint8_t> encode_checked(const T& record)
{
    VectorWriter grown;
    CHECK(record.write_to_bytes(grown));
    std::vector<std::uint8_t> bytes = grown.take();

    std::vector<std::uint8_t> fixed(bytes.size());
    ByteWriter writer(fixed);
    CHECK(write_bytes(writer, record));
    CHECK(writer.position() == bytes.size());
    CHECK(fixed == bytes);

    if (!bytes.empty()) {
        std::vector<std::uint8_t> short_buffer(bytes.size() - 1);
        ByteWriter short_writer(short_buffer);
        auto r = write_bytes(short_writer, &record);
        CHECK(!r);
        CHECK(r.error().kind == io::ErrorKind::WriteZero);
        CHECK(same(short_writer.written(), Bytes(bytes).first(short_writer.position())));
    }
    return bytes;
}

bool is_end_of_input(const io::Error& error)
{
    return error.kind == io::ErrorKind::UnexpectedEof
        && error.message == "failed to fill whole buffer";
}

template <typename T> bool is_wrong_opcode(const io::Error& error)
{
    return error.kind == io::ErrorKind::InvalidData
        && error.message == "invalid \"" + std::string(T::LABEL) + "\" command byte";
}

// Decodes a command from the start of `input`. A success must have consumed exactly the command's
// size and encode back to those bytes; a failure must be a short input or a wrong first byte.
template <typename T> void check_command(Bytes input)
{
    ByteReader reader(input);
    auto command = T::read_from_bytes(reader);
    if (!command) {
        const bool wrong_opcode = is_wrong_opcode<T>(command.error());
        CHECK(wrong_opcode || is_end_of_input(command.error()));
        if (wrong_opcode)
            CHECK(reader.position() == 1);
        return;
    }
    const Bytes consumed = input.first(reader.position());
    const std::vector<std::uint8_t> encoded = encode_checked(*command);
    if constexpr (std::is_same_v<T, EmergencyStop>) {
        // The decoder accepts both opcodes; the encoder writes 0x00.
        CHECK(consumed.size() == 1 && (consumed[0] == 0x00 || consumed[0] == 0xFF));
        CHECK(encoded == std::vector<std::uint8_t> { 0x00 });
    } else {
        CHECK(consumed.size() == T::SIZE);
        CHECK(same(encoded, consumed));
    }
}

void check_data(Bytes input)
{
    ByteReader reader(input);
    auto data = Data::read_from_bytes(reader);

    // The point-by-point path must agree with the one-run path in every outcome.
    StreamReader stream(input);
    auto streamed = Data::read_from_bytes(stream);
    CHECK(data.has_value() == streamed.has_value());

    if (!data) {
        CHECK(streamed.error() == data.error());
        CHECK(is_wrong_opcode<Data>(data.error()) || is_end_of_input(data.error()));
        return;
    }
    CHECK(*streamed == *data);
    CHECK(stream.position() == reader.position());
    const Bytes consumed = input.first(reader.position());
    CHECK(consumed.size() == Data::size_for(data->points.size()));
    CHECK(same(encode_checked(*data), consumed));
    CHECK(same(encode_checked(DataRef { data->points }), consumed));
    CHECK(data->points.capacity() == data->points.size());
}

void check_point(Bytes input)
{
    ByteReader reader(input);
    auto point = DacPoint::read_from_bytes(reader);
    if (!point) {
        CHECK(is_end_of_input(point.error()));
        CHECK(input.size() < DacPoint::SIZE);
        return;
    }
    CHECK(reader.position() == DacPoint::SIZE);
    CHECK(same(encode_checked(*point), input.first(DacPoint::SIZE)));
    const auto control = dac::PointControl::from_bits(point->control);
    CHECK(control.has_value() == ((point->control & 0x7FFF) == 0));
}

// The records the DAC sends, decoded as a client would; a success also goes through the typed
// status model.
template <typename T> void check_record(Bytes input)
{
    ByteReader reader(input);
    auto record = T::read_from_bytes(reader);
    if (!record) {
        CHECK(is_end_of_input(record.error()));
        CHECK(input.size() < T::SIZE);
        CHECK(reader.position() == 0);
        return;
    }
    CHECK(reader.position() == T::SIZE);
    CHECK(same(encode_checked(*record), input.first(T::SIZE)));
    CHECK(same(encode(*record), input.first(T::SIZE)));
}

void check_status(Bytes input)
{
    check_record<DacStatus>(input);
    ByteReader reader(input);
    auto wire = DacStatus::read_from_bytes(reader);
    if (!wire)
        return;
    auto status = dac::Status::from_protocol(*wire);
    if (!status) {
        const std::string_view text = dac::to_string(status.error());
        CHECK(!text.empty() && text != "UnknownProtocolError");
        return;
    }
    const protocol::DacStatus back = status->to_protocol();
    protocol::DacStatus expected = *wire;
    if (expected.source == 0)
        expected.source_flags = 0;
    CHECK(back == expected);
    CHECK(dac::Status::from_protocol(back) == *status);
}

// Decodes a run of commands one after the other, choosing each decoder by the first byte (0xFF the
// emergency stop's, which takes it), until the input ends or a byte starts no command.
void check_command_stream(Bytes input)
{
    std::size_t offset = 0;
    while (offset < input.size()) {
        const Bytes rest = input.subspan(offset);
        ByteReader reader(rest);
        const CommandKind kind = decoder_kind(rest[0]);
        if (kind == CommandKind::Unknown)
            return;
        const bool decoded = read_command(kind, reader).has_value();
        if (kind == CommandKind::Data) {
            // The connection learns the command's length from the two count bytes first.
            ByteReader count_reader(rest.subspan(1));
            auto count = Data::read_n_points(count_reader);
            CHECK(decoded == (count && rest.size() >= Data::size_for(*count)));
        }
        if (!decoded)
            return;
        CHECK(reader.position() > 0);
        offset += reader.position();
    }
}

}

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer calls it by this name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, size);
    check_command<PrepareStream>(input);
    check_command<Begin>(input);
    check_command<PointRate>(input);
    check_command<Stop>(input);
    check_command<EmergencyStop>(input);
    check_command<ClearEmergencyStop>(input);
    check_command<Ping>(input);
    check_data(input);
    check_point(input);
    check_status(input);
    check_record<DacBroadcast>(input);
    check_record<DacResponse>(input);
    check_command_stream(input);
    return 0;
}
