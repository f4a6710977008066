#include "tap.h"

#include <algorithm>

namespace quorvane_dac_emulator::tap {

namespace {

constexpr std::size_t COMMAND_SLOTS = 4096;
constexpr std::size_t FEWEST_FRAME_SLOTS = 16;
constexpr std::size_t MOST_FRAME_SLOTS = 4096;

}

FrameTap::FrameTap(std::size_t frames)
    : m_ring(frames)
{
}

void FrameTap::offer(std::span<const DacPoint> frame, const FrameEntry& entry)
{
    const bool handed_over = m_ring.try_push([&](TappedFrame& slot) {
        slot.entry = entry;
        slot.points.assign(frame.begin(), frame.end());
    });
    // An empty frame lost is only a line of the frame log, which the recording does not count.
    if (!handed_over && !frame.empty())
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
        taps.frames = std::make_shared<FrameTap>(slots);
    }
    if (recording.commands)
        taps.commands = std::make_shared<CommandTap>(COMMAND_SLOTS);
    return taps;
}

}
