#include "stream/output.h"

#include <quorvane/dac.h>
#include <quorvane_base/fatal.h>
#include <quorvane_base/thread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>

namespace quorvane_dac_emulator::stream::output {

using quorvane_base::fatal;
using quorvane_base::spawn_named;

namespace {

// The points waiting to be played, oldest first. A vector read from a moving front rather than a
// std::deque, whose blocks would be allocated and freed as points pass through; compacting once a
// frame keeps steady playback free of allocations.
class PointBuffer {
public:
    [[nodiscard]] bool empty() const { return m_front == m_points.size(); }
    [[nodiscard]] std::size_t size() const { return m_points.size() - m_front; }

    void append(const PointChunk& chunk)
    {
        if (m_front != 0) {
            m_points.erase(
                m_points.begin(), m_points.begin() + static_cast<std::ptrdiff_t>(m_front));
            m_front = 0;
        }
        m_points.insert(m_points.end(), chunk.begin(), chunk.end());
    }

    [[nodiscard]] DacPoint pop_front() { return m_points[m_front++]; }

    void clear()
    {
        m_points.clear();
        m_front = 0;
    }

private:
    std::vector<DacPoint> m_points;
    std::size_t m_front { 0 };
};

constexpr std::uint16_t CHANGE_RATE_BITS = quorvane::dac::PointControl::CHANGE_RATE.bits();

}

struct Processor::Local {
    PointBuffer point_buffer;
    std::deque<std::uint32_t> pending_rates;
};

namespace {

[[nodiscard]] std::uint32_t light_engine_stops(const faults::FaultState* faults)
{
    return faults ? faults->interlock_openings() + faults->over_temperature_starts() : 0;
}

}

Processor::Processor(std::uint32_t frame_rate, std::shared_ptr<SessionStatistics> statistics,
    std::shared_ptr<tap::FrameTap> frame_tap, Diagnostics diagnostics, Wake wake,
    std::shared_ptr<const faults::FaultState> faults)
    : m_shared(std::make_shared<Shared>())
    , m_frames(std::make_shared<FrameQueue>())
    , m_frame_pool(std::make_shared<FramePool>())
    , m_frames_producer(*m_frames)
    , m_frame_tap(std::move(frame_tap))
    , m_diagnostics(std::move(diagnostics))
    , m_wake(std::move(wake))
    , m_frame_rate(frame_rate)
    , m_clock(frame_rate)
    , m_faults(std::move(faults))
    , m_light_engine_stops(light_engine_stops(m_faults.get()))
{
    m_shared->statistics = std::move(statistics);
}

Processor Processor::create(std::uint32_t frame_rate, std::shared_ptr<SessionStatistics> statistics,
    std::shared_ptr<tap::FrameTap> frame_tap, Diagnostics diagnostics, Wake wake,
    std::shared_ptr<const faults::FaultState> faults)
{
    if (frame_rate == 0)
        fatal("output processor made with a frame rate of 0");
    return Processor(frame_rate, std::move(statistics), std::move(frame_tap),
        std::move(diagnostics), std::move(wake), std::move(faults));
}

Output Processor::output() const
{
    return Output(m_frames, m_frame_pool);
}

quorvane::io::Result<Handle> Processor::spawn() &&
{
    auto shared = m_shared;
    auto consumer = output();
    // The processor moves into the thread and is destroyed there once `run` returns.
    auto thread = spawn_named(
        std::string(THREAD_NAME), [processor = std::move(*this)]() mutable { processor.run(); });
    if (!thread)
        return std::unexpected(thread.error());
    return Handle(std::move(shared), std::move(consumer), std::move(*thread));
}

void Processor::run()
{
    Local local;
    Message message;
    for (;;) {
        m_shared->messages.wait_dequeue(message);
        switch (message.kind) {
        case Message::Kind::Begin:
            // The stream begins only with the light engine ready, so a stop it has seen already
            // is none of this playback's.
            m_light_engine_stops = light_engine_stops(m_faults.get());
            m_point_rate = message.point_rate;
            if (m_shared->statistics)
                m_shared->statistics->rate_in_force(m_point_rate);
            if (run_output(local) == Ended::Closed) {
                queue_frame(std::nullopt);
                return;
            }
            break;
        case Message::Kind::Stop:
            reset(local);
            break;
        case Message::Kind::Close:
            queue_frame(std::nullopt);
            return;
        }
    }
}

Processor::Ended Processor::run_output(Local& local)
{
    if (m_faults)
        m_clock.set_clock_ppm(m_faults->clock_ppm());
    m_clock.start(std::chrono::steady_clock::now());
    for (;;) {
        // Messages queued while a frame was played are handled, in order, before the next frame.
        Message message;
        while (m_shared->messages.try_dequeue(message)) {
            if (auto ended = carry_out_while_playing(message, local))
                return *ended;
        }
        // The light goes out at once; the stream tells the client at its next command.
        if (light_engine_stopped()) {
            discard(local);
            return Ended::NotClosed;
        }
        play_frame(local);
        if (m_faults)
            m_clock.set_clock_ppm(m_faults->clock_ppm());
        m_clock.advance(std::chrono::steady_clock::now());
        if (auto ended = wait_until_due(local))
            return *ended;
    }
}

std::optional<Processor::Ended> Processor::carry_out_while_playing(
    const Message& message, Local& local)
{
    switch (message.kind) {
    case Message::Kind::Begin:
        // The stream only begins from its prepared state, which a stop precedes; a second begin
        // while playing has nothing to change.
        return std::nullopt;
    case Message::Kind::Stop:
        reset(local);
        return Ended::NotClosed;
    case Message::Kind::Close:
        return Ended::Closed;
    }
    return std::nullopt;
}

// The pause until the next frame is due. The stream waits for a stop to be carried out before it
// answers the client, so a `Stop` (and a `Close`) ends the pause at once; a discarded `Begin`
// leaves the pause as long as it was.
std::optional<Processor::Ended> Processor::wait_until_due(Local& local)
{
    using Clock = FrameClock::Clock;
    const auto deadline = m_clock.due();
    for (auto remaining = deadline - Clock::now(); remaining > Clock::duration::zero();
         remaining = deadline - Clock::now()) {
        Message message;
        // Rounded up: a timeout of zero would spin through the last microsecond.
        if (!m_shared->messages.wait_dequeue_timed(
                message, std::chrono::ceil<std::chrono::microseconds>(remaining)))
            continue;
        if (auto ended = carry_out_while_playing(message, local))
            return ended;
    }
    return std::nullopt;
}

void Processor::play_frame(Local& local)
{
    // 64 bits: the rescaled position below can round up to 2^32 for the largest rates.
    std::uint64_t points_per_frame = m_clock.points(m_point_rate);
    const auto played_at = m_clock.due();
    PointChunk frame = take_frame_storage();

    // A chunk's storage is freed as soon as its points are in the buffer, when the next take
    // replaces it or at the end of this scope. Keeping it for reuse would pin memory for nothing:
    // the stream decodes every data command into storage of its own.
    PointChunk chunk;
    std::size_t taken_in = 0;
    while (m_shared->data.try_dequeue(chunk)) {
        taken_in += chunk.size();
        local.point_buffer.append(chunk);
    }
    std::uint32_t rate = 0;
    while (m_shared->point_rates.try_dequeue(rate))
        local.pending_rates.push_back(rate);
    if (m_shared->statistics)
        m_shared->statistics->points_taken_in(taken_in);

    // Never more than the buffer holds: a client may ask for any rate, and the frame only grows
    // past this if a change-rate point raises it.
    frame.reserve(std::min<std::uint64_t>(points_per_frame, local.point_buffer.size()));

    std::uint64_t i = 0;
    bool underflowed = false;
    while (i < points_per_frame) {
        if (local.point_buffer.empty()) {
            m_diagnostics.report(UNDERFLOW_LINE);
            underflowed = true;
            break;
        }
        DacPoint point = local.point_buffer.pop_front();
        if (point.control == CHANGE_RATE_BITS && !local.pending_rates.empty()) {
            // The part already filled keeps its share of the frame at the new rate.
            float fraction = static_cast<float>(i) / static_cast<float>(points_per_frame);
            m_point_rate = local.pending_rates.front();
            local.pending_rates.pop_front();
            m_shared->queued_point_rates.fetch_sub(1, std::memory_order_relaxed);
            points_per_frame = m_clock.repoint(m_point_rate);
            i = static_cast<std::uint64_t>(fraction * static_cast<float>(points_per_frame));
            if (m_shared->statistics)
                m_shared->statistics->rate_in_force(m_point_rate);
        }
        frame.push_back(point);
        ++i;
    }

    const std::size_t fullness
        = m_shared->buffer_fullness.fetch_sub(frame.size(), std::memory_order_relaxed)
        - frame.size();
    m_shared->point_count.fetch_add(frame.size(), std::memory_order_relaxed);
    if (m_shared->statistics)
        m_shared->statistics->frame_played(frame.size(), underflowed, fullness);
    if (m_frame_tap) {
        const auto since_start = m_shared->statistics
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                played_at - m_shared->statistics->started_steady())
            : std::chrono::nanoseconds::zero();
        m_frame_tap->offer(frame,
            tap::FrameEntry {
                since_start, static_cast<std::uint32_t>(fullness), m_point_rate, underflowed });
    }
    queue_frame(PlayedFrame { std::move(frame), m_point_rate, played_at });
}

