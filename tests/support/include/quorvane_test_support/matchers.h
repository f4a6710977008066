#pragma once

// GoogleTest matchers for results: `EXPECT_THAT(socket.set_nodelay(true), IsOk())` says the
// error's kind and message when the call failed.

#include <quorvane/io.h>
#include <quorvane_test_support/result.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <ostream>

namespace quorvane::io {

// A result as GoogleTest shows it in a failure: its value, or its error.
// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest looks for this name.
template <typename T> void PrintTo(const std::expected<T, Error>& result, std::ostream* out)
{
    if (!result) {
        *out << "an error ";
        PrintTo(result.error(), out);
    } else if constexpr (std::is_void_v<T>) {
        *out << "success";
    } else {
        *out << "the value " << ::testing::PrintToString(*result);
    }
}

}

namespace quorvane::tests {

// Matches a result that holds a value rather than an error.
MATCHER(IsOk, negation ? "fails" : "succeeds")
{
    return arg.has_value();
}

}
