#pragma once

#include <quorvane/io.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvane::protocol {
struct DacStatus;
}

namespace quorvane::dac {

// A 16-bit set of named bits. `from_bits` accepts exactly the values without a bit outside `all`
// and stores them unchanged; nothing here ever clears a bit.
template <typename Derived, std::uint16_t AllBits> class FlagSet {
public:
    constexpr FlagSet() = default;

    [[nodiscard]] static constexpr Derived all() { return Derived(AllBits); }
    [[nodiscard]] static constexpr Derived empty() { return Derived(0); }
    [[nodiscard]] static constexpr std::optional<Derived> from_bits(std::uint16_t bits)
    {
        if ((bits & ~AllBits) != 0)
            return std::nullopt;
        return Derived(bits);
    }

    [[nodiscard]] constexpr std::uint16_t bits() const { return m_bits; }
    [[nodiscard]] constexpr bool contains(Derived other) const
    {
        return (m_bits & other.m_bits) == other.m_bits;
    }
    [[nodiscard]] constexpr bool is_empty() const { return m_bits == 0; }

    constexpr Derived operator|(Derived other) const
    {
        return Derived(static_cast<std::uint16_t>(m_bits | other.m_bits));
    }
    friend constexpr bool operator==(FlagSet, FlagSet) = default;

protected:
    constexpr explicit FlagSet(std::uint16_t bits)
        : m_bits(bits)
    {
    }

private:
    std::uint16_t m_bits { 0 };
};

class LightEngineFlags : public FlagSet<LightEngineFlags, 0x003F> {
    friend class FlagSet<LightEngineFlags, 0x003F>;
    using FlagSet::FlagSet;

public:
    constexpr LightEngineFlags() = default;

    static const LightEngineFlags EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND;
    static const LightEngineFlags EMERGENCY_STOP_PROJECTOR_INPUT;
    static const LightEngineFlags EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE;
    static const LightEngineFlags EMERGENCY_STOP_OVER_TEMPERATURE;
    static const LightEngineFlags EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE;
    static const LightEngineFlags EMERGENCY_STOP_LOST_ETHERNET_LINK;
};

inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND {
    0x0001
};
inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT { 0x0002 };
inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE {
    0x0004
};
inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE { 0x0008 };
inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE {
    0x0010
};
inline constexpr LightEngineFlags LightEngineFlags::EMERGENCY_STOP_LOST_ETHERNET_LINK { 0x0020 };

class PlaybackFlags : public FlagSet<PlaybackFlags, 0x0007> {
    friend class FlagSet<PlaybackFlags, 0x0007>;
    using FlagSet::FlagSet;

public:
    constexpr PlaybackFlags() = default;

    static const PlaybackFlags SHUTTER_OPEN;
    static const PlaybackFlags UNDERFLOWED;
    static const PlaybackFlags EMERGENCY_STOP;
};

inline constexpr PlaybackFlags PlaybackFlags::SHUTTER_OPEN { 0x0001 };
inline constexpr PlaybackFlags PlaybackFlags::UNDERFLOWED { 0x0002 };
inline constexpr PlaybackFlags PlaybackFlags::EMERGENCY_STOP { 0x0004 };

// `PLAYING` has no bit of its own in either source flag set: every value contains it, and it
// cannot be told apart from the empty set.
class IldaPlaybackFlags : public FlagSet<IldaPlaybackFlags, 0x0001> {
    friend class FlagSet<IldaPlaybackFlags, 0x0001>;
    using FlagSet::FlagSet;

public:
    constexpr IldaPlaybackFlags() = default;

    static const IldaPlaybackFlags PLAYING;
    static const IldaPlaybackFlags REPEAT;
};

inline constexpr IldaPlaybackFlags IldaPlaybackFlags::PLAYING { 0x0000 };
inline constexpr IldaPlaybackFlags IldaPlaybackFlags::REPEAT { 0x0001 };

class InternalAbstractGeneratorFlags : public FlagSet<InternalAbstractGeneratorFlags, 0x0000> {
    friend class FlagSet<InternalAbstractGeneratorFlags, 0x0000>;
    using FlagSet::FlagSet;

public:
    constexpr InternalAbstractGeneratorFlags() = default;

    static const InternalAbstractGeneratorFlags PLAYING;
};

inline constexpr InternalAbstractGeneratorFlags InternalAbstractGeneratorFlags::PLAYING { 0x0000 };

// The control word of a point.
class PointControl : public FlagSet<PointControl, 0x8000> {
    friend class FlagSet<PointControl, 0x8000>;
    using FlagSet::FlagSet;

public:
    constexpr PointControl() = default;

