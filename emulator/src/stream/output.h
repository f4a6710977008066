#pragma once

// The output stage of one client stream: a thread that plays the client's points at its point rate
// and cuts what it plays into frames for the window.

#include "faults/state.h"
#include "stream/frame_clock.h"
#include "tap.h"

#include <quorvane/io.h>
#include <quorvane/protocol/command.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/diagnostics.h>
#include <quorvane_dac_emulator/frame.h>
#include <quorvane_dac_emulator/statistics.h>
#include <quorvane_dac_emulator/wake.h>

#include <atomic>
#include <chrono>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/concurrentqueue.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quorvane_dac_emulator::stream::output {

using quorvane::protocol::DacPoint;

inline constexpr std::string_view THREAD_NAME = "qdac-output";
inline constexpr std::string_view UNDERFLOW_LINE = "output processor underflowed";

// Frames waiting for a consumer are kept for about one second of playback; older ones are dropped
// so that a window that stops taking frames (minimised, covered) costs bounded memory and sees the
// newest frames when it comes back. Never fewer than one, never more than this many.
inline constexpr std::size_t MAX_QUEUED_FRAMES = 1000;

// Point rates queued and neither used by a change-rate point nor discarded by a `Stop`. A rate
// waits for a change-rate point to use it, and a client can never need more rates queued than
// change-rate points it can send ahead of playback, which the DAC's buffer bounds: never more than
// one per point of the largest data command. Beyond this many `Handle::push_point_rate` drops the
// new rate, while the stream still answers the command as carried out, so that a client that sends
// nothing but point-rate commands cannot grow our memory without end.
inline constexpr std::size_t MAX_QUEUED_POINT_RATES = 65535;

struct Message {
    enum class Kind : std::uint8_t {
        Begin,
        Stop,
        Close,
    };

    Kind kind { Kind::Stop };
    // Only meaningful for `Begin`.
    std::uint32_t point_rate { 0 };
    // Carried for completeness; playback does not use it.
    std::uint16_t low_water_mark { 0 };

    [[nodiscard]] static constexpr Message begin(
        std::uint32_t point_rate, std::uint16_t low_water_mark)
    {
        return Message { Kind::Begin, point_rate, low_water_mark };
    }
    [[nodiscard]] static constexpr Message stop() { return Message { Kind::Stop, 0, 0 }; }
    [[nodiscard]] static constexpr Message close() { return Message { Kind::Close, 0, 0 }; }

    friend bool operator==(const Message&, const Message&) = default;
};

// Everything the stream's thread and the processor thread share. The order of `messages`, `data`
// and `point_rates` is the order of insertion because each has a single producer, the output
// `Handle`, which inserts through its own producer tokens; moodycamel keeps each token's items in
// order whatever thread the handle is used from.
struct Shared {
    moodycamel::BlockingConcurrentQueue<Message> messages;
    moodycamel::ConcurrentQueue<PointChunk> data;
    moodycamel::ConcurrentQueue<std::uint32_t> point_rates;

    // Points handed over and neither played nor discarded by a `Stop`. The handle adds (before it
    // queues the chunk, so the processor never subtracts points not yet counted) and the processor
    // subtracts; both read it for reporting only. Relaxed: a plain counter, nothing is published
    // through it, and the chunk itself travels through `data`.
    std::atomic<std::size_t> buffer_fullness { 0 };
    // Points played since creation or the last `Stop`. Written only by the processor, read by the
    // handle for the client's status; relaxed for the same reason.
    std::atomic<std::size_t> point_count { 0 };
    // Rates handed over and neither used nor discarded, in `point_rates` or the processor's pending
    // rates. The handle adds (before it queues the rate, so the processor never subtracts a rate
    // not yet counted) and only the handle adds, so the room it reads can only grow before its
    // addition and the count never passes `MAX_QUEUED_POINT_RATES`. The processor subtracts each
    // rate a change-rate point uses and those a `Stop` discards. Relaxed: a plain counter, and the
    // rates themselves travel through `point_rates`.
    std::atomic<std::size_t> queued_point_rates { 0 };
    // `Stop` messages carried out. Written only by the processor, which adds one with release
    // ordering once a reset is complete; `Handle::stop` waits with acquire loads until it reaches
    // the stops sent, and so sees the three counters above as the reset left them.
    std::atomic<std::uint32_t> stops_carried_out { 0 };
    // The session's statistics, if anyone keeps them: the stream counts its commands' points into
    // them through the handle, the processor its frames. Set before the processor thread starts.
    std::shared_ptr<SessionStatistics> statistics;
};

// A frame as the processor queues it for the readers, which make a `Frame` of it.
struct PlayedFrame {
    PointChunk points;
    std::uint32_t point_rate { 0 };
    std::chrono::steady_clock::time_point played_at;
};

}

namespace quorvane_dac_emulator {

// Finished frames in playing order; an empty entry is the end marker. One producer, the processor
// thread, through its own producer token. Blocking, so that a reader can wait for the next frame:
// queueing one only signals that reader, never waits for it.
struct FrameQueue
    : moodycamel::BlockingConcurrentQueue<std::optional<stream::output::PlayedFrame>> { };
// Storage that readers are done with. Unordered.
struct FramePool : moodycamel::ConcurrentQueue<PointChunk> { };

}

