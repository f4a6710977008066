#pragma once

// The records the DAC sends: status, discovery broadcast and command response.

#include <quorvane/protocol/bytes.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvane::protocol {

// The DAC's status in wire form: 20 bytes inside every broadcast and every response.
struct DacStatus {
    static constexpr std::size_t SIZE = 20;

    std::uint8_t protocol { 0 };
    std::uint8_t light_engine_state { 0 };
    std::uint8_t playback_state { 0 };
    std::uint8_t source { 0 };
    std::uint16_t light_engine_flags { 0 };
    std::uint16_t playback_flags { 0 };
    std::uint16_t source_flags { 0 };
    std::uint16_t buffer_fullness { 0 };
    std::uint32_t point_rate { 0 };
    std::uint32_t point_count { 0 };

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        // Each field is its own write so that the first one that does not fit ends the encoding.
        for (const std::uint8_t byte : { protocol, light_engine_state, playback_state, source }) {
            if (auto r = write_u8(writer, byte); !r)
                return r;
        }
        for (const std::uint16_t word :
            { light_engine_flags, playback_flags, source_flags, buffer_fullness }) {
            if (auto r = write_u16(writer, word); !r)
                return r;
        }
        if (auto r = write_u32(writer, point_rate); !r)
            return r;
        return write_u32(writer, point_count);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<DacStatus> read_from_bytes(R& reader)
    {
        std::array<std::uint8_t, SIZE> bytes {};
        if (auto r = reader.read_exact(bytes); !r)
            return std::unexpected(r.error());
        return decode(bytes.data());
    }

    [[nodiscard]] static DacStatus decode(const std::uint8_t* bytes)
    {
        return DacStatus {
            .protocol = bytes[0],
            .light_engine_state = bytes[1],
            .playback_state = bytes[2],
            .source = bytes[3],
            .light_engine_flags = le::u16(bytes + 4),
            .playback_flags = le::u16(bytes + 6),
            .source_flags = le::u16(bytes + 8),
            .buffer_fullness = le::u16(bytes + 10),
            .point_rate = le::u32(bytes + 12),
            .point_count = le::u32(bytes + 16),
        };
    }

    friend bool operator==(const DacStatus&, const DacStatus&) = default;
};

// The discovery datagram: 36 bytes, once per second.
struct DacBroadcast {
    static constexpr std::size_t SIZE = 36;

    std::array<std::uint8_t, 6> mac_address {};
    std::uint16_t hw_revision { 0 };
    std::uint16_t sw_revision { 0 };
    std::uint16_t buffer_capacity { 0 };
    std::uint32_t max_point_rate { 0 };
    DacStatus dac_status {};

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        for (const std::uint8_t byte : mac_address) {
            if (auto r = write_u8(writer, byte); !r)
                return r;
        }
        for (const std::uint16_t word : { hw_revision, sw_revision, buffer_capacity }) {
            if (auto r = write_u16(writer, word); !r)
                return r;
        }
        if (auto r = write_u32(writer, max_point_rate); !r)
            return r;
        return dac_status.write_to_bytes(writer);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<DacBroadcast> read_from_bytes(R& reader)
    {
        std::array<std::uint8_t, SIZE> bytes {};
        if (auto r = reader.read_exact(bytes); !r)
            return std::unexpected(r.error());
        DacBroadcast broadcast;
        std::copy_n(bytes.begin(), 6, broadcast.mac_address.begin());
        broadcast.hw_revision = le::u16(bytes.data() + 6);
        broadcast.sw_revision = le::u16(bytes.data() + 8);
        broadcast.buffer_capacity = le::u16(bytes.data() + 10);
        broadcast.max_point_rate = le::u32(bytes.data() + 12);
        broadcast.dac_status = DacStatus::decode(bytes.data() + 16);
        return broadcast;
    }

    friend bool operator==(const DacBroadcast&, const DacBroadcast&) = default;
};

// The DAC's reply to every command, and its greeting: 22 bytes.
struct DacResponse {
    static constexpr std::size_t SIZE = 22;

    // The command was carried out.
    static constexpr std::uint8_t ACK = 0x61;
    // A data command's points did not all fit into the point buffer.
    static constexpr std::uint8_t BUFFER_FULL = 0x46;
    // The command is not allowed in the current state, or its opcode is not recognised.
    static constexpr std::uint8_t INVALID = 0x49;

    std::uint8_t response { 0 };
    std::uint8_t command { 0 };
    DacStatus dac_status {};

    template <ByteSink W> [[nodiscard]] io::Result<void> write_to_bytes(W& writer) const
    {
        if (auto r = write_u8(writer, response); !r)
            return r;
        if (auto r = write_u8(writer, command); !r)
            return r;
        return dac_status.write_to_bytes(writer);
    }

    template <ByteSource R> [[nodiscard]] static io::Result<DacResponse> read_from_bytes(R& reader)
    {
        std::array<std::uint8_t, SIZE> bytes {};
        if (auto r = reader.read_exact(bytes); !r)
            return std::unexpected(r.error());
        return DacResponse {
            .response = bytes[0],
            .command = bytes[1],
            .dac_status = DacStatus::decode(bytes.data() + 2),
        };
    }

    friend bool operator==(const DacResponse&, const DacResponse&) = default;
};

// Encodes a record into a fixed-size array of exactly its size.
template <typename T> [[nodiscard]] std::array<std::uint8_t, T::SIZE> encode(const T& record)
{
    std::array<std::uint8_t, T::SIZE> bytes {};
    ByteWriter writer(bytes);
    // A record always fits an array of its own size.
    (void)record.write_to_bytes(writer);
    return bytes;
}

}
