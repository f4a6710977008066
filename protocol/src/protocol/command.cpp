/*
 * Maps opcode bytes to command kinds and kinds to their names, labels and fixed sizes. One number
 * ties it together: a kind's value, a command's variant index and a position in the tables must
 * stay the same.
 */
#include <quorvane/protocol/command.h>

#include <algorithm>
#include <string>

namespace quorvane::protocol::command {

namespace detail {

io::Error invalid_command_byte(std::string_view label)
{
    std::string message = "invalid \"";
    message += label;
    message += "\" command byte";
    return io::Error { io::ErrorKind::InvalidData, std::move(message) };
}

}

CommandKind command_kind(std::uint8_t opcode)
{
    const auto& opcodes = detail::Commands::OPCODES;
    // A byte that is no command's opcode is not found: the end's index is `Unknown`.
    return static_cast<CommandKind>(std::ranges::find(opcodes, opcode) - opcodes.begin());
}

CommandKind decoder_kind(std::uint8_t opcode)
{
    // Only here does 0xFF mean an emergency stop; `command_kind` reports it as `Unknown`.
    return opcode == EmergencyStop::OPCODE_ALTERNATIVE ? CommandKind::EmergencyStop
                                                       : command_kind(opcode);
}

std::string_view name(CommandKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    return index < detail::Commands::SIZE ? detail::Commands::NAMES[index] : "unknown";
}

std::string_view label(CommandKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    return index < detail::Commands::SIZE ? detail::Commands::LABELS[index] : std::string_view {};
}

std::size_t fixed_size(CommandKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    // An unknown kind counts as one byte, its opcode.
    return index < detail::Commands::SIZE ? detail::Commands::FIXED_SIZES[index] : 1;
}

std::uint8_t opcode(const Command& command)
{
    return detail::Commands::OPCODES[command.index()];
}

}
