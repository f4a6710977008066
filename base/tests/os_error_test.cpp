/*
 * Checks how errno numbers become the library's errors, at three levels: the bare kind, a whole
 * error, and a failed result that a function can return as it is. The message is the caller's
 * context, a colon and the system's text for the number; to_string adds the kind in brackets.
 * Whole strings are compared, so a change in wording or punctuation fails here.
 */
#include <quorvane_base/os_error.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane_base {
namespace {

using io::Error;
using io::ErrorKind;

TEST(OsError, KindFromErrno)
{
    struct Row {
        int errno_value;
        ErrorKind kind;
    };
    // EAGAIN and EWOULDBLOCK are one number on Linux, so their two rows must name the same kind.
    // The last two rows cover zero and a number no errno has: both fall back to Other.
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
        SCOPED_TRACE(row.errno_value);
        EXPECT_EQ(kind_from_errno(row.errno_value), row.kind);
    }
}

TEST(OsError, FromErrnoNamesTheCallAndTheReason)
{
    const Error error = error_from_errno(EADDRINUSE, "bind UDP port 9001");
    EXPECT_EQ(error.kind, ErrorKind::AddrInUse);
    EXPECT_EQ(error.message, "bind UDP port 9001: Address already in use");
    EXPECT_EQ(error.to_string(), "bind UDP port 9001: Address already in use (address in use)");
}

TEST(OsError, FromErrnoOfAnUnknownNumber)
{
    // The number itself must not appear in the text: 100000 gives plain "Unknown error".
    const Error error = error_from_errno(100000, "mystery");
    EXPECT_EQ(error.kind, ErrorKind::Other);
    EXPECT_EQ(error.message, "mystery: Unknown error");
}

TEST(OsError, FailErrnoBuildsTheUnexpectedValue)
{
    const io::Result<void> timed_out = fail_errno(ETIMEDOUT, "read");
    // Stops the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(timed_out.error().message, "read: Connection timed out");
}

}
}
