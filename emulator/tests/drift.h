#pragma once

// How fast a DAC's clock ran, measured from the frames it played: their points and the host's
// times at which they were due.

#include <quorvane_dac_emulator/frame.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorvane_dac_emulator::testing {

struct PlayedRecord {
    std::size_t points { 0 };
    std::chrono::steady_clock::time_point played_at;
};

struct MeasuredDrift {
    double ppm { 0 };
    // The host's time the measurement spans.
    std::chrono::nanoseconds span { 0 };
};

// Over every run of frames that follow each other without a gap (a busy machine can make the
// processor give up frames it was too late for, and start its clock again), each from its first
// frame to the last that ends a whole number of the DAC's seconds after it, so that the points
// are a whole number of seconds'. `frame_rate` frames make a second.
inline MeasuredDrift measure_drift(
    const std::vector<PlayedRecord>& frames, std::uint32_t point_rate, std::uint32_t frame_rate)
{
    const auto nominal = std::chrono::nanoseconds(1'000'000'000 / frame_rate);
    std::uint64_t points = 0;
    std::chrono::steady_clock::duration span {};
    for (std::size_t first = 0; first < frames.size();) {
        std::size_t last = first;
        while (last + 1 < frames.size()
            && frames[last + 1].played_at - frames[last].played_at < nominal * 3 / 2)
            ++last;
        // Whole seconds of the run, and the frame that begins the next one.
        const std::size_t length = (last - first) / frame_rate * frame_rate;
        if (length > 0) {
            for (std::size_t k = first; k < first + length; ++k)
                points += frames[k].points;
            span += frames[first + length].played_at - frames[first].played_at;
        }
        first = last + 1;
    }
    if (span == std::chrono::steady_clock::duration::zero())
        return {};
    const double seconds = std::chrono::duration<double>(span).count();
    return { (static_cast<double>(points) / (point_rate * seconds) - 1.0) * 1e6,
        std::chrono::duration_cast<std::chrono::nanoseconds>(span) };
}

}
