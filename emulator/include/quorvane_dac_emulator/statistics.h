#pragma once

// What one client's session has done so far, for whoever watches it: the window's instrument
// panel, a recorder's report, a program's summary line. Each field has exactly one writer thread
// (the stream's thread, its output processor, or the stream's owner) and any number of readers,
// none of which ever takes a lock or makes a writer wait.
//
// Counts are relaxed atomics. With one writer a count is raised by a load and a store of its own
// last value, never a read-modify-write, so a writer pays no more than for a plain variable. A
// reader sees each field as it was at some moment of its read, which is all a live display needs;
// fields read one after another may be a command or a frame apart. A reader that has taken the
// output processor's end marker from the stream's frames (or that has closed the stream) sees
// every field final: the stream's writes come before its close message to the processor, the
// processor's before its end marker, and the queues between them order what came before.

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/protocol/command.h>
#include <quorvane_dac_emulator/faults.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane_dac_emulator {

enum class ResponseKind : std::uint8_t {
    Ack,
    BufferFull,
    Invalid,
};
inline constexpr std::size_t RESPONSE_KINDS = 3;

enum class SessionEnd : std::uint8_t {
    // The client closed its connection between two commands.
    Closed,
    // The connection was reset.
    Reset,
    // The client was silent for longer than the read timeout.
    Timeout,
    // The stream's owner closed it (the window released it, the program is ending).
    Shutdown,
    // Anything else: a connection closed inside a command, a write that failed.
    Error,
};

// "ack", "buffer_full", "invalid".
[[nodiscard]] std::string_view name(ResponseKind kind);
// "closed", "reset", "timeout", "shutdown", "error".
[[nodiscard]] std::string_view name(SessionEnd end);

// Nothing for a byte that is no response.
[[nodiscard]] std::optional<ResponseKind> response_kind(std::uint8_t response);
// How an ending error of a stream that its owner did not close reads.
[[nodiscard]] SessionEnd classify_end(const quorvane::io::Error& error);

// A fault event as the session saw it: one in force when the session began is there at its start.
struct FaultRecord {
    std::chrono::nanoseconds since_start { 0 };
    FaultEvent event;
};

// A command answered `BUFFER_FULL` or `INVALID`.
struct Refusal {
    // From the start of the session to the answer.
    std::chrono::nanoseconds since_start { 0 };
    ResponseKind response { ResponseKind::Invalid };

    bool operator==(const Refusal&) const = default;
};

// The first frame that found the point buffer short.
struct FirstUnderflow {
    // Among all frames played, empty ones included, from 0.
    std::uint64_t frame { 0 };
    std::chrono::nanoseconds since_start { 0 };

    bool operator==(const FirstUnderflow&) const = default;
};

struct FullnessSummary {
    std::uint32_t min { 0 };
    // The lower median.
    std::uint32_t median { 0 };
    std::uint32_t max { 0 };

    bool operator==(const FullnessSummary&) const = default;
};

// Plain values read from the statistics at one time.
struct StatisticsSnapshot {
    std::chrono::system_clock::time_point started;
    // Since the start: until now while the session runs, until its end once it has ended.
    std::chrono::nanoseconds duration { 0 };
    // Nothing while the session runs.
    std::optional<SessionEnd> end;

    // By `CommandKind` and `ResponseKind`, in the order of their values.
    std::array<std::uint64_t, quorvane::protocol::command::COMMAND_KINDS> commands {};
    std::array<std::uint64_t, RESPONSE_KINDS> responses {};

    // Points of data commands: received = kept + dropped + refused. Dropped are those a
    // `BUFFER_FULL` answer cut off for want of room; refused those of data commands answered
    // `INVALID`, which the DAC discards whole.
    std::uint64_t points_received { 0 };
    std::uint64_t points_kept { 0 };
    std::uint64_t points_dropped { 0 };
    std::uint64_t points_refused { 0 };

    std::uint64_t points_played { 0 };
    std::uint64_t frames_played { 0 };
    std::uint64_t frames_empty { 0 };
    // Frames that found the point buffer short and were cut there (empty ones among them).
    std::uint64_t frames_underflowed { 0 };
    // Those of them since the processor last took in points from the client: the buffer running
    // dry after the client's last data, as every finite show ends. Once the session has ended
    // these are the frame that played the last points short and every one after it; while it
    // runs, the underflows that more data may yet show to have been a client falling behind.
    // Never more than `frames_underflowed` of the same snapshot.
    std::uint64_t frames_drained_at_end { 0 };
    std::optional<FirstUnderflow> first_underflow;
    // Every emergency stop is carried out, so this is also the count of such commands.
    std::uint64_t emergency_stops { 0 };

