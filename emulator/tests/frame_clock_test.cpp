#include "stream/frame_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvane_dac_emulator::stream::output::EvenShares;
using quorvane_dac_emulator::stream::output::FrameClock;
using TimePoint = FrameClock::Clock::time_point;

const TimePoint START = TimePoint {} + 1000s;

// Any `frame_rate` frames in a row play exactly the rate's points, each frame ⌊rate / frame rate⌋
// or one more, from the first frame on.
TEST(FrameClock, EveryFrameRateFramesInARowPlayExactlyTheRate)
{
    struct Case {
        const char* name;
        std::uint32_t point_rate;
        std::uint32_t frame_rate;
    };
    static const Case cases[] = {
        { "no remainder", 30000, 60 },
        { "a remainder", 100000, 60 },
        { "below the frame rate", 59, 60 },
        { "one a second", 1, 60 },
        { "nothing", 0, 60 },
        { "a fast frame rate", 4000000, 1000 },
        { "a prime frame rate", 100000, 7 },
        { "the largest rate", std::numeric_limits<std::uint32_t>::max(), 60 },
        { "one frame a second", 12345, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock(c.frame_rate);
        clock.start(START);
        const std::uint64_t least = c.point_rate / c.frame_rate;
        // Three seconds, each frame's share kept until a window of a second's frames is full.
        std::vector<std::uint64_t> shares;
        for (std::uint32_t k = 0; k < 3 * c.frame_rate; ++k) {
            const std::uint64_t points = clock.points(c.point_rate);
            EXPECT_TRUE(points == least || points == least + 1) << "frame " << k << ": " << points;
            shares.push_back(points);
            clock.advance(clock.due());
        }
        for (std::size_t first = 0; first + c.frame_rate <= shares.size(); first += 13) {
            std::uint64_t sum = 0;
            for (std::size_t k = first; k < first + c.frame_rate; ++k)
                sum += shares[k];
            EXPECT_EQ(sum, c.point_rate) << "the second from frame " << first;
        }
    }
}

// Deadlines at an absolute clock: a second's frames take exactly a second, each period a whole
// number of nanoseconds within one of the exact period, and wake-ups late by less than a period do
// not move the later deadlines.
TEST(FrameClock, FramesAreDueExactlyFrameRateTimesASecondHoweverLateTheyWake)
{
    static const std::uint32_t frame_rates[] = { 60, 1000, 7, 1, 144 };
    for (std::uint32_t frame_rate : frame_rates) {
        for (const double lateness : { 0.0, 0.5, 0.99 }) {
            SCOPED_TRACE(std::to_string(frame_rate) + " frames a second, woken "
                + std::to_string(lateness) + " of a period late");
            FrameClock clock(frame_rate);
            clock.start(START);
            const auto exact = 1'000'000'000 / frame_rate;
            const auto late = std::chrono::nanoseconds(static_cast<std::int64_t>(lateness * exact));
            for (std::uint32_t second = 1; second <= 3; ++second) {
                for (std::uint32_t k = 0; k < frame_rate; ++k) {
                    const TimePoint due = clock.due();
                    clock.advance(due + late);
                    const auto period = (clock.due() - due).count();
                    ASSERT_TRUE(period == exact || period == exact + 1) << period;
                }
                EXPECT_EQ(clock.due(), START + std::chrono::seconds(second));
            }
        }
    }
}

// Once the next frame would already be a whole period late, the clock starts again from the time
// found rather than owe a burst of frames; short of that it keeps its deadlines.
TEST(FrameClock, StartsAgainFromTheTimeFoundWhenAWholePeriodBehind)
{
    constexpr std::uint32_t FRAME_RATE = 100;
    constexpr auto PERIOD = 10ms;
    FrameClock clock(FRAME_RATE);
    clock.start(START);

    // Played 19 ms late: the next frame, due at 10 ms, is 9 ms late and is played at once; the one
    // after stays due at 20 ms.
    clock.advance(START + 19ms);
    EXPECT_EQ(clock.due(), START + PERIOD);
    clock.advance(START + 19ms);
    EXPECT_EQ(clock.due(), START + 2 * PERIOD);

    // Played at 30 ms, a frame due at 20 ms makes the next, due at 30 ms, late by nothing yet:
    // kept.
    clock.advance(START + 30ms);
    EXPECT_EQ(clock.due(), START + 3 * PERIOD);

    // Played 25 ms late: the next would be 15 ms late, more than a period, so it is due now and
    // the clock goes on from there.
    const TimePoint found = START + 3 * PERIOD + 25ms;
    clock.advance(found);
    EXPECT_EQ(clock.due(), found);
    clock.advance(found);
    EXPECT_EQ(clock.due(), found + PERIOD);
    for (int k = 0; k < 99; ++k)
        clock.advance(clock.due());
    EXPECT_EQ(clock.due(), found + 1s);
}

// A change-rate point makes its frame one at the new rate from the carry the frame started with,
// and later frames carry on from there; a new start carries nothing from before.
TEST(FrameClock, RepointingAFrameCountsItAtTheNewRate)
{
    FrameClock clock(60);
    clock.start(START);
    EXPECT_EQ(clock.points(100000), 1666u);
    clock.advance(clock.due());
    // 40 sixtieths carried: 30000 plays (40 + 30000) / 60 = 500 with 40 carried on, and 100000
    // from there (40 + 100000) / 60 = 1667.
    EXPECT_EQ(clock.points(100000), 1667u);
    EXPECT_EQ(clock.repoint(30000), 500u);
    clock.advance(clock.due());
    EXPECT_EQ(clock.points(100000), 1667u);
    clock.advance(clock.due());
    // Repointing twice is as once to the last rate, from the frame's own carry of 20: 100 plays
    // (20 + 100) / 60 = 2, where from the carry of the first repointing it would play 1.
    EXPECT_EQ(clock.points(100000), 1667u);
    EXPECT_EQ(clock.repoint(59), 1u);
    EXPECT_EQ(clock.repoint(100), 2u);
    clock.advance(clock.due());
    EXPECT_EQ(clock.points(90), 1u);

    clock.start(START + 1h);
    EXPECT_EQ(clock.due(), START + 1h);
    EXPECT_EQ(clock.points(90), 1u);
}

TEST(EvenShares, SplitsWithTheRemainderCarried)
{
    EvenShares shares(3);
    EXPECT_EQ(shares.next(10), 3u);
    EXPECT_EQ(shares.next(10), 3u);
    EXPECT_EQ(shares.next(10), 4u);
    EXPECT_EQ(shares.next(10), 3u);
    shares.restart();
    EXPECT_EQ(shares.next(2), 0u);
    EXPECT_EQ(shares.next(2), 1u);
    EXPECT_EQ(shares.redo(5), 2u);
    EXPECT_EQ(shares.next(2), 1u);
}

}

