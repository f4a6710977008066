/*
 * Assembles ILDA sections in memory for the reader to parse. Each call appends to one byte vector
 * and returns the builder, so headers and records chain in file order until bytes() hands out a
 * copy. No call compares a header's count with the records after it, which lets tests build short
 * or malformed files.
 */
#pragma once

// Builds ILDA files byte by byte for the tests: sections with big-endian fields, as the format has.

#include <quorvane_ilda/ilda.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quorvane_ilda::tests {

// Must stay an aggregate with this member order: tests fill it with designated initialisers.
struct HeaderFields {
    std::string name;
    std::string company;
    std::uint16_t number { 0 };
    std::uint16_t total { 0 };
    std::uint8_t projector { 0 };
};

class IldaBuilder {
public:
    IldaBuilder() = default;
    // Continues after bytes built earlier, to put a second section behind a finished frame.
    explicit IldaBuilder(std::vector<std::uint8_t> start)
        : m_bytes(std::move(start))
    {
    }

    // Appends 32 bytes: format at byte 7, name at 8, company at 16, count at 24, projector at 30.
    IldaBuilder& header(std::uint8_t format, std::uint16_t count, const HeaderFields& fields = {})
    {
        raw({ 'I', 'L', 'D', 'A', 0, 0, 0, format });
        // The name is padded with spaces and the company with NULs: writers do both.
        text(fields.name, ' ');
        text(fields.company, 0);
        be16(count);
        be16(fields.number);
        be16(fields.total);
        raw({ fields.projector, 0 });
        return *this;
    }

    IldaBuilder& end() { return header(0, 0); }

    IldaBuilder& indexed_3d(
        std::int16_t x, std::int16_t y, std::int16_t z, std::uint8_t status, std::uint8_t index)
    {
        be16(x);
        be16(y);
        be16(z);
        return raw({ status, index });
    }

    IldaBuilder& indexed_2d(std::int16_t x, std::int16_t y, std::uint8_t status, std::uint8_t index)
    {
        be16(x);
        be16(y);
        return raw({ status, index });
    }

    IldaBuilder& true_colour_3d(
        std::int16_t x, std::int16_t y, std::int16_t z, std::uint8_t status, Colour colour)
    {
        be16(x);
        be16(y);
        be16(z);
        return raw({ status, colour.b, colour.g, colour.r });
    }

    IldaBuilder& true_colour_2d(std::int16_t x, std::int16_t y, std::uint8_t status, Colour colour)
    {
        be16(x);
        be16(y);
        return raw({ status, colour.b, colour.g, colour.r });
    }

    // A palette or colour-table record.
    IldaBuilder& colour(Colour colour) { return raw({ colour.r, colour.g, colour.b }); }

    IldaBuilder& raw(std::initializer_list<std::uint8_t> bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes);
        return *this;
    }

    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return m_bytes; }

private:
    // Takes 32 bits so that signed coordinates and unsigned counts both fit; the cast wraps modulo
    // 65536, so -2 goes out as FF FE.
    void be16(std::int32_t value)
    {
        const auto word = static_cast<std::uint16_t>(value);
        raw({ static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word) });
    }

    // Writes exactly 8 bytes: longer text is cut, shorter text is padded.
    void text(const std::string& value, std::uint8_t padding)
    {
        for (std::size_t n = 0; n < 8; ++n)
            raw({ n < value.size() ? static_cast<std::uint8_t>(value[n]) : padding });
    }

    std::vector<std::uint8_t> m_bytes;
};

}