bool Processor::light_engine_stopped()
{
    const std::uint32_t stops = light_engine_stops(m_faults.get());
    if (stops == m_light_engine_stops)
        return false;
    m_light_engine_stops = stops;
    return true;
}

void Processor::reset(Local& local)
{
    discard(local);
    // Counted only now that the reset is complete: `Handle::stop` returns when it sees the count.
    m_shared->stops_carried_out.fetch_add(1, std::memory_order_release);
    m_shared->stops_carried_out.notify_one();
}

void Processor::discard(Local& local)
{
    m_shared->point_count.store(0, std::memory_order_relaxed);

    // Everything handed over before the stop goes, whether it reached the processor's own queues
    // or still waits in the shared ones, so that the client starts again from an empty buffer.
    std::size_t discarded_points = local.point_buffer.size();
    local.point_buffer.clear();
    PointChunk chunk;
    while (m_shared->data.try_dequeue(chunk))
        discarded_points += chunk.size();
    m_shared->buffer_fullness.fetch_sub(discarded_points, std::memory_order_relaxed);

    std::size_t discarded_rates = local.pending_rates.size();
    local.pending_rates.clear();
    std::uint32_t rate = 0;
    while (m_shared->point_rates.try_dequeue(rate))
        ++discarded_rates;
    m_shared->queued_point_rates.fetch_sub(discarded_rates, std::memory_order_relaxed);
}

