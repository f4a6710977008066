#pragma once

// The records a client sends: the eight commands and the points of the data command.

#include <quorvane/protocol/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvane::protocol {

// One point of the drawing: 18 bytes on the wire, nine fields in this order.
struct DacPoint {
    static constexpr std::size_t SIZE = 18;

    std::uint16_t control { 0 };
    std::int16_t x { 0 };
    std::int16_t y { 0 };
    std::uint16_t i { 0 };
    std::uint16_t r { 0 };
    std::uint16_t g { 0 };
    std::uint16_t b { 0 };
    std::uint16_t u1 { 0 };
    std::uint16_t u2 { 0 };

    [[nodiscard]] static DacPoint decode(const std::uint8_t* bytes)
    {
        return DacPoint {
            .control = le::u16(bytes),
            .x = le::i16(bytes + 2),
            .y = le::i16(bytes + 4),
            .i = le::u16(bytes + 6),
            .r = le::u16(bytes + 8),
            .g = le::u16(bytes + 10),
            .b = le::u16(bytes + 12),
            .u1 = le::u16(bytes + 14),
            .u2 = le::u16(bytes + 16),
        };
    }

    void encode(std::uint8_t* bytes) const
    {
        le::put_u16(bytes, control);
        le::put_u16(bytes + 2, static_cast<std::uint16_t>(x));
        le::put_u16(bytes + 4, static_cast<std::uint16_t>(y));
        le::put_u16(bytes + 6, i);
        le::put_u16(bytes + 8, r);
        le::put_u16(bytes + 10, g);
        le::put_u16(bytes + 12, b);
        le::put_u16(bytes + 14, u1);
        le::put_u16(bytes + 16, u2);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<DacPoint> read_from_bytes(R& reader)
    {
        // One length check for the whole record fails exactly where the first short field would.
        std::array<std::uint8_t, SIZE> bytes {};
        if (auto r = reader.read_exact(bytes); !r)
            return std::unexpected(r.error());
        return decode(bytes.data());
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        std::array<std::uint8_t, SIZE> bytes;
        encode(bytes.data());
        return writer.write(bytes);
    }

    friend bool operator==(const DacPoint&, const DacPoint&) = default;
};

}

namespace quorvane::protocol::command {

namespace detail {

[[nodiscard]] io::Error invalid_command_byte(std::string_view label);

// Walks a run of encoded points and decodes each one as it is dereferenced, so that a vector can
// take a whole run with one range insertion. That is three times faster than appending point by
// point, where the compiler reloads the vector's end and capacity around every point because it
// cannot tell that the bytes copied do not alias them. Its category is forward (the run can be
// walked twice, which lets the vector count it first) although dereferencing yields a value.
class PointDecodingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DacPoint;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DacPoint;

    PointDecodingIterator() = default;
    explicit PointDecodingIterator(const std::uint8_t* bytes)
        : m_bytes(bytes)
    {
    }

    DacPoint operator*() const { return DacPoint::decode(m_bytes); }
    PointDecodingIterator& operator++()
    {
        m_bytes += DacPoint::SIZE;
        return *this;
    }
    PointDecodingIterator operator++(int)
    {
        PointDecodingIterator before = *this;
        m_bytes += DacPoint::SIZE;
        return before;
    }
    friend bool operator==(PointDecodingIterator, PointDecodingIterator) = default;

private:
    const std::uint8_t* m_bytes { nullptr };
};

template <ByteSource R>
[[nodiscard]] io::Result<void> read_opcode(R& reader, std::uint8_t opcode, std::string_view label)
{
    auto byte = read_u8(reader);
    if (!byte)
        return std::unexpected(byte.error());
    if (*byte != opcode)
        return std::unexpected(invalid_command_byte(label));
    return {};
}

// The five commands that are a single opcode byte.
template <typename Command, std::uint8_t Opcode> struct OpcodeOnly {
    static constexpr std::uint8_t OPCODE = Opcode;
    static constexpr std::size_t SIZE = 1;

    template <ByteSource R> [[nodiscard]] static io::Result<Command> read_from_bytes(R& reader)
    {
        if (auto r = read_opcode(reader, Opcode, Command::LABEL); !r)
            return std::unexpected(r.error());
        return Command {};
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        return write_u8(writer, Opcode);
    }

    friend bool operator==(const OpcodeOnly&, const OpcodeOnly&) = default;
};

}

