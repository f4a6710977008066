#include "spsc_ring.h"
#include "tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane_dac_emulator {
namespace {

TEST(SpscRing, RefusesWhenFullAndGivesBackInOrder)
{
    SpscRing<int> ring(3);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(ring.try_push([&](int& slot) { slot = n; }));
    bool called = false;
    EXPECT_FALSE(ring.try_push([&](int&) { called = true; }));
    EXPECT_FALSE(called);

    std::vector<int> taken;
    EXPECT_TRUE(ring.try_pop([&](int& slot) { taken.push_back(slot); }));
    // The freed slot takes the next value, which comes out after the others.
    EXPECT_TRUE(ring.try_push([](int& slot) { slot = 4; }));
    while (ring.try_pop([&](int& slot) { taken.push_back(slot); })) { }
    EXPECT_EQ(taken, (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_FALSE(ring.try_pop([&](int&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(SpscRing, AZeroCapacityStillHoldsOne)
{
    SpscRing<int> ring(0);
    EXPECT_EQ(ring.capacity(), 1u);
    EXPECT_TRUE(ring.try_push([](int& slot) { slot = 7; }));
    EXPECT_FALSE(ring.try_push([](int& slot) { slot = 8; }));
}

// A producer that never waits and a consumer that takes what is there: everything pushed arrives
// once, in order, with the contents written before the push, and every refusal is a value the
// producer knows it dropped.
TEST(SpscRing, OneProducerAndOneConsumerLoseNothingTheyWereNotTold)
{
    constexpr std::uint32_t VALUES = 200000;
    SpscRing<std::vector<std::uint32_t>> ring(64);
    std::vector<std::uint32_t> pushed;
    std::vector<std::uint32_t> taken;
    pushed.reserve(VALUES);
    taken.reserve(VALUES);

    // Slots of several words, reused in place: a torn read shows as a mismatch.
    auto filler = [](std::uint32_t value) {
        return [value](std::vector<std::uint32_t>& slot) { slot.assign(1 + value % 5, value); };
    };
    std::thread producer([&] {
        for (std::uint32_t value = 0; value < VALUES; ++value) {
            if (ring.try_push(filler(value)))
                pushed.push_back(value);
        }
    });
    std::thread consumer([&] {
        std::size_t torn = 0;
        auto take = [&](std::vector<std::uint32_t>& slot) {
            for (std::uint32_t word : slot)
                torn += word != slot.front() || slot.size() != 1 + slot.front() % 5;
            taken.push_back(slot.front());
        };
        // Ends once the last value, which a ring of free slots always takes, has come out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken.empty() || taken.back() != VALUES - 1) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the last value never came out";
                break;
            }
            if (!ring.try_pop(take))
                std::this_thread::yield();
        }
        EXPECT_EQ(torn, 0u);
    });
    producer.join();
    // The last push can only be refused if the ring was full then; free it and push it again.
    if (pushed.empty() || pushed.back() != VALUES - 1) {
        while (!ring.try_push(filler(VALUES - 1)))
            std::this_thread::yield();
        pushed.push_back(VALUES - 1);
    }
    consumer.join();
    EXPECT_EQ(taken, pushed);
    EXPECT_GT(pushed.size(), 0u);
}

std::vector<tap::DacPoint> frame_numbered(std::size_t length, std::int16_t number)
{
    std::vector<tap::DacPoint> points(length);
    for (std::size_t n = 0; n < length; ++n) {
        points[n].x = number;
        points[n].y = static_cast<std::int16_t>(n);
    }
    return points;
}

// Each frame taken, as its number (every point's x) and its length; -1 for a frame whose points
// are not all of one frame, in order.
std::vector<std::pair<int, std::size_t>> take_all(tap::FrameTap& frames)
{
    std::vector<std::pair<int, std::size_t>> taken;
    while (frames.take([&](std::span<const tap::DacPoint> frame, const tap::FrameEntry&) {
        bool whole = true;
        for (std::size_t n = 0; n < frame.size(); ++n)
            whole = whole && frame[n].x == frame[0].x && frame[n].y == static_cast<std::int16_t>(n);
        taken.emplace_back(whole ? frame[0].x : -1, frame.size());
    })) { }
    return taken;
}

TEST(FrameTap, CopiesFramesWithTheirEntriesAndCountsThoseWithPointsWithoutRoom)
{
    tap::FrameTap frames(2, 100);
    std::vector<tap::DacPoint> points(3);
    points[0].x = 1;
    points[2].x = 3;
    frames.offer(points, tap::FrameEntry { .fullness = 7 });
    points[0].x = 10;
    frames.offer({}, tap::FrameEntry { .fullness = 0, .underflowed = true });
    // No room for either: only the one with points is counted as not handed over.
    frames.offer(std::span(points).first(1));
    frames.offer({});
    EXPECT_EQ(frames.not_handed_over(), 1u);

    std::vector<std::vector<std::int16_t>> xs;
    std::vector<std::uint32_t> fullness;
    std::vector<bool> underflowed;
    while (frames.take([&](std::span<const tap::DacPoint> frame, const tap::FrameEntry& entry) {
        std::vector<std::int16_t> row;
        for (const auto& point : frame)
            row.push_back(point.x);
        xs.push_back(row);
        fullness.push_back(entry.fullness);
        underflowed.push_back(entry.underflowed);
    })) { }
    // The first frame was copied: changing the points afterwards did not reach it.
    EXPECT_EQ(xs, (std::vector<std::vector<std::int16_t>> { { 1, 0, 3 }, {} }));
    EXPECT_EQ(fullness, (std::vector<std::uint32_t> { 7, 0 }));
    EXPECT_EQ(underflowed, (std::vector<bool> { false, true }));
}

// Frames of many points fill the store of points before the slots run out: those are dropped
// and counted too, and a frame that would run past the store's end starts at its beginning.
TEST(FrameTap, BoundsThePointsWaitingAsWellAsTheFrames)
{
    tap::FrameTap frames(8, 10);
    frames.offer(frame_numbered(4, 1));
    frames.offer(frame_numbered(4, 2));
    frames.offer(frame_numbered(4, 3));
    // More than the whole store: never handed over, however empty it is.
    frames.offer(frame_numbered(11, 4));
    EXPECT_EQ(frames.not_handed_over(), 2u);

    ASSERT_TRUE(frames.take([](std::span<const tap::DacPoint>, const tap::FrameEntry&) {}));
    // Points 8 and 9 are free, but not enough: the frame goes to the start, which frame 1 freed.
    frames.offer(frame_numbered(4, 5));
    // The two skipped stay taken until frame 2 before them is freed.
    frames.offer(frame_numbered(1, 6));
    EXPECT_EQ(frames.not_handed_over(), 3u);
    EXPECT_EQ(take_all(frames), (std::vector<std::pair<int, std::size_t>> { { 2, 4 }, { 5, 4 } }));
    frames.offer(frame_numbered(6, 7));
    frames.offer(frame_numbered(4, 8));
    EXPECT_EQ(frames.not_handed_over(), 3u);
    EXPECT_EQ(take_all(frames), (std::vector<std::pair<int, std::size_t>> { { 7, 6 }, { 8, 4 } }));
}

// The processor offers frames of every length while the recorder takes them: each frame arrives
// whole, in order, never overwritten by a later one, and every frame missing was counted.
TEST(FrameTap, OneProducerAndOneConsumerGetWholeFramesInOrder)
{
    constexpr int FRAMES = 20000;
    tap::FrameTap frames(64, 1000);
    std::atomic<bool> produced { false };
    std::thread producer([&] {
        for (int n = 0; n < FRAMES; ++n)
            frames.offer(frame_numbered(
                1 + static_cast<std::size_t>(n) * 7 % 300, static_cast<std::int16_t>(n % 30000)));
        produced = true;
    });
    std::vector<std::pair<int, std::size_t>> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool last_round = false; !last_round;) {
        last_round = produced;
        const auto round = take_all(frames);
        taken.insert(taken.end(), round.begin(), round.end());
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the producer never finished";
            break;
        }
    }
    producer.join();

    int previous = -1;
    for (const auto& [number, length] : taken) {
        ASSERT_GT(number, previous) << "a frame torn or out of order";
        EXPECT_EQ(length, 1 + static_cast<std::size_t>(number) * 7 % 300);
        previous = number;
    }
    EXPECT_EQ(taken.size() + frames.not_handed_over(), static_cast<std::size_t>(FRAMES));
    EXPECT_GT(taken.size(), 0u);
}

}
}