void Processor::queue_frame(std::optional<PlayedFrame> entry)
{
    // Only this thread queues frames, so the queue cannot grow past the limit between the check and
    // the insertion, and with one producer a take is always the oldest frame. The end marker is
    // never dropped: nothing is queued after it.
    if (entry) {
        const std::size_t limit = std::min<std::size_t>(m_frame_rate, MAX_QUEUED_FRAMES);
        std::optional<PlayedFrame> oldest;
        while (m_frames->size_approx() >= limit && m_frames->try_dequeue(oldest)) {
            if (oldest)
                (void)m_frame_pool->enqueue(std::move(oldest->points));
        }
    }
    (void)m_frames->enqueue(m_frames_producer, std::move(entry));
    m_wake();
}

PointChunk Processor::take_frame_storage()
{
    PointChunk storage;
    (void)m_frame_pool->try_dequeue(storage);
    storage.clear();
    return storage;
}

Handle::Producer::Producer(std::shared_ptr<Shared> shared_state)
    : shared(std::move(shared_state))
    , messages(shared->messages)
    , data(shared->data)
    , point_rates(shared->point_rates)
{
}

void Handle::Producer::queue(Message message)
{
    (void)shared->messages.enqueue(messages, message);
}

Handle::Handle(std::shared_ptr<Shared> shared, Output output, std::thread thread)
    : m_running(Running { std::make_unique<Producer>(std::move(shared)), std::move(thread) })
    , m_output(std::move(output))
{
}

void Handle::Release::operator()(Running& running) const noexcept
{
    running.producer->queue(Message::close());
    running.thread.join();
}

std::size_t Handle::push_data(PointChunk chunk)
{
    Producer* producer = this->producer();
    if (!producer)
        return 0;
    Shared& shared = *producer->shared;
    const std::size_t length = chunk.size();
    const std::size_t fullness
        = shared.buffer_fullness.fetch_add(length, std::memory_order_relaxed) + length;
    if (!shared.data.enqueue(producer->data, std::move(chunk))) {
        // Out of memory: the points are lost, so they must not stay counted.
        shared.buffer_fullness.fetch_sub(length, std::memory_order_relaxed);
        return fullness - length;
    }
    return fullness;
}