namespace quorvane_dac_emulator::stream::output {

class Handle;

class Processor {
public:
    // `frame_rate` must be at least 1. Played frames are counted into `statistics` and copied
    // into `frame_tap`, each if given; every frame that finds the buffer short reports
    // `UNDERFLOW_LINE` to `diagnostics`; `wake` is told of every frame and of the end marker once
    // each is queued. A condition of `faults` that stops the light engine empties the buffer and
    // ends playback, as a `Stop` does, and their clock drift sets the frame clock's pace.
    [[nodiscard]] static Processor create(std::uint32_t frame_rate,
        std::shared_ptr<SessionStatistics> statistics = nullptr,
        std::shared_ptr<tap::FrameTap> frame_tap = nullptr, Diagnostics diagnostics = {},
        Wake wake = {}, std::shared_ptr<const faults::FaultState> faults = nullptr);

    Processor(Processor&&) noexcept = default;
    // No move assignment: it would drop the old queues before the old token that points into them.
    Processor& operator=(Processor&&) = delete;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;
    ~Processor() = default;

    [[nodiscard]] Output output() const;

    // Starts the processor thread, which runs `run` and then destroys the processor.
    [[nodiscard]] quorvane::io::Result<Handle> spawn() &&;

    // The thread body: waits for messages, plays while begun, and queues the end marker on `Close`.
    void run();

private:
    enum class Ended : std::uint8_t {
        Closed,
        NotClosed,
    };

    struct Local;

    Processor(std::uint32_t frame_rate, std::shared_ptr<SessionStatistics> statistics,
        std::shared_ptr<tap::FrameTap> frame_tap, Diagnostics diagnostics, Wake wake,
        std::shared_ptr<const faults::FaultState> faults);

    [[nodiscard]] Ended run_output(Local& local);
    [[nodiscard]] std::optional<Ended> carry_out_while_playing(
        const Message& message, Local& local);
    [[nodiscard]] std::optional<Ended> wait_until_due(Local& local);
    void play_frame(Local& local);
    void reset(Local& local);
    void discard(Local& local);
    // Whether a condition has stopped the light engine since the last look.
    [[nodiscard]] bool light_engine_stopped();
    void queue_frame(std::optional<PlayedFrame> entry);
    [[nodiscard]] PointChunk take_frame_storage();

    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<FrameQueue> m_frames;
    std::shared_ptr<FramePool> m_frame_pool;
    // Declared after the queue it inserts into, so that it is destroyed first.
    moodycamel::ProducerToken m_frames_producer;
    std::shared_ptr<tap::FrameTap> m_frame_tap;
    Diagnostics m_diagnostics;
    Wake m_wake;
    std::uint32_t m_point_rate { 0 };
    std::uint32_t m_frame_rate { 1 };
    FrameClock m_clock;
    // Null without faults.
    std::shared_ptr<const faults::FaultState> m_faults;
    // The light engine's stops by the faults' conditions seen so far.
    std::uint32_t m_light_engine_stops { 0 };
};

// The producer's side, owned by the stream. Every operation but `stop` is at most one non-blocking
// queue insertion and a few counter accesses. Use it from one thread at a time. Destroying it
// queues `Close` and waits for the processor thread, which ends within a frame period of it; a
// moved-from handle does nothing.
class Handle {
public:
    // Takes the chunk over; returns `buffer_fullness` right after adding the chunk's length.
    [[nodiscard]] std::size_t push_data(PointChunk chunk);
    // Drops the rate when `MAX_QUEUED_POINT_RATES` are already queued.
    void push_point_rate(std::uint32_t rate);
    void begin(std::uint32_t point_rate, std::uint16_t low_water_mark);
    // Queues `Stop` and returns once the processor has carried it out: then it holds nothing that
    // was handed over before, and `buffer_fullness`, `point_count` and `queued_point_rates` are 0.
    // The processor breaks off its wait between frames for it, so this takes microseconds. After
    // `close` it does nothing, since the processor reads no message after `Close`.
    void stop();
    void close();

    [[nodiscard]] Output output() const;
    [[nodiscard]] std::size_t buffer_fullness() const;
    [[nodiscard]] std::size_t point_count() const;
    [[nodiscard]] std::size_t queued_point_rates() const;
    // The session's statistics, or null when none are kept.
    [[nodiscard]] SessionStatistics* statistics() const;

private:
    friend class Processor;

    // The shared state with the producer tokens that insert into it; the tokens are declared after
    // `shared` so that they are destroyed before the queues they point into.
    struct Producer {
        explicit Producer(std::shared_ptr<Shared> shared);

        void queue(Message message);

        std::shared_ptr<Shared> shared;
        moodycamel::ProducerToken messages;
        moodycamel::ProducerToken data;
        moodycamel::ProducerToken point_rates;
        // Stops queued, counted as `Shared::stops_carried_out` counts them, wrapping alike.
        std::uint32_t stops_sent { 0 };
        bool closed { false };
    };

    struct Running {
        std::unique_ptr<Producer> producer;
        std::thread thread;
    };
    struct Release {
        void operator()(Running& running) const noexcept;
    };

    Handle(std::shared_ptr<Shared> shared, Output output, std::thread thread);

    // Null in a moved-from handle.
    [[nodiscard]] Producer* producer() const
    {
        return m_running ? m_running->producer.get() : nullptr;
    }

    quorvane_base::Unique<Running, Release> m_running;
    Output m_output;
};

}
