/*
 * Pins down the mapping from errno values to kinds, the texts built from them and the behaviour of
 * `Error` and `Result`. The expected strings are spelled out in full, so a change of wording in
 * `describe` or in the message layout shows up here. Each test builds its own values, so they can
 * run in any order.
 */
#include "test_support.h"

#include <quorvane/io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quorvane::io {
namespace {

TEST(IoError, KindFromErrno)
{
    struct Row {
        int errno_value;
        ErrorKind kind;
    };
    // EAGAIN and EWOULDBLOCK are the same number on Linux and reach the same case. The last three
    // rows take the default branch: a real errno without a kind of its own, zero, and a number no
    // error has.
    static const Row rows[] = {
        { ENOENT, ErrorKind::NotFound },
        { EACCES, ErrorKind::PermissionDenied },
        { EPERM, ErrorKind::PermissionDenied },
        { ECONNREFUSED, ErrorKind::ConnectionRefused },
        { ECONNRESET, ErrorKind::ConnectionReset },
        { ECONNABORTED, ErrorKind::ConnectionAborted },
        { ENOTCONN, ErrorKind::NotConnected },
        { EADDRINUSE, ErrorKind::AddrInUse },
        { EADDRNOTAVAIL, ErrorKind::AddrNotAvailable },
        { EPIPE, ErrorKind::BrokenPipe },
        { EEXIST, ErrorKind::AlreadyExists },
        { EAGAIN, ErrorKind::WouldBlock },
        { EWOULDBLOCK, ErrorKind::WouldBlock },
        { EINVAL, ErrorKind::InvalidInput },
        { ETIMEDOUT, ErrorKind::TimedOut },
        { EINTR, ErrorKind::Interrupted },
        { ENOSYS, ErrorKind::Unsupported },
        { EOPNOTSUPP, ErrorKind::Unsupported },
        { ENOMEM, ErrorKind::OutOfMemory },
        { ENETUNREACH, ErrorKind::NetworkUnreachable },
        { EHOSTUNREACH, ErrorKind::HostUnreachable },
        { EIO, ErrorKind::Other },
        { 0, ErrorKind::Other },
        { 100000, ErrorKind::Other },
    };
    for (const Row& row : rows) {
        // The expectation does not stop the loop, so the trace tells which number failed.
        SCOPED_TRACE(row.errno_value);
        EXPECT_EQ(kind_from_errno(row.errno_value), row.kind);
    }
}

TEST(IoError, FromErrnoNamesTheCallAndTheReason)
{
    const Error error = Error::from_errno(EADDRINUSE, "bind UDP port 9001");
    EXPECT_EQ(error.kind, ErrorKind::AddrInUse);
    // strerrordesc_np does not translate its text, so this holds in any locale.
    EXPECT_EQ(error.message, "bind UDP port 9001: Address already in use");
    EXPECT_EQ(error.to_string(), "bind UDP port 9001: Address already in use (address in use)");
}

TEST(IoError, FromErrnoOfAnUnknownNumber)
{
    const Error error = Error::from_errno(100000, "mystery");
    EXPECT_EQ(error.kind, ErrorKind::Other);
    EXPECT_EQ(error.message, "mystery: Unknown error");
}

TEST(IoError, DescribeGivesEveryKindAText)
{
    EXPECT_EQ(describe(ErrorKind::InvalidData), "invalid data");
    EXPECT_EQ(describe(ErrorKind::UnexpectedEof), "unexpected end of file");
    EXPECT_EQ(describe(ErrorKind::TimedOut), "timed out");
    EXPECT_EQ(describe(ErrorKind::AddrInUse), "address in use");
    // Relies on the kinds counting up from 0 without gaps and on Other being the last. A kind
    // added after Other would not be visited.
    for (int kind = 0; kind <= static_cast<int>(ErrorKind::Other); ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(describe(static_cast<ErrorKind>(kind)).empty());
    }
}

TEST(IoError, FailBuildsTheUnexpectedValue)
{
    const Result<int> result = fail(ErrorKind::InvalidData, "bad byte");
    // An assertion, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Error { ErrorKind::InvalidData, "bad byte" }));
    EXPECT_EQ(result.error().to_string(), "bad byte (invalid data)");

    const Result<void> timed_out = fail_errno(ETIMEDOUT, "read");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(timed_out.error().message, "read: Connection timed out");
}

TEST(IoError, EqualityComparesKindAndMessage)
{
    const Error error { ErrorKind::InvalidData, "x" };
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(error, (Error { ErrorKind::InvalidData, "x" }));
    EXPECT_NE(error, (Error { ErrorKind::InvalidInput, "x" }));
    EXPECT_NE(error, (Error { ErrorKind::InvalidData, "y" }));
}

}
}
