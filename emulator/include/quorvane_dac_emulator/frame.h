#pragma once

// What a client's stream plays, as its owner takes it: frames of points, one after another, each
// with the point rate and the time it was played at, through a take that waits or one that does
// not.

#include <quorvane/protocol/command.h>
#include <quorvane_base/unique.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator {

using PointChunk = std::vector<quorvane::protocol::DacPoint>;

// The queue of finished frames and the pool of their storage, shared by a stream's output
// processor and the readers of its frames. Only the library makes and reads them.
struct FrameQueue;
struct FramePool;

// One finished frame: the points played in it, in order. Destroying it gives its storage back to
// the processor for a later frame.
class Frame {
public:
    // Made by the frame reader, with `points` lent from the processor's `frame_pool`.
    Frame(PointChunk points, std::shared_ptr<FramePool> frame_pool, std::uint32_t point_rate,
        std::chrono::steady_clock::time_point played_at);
    // Defined in the library: seen inline, GCC 12 takes a Frame kept in a std::optional for
    // maybe uninitialised and warns.
    Frame(Frame&&) noexcept;
    Frame& operator=(Frame&&) noexcept;
    ~Frame();

    [[nodiscard]] std::span<const quorvane::protocol::DacPoint> points() const
    {
        return m_lease->points;
    }
    [[nodiscard]] std::size_t size() const { return m_lease->points.size(); }
    [[nodiscard]] bool empty() const { return m_lease->points.empty(); }
    [[nodiscard]] const quorvane::protocol::DacPoint& operator[](std::size_t index) const
    {
        return m_lease->points[index];
    }
    [[nodiscard]] PointChunk::const_iterator begin() const { return m_lease->points.begin(); }
    [[nodiscard]] PointChunk::const_iterator end() const { return m_lease->points.end(); }

    // In points per second: the rate in force at the end of the frame. A change-rate point inside
    // the frame played the points before it at the rate before.
    [[nodiscard]] std::uint32_t point_rate() const { return m_point_rate; }
    // The start of the frame's period on the processor's frame clock: when the frame was due. The
    // processor takes its points then, or a little later on a busy machine.
    [[nodiscard]] std::chrono::steady_clock::time_point played_at() const { return m_played_at; }

private:
    struct Lease {
        PointChunk points;
        std::shared_ptr<FramePool> frame_pool;
    };
    struct GiveBack {
        void operator()(Lease& lease) const noexcept;
    };

    // A moved-from frame holds an empty lease: no points, nothing to give back.
    quorvane_base::Unique<Lease, GiveBack> m_lease;
    std::uint32_t m_point_rate { 0 };
    std::chrono::steady_clock::time_point m_played_at;
};

// No finished frame is waiting, or none came in the time given.
struct NoFrame {
    bool operator==(const NoFrame&) const = default;
};

// The end marker was taken: the processor thread has ended and no frame will follow.
struct Closed {
    bool operator==(const Closed&) const = default;
};

using NextFrame = std::variant<Frame, NoFrame, Closed>;

// The reader of a stream's frames. Copies share the same queues; each frame, and the end marker,
// goes to exactly one of them, and a copy that has taken the end marker finds no frame after it.
class Output {
public:
    // Made by the library, which alone makes the queue and the pool.
    Output(std::shared_ptr<FrameQueue> frames, std::shared_ptr<FramePool> frame_pool);

    // The next frame if one is waiting now; never waits.
    [[nodiscard]] NextFrame try_next_frame() const;
    // The next frame, or the end, as soon as it comes; `NoFrame` once `timeout` has passed
    // without either (at once for a timeout of zero or less). The processor only signals a waiting
    // reader, never waits for one.
    [[nodiscard]] NextFrame next_frame(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<FrameQueue> m_frames;
    std::shared_ptr<FramePool> m_frame_pool;
};

}
