#include "tap.h"

#include <algorithm>

namespace quorvane_dac_emulator::tap {

namespace {

constexpr std::size_t COMMAND_SLOTS = 4096;
constexpr std::size_t FEWEST_FRAME_SLOTS = 16;
constexpr std::size_t MOST_FRAME_SLOTS = 4096;
// Seconds of points at the highest rates, and many of the longest frames a DAC can play, without
// letting a stream of those take gigabytes.
constexpr std::size_t FRAME_POINTS = 8 * 1024 * 1024 / sizeof(DacPoint);

}

FrameTap::FrameTap(std::size_t frames, std::size_t points)
    : m_frames(frames)
    , m_points(std::max<std::size_t>(points, 1))
{
}

void FrameTap::offer(std::span<const DacPoint> frame, const FrameEntry& entry)
{
    const std::size_t size = m_points.size();
    // A frame that would run past the end of the store starts again at its beginning instead; the
    // points skipped are freed with it.
    std::size_t start = m_points_end;
    if (start % size + frame.size() > size)
        start += size - start % size;
    const bool room = start + frame.size() - m_points_freed.load(std::memory_order_acquire) <= size;
    const bool handed_over = room && m_frames.try_push([&](Placed& slot) {
        std::copy(frame.begin(), frame.end(),
            m_points.begin() + static_cast<std::ptrdiff_t>(start % size));
        slot = Placed { entry, start, frame.size() };
    });
    if (handed_over) {
        m_points_end = start + frame.size();
        return;
    }
    // An empty frame lost is only a line of the frame log, which the recording does not count.
    if (!frame.empty())
        m_not_handed_over.store(
            m_not_handed_over.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

CommandTap::CommandTap(std::size_t commands)
    : m_ring(commands)
{
}

void CommandTap::offer(const CommandRecord& record)
{
    if (!m_ring.try_push([&](CommandRecord& slot) { slot = record; }))
        m_not_handed_over.store(
            m_not_handed_over.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

Taps Taps::make(Recording recording, std::uint32_t frame_rate)
{
    Taps taps;
    if (recording.frames) {
        const std::size_t slots = std::clamp<std::size_t>(
            std::size_t { frame_rate } * 2, FEWEST_FRAME_SLOTS, MOST_FRAME_SLOTS);
        taps.frames = std::make_shared<FrameTap>(slots, FRAME_POINTS);
    }
    if (recording.commands)
        taps.commands = std::make_shared<CommandTap>(COMMAND_SLOTS);
    return taps;
}

}