// Every command carries two words for people: `LABEL`, which its decoder's error names it by, and
// `NAME`, the one word that reports and traces know it by.

struct PrepareStream : detail::OpcodeOnly<PrepareStream, 0x70> {
    static constexpr std::string_view LABEL = "prepare stream";
    static constexpr std::string_view NAME = "prepare";
};

struct Stop : detail::OpcodeOnly<Stop, 0x73> {
    static constexpr std::string_view LABEL = "stop";
    static constexpr std::string_view NAME = "stop";
};

struct ClearEmergencyStop : detail::OpcodeOnly<ClearEmergencyStop, 0x63> {
    static constexpr std::string_view LABEL = "clear emergency stop";
    static constexpr std::string_view NAME = "clear_emergency_stop";
};

struct Ping : detail::OpcodeOnly<Ping, 0x3F> {
    static constexpr std::string_view LABEL = "ping";
    static constexpr std::string_view NAME = "ping";
};

// The one command with two opcodes: its decoder takes both, its encoder writes 0x00.
struct EmergencyStop {
    static constexpr std::uint8_t OPCODE = 0x00;
    static constexpr std::uint8_t OPCODE_ALTERNATIVE = 0xFF;
    static constexpr std::size_t SIZE = 1;
    static constexpr std::string_view LABEL = "emergency stop";
    static constexpr std::string_view NAME = "emergency_stop";

    template <ByteSource R>
    [[nodiscard]] static io::Result<EmergencyStop> read_from_bytes(R& reader)
    {
        auto byte = read_u8(reader);
        if (!byte)
            return std::unexpected(byte.error());
        if (*byte != OPCODE && *byte != OPCODE_ALTERNATIVE)
            return std::unexpected(detail::invalid_command_byte(LABEL));
        return EmergencyStop {};
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        return write_u8(writer, OPCODE);
    }

    friend bool operator==(const EmergencyStop&, const EmergencyStop&) = default;
};

struct Begin {
    static constexpr std::uint8_t OPCODE = 0x62;
    static constexpr std::size_t SIZE = 7;
    static constexpr std::string_view LABEL = "begin";
    static constexpr std::string_view NAME = "begin";

    std::uint16_t low_water_mark { 0 };
    std::uint32_t point_rate { 0 };

    template <ByteSource R> [[nodiscard]] static io::Result<Begin> read_from_bytes(R& reader)
    {
        if (auto r = detail::read_opcode(reader, OPCODE, LABEL); !r)
            return std::unexpected(r.error());
        return read_fields(reader);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<Begin> read_fields(R& reader)
    {
        auto low_water_mark = read_u16(reader);
        if (!low_water_mark)
            return std::unexpected(low_water_mark.error());
        auto point_rate = read_u32(reader);
        if (!point_rate)
            return std::unexpected(point_rate.error());
        return Begin { .low_water_mark = *low_water_mark, .point_rate = *point_rate };
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        if (auto r = write_u8(writer, OPCODE); !r)
            return r;
        if (auto r = write_u16(writer, low_water_mark); !r)
            return r;
        return write_u32(writer, point_rate);
    }

    friend bool operator==(const Begin&, const Begin&) = default;
};

// Queues a rate for the next point that carries `CHANGE_RATE`.
struct PointRate {
    static constexpr std::uint8_t OPCODE = 0x74;
    static constexpr std::size_t SIZE = 5;
    static constexpr std::string_view LABEL = "queue change";
    static constexpr std::string_view NAME = "point_rate";

    std::uint32_t point_rate { 0 };

