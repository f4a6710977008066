#pragma once

// How the program's pages (a session's report, the live view) are given points: 8 bytes a point,
// as base64 text that their scripts decode with atob.

#include <quorvane/protocol/command.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dac_emulator {

// x and y as 16-bit little-endian, then red, green and blue, each the top 8 bits of the protocol's
// 16, then a 0 byte: what a page draws with, in a size its script reads with aligned views.
inline constexpr std::size_t PAGE_POINT_BYTES = 8;

// Writes `point` as its page bytes at `at`, which has room for `PAGE_POINT_BYTES`.
void put_page_point(std::uint8_t* at, const quorvane::protocol::DacPoint& point);

// Bytes as text: the standard alphabet, padded.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}
