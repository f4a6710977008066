#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::io {

// What went wrong, in the terms code branches on. The operating system's errors are folded into
// these kinds; everything this system reports itself uses the same kinds.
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

    // "message (kind description)", for people.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// What a reader of a connection reports when the peer has closed it between two messages: kind
// invalid data, "read `0` bytes from tcp stream". A connection closed inside a message ends in an
// unexpected end instead.
[[nodiscard]] Error closed_by_peer();
// Whether `error` is that report and nothing else.
[[nodiscard]] bool is_closed_by_peer(const Error& error);

template <typename T = void> using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message)
{
    return std::unexpected(Error { kind, std::move(message) });
}

}
