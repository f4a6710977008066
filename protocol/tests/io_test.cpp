/*
 * Checks how I/O errors are built, described, compared and recognised. An error is a kind with a
 * message; `fail` wraps the pair for a `Result`, and `to_string` prints the message followed by
 * the description of the kind in brackets.
 */
#include <quorvane/io.h>
#include <quorvane_test_support/bytes.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::io {
namespace {

TEST(IoError, DescribeGivesEveryKindAText)
{
    EXPECT_EQ(describe(ErrorKind::InvalidData), "invalid data");
    EXPECT_EQ(describe(ErrorKind::UnexpectedEof), "unexpected end of file");
    EXPECT_EQ(describe(ErrorKind::TimedOut), "timed out");
    EXPECT_EQ(describe(ErrorKind::AddrInUse), "address in use");
    // Counts from 0 up to `Other`, so `Other` has to stay the last kind: one added after it would
    // not be visited.
    for (int kind = 0; kind <= static_cast<int>(ErrorKind::Other); ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(describe(static_cast<ErrorKind>(kind)).empty());
    }
}

TEST(IoError, FailBuildsTheUnexpectedValue)
{
    const Result<int> result = fail(ErrorKind::InvalidData, "bad byte");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Error { ErrorKind::InvalidData, "bad byte" }));
    EXPECT_EQ(result.error().to_string(), "bad byte (invalid data)");
}

TEST(IoError, ClosedByPeerIsOneKindWithOneMessage)
{
    EXPECT_EQ(
        closed_by_peer(), (Error { ErrorKind::InvalidData, "read `0` bytes from tcp stream" }));
    // Recognition needs both the kind and the whole message. The same text under `UnexpectedEof`,
    // or with " (again)" after it, is not the close.
    static const struct {
        const char* name;
        Error error;
        bool closed_by_peer;
    } rows[] = {
        { "the close", closed_by_peer(), true },
        { "its message with another kind",
            { ErrorKind::UnexpectedEof, "read `0` bytes from tcp stream" }, false },
        { "other invalid data", { ErrorKind::InvalidData, "bad record" }, false },
        { "its message with more after it",
            { ErrorKind::InvalidData, "read `0` bytes from tcp stream (again)" }, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_closed_by_peer(row.error), row.closed_by_peer);
    }
}

TEST(IoError, EqualityComparesKindAndMessage)
{
    const Error error { ErrorKind::InvalidData, "x" };
    EXPECT_EQ(error, (Error { ErrorKind::InvalidData, "x" }));
    // One part differs at a time, so neither comparison can be dropped unnoticed.
    EXPECT_NE(error, (Error { ErrorKind::InvalidInput, "x" }));
    EXPECT_NE(error, (Error { ErrorKind::InvalidData, "y" }));
}

}
}