    static const PointControl CHANGE_RATE;
};

inline constexpr PointControl PointControl::CHANGE_RATE { 0x8000 };

enum class LightEngine : std::uint8_t {
    Ready = 0,
    Warmup = 1,
    Cooldown = 2,
    EmergencyStop = 3,
};

enum class Playback : std::uint8_t {
    Idle = 0,
    Prepared = 1,
    Playing = 2,
};

[[nodiscard]] std::optional<LightEngine> light_engine_from_protocol(std::uint8_t value);
[[nodiscard]] std::optional<Playback> playback_from_protocol(std::uint8_t value);
[[nodiscard]] constexpr std::uint8_t to_protocol(LightEngine value)
{
    return static_cast<std::uint8_t>(value);
}
[[nodiscard]] constexpr std::uint8_t to_protocol(Playback value)
{
    return static_cast<std::uint8_t>(value);
}

// The case's own name: "Ready", "Warmup", "Cooldown", "EmergencyStop".
[[nodiscard]] std::string_view name(LightEngine value);
// "Idle", "Prepared", "Playing".
[[nodiscard]] std::string_view name(Playback value);

// Where the DAC takes its points from: one of three cases, two of which carry a flag set.
class DataSource {
public:
    struct NetworkStreaming {
        friend bool operator==(NetworkStreaming, NetworkStreaming) = default;
    };
    struct IldaPlayback {
        IldaPlaybackFlags flags;
        friend bool operator==(IldaPlayback, IldaPlayback) = default;
    };
    struct InternalAbstractGenerator {
        InternalAbstractGeneratorFlags flags;
        friend bool operator==(InternalAbstractGenerator, InternalAbstractGenerator) = default;
    };
    using Case = std::variant<NetworkStreaming, IldaPlayback, InternalAbstractGenerator>;

    constexpr DataSource() = default;
    constexpr DataSource(NetworkStreaming source)
        : m_case(source)
    {
    }
    constexpr DataSource(IldaPlayback source)
        : m_case(source)
    {
    }
    constexpr DataSource(InternalAbstractGenerator source)
        : m_case(source)
    {
    }

    [[nodiscard]] static std::optional<DataSource> from_protocol(
        std::uint8_t source, std::uint16_t source_flags);
    // The pair (`source`, `source_flags`) of the wire record.
    [[nodiscard]] std::pair<std::uint8_t, std::uint16_t> to_protocol() const;

    [[nodiscard]] const Case& value() const { return m_case; }
    friend bool operator==(const DataSource&, const DataSource&) = default;

private:
    Case m_case { NetworkStreaming {} };
};

// The case's own name: "NetworkStreaming", "IldaPlayback", "InternalAbstractGenerator".
[[nodiscard]] std::string_view name(const DataSource& source);

enum class ProtocolError : std::uint8_t {
    UnknownLightEngineState,
    UnknownPlaybackState,
    UnknownDataSource,
    UnknownLightEngineFlags,
    UnknownPlaybackFlags,
};

// The case name itself, such as "UnknownDataSource".
[[nodiscard]] std::string_view to_string(ProtocolError error);

// The DAC's status in validated, typed form.
struct Status {
    std::uint8_t protocol { 0 };
    LightEngine light_engine { LightEngine::Ready };
    Playback playback { Playback::Idle };
    DataSource data_source {};
    LightEngineFlags light_engine_flags {};
    PlaybackFlags playback_flags {};
    std::uint16_t buffer_fullness { 0 };
    std::uint32_t point_rate { 0 };
    std::uint32_t point_count { 0 };

    // Checks each field in wire order; the first one that does not convert is the error.
    [[nodiscard]] static std::expected<Status, ProtocolError> from_protocol(
        const protocol::DacStatus& status);
    [[nodiscard]] protocol::DacStatus to_protocol() const;

    friend bool operator==(const Status&, const Status&) = default;
};

// The all-zero status record that every DAC state starts from.
[[nodiscard]] protocol::DacStatus initial_status();

// `initial_status` in typed form: light engine `Ready`, playback `Idle`, every counter zero.
[[nodiscard]] Status initial_dac_status();

class MacAddress {
public:
    constexpr MacAddress() = default;
    constexpr MacAddress(std::array<std::uint8_t, 6> bytes)
        : m_bytes(bytes)
    {
    }

    // "12:34:56:78:9A:BC" or "12-34-56-78-9a-bc": six bytes of two hexadecimal digits, in either
    // case, with one separator throughout. Anything else is an `InvalidInput` error whose message
    // says what was expected and what came.
    [[nodiscard]] static io::Result<MacAddress> parse(std::string_view text);

    [[nodiscard]] constexpr std::array<std::uint8_t, 6> to_array() const { return m_bytes; }
    constexpr operator std::array<std::uint8_t, 6>() const { return m_bytes; }
    friend bool operator==(const MacAddress&, const MacAddress&) = default;

private:
    std::array<std::uint8_t, 6> m_bytes {};
};

// "12:34:56:78:9A:BC": upper case, colons, as the address is printed everywhere.
[[nodiscard]] std::string to_string(const MacAddress& address);

// The DAC as the emulator keeps it: fixed identity and limits, and the current status.
struct Dac {
    std::uint16_t hw_revision { 0 };
    std::uint16_t sw_revision { 0 };
    std::uint16_t buffer_capacity { 0 };
    std::uint32_t max_point_rate { 0 };
    Status status {};

    friend bool operator==(const Dac&, const Dac&) = default;
};

// A DAC with its hardware address. Code holding one reads and changes the DAC's fields through it
// as if it were the DAC (`addressed->status`).
struct Addressed {
    MacAddress mac_address {};
    Dac dac {};

    Dac* operator->() { return &dac; }
    const Dac* operator->() const { return &dac; }
    Dac& operator*() { return dac; }
    const Dac& operator*() const { return dac; }

    friend bool operator==(const Addressed&, const Addressed&) = default;
};

}