    // The rate playback uses now (0 before the first begin).
    std::uint32_t point_rate { 0 };
    // Every rate that came into force, oldest first: each begin's, then each change-rate point's.
    std::vector<std::uint32_t> point_rates;
    // Rates that came into force after the log was full.
    std::uint64_t point_rates_not_kept { 0 };
    // Every refused command, oldest first, and those refused after the log was full.
    std::vector<Refusal> refusals;
    std::uint64_t refusals_not_kept { 0 };

    // The buffer's fullness right after each played frame took its points; nothing before the
    // first frame. And that of the latest frame alone, which points sent since have raised.
    std::optional<FullnessSummary> buffer_fullness;
    std::uint32_t latest_fullness { 0 };

    quorvane::dac::LightEngine light_engine { quorvane::dac::LightEngine::Ready };
    quorvane::dac::Playback playback { quorvane::dac::Playback::Idle };
    // The opcode of the last command answered `INVALID`.
    std::optional<std::uint8_t> last_refused_opcode;

    // Fault events, oldest first, and those that came after the log was full.
    std::vector<FaultRecord> faults;
    std::uint64_t faults_not_kept { 0 };

    [[nodiscard]] std::uint64_t command_count(quorvane::protocol::command::CommandKind kind) const
    {
        return commands[static_cast<std::size_t>(kind)];
    }
    [[nodiscard]] std::uint64_t response_count(ResponseKind kind) const
    {
        return responses[static_cast<std::size_t>(kind)];
    }
};

class SessionStatistics {
public:
    // How many point rates the log keeps; later ones are only counted.
    static constexpr std::size_t POINT_RATE_LOG_SIZE = 4096;
    // How many refusals the log keeps; later ones are only counted.
    static constexpr std::size_t REFUSAL_LOG_SIZE = 4096;
    // The same for fault events.
    static constexpr std::size_t FAULT_LOG_SIZE = 1024;

    // Starts the session's clock. `buffer_capacity` sizes the fullness histogram: one bucket per
    // possible fullness, 0 to the capacity.
    explicit SessionStatistics(std::uint16_t buffer_capacity);

    SessionStatistics(const SessionStatistics&) = delete;
    SessionStatistics& operator=(const SessionStatistics&) = delete;

    // Written by the stream's thread.
    void command_answered(quorvane::protocol::command::CommandKind kind, std::uint8_t opcode,
        ResponseKind response, quorvane::dac::LightEngine light_engine,
        quorvane::dac::Playback playback);
    void points_received(std::size_t count);
    void points_kept(std::size_t count);
    void points_dropped(std::size_t count);
    void points_refused(std::size_t count);
    // Once, when the stream has ended: `Shutdown` if the owner had begun to close it, otherwise
    // what the error says.
    void ended(const quorvane::io::Error& error);

    // Written by the output processor.
    void rate_in_force(std::uint32_t point_rate);
    // Before a frame is played, when the processor has taken `count` points from the client into
    // its buffer for it (none when nothing new had come).
    void points_taken_in(std::size_t count);
    // `fullness` is the buffer's fullness once the frame had taken its points.
    void frame_played(std::size_t points, bool underflowed, std::size_t fullness);

    // Written by the stream's owner, before it shuts the connection down.
    void owner_closing();

    // Written by whichever thread applies a fault event to the DAC, under the DAC's fault lock,
    // so that there is one writer at a time.
    void fault_applied(const FaultEvent& event);
    // The same for an event in force when the session began, logged at its start.
    void fault_in_force(const FaultEvent& event);
    // The fault events logged so far, and one of them, for a reader that takes them as they come.
    [[nodiscard]] std::size_t faults_logged() const
    {
        return m_fault_log_count.load(std::memory_order_acquire);
    }
    // Only below `faults_logged()`.
    [[nodiscard]] const FaultRecord& logged_fault(std::size_t index) const
    {
        return m_fault_log[index];
    }

