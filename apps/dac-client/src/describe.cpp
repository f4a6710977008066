/*
 * Turns status records, flag sets and single protocol bytes into text for messages. The flag sets
 * share one table-driven helper, and the full status line is put together from those pieces and
 * the names that `dac::name` gives the states. A byte without a name falls back to hex, and a raw
 * status that does not convert becomes a phrase with the reason, so callers get printable text
 * rather than an error to handle. The only data kept between calls is the constant name tables.
 */
#include "describe.h"

#include <quorvane/protocol/command.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

namespace quorvane_dac_client {

namespace {

namespace command = quorvane::protocol::command;

// Walks the table rather than the bits, so the names come out in table order and a set bit without
// a row adds nothing to the text. With SHUTTER_OPEN and EMERGENCY_STOP set, the result is
// "SHUTTER_OPEN|EMERGENCY_STOP". Taking the array by reference lets N follow the table when a row
// is added.
template <typename Flags, std::size_t N>
std::string flag_names(Flags flags, const std::pair<Flags, const char*> (&names)[N])
{
    std::string text;
    for (const auto& [flag, name] : names) {
        if (flags.contains(flag)) {
            if (!text.empty())
                text += '|';
            text += name;
        }
    }
    return text.empty() ? "none" : text;
}

}

std::string hex_byte(std::uint8_t byte)
{
    // The text is four characters and a terminator, which fits; the padding to two digits turns 5
    // into "0x05".
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string describe(dac::LightEngineFlags flags)
{
    using F = dac::LightEngineFlags;
    static const std::pair<F, const char*> NAMES[] = {
        { F::EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND, "EMERGENCY_STOP_PACKET_OR_INVALID_COMMAND" },
        { F::EMERGENCY_STOP_PROJECTOR_INPUT, "EMERGENCY_STOP_PROJECTOR_INPUT" },
        { F::EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE, "EMERGENCY_STOP_PROJECTOR_INPUT_ACTIVE" },
        { F::EMERGENCY_STOP_OVER_TEMPERATURE, "EMERGENCY_STOP_OVER_TEMPERATURE" },
        { F::EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE, "EMERGENCY_STOP_OVER_TEMPERATURE_ACTIVE" },
        { F::EMERGENCY_STOP_LOST_ETHERNET_LINK, "EMERGENCY_STOP_LOST_ETHERNET_LINK" },
    };
    return flag_names(flags, NAMES);
}

std::string describe(dac::PlaybackFlags flags)
{
    using F = dac::PlaybackFlags;
    static const std::pair<F, const char*> NAMES[] = {
        { F::SHUTTER_OPEN, "SHUTTER_OPEN" },
        { F::UNDERFLOWED, "UNDERFLOWED" },
        { F::EMERGENCY_STOP, "EMERGENCY_STOP" },
    };
    return flag_names(flags, NAMES);
}

std::string describe_source_flags(const dac::DataSource& source)
{
    // `get_if` gives null when the source holds another alternative, which then falls through to
    // "none".
    if (const auto* ilda = std::get_if<dac::DataSource::IldaPlayback>(&source.value())) {
        using F = dac::IldaPlaybackFlags;
        static const std::pair<F, const char*> NAMES[] = { { F::REPEAT, "REPEAT" } };
        return flag_names(ilda->flags, NAMES);
    }
    // The other sources have no flag bits: the conversion has refused any.
    return "none";
}

std::string describe_response(std::uint8_t response)
{
    switch (response) {
    case protocol::DacResponse::ACK:
        return "ACK";
    case protocol::DacResponse::BUFFER_FULL:
        return "BUFFER_FULL";
    case protocol::DacResponse::INVALID:
        return "INVALID";
    default:
        return hex_byte(response);
    }
}

std::string describe_command(std::uint8_t opcode)
{
    const command::CommandKind kind = command::command_kind(opcode);
    // An opcode that maps to no known kind is shown as its number, so that a message still tells
    // which byte it was.
    if (kind == command::CommandKind::Unknown)
        return hex_byte(opcode);
    // The name that reports use, in words.
    std::string words(command::name(kind));
    std::ranges::replace(words, '_', ' ');
    return words;
}

// Takes a status that is already converted, so there is no failure to report here;
// `describe_state` is the entry for raw protocol records.
std::string describe_status(const dac::Status& status)
{
    return "light engine " + std::string(dac::name(status.light_engine)) + ", playback "
        + std::string(dac::name(status.playback)) + ", source "
        + std::string(dac::name(status.data_source)) + "; light engine flags "
        + describe(status.light_engine_flags) + ", playback flags "
        + describe(status.playback_flags) + ", source flags "
        + describe_source_flags(status.data_source) + "; buffer fullness "
        + std::to_string(status.buffer_fullness) + ", point rate "
        + std::to_string(status.point_rate) + ", point count " + std::to_string(status.point_count);
}

std::string describe_state(const protocol::DacStatus& status)
{
    // The conversion can refuse a raw record, and its error then becomes part of the returned
    // text.
    auto typed = dac::Status::from_protocol(status);
    if (!typed)
        return "a status that does not convert (" + std::string(dac::to_string(typed.error()))
            + ")";
    return "light engine " + std::string(dac::name(typed->light_engine)) + ", playback "
        + std::string(dac::name(typed->playback));
}

}
