#pragma once

// The operating system's errors as the system's one error type.

#include <quorvane/io.h>

#include <expected>
#include <string_view>

namespace quorvane_base {

namespace io = quorvane::io;

// The kind an errno value is folded into; a value without a kind of its own is `Other`.
[[nodiscard]] io::ErrorKind kind_from_errno(int errno_value);

// "context: strerror text", of the kind of `errno_value`.
[[nodiscard]] io::Error error_from_errno(int errno_value, std::string_view context);

[[nodiscard]] inline std::unexpected<io::Error> fail_errno(
    int errno_value, std::string_view context)
{
    return std::unexpected(error_from_errno(errno_value, context));
}

}
