#pragma once

// Hand-offs from a client's stream to a recorder: copies of the frames that the output processor
// plays and records of the commands that the stream answers. Each is bounded and written without
// waiting: when the recorder falls behind, what does not fit is dropped and counted, so the stream
// and its processor never slow down for it.

#include "spsc_ring.h"

#include <quorvane/protocol.h>
#include <quorvane/protocol/command.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/faults.h>
#include <quorvane_dac_emulator/statistics.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvane_dac_emulator::tap {

using quorvane::protocol::DacPoint;

// How a frame was played, besides its points.
struct FrameEntry {
    // From the start of the session to the moment the frame took its points.
    std::chrono::nanoseconds since_start { 0 };
    // The buffer's fullness once the frame had taken its points.
    std::uint32_t fullness { 0 };
    // The rate in force at the frame's end.
    std::uint32_t point_rate { 0 };
    bool underflowed { false };
};

// Every frame the output processor plays, empty ones included, in playing order. Bounded both in
// frames and in points: one store of points made once, in which each frame's points lie together,
// so that the memory it takes is fixed however long the frames are.
class FrameTap {
public:
    // Room for `frames` frames and `points` points on their way to the recorder; a frame of more
    // points than that is never handed over.
    FrameTap(std::size_t frames, std::size_t points);

    // Output processor. Copies the frame into the free store, or counts it when there is no free
    // slot or not room enough for its points.
    void offer(std::span<const DacPoint> frame, const FrameEntry& entry = {});

    // Recorder. Calls `use(points, entry)` on the oldest frame waiting, if any; its points are
    // given back once `use` returns.
    template <typename Use> bool take(Use&& use)
    {
        return m_frames.try_pop([&](const Placed& placed) {
            use(std::span<const DacPoint>(
                    m_points.data() + placed.start % m_points.size(), placed.count),
                placed.entry);
            m_points_freed.store(placed.start + placed.count, std::memory_order_release);
        });
    }

    // Frames with points dropped for want of a free slot or of room for their points.
    [[nodiscard]] std::uint64_t not_handed_over() const
    {
        return m_not_handed_over.load(std::memory_order_relaxed);
    }

private:
    // Where a frame's points lie: positions count every point placed since the start, so that
    // the store's index is the position modulo its size.
    struct Placed {
        FrameEntry entry;
        std::size_t start { 0 };
        std::size_t count { 0 };
    };

    SpscRing<Placed> m_frames;
    std::vector<DacPoint> m_points;
    // The output processor's own: the position after the last frame handed over.
    std::size_t m_points_end { 0 };
    // Every position below it is free again. Written by the recorder with release once it is done
    // with a frame's points; the processor's acquire load therefore never overwrites points still
    // in use.
    alignas(64) std::atomic<std::size_t> m_points_freed { 0 };
    // Written by the output processor only; relaxed, a plain count.
    std::atomic<std::uint64_t> m_not_handed_over { 0 };
};

// One command as the stream read and answered it.
struct CommandRecord {
    // From the start of the session to the moment the whole command had been read.
    std::chrono::nanoseconds since_start { 0 };
    quorvane::protocol::command::CommandKind kind {
        quorvane::protocol::command::CommandKind::Unknown
    };
    std::uint8_t opcode { 0 };
    // Begin: both; point rate: `point_rate`.
    std::uint16_t low_water_mark { 0 };
    std::uint32_t point_rate { 0 };
    // Data: the points the client sent (a command longer than the DAC's buffer included), and the
    // first and last of those the stream read.
    std::uint32_t point_count { 0 };
    DacPoint first {};
    DacPoint last {};
    // The response byte, and the status it carried.
    std::uint8_t response { 0 };
    quorvane::protocol::DacStatus status {};
    // From the command carried out to its answer written, where a latency held the answer back.
    std::optional<std::chrono::nanoseconds> answer_delay;
    // Not a command but a fault event applied at `since_start`; nothing else is meaningful then.
    std::optional<FaultEvent> fault;
};

// Every command the stream answered, in order.
class CommandTap {
public:
    explicit CommandTap(std::size_t commands);

    // Stream thread. Copies the record into a free slot, or counts it when there is none.
    void offer(const CommandRecord& record);

    // Recorder.
    template <typename Use> bool take(Use&& use)
    {
        return m_ring.try_pop([&](const CommandRecord& record) { use(record); });
    }

    [[nodiscard]] std::uint64_t not_handed_over() const
    {
        return m_not_handed_over.load(std::memory_order_relaxed);
    }

private:
    SpscRing<CommandRecord> m_ring;
    // Written by the stream thread only; relaxed, a plain count.
    std::atomic<std::uint64_t> m_not_handed_over { 0 };
};

// The hand-offs of one stream; each is absent unless its `Recording` asked for it.
struct Taps {
    std::shared_ptr<FrameTap> frames;
    std::shared_ptr<CommandTap> commands;

    // Room for about two seconds of frames at `frame_rate`, in a store of points of a few
    // megabytes, and for as many commands as a client answered as fast as loopback allows sends in
    // a tenth of a second.
    [[nodiscard]] static Taps make(Recording recording, std::uint32_t frame_rate);
};

}
