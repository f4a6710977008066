/*
 * Turns an errno value into an io::Error: error_from_errno builds the message from the caller's
 * context and the system's description, and takes the kind from kind_from_errno, so that callers
 * can tell failures apart without reading the text.
 */
#include <quorvane_base/os_error.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorvane_base {

io::ErrorKind kind_from_errno(int errno_value)
{
    using io::ErrorKind;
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
    // On Linux EWOULDBLOCK is the same number, so this case covers it too.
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
    // The kind no longer tells such errors apart, but the message still describes them.
    default:
        return ErrorKind::Other;
    }
}

io::Error error_from_errno(int errno_value, std::string_view context)
{
    std::string message(context);
    message += ": ";
    // strerrordesc_np, unlike strerror, never writes to a shared buffer, so threads may call it.
    const char* description = strerrordesc_np(errno_value);
    // The description is null for a number the C library does not know, and appending a null
    // pointer would be undefined.
    message += description != nullptr ? description : "Unknown error";
    return io::Error { kind_from_errno(errno_value), std::move(message) };
}

}
