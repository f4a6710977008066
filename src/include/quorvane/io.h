#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::io {

// What went wrong, in the terms code branches on. The operating system's errno values are folded
// into these kinds by `from_errno`; everything this system reports itself uses the same kinds.
enum class ErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    NetworkUnreachable,
    HostUnreachable,
    Other,
};

// A short human description of a kind, such as "address in use".
[[nodiscard]] std::string_view describe(ErrorKind kind);

// The one error type of the whole system: every operation that touches the network, a thread or a
// byte stream returns it, and callers pass it on unchanged.
struct Error {
    ErrorKind kind;
    std::string message;

    [[nodiscard]] static Error from_errno(int errno_value, std::string_view context);

    // "context: strerror text (kind description)", for people.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] ErrorKind kind_from_errno(int errno_value);

template <typename T = void> using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message)
{
    return std::unexpected(Error { kind, std::move(message) });
}

[[nodiscard]] inline std::unexpected<Error> fail_errno(int errno_value, std::string_view context)
{
    return std::unexpected(Error::from_errno(errno_value, context));
}

}
