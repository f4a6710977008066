#pragma once

// The output processor's frame clock: when each frame is due and how many points it plays, so that
// playback keeps the client's point rate and the description's frame rate over any stretch.

#include <chrono>
#include <cmath>
#include <cstdint>

namespace quorvane_dac_emulator::stream::output {

// Splits an amount per second into `parts` whole shares, ⌊amount / parts⌋ or one more each,
// carrying what a share leaves over to the next: any `parts` shares in a row of the same amount add
// up to exactly that amount.
class EvenShares {
public:
    // `parts` must be at least 1.
    explicit EvenShares(std::uint32_t parts)
        : m_parts(parts)
    {
    }

    // 64 bits: the carry, below `parts`, plus the largest amount a u32 holds.
    [[nodiscard]] std::uint64_t next(std::uint32_t per_second)
    {
        m_carry_before = m_carry;
        const std::uint64_t total = m_carry + std::uint64_t { per_second };
        m_carry = total % m_parts;
        return total / m_parts;
    }

    // The last share again, as if its amount had been `per_second`, from the same carry.
    [[nodiscard]] std::uint64_t redo(std::uint32_t per_second)
    {
        m_carry = m_carry_before;
        return next(per_second);
    }

    void restart() { m_carry = m_carry_before = 0; }

private:
    std::uint64_t m_parts;
    std::uint64_t m_carry { 0 };
    std::uint64_t m_carry_before { 0 };
};

// Frames are due at an absolute clock: each deadline is the last one plus the period, so that late
// wake-ups do not add up, and periods of ⌊1 s / frame rate⌋ or one nanosecond more make exactly
// `frame_rate` frames a second. Each frame plays ⌊rate / frame rate⌋ points or one more, so that
// any `frame_rate` frames in a row at one rate play exactly that rate's points.
//
// A processor that falls behind (a machine too busy to wake it in time) plays the frame it is
// late for at once, and keeps to its clock as long as the frame after that is less than a whole
// period late: it catches up by one early frame at most. Further behind, it gives up the frames it
// missed and starts its clock again from the time it finds, rather than play a burst of catch-up
// frames that would hand the window and the recorder many frames at one instant. The points of the
// time given up are not played.
class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    // `frame_rate` must be at least 1.
    explicit FrameClock(std::uint32_t frame_rate)
        : m_periods(frame_rate)
        , m_points(frame_rate)
    {
    }

    // Playback begins: the first frame is due at `now`, and nothing is carried from before.
    void start(Clock::time_point now)
    {
        m_due = now;
        m_periods.restart();
        m_period = period();
        m_points.restart();
    }

    // The DAC's own clock runs `ppm` parts per million fast (above 0) or slow: the second by which
    // its periods are counted lasts 10⁶ / (10⁶ + ppm) of the host's, so that it plays its rate in
    // fewer or more of the host's seconds, with every frame's points as they were. From the period
    // after the current one on.
    void set_clock_ppm(std::int32_t ppm)
    {
        m_second = static_cast<std::uint32_t>(std::llround(1e15 / (1e6 + ppm)));
    }

    // When the frame to be played next is due: the start of its period.
    [[nodiscard]] Clock::time_point due() const { return m_due; }

    // How many points the frame due plays at `point_rate`. Once a frame.
    [[nodiscard]] std::uint64_t points(std::uint32_t point_rate)
    {
        return m_points.next(point_rate);
    }

    // How many points the frame due plays in all had its rate been `point_rate` from its start: a
    // change-rate point inside the frame.
    [[nodiscard]] std::uint64_t repoint(std::uint32_t point_rate)
    {
        return m_points.redo(point_rate);
    }

    // The frame due has been played, and the time is `now`: the next is due one period later, or
    // at `now` when it would be a whole period late already.
    void advance(Clock::time_point now)
    {
        m_due += m_period;
        m_period = period();
        if (now - m_due >= m_period) {
            m_due = now;
            m_periods.restart();
            m_period = period();
        }
    }

private:
    [[nodiscard]] std::chrono::nanoseconds period()
    {
        return std::chrono::nanoseconds(m_periods.next(m_second));
    }

    static constexpr std::uint32_t NANOSECONDS_PER_SECOND = 1'000'000'000;

    EvenShares m_periods;
    EvenShares m_points;
    Clock::time_point m_due {};
    // The DAC's second in the host's nanoseconds.
    std::uint32_t m_second { NANOSECONDS_PER_SECOND };
    // The length of the period that starts at `m_due`.
    std::chrono::nanoseconds m_period {};
};

}
