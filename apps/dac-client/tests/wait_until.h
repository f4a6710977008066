#pragma once

#include <chrono>
#include <thread>

namespace quorvane_dac_client::tests {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
template <typename F> bool wait_until(F condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}
