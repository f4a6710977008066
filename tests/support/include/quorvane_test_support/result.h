#pragma once

// Results that a test or a benchmark cannot go on without, and readable failure output for the
// system's error type. Needs no GoogleTest, so that benchmarks can use it too.

#include <quorvane/io.h>

#include <ostream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::io {

// Lets GoogleTest print an error as text instead of as raw bytes.
// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest looks for this name.
inline void PrintTo(const Error& error, std::ostream* out)
{
    *out << "{" << describe(error.kind) << ", \"" << error.message << "\"}";
}

}

namespace quorvane::tests {

// Thrown by `must`: GoogleTest fails the test with its text and ends it; a benchmark ends.
[[noreturn]] inline void throw_failed(
    const io::Error& error, std::string_view what, const std::source_location& where)
{
    std::string text = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": ";
    if (!what.empty())
        text += std::string(what) + ": ";
    throw std::runtime_error(text + error.to_string());
}

// The value of a result that must succeed, for use where an assertion cannot stand (in an
// expression, a constructor, a function that returns a value). A failure throws with where it
// happened, `what` was being done, and the error's message and kind.
template <typename T>
T must(io::Result<T> result, std::string_view what = {},
    const std::source_location& where = std::source_location::current())
{
    if (!result)
        throw_failed(result.error(), what, where);
    return std::move(*result);
}

inline void must(io::Result<void> result, std::string_view what = {},
    const std::source_location& where = std::source_location::current())
{
    if (!result)
        throw_failed(result.error(), what, where);
}

}