    [[nodiscard]] StatisticsSnapshot snapshot() const;
    // The light engine's state after the latest command, as `snapshot` has it, for a watcher who
    // needs only that and reads it often: one load, where a snapshot copies every field.
    [[nodiscard]] quorvane::dac::LightEngine light_engine() const
    {
        return m_light_engine.load(std::memory_order_relaxed);
    }
    // The same for the points played so far.
    [[nodiscard]] std::uint64_t points_played() const { return m_points_played.load(); }
    // How many played frames left the buffer at each fullness, 0 to the capacity.
    [[nodiscard]] std::vector<std::uint64_t> buffer_fullness_histogram() const;
    [[nodiscard]] std::uint16_t buffer_capacity() const { return m_buffer_capacity; }
    [[nodiscard]] std::chrono::system_clock::time_point started() const { return m_started; }
    [[nodiscard]] std::chrono::steady_clock::time_point started_steady() const
    {
        return m_started_steady;
    }
    [[nodiscard]] bool has_ended() const;

private:
    // A count with one writer. Relaxed: nothing is published through it.
    class Counter {
    public:
        void add(std::uint64_t count)
        {
            m_value.store(
                m_value.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
        }
        [[nodiscard]] std::uint64_t load() const { return m_value.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::uint64_t> m_value { 0 };
    };

    [[nodiscard]] std::optional<FullnessSummary> summarise_fullness() const;
    void log_fault(std::chrono::nanoseconds at, const FaultEvent& event);
    [[nodiscard]] std::chrono::nanoseconds since_start() const;

    // Set at construction, before the statistics are shared, and never changed.
    const std::uint16_t m_buffer_capacity;
    const std::chrono::system_clock::time_point m_started;
    const std::chrono::steady_clock::time_point m_started_steady;

    // Stream thread.
    std::array<Counter, quorvane::protocol::command::COMMAND_KINDS> m_commands;
    std::array<Counter, RESPONSE_KINDS> m_responses;
    Counter m_points_received;
    Counter m_points_kept;
    Counter m_points_dropped;
    Counter m_points_refused;
    // Relaxed: each is a value of its own, shown as it is.
    std::atomic<quorvane::dac::LightEngine> m_light_engine { quorvane::dac::LightEngine::Ready };
    std::atomic<quorvane::dac::Playback> m_playback { quorvane::dac::Playback::Idle };
    // The opcode of the last refused command, or -1 before the first. Relaxed, as above.
    std::atomic<std::int16_t> m_last_refused_opcode { -1 };
    // Append-only, published as the point rate log below is.
    std::unique_ptr<Refusal[]> m_refusal_log;
    std::atomic<std::size_t> m_refusal_log_count { 0 };
    Counter m_refusals_not_kept;
    // Nanoseconds from the start to the end, stored before `m_end`.
    std::atomic<std::int64_t> m_ended_after { 0 };
    // 0 while running, else the `SessionEnd` plus one. Released after `m_ended_after` and read
    // with acquire, so that a reader who sees the end sees its time, and every count the stream
    // thread wrote before it final.
    std::atomic<std::uint8_t> m_end { 0 };

    // Output processor.
    Counter m_points_played;
    Counter m_frames_played;
    Counter m_frames_empty;
    Counter m_frames_underflowed;
    // Underflowed frames since points were last taken in: raised with each one, and back to 0
    // when points come. Stored with release after `m_frames_underflowed`, and loaded with acquire
    // before it, so that a reader never sees more of these than underflows.
    std::atomic<std::uint64_t> m_frames_drained { 0 };
    // Nanoseconds from the start to the first underflow, or -1 before it; stored once, with
    // release after `m_first_underflow_frame`, which a reader that acquires it then sees.
    std::atomic<std::int64_t> m_first_underflow_after { -1 };
    std::atomic<std::uint64_t> m_first_underflow_frame { 0 };
    // Relaxed: values of their own.
    std::atomic<std::uint32_t> m_point_rate { 0 };
    std::atomic<std::uint32_t> m_latest_fullness { 0 };
    // Append-only: an entry is written once, before the count that covers it is released; a
    // reader acquires the count and reads only the entries below it, which never change again.
    std::unique_ptr<std::uint32_t[]> m_point_rate_log;
    std::atomic<std::size_t> m_point_rate_log_count { 0 };
    Counter m_point_rates_not_kept;
    // One bucket per fullness 0 to the capacity; a fullness above it (a processor fed past the
    // DAC's limit, which a stream never does) lands in the last.
    std::unique_ptr<Counter[]> m_fullness_histogram;

    // Fault events: append-only as the point rate log, by one writer at a time (see
    // `fault_applied`), whose lock orders each write after the one before.
    std::unique_ptr<FaultRecord[]> m_fault_log;
    std::atomic<std::size_t> m_fault_log_count { 0 };
    std::atomic<std::uint64_t> m_faults_not_kept { 0 };

    // Owner. Stored before the owner shuts the connection down, which is what makes the stream
    // thread's read return; that thread loads it after the read has returned, so it sees the
    // store whenever the shutdown ended the stream. Nothing else is published through it.
    std::atomic<bool> m_owner_closing { false };
};

}
