#pragma once

// What a client's stream plays, as the window takes it: frames of points, one after another,
// through a non-blocking take.

#include <quorvane/protocol/command.h>
#include <quorvane_base/unique.h>

#include <cstddef>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::stream::output {

using quorvane::protocol::DacPoint;

using PointChunk = std::vector<DacPoint>;

// The queue of finished frames and the pool of their storage, shared by a stream's output
// processor and the consumers of its frames.
struct FrameQueue;
struct FramePool;

class Output;
class Processor;

// One finished frame: the points played in it, in order. Destroying it gives its storage back to
// the processor for a later frame.
class Frame {
public:
    // Defined in the library: seen inline, GCC 12 takes a Frame kept in a std::optional for
    // maybe uninitialised and warns.
    Frame(Frame&&) noexcept;
    Frame& operator=(Frame&&) noexcept;
    ~Frame();

    [[nodiscard]] std::span<const DacPoint> points() const { return m_lease->points; }
    [[nodiscard]] std::size_t size() const { return m_lease->points.size(); }
    [[nodiscard]] bool empty() const { return m_lease->points.empty(); }
    [[nodiscard]] const DacPoint& operator[](std::size_t index) const
    {
        return m_lease->points[index];
    }
    [[nodiscard]] PointChunk::const_iterator begin() const { return m_lease->points.begin(); }
    [[nodiscard]] PointChunk::const_iterator end() const { return m_lease->points.end(); }

private:
    friend class Output;

    struct Lease {
        PointChunk points;
        std::shared_ptr<FramePool> frame_pool;
    };
    struct GiveBack {
        void operator()(Lease& lease) const noexcept;
    };

    Frame(PointChunk points, std::shared_ptr<FramePool> frame_pool);

    // A moved-from frame holds an empty lease: no points, nothing to give back.
    quorvane_base::Unique<Lease, GiveBack> m_lease;
};

// No finished frame is waiting.
struct NoFrame {
    friend bool operator==(NoFrame, NoFrame) = default;
};

// The end marker was taken: the processor thread has ended and no frame will follow.
struct Closed {
    friend bool operator==(Closed, Closed) = default;
};

using NextFrame = std::variant<Frame, NoFrame, Closed>;

// The consumer's side. Copies share the same queues; each frame, and the end marker, goes to
// exactly one of them.
class Output {
public:
    [[nodiscard]] NextFrame try_next_frame() const;

private:
    friend class Processor;

    Output(std::shared_ptr<FrameQueue> frames, std::shared_ptr<FramePool> frame_pool);

    std::shared_ptr<FrameQueue> m_frames;
    std::shared_ptr<FramePool> m_frame_pool;
};

}