    template <ByteSource R> [[nodiscard]] static io::Result<PointRate> read_from_bytes(R& reader)
    {
        if (auto r = detail::read_opcode(reader, OPCODE, LABEL); !r)
            return std::unexpected(r.error());
        return read_fields(reader);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<PointRate> read_fields(R& reader)
    {
        auto point_rate = read_u32(reader);
        if (!point_rate)
            return std::unexpected(point_rate.error());
        return PointRate { .point_rate = *point_rate };
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        if (auto r = write_u8(writer, OPCODE); !r)
            return r;
        return write_u32(writer, point_rate);
    }

    friend bool operator==(const PointRate&, const PointRate&) = default;
};

// A data command that only refers to its points; what a client encodes from.
struct DataRef {
    std::span<const DacPoint> points;

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const;
};

// A data command owning its points, as decoding produces it.
struct Data {
    static constexpr std::uint8_t OPCODE = 0x64;
    static constexpr std::size_t HEADER_SIZE = 3;
    static constexpr std::string_view LABEL = "data";
    static constexpr std::string_view NAME = "data";

    std::vector<DacPoint> points;

    // The size in bytes of a data command carrying `point_count` points.
    [[nodiscard]] static constexpr std::size_t size_for(std::size_t point_count)
    {
        return HEADER_SIZE + DacPoint::SIZE * point_count;
    }

    template <ByteSource R> [[nodiscard]] static io::Result<Data> read_from_bytes(R& reader)
    {
        if (auto r = detail::read_opcode(reader, OPCODE, LABEL); !r)
            return std::unexpected(r.error());
        return read_fields(reader);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<Data> read_fields(R& reader)
    {
        auto count = read_n_points(reader);
        if (!count)
            return std::unexpected(count.error());
        return read_after_header(reader, *count);
    }

    // The rest of a data command whose header has been read already: `count` points. A reader of
    // a long command can ask for fewer points than its header announces.
    template <ByteSource R>
    [[nodiscard]] static io::Result<Data> read_after_header(R& reader, std::size_t count)
    {
        Data data;
        // Sized once from the count, so that reading never grows the sequence.
        data.points.reserve(count);
        if (auto r = read_points(reader, count, data.points); !r)
            return std::unexpected(r.error());
        return data;
    }

    template <ByteSource R> [[nodiscard]] static io::Result<std::uint16_t> read_n_points(R& reader)
    {
        return read_u16(reader);
    }

    // Appends `count` points to `points`; on failure `points` is left as it was.
    template <ByteSource R>
    [[nodiscard]] static io::Result<void> read_points(
        R& reader, std::size_t count, std::vector<DacPoint>& points)
    {
        const std::size_t kept = points.size();
        if constexpr (requires { reader.take(count); }) {
            // A reader over memory hands out the whole run at once: one length check, then one
            // insertion with no per-point failure path. A count so large that its byte length
            // would wrap around cannot be in memory; it takes the point-by-point path below,
            // which fails where the reader's bytes end.
            if (count <= std::numeric_limits<std::size_t>::max() / DacPoint::SIZE) {
                auto run = reader.take(count * DacPoint::SIZE);
                if (!run)
                    return std::unexpected(run.error());
                points.reserve(kept + count);
                points.insert(points.end(), detail::PointDecodingIterator(run->data()),
                    detail::PointDecodingIterator(run->data() + run->size()));
                return {};
            }
        }
        for (std::size_t n = 0; n < count; ++n) {
            auto point = DacPoint::read_from_bytes(reader);
            if (!point) {
                points.resize(kept);
                return std::unexpected(point.error());
            }
            points.push_back(*point);
        }
        return {};
    }

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        return DataRef { points }.write_to_bytes(writer);
    }