// A DAC whose crystal runs fast or slow counts its periods in its own seconds: `frame_rate`
// frames in a row take 10⁶ / (10⁶ + ppm) of the host's second and play the rate's points as ever.
TEST(FrameClock, ADriftingClockPlaysTheRateInItsOwnSecond)
{
    struct Case {
        std::int32_t ppm;
        std::chrono::nanoseconds second;
    };
    static const Case cases[] = {
        { 100, 999900010ns },
        { -100, 1000100010ns },
        { 10000, 990099010ns },
        { 100000, 909090909ns },
        { -100000, 1111111111ns },
        { 0, 1000000000ns },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm);
        FrameClock clock(60);
        clock.set_clock_ppm(c.ppm);
        clock.start(START);
        std::uint64_t points = 0;
        for (int k = 0; k < 3 * 60; ++k) {
            points += clock.points(30001);
            clock.advance(clock.due());
        }
        EXPECT_EQ(clock.due() - START, 3 * c.second);
        EXPECT_EQ(points, 3 * 30001u);
    }
}

// A drift asked for while playing holds from the next period on, without a jump in the clock.
TEST(FrameClock, ADriftTakesHoldAtTheNextPeriod)
{
    FrameClock clock(60);
    clock.start(START);
    clock.advance(clock.due());
    const TimePoint before = clock.due();
    clock.set_clock_ppm(100000);
    clock.advance(clock.due());
    // This period was laid out before the change.
    EXPECT_EQ(clock.due() - before, 16666667ns);
    const TimePoint changed = clock.due();
    clock.advance(clock.due());
    // A sixtieth of 909090909 ns, or a nanosecond more for the remainder carried.
    EXPECT_GE(clock.due() - changed, 15151515ns);
    EXPECT_LE(clock.due() - changed, 15151516ns);
}
