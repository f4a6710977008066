#pragma once

#include <quorvane/io.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quorvane::protocol {

// A byte writer over a fixed-size buffer: it takes a run of bytes whole or fails, leaving what was
// written before in place.
class ByteWriter {
public:
    explicit ByteWriter(std::span<std::uint8_t> buffer)
        : m_buffer(buffer)
    {
    }

    [[nodiscard]] io::Result<void> write(std::span<const std::uint8_t> bytes)
    {
        if (bytes.size() > m_buffer.size() - m_position)
            return io::fail(io::ErrorKind::WriteZero, "failed to write whole buffer");
        // An empty span may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty())
            std::memcpy(m_buffer.data() + m_position, bytes.data(), bytes.size());
        m_position += bytes.size();
        return {};
    }

    [[nodiscard]] std::size_t position() const { return m_position; }
    [[nodiscard]] std::span<const std::uint8_t> written() const
    {
        return m_buffer.first(m_position);
    }

private:
    std::span<std::uint8_t> m_buffer;
    std::size_t m_position { 0 };
};

// A byte writer that grows as needed and never fails; for encoding on the client's side.
class VectorWriter {
public:
    [[nodiscard]] io::Result<void> write(std::span<const std::uint8_t> bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
    [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(m_bytes); }
    void clear() { m_bytes.clear(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// A byte reader over bytes already in memory: it delivers exactly the bytes asked for or fails with
// unexpected end of file, consuming nothing on failure.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    {
    }

    [[nodiscard]] io::Result<void> read_exact(std::span<std::uint8_t> out)
    {
        if (out.size() > remaining())
            return end_of_input();
        if (!out.empty())
            std::memcpy(out.data(), m_bytes.data() + m_position, out.size());
        m_position += out.size();
        return {};
    }

    // The next `count` bytes, consumed, for decoders that check the length of a whole record once
    // and then take its fields without further checks.
    [[nodiscard]] io::Result<std::span<const std::uint8_t>> take(std::size_t count)
    {
        if (count > remaining())
            return end_of_input();
        auto run = m_bytes.subspan(m_position, count);
        m_position += count;
        return run;
    }

    [[nodiscard]] std::size_t position() const { return m_position; }
    [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_position; }

private:
    [[nodiscard]] static std::unexpected<io::Error> end_of_input()
    {
        return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position { 0 };
};

// clang-format cannot lay out compound requirements readably.
// clang-format off
template <typename W>
concept ByteSink = requires(W& writer, std::span<const std::uint8_t> bytes) {
    { writer.write(bytes) } -> std::same_as<io::Result<void>>;
};

template <typename R>
concept ByteSource = requires(R& reader, std::span<std::uint8_t> out) {
    { reader.read_exact(out) } -> std::same_as<io::Result<void>>;
};

// A record that can encode itself into any byte sink.
template <typename T>
concept WriteToBytes = requires(const T& record, ByteWriter& writer) {
    { record.write_to_bytes(writer) } -> std::same_as<io::Result<void>>;
};

// A record that can decode itself from any byte source.
template <typename T>
concept ReadFromBytes = requires(ByteReader& reader) {
    { T::read_from_bytes(reader) } -> std::same_as<io::Result<T>>;
};
// clang-format on

template <ByteSink W, WriteToBytes T>
[[nodiscard]] io::Result<void> write_bytes(W& writer, const T& record)
{
    return record.write_to_bytes(writer);
}

template <WriteToBytes T, ByteSink W>
[[nodiscard]] io::Result<void> write_bytes(W& writer, const T* record)
{
    return record->write_to_bytes(writer);
}

template <ReadFromBytes T, ByteSource R> [[nodiscard]] io::Result<T> read_bytes(R& reader)
{
    return T::read_from_bytes(reader);
}

// Little-endian field codecs, by shifts so that the host's byte order never matters.
namespace le {

inline std::uint16_t u16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t u32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
        | (static_cast<std::uint32_t>(bytes[2]) << 16)
        | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline std::int16_t i16(const std::uint8_t* bytes)
{
    return static_cast<std::int16_t>(u16(bytes));
}

inline void put_u16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

}

template <ByteSink W> [[nodiscard]] io::Result<void> write_u8(W& writer, std::uint8_t value)
{
    return writer.write(std::span<const std::uint8_t>(&value, 1));
}

template <ByteSink W> [[nodiscard]] io::Result<void> write_u16(W& writer, std::uint16_t value)
{
    std::uint8_t bytes[2];
    le::put_u16(bytes, value);
    return writer.write(bytes);
}

template <ByteSink W> [[nodiscard]] io::Result<void> write_i16(W& writer, std::int16_t value)
{
    return write_u16(writer, static_cast<std::uint16_t>(value));
}

template <ByteSink W> [[nodiscard]] io::Result<void> write_u32(W& writer, std::uint32_t value)
{
    std::uint8_t bytes[4];
    le::put_u32(bytes, value);
    return writer.write(bytes);
}

template <ByteSource R> [[nodiscard]] io::Result<std::uint8_t> read_u8(R& reader)
{
    std::uint8_t byte {};
    if (auto r = reader.read_exact(std::span<std::uint8_t>(&byte, 1)); !r)
        return std::unexpected(r.error());
    return byte;
}

template <ByteSource R> [[nodiscard]] io::Result<std::uint16_t> read_u16(R& reader)
{
    std::uint8_t bytes[2] {};
    if (auto r = reader.read_exact(bytes); !r)
        return std::unexpected(r.error());
    return le::u16(bytes);
}

template <ByteSource R> [[nodiscard]] io::Result<std::int16_t> read_i16(R& reader)
{
    auto value = read_u16(reader);
    if (!value)
        return std::unexpected(value.error());
    return static_cast<std::int16_t>(*value);
}

template <ByteSource R> [[nodiscard]] io::Result<std::uint32_t> read_u32(R& reader)
{
    std::uint8_t bytes[4] {};
    if (auto r = reader.read_exact(bytes); !r)
        return std::unexpected(r.error());
    return le::u32(bytes);
}

}