    friend bool operator==(const Data&, const Data&) = default;
};

template <ByteSink W> io::Result<void> DataRef::write_to_bytes(W& writer) const
{
    // The count field has 16 bits: a longer sequence would go out with a count that disagrees with
    // the points after it.
    if (points.size() > std::numeric_limits<std::uint16_t>::max())
        return io::fail(io::ErrorKind::InvalidInput, "too many points for one data command");
    if (auto r = write_u8(writer, Data::OPCODE); !r)
        return r;
    if (auto r = write_u16(writer, static_cast<std::uint16_t>(points.size())); !r)
        return r;
    for (const DacPoint& point : points) {
        if (auto r = point.write_to_bytes(writer); !r)
            return r;
    }
    return {};
}

// One command of a client, decoded. The alternatives are in the order of `CommandKind`.
using Command = std::variant<PrepareStream, Begin, PointRate, Data, Stop, EmergencyStop,
    ClearEmergencyStop, Ping>;

// What a first byte starts: one kind per alternative of `Command`, in its order, and `Unknown` for
// a byte that starts no command.
enum class CommandKind : std::uint8_t {
    Prepare,
    Begin,
    PointRate,
    Data,
    Stop,
    EmergencyStop,
    ClearEmergencyStop,
    Ping,
    Unknown,
};
inline constexpr std::size_t COMMAND_KINDS = 9;

// The kind of the command that `opcode` starts as a connection routes it: only 0x00 is an
// emergency stop, and 0xFF, which that command's decoder takes as well, starts no command.
[[nodiscard]] CommandKind command_kind(std::uint8_t opcode);
// The kind whose decoder takes `opcode`: as `command_kind`, and 0xFF an emergency stop too.
[[nodiscard]] CommandKind decoder_kind(std::uint8_t opcode);

// The command's `NAME`, such as "point_rate"; "unknown" for `Unknown`.
[[nodiscard]] std::string_view name(CommandKind kind);
// The command's `LABEL`, such as "queue change"; empty for `Unknown`.
[[nodiscard]] std::string_view label(CommandKind kind);
// The bytes of a command of this kind that come before anything tells its length: the whole
// command, but for a data command its header, whose count says how many points follow; 1 for a
// byte that starts no command.
[[nodiscard]] std::size_t fixed_size(CommandKind kind);

// The opcode that a command is sent with (0x00 for an emergency stop).
[[nodiscard]] std::uint8_t opcode(const Command& command);

namespace detail {

template <typename Record> constexpr std::size_t fixed_size_of()
{
    if constexpr (std::is_same_v<Record, Data>)
        return Data::HEADER_SIZE;
    else
        return Record::SIZE;
}

template <typename Record, ByteSource R> [[nodiscard]] io::Result<Command> read_as(R& reader)
{
    auto record = Record::read_from_bytes(reader);
    if (!record)
        return std::unexpected(record.error());
    return Command(std::move(*record));
}

// What each command says of itself, in tables with one entry per alternative of `Command`, so
// that a kind indexes them.
template <typename Alternatives> struct Vocabulary;
template <typename... Records> struct Vocabulary<std::variant<Records...>> {
    static constexpr std::size_t SIZE = sizeof...(Records);
    static constexpr std::array<std::uint8_t, SIZE> OPCODES { Records::OPCODE... };
    static constexpr std::array<std::string_view, SIZE> NAMES { Records::NAME... };
    static constexpr std::array<std::string_view, SIZE> LABELS { Records::LABEL... };
    static constexpr std::array<std::size_t, SIZE> FIXED_SIZES { fixed_size_of<Records>()... };
    template <ByteSource R>
    static constexpr std::array<io::Result<Command> (*)(R&), SIZE> READERS {
        &read_as<Records, R>...
    };
};
using Commands = Vocabulary<Command>;
static_assert(Commands::SIZE == static_cast<std::size_t>(CommandKind::Unknown));
static_assert(COMMAND_KINDS == Commands::SIZE + 1);

}

// Decodes a whole command of a known `kind` from `reader`, its opcode included, with that
// command's own decoder.
template <ByteSource R> [[nodiscard]] io::Result<Command> read_command(CommandKind kind, R& reader)
{
    const auto index = static_cast<std::size_t>(kind);
    if (index >= detail::Commands::SIZE)
        return io::fail(io::ErrorKind::InvalidInput, "no command of an unknown kind to read");
    return detail::Commands::READERS<R>[index](reader);
}

}
