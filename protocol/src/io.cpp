/*
 * Turns I/O errors into readable text and gives one condition, a connection closed by the peer, a
 * fixed form. `describe` supplies the words for a kind, and `to_string` puts them in parentheses
 * after the message. `closed_by_peer` and `is_closed_by_peer` are a pair: what the first builds,
 * the second recognises by kind and text.
 */
#include <quorvane/io.h>

namespace quorvane::io {

namespace {

constexpr std::string_view CLOSED_BY_PEER = "read `0` bytes from tcp stream";

}

std::string_view describe(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::NotFound:
        return "entity not found";
    case ErrorKind::PermissionDenied:
        return "permission denied";
    case ErrorKind::ConnectionRefused:
        return "connection refused";
    case ErrorKind::ConnectionReset:
        return "connection reset";
    case ErrorKind::ConnectionAborted:
        return "connection aborted";
    case ErrorKind::NotConnected:
        return "not connected";
    case ErrorKind::AddrInUse:
        return "address in use";
    case ErrorKind::AddrNotAvailable:
        return "address not available";
    case ErrorKind::BrokenPipe:
        return "broken pipe";
    case ErrorKind::AlreadyExists:
        return "entity already exists";
    case ErrorKind::WouldBlock:
        return "operation would block";
    case ErrorKind::InvalidInput:
        return "invalid input parameter";
    case ErrorKind::InvalidData:
        return "invalid data";
    case ErrorKind::TimedOut:
        return "timed out";
    case ErrorKind::WriteZero:
        return "write zero";
    case ErrorKind::Interrupted:
        return "operation interrupted";
    case ErrorKind::Unsupported:
        return "unsupported";
    case ErrorKind::UnexpectedEof:
        return "unexpected end of file";
    case ErrorKind::OutOfMemory:
        return "out of memory";
    case ErrorKind::NetworkUnreachable:
        return "network unreachable";
    case ErrorKind::HostUnreachable:
        return "host unreachable";
    case ErrorKind::Other:
        return "other error";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum.
    return "other error";
}

// Message "read" with kind `TimedOut` gives "read (timed out)".
std::string Error::to_string() const
{
    std::string text = message;
    text += " (";
    text += describe(kind);
    text += ")";
    return text;
}

Error closed_by_peer()
{
    return Error { ErrorKind::InvalidData, std::string(CLOSED_BY_PEER) };
}

// The kind alone is not enough: `InvalidData` is also used for a wrong command byte.
bool is_closed_by_peer(const Error& error)
{
    return error.kind == ErrorKind::InvalidData && error.message == CLOSED_BY_PEER;
}

}
