// A drift small enough to matter only over a long show, measured through the output processor
// alone: a minute of playback.

#include "drift.h"
#include "faults/state.h"
#include "stream/output.h"

#include <quorvane_test_support/result.h>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>
#include <vector>

namespace {

namespace qde = quorvane_dac_emulator;
namespace output = quorvane_dac_emulator::stream::output;
using namespace std::chrono_literals;

TEST(ClockDrift, AHundredPartsPerMillionOverAMinute)
{
    constexpr std::uint32_t POINT_RATE = 6000;
    constexpr std::uint32_t FRAME_RATE = 60;
    constexpr auto DURATION = 60s;
    // Its console line is of no use here.
    auto faults = std::make_shared<qde::faults::FaultState>(qde::Diagnostics { .sink = {} });
    faults->apply(qde::ClockDrift { 100 });
    auto handle = quorvane::tests::must(
        output::Processor::create(FRAME_RATE, nullptr, nullptr, {}, {}, faults).spawn());
    const qde::Output frames = handle.output();

    // A second of points ahead, topped up as they are played, so that no frame runs short.
    const auto feed = [&] {
        while (handle.buffer_fullness() < POINT_RATE)
            (void)handle.push_data(qde::PointChunk(POINT_RATE / 2));
    };
    feed();
    handle.begin(POINT_RATE, 0);

    std::vector<qde::testing::PlayedRecord> played;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < DURATION) {
        auto next = frames.next_frame(5s);
        auto* frame = std::get_if<qde::Frame>(&next);
        ASSERT_NE(frame, nullptr) << "no frame in time";
        ASSERT_EQ(frame->size(), POINT_RATE / FRAME_RATE) << "a frame ran short";
        played.push_back({ frame->size(), frame->played_at() });
        feed();
    }

    const auto drift = qde::testing::measure_drift(played, POINT_RATE, FRAME_RATE);
    // A busy machine may have made the processor give up frames; most of the minute is left.
    EXPECT_GE(drift.span, DURATION / 2);
    EXPECT_NEAR(drift.ppm, 100, 2);
}

}
