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

TEST(IoError, EqualityComparesKindAndMessage)
{
    const Error error { ErrorKind::InvalidData, "x" };
    EXPECT_EQ(error, (Error { ErrorKind::InvalidData, "x" }));
    EXPECT_NE(error, (Error { ErrorKind::InvalidInput, "x" }));
    EXPECT_NE(error, (Error { ErrorKind::InvalidData, "y" }));
}

}
}
