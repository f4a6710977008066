/*
 * Checks how a list of durations is summed up as a count, a median and a 99th percentile, and how
 * durations are printed in milliseconds and seconds. One table drives the summary cases, so a new
 * case is a new row. The printing tests pin exact strings, including that digits past the third
 * decimal are cut off, not rounded.
 */
#include "stats.h"

#include <gtest/gtest.h>

namespace quorvane_dac_client {
namespace {

using std::chrono::microseconds;

struct Row {
    const char* name;
    std::vector<int> samples_us;
    Duration median;
    Duration p99;
};

TEST(Stats, MedianAndNearestRankPercentile)
{
    std::vector<int> hundred;
    // Descending, so a summary that took its input as already sorted would fail.
    for (int n = 100; n >= 1; --n)
        hundred.push_back(n);
    std::vector<int> hundred_and_one = hundred;
    // The outlier is the 101st smallest, and the nearest rank is 0.99 * 101 = 99.99, rounded up to
    // 100, so p99 stays at 100 us.
    hundred_and_one.push_back(1000);

    static const std::vector<Row> rows {
        { "one sample", { 7 }, microseconds(7), microseconds(7) },
        { "odd count", { 30, 10, 20 }, microseconds(20), microseconds(30) },
        { "even count takes the mean of the middle two", { 40, 10, 20, 30 }, microseconds(25),
            microseconds(40) },
        { "a hundred: the 99th smallest", hundred, std::chrono::nanoseconds(50500),
            microseconds(99) },
        { "a hundred and one: the 100th smallest", hundred_and_one, microseconds(51),
            microseconds(100) },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Duration> samples;
        for (int us : row.samples_us)
            samples.push_back(microseconds(us));
        auto summary = summarise(samples);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->count, samples.size());
        EXPECT_EQ(summary->median, row.median);
        EXPECT_EQ(summary->p99, row.p99);
    }
    // No samples give no summary, rather than one of zeros.
    EXPECT_FALSE(summarise({}));
}

TEST(Stats, FormatsMilliseconds)
{
    EXPECT_EQ(format_ms(microseconds(52)), "0.052 ms");
    EXPECT_EQ(format_ms(microseconds(12345)), "12.345 ms");
    EXPECT_EQ(format_ms(std::chrono::nanoseconds(999)), "0.000 ms");
}

TEST(Stats, FormatsSecondsWithoutTrailingZeros)
{
    EXPECT_EQ(format_seconds(std::chrono::seconds(2)), "2 s");
    EXPECT_EQ(format_seconds(std::chrono::milliseconds(500)), "0.5 s");
    EXPECT_EQ(format_seconds(std::chrono::milliseconds(1250)), "1.25 s");
    // Rounding would give 0.399 s.
    EXPECT_EQ(format_seconds(std::chrono::microseconds(398'700)), "0.398 s");
    EXPECT_EQ(format_seconds(std::chrono::seconds(3600)), "3600 s");
    EXPECT_EQ(format_seconds(Duration::zero()), "0 s");
}

}
}
