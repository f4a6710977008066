#pragma once

// Round-trip statistics: the median and the 99th percentile of a run's samples.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_client {

using Duration = std::chrono::nanoseconds;

struct Summary {
    std::size_t count { 0 };
    Duration min {};
    Duration median {};
    // Nearest rank: the smallest sample that at least 99% of the samples do not exceed.
    Duration p99 {};
    Duration max {};
};

// Nothing for no samples. The median of an even count is the mean of the two middle samples.
[[nodiscard]] std::optional<Summary> summarise(std::vector<Duration> samples);

// "0.052 ms": milliseconds with microsecond resolution, the unit ping users know.
[[nodiscard]] std::string format_ms(Duration duration);

// "2 s", "0.5 s", "0.125 s": seconds to the millisecond, without trailing zeros.
[[nodiscard]] std::string format_seconds(Duration duration);

}