void Handle::push_point_rate(std::uint32_t rate)
{
    Producer* producer = this->producer();
    if (!producer)
        return;
    Shared& shared = *producer->shared;
    if (shared.queued_point_rates.load(std::memory_order_relaxed) >= MAX_QUEUED_POINT_RATES)
        return;
    shared.queued_point_rates.fetch_add(1, std::memory_order_relaxed);
    // Out of memory: the rate is lost, so it must not stay counted.
    if (!shared.point_rates.enqueue(producer->point_rates, rate))
        shared.queued_point_rates.fetch_sub(1, std::memory_order_relaxed);
}

void Handle::begin(std::uint32_t point_rate, std::uint16_t low_water_mark)
{
    if (Producer* producer = this->producer())
        producer->queue(Message::begin(point_rate, low_water_mark));
}

void Handle::stop()
{
    Producer* producer = this->producer();
    if (!producer || producer->closed)
        return;
    Shared& shared = *producer->shared;
    // Out of memory: no stop was sent, so none will be carried out.
    if (!shared.messages.enqueue(producer->messages, Message::stop()))
        return;
    // Race-free: only this thread hands anything over and it sends nothing while it waits here,
    // the processor carries out messages in order and reads them until a `Close` (not sent yet),
    // and its release increment after the reset pairs with the acquire load that sees `sent`, so
    // when the loop ends every queue is drained and every counter reset (and `wait` compares before
    // it sleeps, so no wake-up is lost).
    const std::uint32_t sent = ++producer->stops_sent;
    for (std::uint32_t seen = shared.stops_carried_out.load(std::memory_order_acquire);
         seen != sent; seen = shared.stops_carried_out.load(std::memory_order_acquire))
        shared.stops_carried_out.wait(seen, std::memory_order_acquire);
}

void Handle::close()
{
    if (Producer* producer = this->producer()) {
        producer->queue(Message::close());
        producer->closed = true;
    }
}

Output Handle::output() const
{
    return m_output;
}

std::size_t Handle::buffer_fullness() const
{
    const Producer* producer = this->producer();
    return producer ? producer->shared->buffer_fullness.load(std::memory_order_relaxed) : 0;
}

std::size_t Handle::point_count() const
{
    const Producer* producer = this->producer();
    return producer ? producer->shared->point_count.load(std::memory_order_relaxed) : 0;
}

std::size_t Handle::queued_point_rates() const
{
    const Producer* producer = this->producer();
    return producer ? producer->shared->queued_point_rates.load(std::memory_order_relaxed) : 0;
}

SessionStatistics* Handle::statistics() const
{
    const Producer* producer = this->producer();
    return producer ? producer->shared->statistics.get() : nullptr;
}

}

namespace quorvane_dac_emulator {

namespace {

using stream::output::PlayedFrame;

[[nodiscard]] NextFrame frame_of(std::optional<PlayedFrame> entry, std::shared_ptr<FramePool> pool)
{
    if (!entry)
        return Closed {};
    return Frame(std::move(entry->points), std::move(pool), entry->point_rate, entry->played_at);
}

}

Frame::Frame(PointChunk points, std::shared_ptr<FramePool> frame_pool, std::uint32_t point_rate,
    std::chrono::steady_clock::time_point played_at)
    : m_lease(Lease { std::move(points), std::move(frame_pool) })
    , m_point_rate(point_rate)
    , m_played_at(played_at)
{
}

Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

void Frame::GiveBack::operator()(Lease& lease) const noexcept
{
    // The points go back with the storage; the processor empties it before reuse.
    if (lease.frame_pool)
        (void)lease.frame_pool->enqueue(std::move(lease.points));
}

Output::Output(std::shared_ptr<FrameQueue> frames, std::shared_ptr<FramePool> frame_pool)
    : m_frames(std::move(frames))
    , m_frame_pool(std::move(frame_pool))
{
}

NextFrame Output::try_next_frame() const
{
    std::optional<PlayedFrame> entry;
    if (!m_frames || !m_frames->try_dequeue(entry))
        return NoFrame {};
    return frame_of(std::move(entry), m_frame_pool);
}

NextFrame Output::next_frame(std::chrono::milliseconds timeout) const
{
    std::optional<PlayedFrame> entry;
    // The queue would take a negative timeout for none at all and wait for ever.
    if (!m_frames
        || !m_frames->wait_dequeue_timed(
            entry, std::max(timeout, std::chrono::milliseconds::zero())))
        return NoFrame {};
    return frame_of(std::move(entry), m_frame_pool);
}

}
