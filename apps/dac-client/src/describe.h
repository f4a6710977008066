#pragma once

// Text forms of the DAC's records, in the protocol's own vocabulary, for the tool's output.

#include <quorvane/dac.h>
#include <quorvane/protocol.h>

#include <array>
#include <cstdint>
#include <string>

namespace quorvane_dac_client {

namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

// The names of the set flags joined by '|', or "none".
[[nodiscard]] std::string describe(dac::LightEngineFlags flags);
[[nodiscard]] std::string describe(dac::PlaybackFlags flags);
[[nodiscard]] std::string describe_source_flags(const dac::DataSource& source);

// "ACK", "BUFFER_FULL", "INVALID", or the byte in hex for anything else.
[[nodiscard]] std::string describe_response(std::uint8_t response);
// "prepare", "data" and so on, or the byte in hex.
[[nodiscard]] std::string describe_command(std::uint8_t opcode);
// "0x3f".
[[nodiscard]] std::string hex_byte(std::uint8_t byte);

// States, flags, counters, the three apart by "; ", on one line without its end.
[[nodiscard]] std::string describe_status(const dac::Status& status);
// "light engine Ready, playback Prepared", or why the record does not convert.
[[nodiscard]] std::string describe_state(const protocol::DacStatus& status);

}
