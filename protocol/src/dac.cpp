/*
 * Converts the DAC's status record between its raw wire numbers and a typed model, and MAC
 * addresses between bytes and text. On the way in, Status::from_protocol passes each coded field
 * through a checked conversion and gives up at the first one it cannot interpret. On the way out,
 * Status::to_protocol rebuilds the record from the typed values. The name and to_string functions
 * supply the text for states, sources and errors. Nothing here keeps state between calls.
 */
#include <quorvane/dac.h>

#include <quorvane/protocol.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::dac {

std::optional<LightEngine> light_engine_from_protocol(std::uint8_t value)
{
    // Only the upper end is tested, so the cast below relies on EmergencyStop having the highest
    // wire value, with no gaps beneath it. A state added above it is refused until this bound
    // moves.
    if (value > to_protocol(LightEngine::EmergencyStop))
        return std::nullopt;
    return static_cast<LightEngine>(value);
}

std::optional<Playback> playback_from_protocol(std::uint8_t value)
{
    if (value > to_protocol(Playback::Playing))
        return std::nullopt;
    return static_cast<Playback>(value);
}

std::string_view name(LightEngine value)
{
    switch (value) {
    case LightEngine::Ready:
        return "Ready";
    case LightEngine::Warmup:
        return "Warmup";
    case LightEngine::Cooldown:
        return "Cooldown";
    case LightEngine::EmergencyStop:
        return "EmergencyStop";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast. Leaving out
    // a default case lets compilers warn when a new state has no name here.
    return "unknown";
}

std::string_view name(Playback value)
{
    switch (value) {
    case Playback::Idle:
        return "Idle";
    case Playback::Prepared:
        return "Prepared";
    case Playback::Playing:
        return "Playing";
    }
    return "unknown";
}

// Which flags are valid depends on the source, so the two are decoded together. An unknown source
// number and unacceptable flags both give an empty result, and the caller cannot tell them apart.
std::optional<DataSource> DataSource::from_protocol(std::uint8_t source, std::uint16_t source_flags)
{
    switch (source) {
    case 0:
        // The network stream carries no flags; whatever the record holds is ignored.
        return DataSource(NetworkStreaming {});
    case 1:
        if (auto flags = IldaPlaybackFlags::from_bits(source_flags))
            return DataSource(IldaPlayback { *flags });
        return std::nullopt;
    case 2:
        if (auto flags = InternalAbstractGeneratorFlags::from_bits(source_flags))
            return DataSource(InternalAbstractGenerator { *flags });
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Mirrors the numbering in from_protocol, so the two must change together. Ignored flags are not
// kept: a record with source 0 and flags 5 comes back as source 0 and flags 0.
std::pair<std::uint8_t, std::uint16_t> DataSource::to_protocol() const
{
    struct Visitor {
        std::pair<std::uint8_t, std::uint16_t> operator()(NetworkStreaming) const
        {
            return { 0, 0 };
        }
        std::pair<std::uint8_t, std::uint16_t> operator()(IldaPlayback source) const
        {
            return { 1, source.flags.bits() };
        }
        std::pair<std::uint8_t, std::uint16_t> operator()(InternalAbstractGenerator source) const
        {
            return { 2, source.flags.bits() };
        }
    };
    // std::visit needs an overload for every alternative, so a source added to the variant does
    // not compile until it is given a number here.
    return std::visit(Visitor {}, m_case);
}

std::string_view name(const DataSource& source)
{
    struct Visitor {
        std::string_view operator()(DataSource::NetworkStreaming) const
        {
            return "NetworkStreaming";
        }
        std::string_view operator()(DataSource::IldaPlayback) const { return "IldaPlayback"; }
        std::string_view operator()(DataSource::InternalAbstractGenerator) const
        {
            return "InternalAbstractGenerator";
        }
    };
    return std::visit(Visitor {}, source.value());
}

std::string_view to_string(ProtocolError error)
{
    switch (error) {
    case ProtocolError::UnknownLightEngineState:
        return "UnknownLightEngineState";
    case ProtocolError::UnknownPlaybackState:
        return "UnknownPlaybackState";
    case ProtocolError::UnknownDataSource:
        return "UnknownDataSource";
    case ProtocolError::UnknownLightEngineFlags:
        return "UnknownLightEngineFlags";
    case ProtocolError::UnknownPlaybackFlags:
        return "UnknownPlaybackFlags";
    }
    return "UnknownProtocolError";
}

// The order of the checks decides which error is reported when several fields are bad.
// UnknownDataSource also covers a known source whose own flags were refused. The protocol,
// fullness, rate and count fields are copied without a check.
std::expected<Status, ProtocolError> Status::from_protocol(const protocol::DacStatus& status)
{
    auto light_engine = light_engine_from_protocol(status.light_engine_state);
    if (!light_engine)
        return std::unexpected(ProtocolError::UnknownLightEngineState);
    auto playback = playback_from_protocol(status.playback_state);
    if (!playback)
        return std::unexpected(ProtocolError::UnknownPlaybackState);
    auto data_source = DataSource::from_protocol(status.source, status.source_flags);
    if (!data_source)
        return std::unexpected(ProtocolError::UnknownDataSource);
    auto light_engine_flags = LightEngineFlags::from_bits(status.light_engine_flags);
    if (!light_engine_flags)
        return std::unexpected(ProtocolError::UnknownLightEngineFlags);
    auto playback_flags = PlaybackFlags::from_bits(status.playback_flags);
    if (!playback_flags)
        return std::unexpected(ProtocolError::UnknownPlaybackFlags);
    return Status {
        .protocol = status.protocol,
        .light_engine = *light_engine,
        .playback = *playback,
        .data_source = *data_source,
        .light_engine_flags = *light_engine_flags,
        .playback_flags = *playback_flags,
        .buffer_fullness = status.buffer_fullness,
        .point_rate = status.point_rate,
        .point_count = status.point_count,
    };
}

protocol::DacStatus initial_status()
{
    return protocol::DacStatus {};
}

Status initial_dac_status()
{
    auto status = Status::from_protocol(initial_status());
    // The all-zero record always converts. If it does not, the conversion itself is broken and no
    // DAC state built from it can be trusted.
    if (!status) {
        std::fputs("failed to interpret initial state\n", stderr);
        std::abort();
    }
    return *status;
}

protocol::DacStatus Status::to_protocol() const
{
    auto [source, source_flags] = data_source.to_protocol();
    // Inside this member a plain to_protocol would find Status::to_protocol, which takes no
    // arguments and hides the free functions, hence the dac:: prefix.
    return protocol::DacStatus {
        .protocol = protocol,
        .light_engine_state = dac::to_protocol(light_engine),
        .playback_state = dac::to_protocol(playback),
        .source = source,
        .light_engine_flags = light_engine_flags.bits(),
        .playback_flags = playback_flags.bits(),
        .source_flags = source_flags,
        .buffer_fullness = buffer_fullness,
        .point_rate = point_rate,
        .point_count = point_count,
    };
}

namespace {

// "12:34:56:78:9A:BC": six pairs of digits and five separators.
constexpr std::size_t MAC_ADDRESS_TEXT_SIZE = 17;

std::optional<std::uint8_t> hex_digit(char digit)
{
    if (digit >= '0' && digit <= '9')
        return static_cast<std::uint8_t>(digit - '0');
    if (digit >= 'A' && digit <= 'F')
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    if (digit >= 'a' && digit <= 'f')
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    return std::nullopt;
}

}

io::Result<MacAddress> MacAddress::parse(std::string_view text)
{
    const auto refused = [text] {
        return io::fail(io::ErrorKind::InvalidInput,
            "expected six hexadecimal bytes such as 12:34:56:78:9A:BC, got '" + std::string(text)
                + "'");
    };
    // This check must come first: the fixed length keeps every index used below within the text.
    if (text.size() != MAC_ADDRESS_TEXT_SIZE)
        return refused();
    // The first separator sets the one required throughout, so 12:34-56:78:9A:BC is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return refused();
    std::array<std::uint8_t, 6> bytes {};
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Each byte takes two digits and a separator, so byte 5 starts at index 15 and its low
        // digit is at 16, the last character.
        const std::size_t at = n * 3;
        // The first byte has no separator before it; without the n > 0 test, the index would wrap
        // around.
        if (n > 0 && text[at - 1] != separator)
            return refused();
        const auto high = hex_digit(text[at]);
        const auto low = hex_digit(text[at + 1]);
        if (!high || !low)
            return refused();
        // For "9A", high is 9 and low is 10, giving 144 + 10 = 154.
        bytes[n] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return MacAddress(bytes);
}

// The result is upper case with colons, whatever form was parsed: 12-34-56-78-9a-bc comes back as
// 12:34:56:78:9A:BC.
std::string to_string(const MacAddress& address)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : address.to_array()) {
        if (!text.empty())
            text += ':';
        // Both digits are written even when the high one is zero, so 0x0A gives "0A" and the text
        // keeps the length that parse requires.
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

}
