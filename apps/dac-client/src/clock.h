#pragma once

// Time as the player and the pinger see it, so that tests can run them on a simulated clock.

#include "stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace quorvane_dac_client {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() = 0;
    virtual void sleep_for(Duration duration) = 0;
};

class SteadyClock final : public Clock {
public:
    [[nodiscard]] TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

// Sleeps in slices short enough that Ctrl-C is noticed within a twentieth of a second.
inline void sleep_unless_interrupted(
    Clock& clock, Duration duration, const std::atomic<bool>& interrupted)
{
    const auto until = clock.now() + duration;
    for (auto left = duration;
         left > Duration::zero() && !interrupted.load(std::memory_order_relaxed);
         left = until - clock.now())
        clock.sleep_for(std::min<Duration>(left, std::chrono::milliseconds(50)));
}

}
