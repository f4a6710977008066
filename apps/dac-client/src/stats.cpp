/*
 * Sorts round-trip samples to pick out their median and 99th percentile, and formats durations as
 * text in milliseconds or seconds.
 */
#include "stats.h"

#include <algorithm>
#include <cstdio>

namespace quorvane_dac_client {

// Takes the samples by value because it sorts them; the caller's order is kept.
std::optional<Summary> summarise(std::vector<Duration> samples)
{
    if (samples.empty())
        return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    Summary summary;
    summary.count = n;
    summary.min = samples.front();
    summary.max = samples.back();
    summary.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // ceil(0.99 n) in integers, as a rank from 1.
    const std::size_t rank = (99 * n + 99) / 100;
    summary.p99 = samples[rank - 1];
    return summary;
}

std::string format_ms(Duration duration)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld ms", static_cast<long long>(micros / 1000),
        static_cast<long long>(micros % 1000));
    return text;
}

std::string format_seconds(Duration duration)
{
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    std::string text = std::to_string(millis / 1000);
    // Whole seconds skip this, since trimming "2.000" would leave "2." behind. A half second
    // becomes ".500" and is trimmed to "0.5"; the non-zero fraction guarantees a digit to stop at.
    if (const auto fraction = millis % 1000; fraction != 0) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(fraction));
        text += digits;
        text.erase(text.find_last_not_of('0') + 1);
    }
    return text + " s";
}

}
