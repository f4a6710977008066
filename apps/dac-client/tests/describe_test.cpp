#include "describe.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvane_dac_client {
namespace {

// A command as a connection routes its first byte, in words; a byte that starts none in hex.
TEST(Describe, CommandsInWordsAndOtherBytesInHex)
{
    static const struct {
        std::uint8_t opcode;
        const char* text;
    } rows[] = {
        { 0x70, "prepare" },
        { 0x62, "begin" },
        { 0x74, "point rate" },
        { 0x64, "data" },
        { 0x73, "stop" },
        { 0x00, "emergency stop" },
        { 0x63, "clear emergency stop" },
        { 0x3F, "ping" },
        { 0xFF, "0xff" },
        { 0x01, "0x01" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(describe_command(row.opcode), row.text);
    }
}

}
}
