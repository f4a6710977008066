#include <quorvane/protocol/command.h>

#include <string>

namespace quorvane::protocol::command::detail {

io::Error invalid_command_byte(std::string_view label)
{
    std::string message = "invalid \"";
    message += label;
    message += "\" command byte";
    return io::Error { io::ErrorKind::InvalidData, std::move(message) };
}

}
