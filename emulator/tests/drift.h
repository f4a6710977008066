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

// Over the longest run of frames that follow each other without a gap (a busy machine can make
// the processor give up frames it was too late for), from its first frame to the last that ends a
// whole number of the DAC's seconds after it, so that the points are a whole number of seconds'.
// `frame_rate` frames make a second.
inline MeasuredDrift measure_drift(
    const std::vector<PlayedRecord>& frames, std::uint32_t point_rate, std::uint32_t frame_rate)
{
    const auto nominal = std::chrono::nanoseconds(1'000'000'000 / frame_rate);
    std::size_t best_first = 0;
    std::size_t best_length = 0;
    for (std::size_t first = 0; first < frames.size();) {
        std::size_t last = first;
        while (last + 1 < frames.size()
            && frames[last + 1].played_at - frames[last].played_at < nominal * 3 / 2)
            ++last;
        if (last - first > best_length) {
            best_first = first;
            best_length = last - first;
        }
        first = last + 1;
    }
    const std::size_t length = best_length / frame_rate * frame_rate;
    if (length == 0)
        return {};
    std::uint64_t points = 0;
    for (std::size_t k = best_first; k < best_first + length; ++k)
        points += frames[k].points;
    const auto span = frames[best_first + length].played_at - frames[best_first].played_at;
    const double seconds = std::chrono::duration<double>(span).count();
    return { (static_cast<double>(points) / (point_rate * seconds) - 1.0) * 1e6,
        std::chrono::duration_cast<std::chrono::nanoseconds>(span) };
}

}
