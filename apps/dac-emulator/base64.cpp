/*
 * Encodes bytes as padded Base64, four characters for every three bytes or part of three, with no
 * line breaks.
 */
#include "base64.h"

namespace dac_emulator {

std::string base64(std::span<const std::uint8_t> bytes)
{
    static constexpr char DIGITS[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups: 4 bytes need 6 / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        // Bytes past the end count as zero bits: a lone 0xFF gives digits 63 and 48, then padding,
        // "/w==".
        const std::uint32_t group = std::uint32_t { bytes[at] } << 16
            | (left > 1 ? std::uint32_t { bytes[at + 1] } << 8 : 0)
            | (left > 2 ? std::uint32_t { bytes[at + 2] } : 0);
        text += DIGITS[group >> 18 & 63];
        text += DIGITS[group >> 12 & 63];
        text += left > 1 ? DIGITS[group >> 6 & 63] : '=';
        text += left > 2 ? DIGITS[group & 63] : '=';
    }
    return text;
}

}
