#pragma once

// Helpers for tests of byte records: byte literals written as hex text, records encoded through a
// growing writer, the reader's end-of-input and the writer's full-buffer errors, and random
// records.

#include <quorvane/io.h>
#include <quorvane/protocol/bytes.h>
#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tests {

// "62 E8 03" as the bytes 0x62 0xE8 0x03; spaces are ignored, anything else must be hex digits.
inline std::vector<std::uint8_t> hex(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (const char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty())
        std::abort();
    return bytes;
}

inline std::vector<std::uint8_t> concat(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    std::vector<std::uint8_t> bytes(first.begin(), first.end());
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}

// The bytes that `record` writes.
template <typename T> std::vector<std::uint8_t> encoded(const T& record)
{
    protocol::VectorWriter writer;
    if (!record.write_to_bytes(writer))
        ADD_FAILURE() << "a growing writer never fails";
    return writer.take();
}

inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes)
{
    return { bytes.begin(), bytes.end() };
}

// What the byte-buffer reader reports when it runs out of bytes.
inline io::Error end_of_input()
{
    return io::Error { io::ErrorKind::UnexpectedEof, "failed to fill whole buffer" };
}

// What the fixed-size byte writer reports when it has no room left.
inline io::Error writer_full()
{
    return io::Error { io::ErrorKind::WriteZero, "failed to write whole buffer" };
}

// Checks that `record` reads back from the bytes it writes as itself, from exactly those bytes.
template <typename T> void expect_round_trips(const T& record)
{
    const auto bytes = encoded(record);
    protocol::ByteReader reader(bytes);
    auto decoded = T::read_from_bytes(reader);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, record);
    EXPECT_EQ(reader.remaining(), 0U) << "a record is decoded from exactly its own bytes";
}

// Checks that `bytes` read as a `T` write back as the same bytes.
template <typename T> void expect_bytes_round_trip(const std::vector<std::uint8_t>& bytes)
{
    protocol::ByteReader reader(bytes);
    auto decoded = T::read_from_bytes(reader);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(encoded(*decoded), bytes);
}

// A fixture that makes random records from a fixed seed, so that every run checks the same ones.
class RandomRecords : public ::testing::Test {
protected:
    explicit RandomRecords(std::uint32_t seed)
        : m_random(seed)
    {
    }

    template <typename T> T random_uint()
    {
        return static_cast<T>(std::uniform_int_distribution<std::uint32_t>(
            0, std::numeric_limits<T>::max())(m_random));
    }

    std::vector<std::uint8_t> random_bytes(std::size_t count)
    {
        std::vector<std::uint8_t> bytes(count);
        for (std::uint8_t& byte : bytes)
            byte = random_uint<std::uint8_t>();
        return bytes;
    }

    std::mt19937 m_random;
};

}
