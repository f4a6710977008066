#pragma once

// Waiting for a condition that another thread or process brings about, with a deadline, for
// tests that have nothing to block on.

#include <chrono>
#include <thread>

namespace quorvane::tests {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
template <typename F> [[nodiscard]] bool wait_until(F condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}
