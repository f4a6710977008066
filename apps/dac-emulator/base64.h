#pragma once

// Bytes as text that a page's script decodes with atob: the standard alphabet, padded.

#include <cstdint>
#include <span>
#include <string>

namespace dac_emulator {

[[nodiscard]] std::string base64(std::span<const std::uint8_t> bytes);

}
