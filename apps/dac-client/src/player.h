#pragma once

// Streaming points to a DAC: prepare, prime the buffer, begin, keep the buffer filled, stop.
//
// How the buffer is kept filled. The DAC reports its buffer fullness in every response, but only a
// data command refreshes that number (a prepare resets it); other responses repeat the last one.
// So every question about the buffer is asked with a data command, and the number of points it
// carries is decided by the last data response alone:
//
//   points to send = capacity - 1 - (fullness in the last data response)
//
// Only this client raises the DAC's fullness, and it waits for each response before it sends the
// next command, so the DAC's fullness can only have fallen since it was reported: the points sent
// always fit with room to spare, and the DAC, which answers BUFFER_FULL once fullness + n reaches
// the capacity, answers ACK. The point rate serves only to decide when to ask again: after a fill
// the client sleeps for as long as the DAC needs to play a chunk of points (a quarter of the
// capacity), at most 20 ms, and then sends a data command with whatever the last response left
// room for (often nothing), whose answer tells how far the buffer has really drained; the next
// command fills that. A DAC that plays slower than its rate, in bursts, or not at all costs extra
// questions, never an overrun. A DAC whose buffer stops draining for long is reported as a failure
// rather than waited for forever.

#include "clock.h"
#include "connection.h"
#include "stats.h"

#include <quorvane/protocol/command.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_client::player {

using protocol::DacPoint;

// What to play: frames in order, each `repeat` times in a row; one pass over them is one loop.
class Show {
public:
    // Frames without points are left out. `loops` limits how often the show is played.
    Show(std::vector<std::vector<DacPoint>> frames, std::uint32_t repeat,
        std::optional<std::uint64_t> loops);

    [[nodiscard]] std::uint64_t points_per_loop() const { return m_points_per_loop; }
    // All loops have been handed out (never, without a limit).
    [[nodiscard]] bool exhausted() const;
    [[nodiscard]] std::uint64_t loops_done() const { return m_loops_done; }
    // Appends up to `count` of the next points to `out`.
    void take(std::size_t count, std::vector<DacPoint>& out);

private:
    std::vector<std::vector<DacPoint>> m_frames;
    std::uint32_t m_repeat;
    std::optional<std::uint64_t> m_loops;
    std::uint64_t m_points_per_loop { 0 };
    std::size_t m_frame { 0 };
    std::uint32_t m_repetition { 0 };
    std::size_t m_point { 0 };
    std::uint64_t m_loops_done { 0 };
};

struct Options {
    std::uint32_t point_rate { 30000 };
    std::uint16_t capacity { 1800 };
    // Below this many points the buffer counts as running low; also the begin command's
    // low-water mark.
    std::uint16_t low_mark { 450 };
    // How long to play after the begin command; without limit when empty.
    std::optional<Duration> duration;
    // When, after the begin command, to send an emergency stop instead of more points: from then
    // on the connection is kept with pings until the duration is up or Ctrl-C, and the emergency
    // stop is cleared at the end. Nothing is sent if the show has ended by then.
    std::optional<Duration> emergency_stop_after {};
    // How long the DAC has to answer each command. With a duration, the whole run (from the
    // prepare command to the stop command's answer) ends within the duration and one timeout.
    Duration timeout { DEFAULT_RESPONSE_TIMEOUT };
};

// The longest the client stays silent while playing, and the shortest wait worth a sleep.
inline constexpr Duration MAX_WAIT = std::chrono::milliseconds(20);
inline constexpr Duration MIN_WAIT = std::chrono::milliseconds(1);
// How long the buffer may stay without draining before the DAC counts as stuck, at least.
inline constexpr Duration STALL_LIMIT = std::chrono::seconds(2);
// How often the connection is kept with a ping while an emergency stop holds: well within the
// second after which a DAC may drop a silent client.
inline constexpr Duration HOLD_PING_INTERVAL = std::chrono::milliseconds(250);
// How long the stop command's answer is still awaited after Ctrl-C: long enough for any DAC that
// works, short enough that whoever pressed it hardly waits.
inline constexpr Duration STOP_AFTER_INTERRUPTION = std::chrono::milliseconds(500);

enum class Ending {
    // Every loop asked for was played to the end.
    Finished,
    TimeUp,
    Interrupted,
    Failed,
};

struct Report {
    Ending ending { Ending::Failed };
    std::optional<io::Error> error;

    std::uint64_t points_sent { 0 };
    std::uint64_t data_commands { 0 };
    std::uint64_t commands { 0 };
    std::uint64_t ack { 0 };
    std::uint64_t buffer_full { 0 };
    std::uint64_t invalid { 0 };
    // Responses with a response byte that is none of the three.
    std::uint64_t unknown { 0 };
    std::vector<Duration> round_trips;

    // Seen in the data responses while streaming: the buffer's level just before each push.
    std::uint64_t low_mark_episodes { 0 };
    std::uint64_t empty_episodes { 0 };
    std::optional<std::uint16_t> lowest_fullness;

    std::uint64_t loops_sent { 0 };
    // The DAC's point count in the last data response: points it has played.
    std::uint32_t dac_point_count { 0 };
    // From the begin command to the stop command.
    Duration playing_time {};
    // After how much playback the emergency stop was answered, if it was sent, and whether it
    // was cleared at the end.
    std::optional<Duration> emergency_stopped_after;
    bool emergency_stop_cleared { false };
};

// Points per data command worth waking up for: a quarter of the capacity, at least one.
[[nodiscard]] std::uint16_t chunk_size(std::uint16_t capacity);

// Plays `show` until it is exhausted, the duration is up or `interrupted` is set, then stops the
// DAC (or clears the emergency stop that stopped it). An interruption also cuts short the wait for
// an answer. The report says how it ended; after a failure it holds what happened up to it.
[[nodiscard]] Report play(Transport& transport, Clock& clock, Show& show, const Options& options,
    const std::atomic<bool>& interrupted);

// The report as lines of text for people.
[[nodiscard]] std::string describe(const Report& report, const Options& options);

}
