/*
 * Packs points into the fixed 8-byte form the pages draw from, and turns bytes into base64 text
 * that can stand inside a page. Both functions write by position into room sized beforehand.
 */
#include "page_encoding.h"

namespace dac_emulator {

void put_page_point(std::uint8_t* at, const quorvane::protocol::DacPoint& point)
{
    // Unsigned, so that the shifts and masks work on the plain bit pattern: an x of -2 becomes
    // 0xFFFE and is written as FE, then FF.
    const auto x = static_cast<std::uint16_t>(point.x);
    const auto y = static_cast<std::uint16_t>(point.y);
    at[0] = static_cast<std::uint8_t>(x & 0xFF);
    at[1] = static_cast<std::uint8_t>(x >> 8);
    at[2] = static_cast<std::uint8_t>(y & 0xFF);
    at[3] = static_cast<std::uint8_t>(y >> 8);
    at[4] = static_cast<std::uint8_t>(point.r >> 8);
    at[5] = static_cast<std::uint8_t>(point.g >> 8);
    at[6] = static_cast<std::uint8_t>(point.b >> 8);
    at[7] = 0;
}

std::string base64(std::span<const std::uint8_t> bytes)
{
    static constexpr char DIGITS[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Written in place rather than appended a character at a time: a report's frames run to
    // megabytes, and the program ends only once its reports are written.
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    // The text starts as all padding, 4 characters for each 3 bytes begun: 4 bytes give (4 + 2) /
    // 3 * 4 = 8. Digits that are not written below therefore stay '='.
    char* out = text.data();
    for (std::size_t at = 0; at < bytes.size(); at += 3, out += 4) {
        const std::size_t left = bytes.size() - at;
        // Bytes past the end count as 0 and are not read. A lone FF gives the group FF0000, whose
        // first two digits are 63 and 48, so the text is "/w==".
        const std::uint32_t group = std::uint32_t { bytes[at] } << 16
            | (left > 1 ? std::uint32_t { bytes[at + 1] } << 8 : 0)
            | (left > 2 ? std::uint32_t { bytes[at + 2] } : 0);
        out[0] = DIGITS[group >> 18 & 63];
        out[1] = DIGITS[group >> 12 & 63];
        if (left > 1)
            out[2] = DIGITS[group >> 6 & 63];
        if (left > 2)
            out[3] = DIGITS[group & 63];
    }
    return text;
}

}
