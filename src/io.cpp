/*
 * Turns operating system error numbers into the `Error` values that the rest of the program passes
 * around, and turns those values into text. `Error::from_errno` takes its kind from
 * `kind_from_errno` and the wording from the C library, and `to_string` later adds the text from
 * `describe`. The functions share no state, so they can be called in any order.
 */
#include <quorvane/io.h>

#include <cerrno>
#include <cstring>

namespace quorvane::io {

// The views point at string literals, so they stay valid for the whole run.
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
    // Reached only by a value that is not an enumerator, such as one made by a cast.
    return "other error";
}

// InvalidData, WriteZero and UnexpectedEof never come from here, as no errno value maps to them.
// EWOULDBLOCK has no label because on Linux it equals EAGAIN, and a second equal label would not
// compile. Zero falls to Other.
ErrorKind kind_from_errno(int errno_value)
{
    switch (errno_value) {
    case ENOENT:
        return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
        return ErrorKind::PermissionDenied;
    case ECONNREFUSED:
        return ErrorKind::ConnectionRefused;
    case ECONNRESET:
        return ErrorKind::ConnectionReset;
    case ECONNABORTED:
        return ErrorKind::ConnectionAborted;
    case ENOTCONN:
        return ErrorKind::NotConnected;
    case EADDRINUSE:
        return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
        return ErrorKind::AddrNotAvailable;
    case EPIPE:
        return ErrorKind::BrokenPipe;
    case EEXIST:
        return ErrorKind::AlreadyExists;
    case EAGAIN:
        return ErrorKind::WouldBlock;
    case EINVAL:
        return ErrorKind::InvalidInput;
    case ETIMEDOUT:
        return ErrorKind::TimedOut;
    case EINTR:
        return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
        return ErrorKind::Unsupported;
    case ENOMEM:
        return ErrorKind::OutOfMemory;
    case ENETUNREACH:
        return ErrorKind::NetworkUnreachable;
    case EHOSTUNREACH:
        return ErrorKind::HostUnreachable;
    default:
        return ErrorKind::Other;
    }
}

// The number is a parameter, so the allocations made here cannot disturb it as they could errno
// itself.
Error Error::from_errno(int errno_value, std::string_view context)
{
    std::string message(context);
    message += ": ";
    // strerrordesc_np, unlike strerror, never writes to a shared buffer, so threads may call it.
    const char* description = strerrordesc_np(errno_value);
    // An unknown number gives a null description, which must not be appended to a string.
    message += description != nullptr ? description : "Unknown error";
    return Error { kind_from_errno(errno_value), std::move(message) };
}

// An ETIMEDOUT from "read" becomes "read: Connection timed out (timed out)".
std::string Error::to_string() const
{
    std::string text = message;
    text += " (";
    text += describe(kind);
    text += ")";
    return text;
}

}
