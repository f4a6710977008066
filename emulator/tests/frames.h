#pragma once

// Waiting for the end of a stream's frames, for the tests of the streams that play them.

#include <quorvane_dac_emulator/frame.h>

#include <chrono>
#include <variant>

namespace quorvane_dac_emulator::testing {

// Takes frames until the end marker, for `timeout` at most; whether the end came in that time.
[[nodiscard]] inline bool ends_within(const Output& frames, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto left = timeout; left > std::chrono::milliseconds::zero();
         left = std::chrono::ceil<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now())) {
        auto next = frames.next_frame(left);
        if (std::holds_alternative<Closed>(next))
            return true;
        if (std::holds_alternative<NoFrame>(next))
            return false;
    }
    return false;
}

}
