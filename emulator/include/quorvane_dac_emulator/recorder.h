#pragma once

// Records one client's session into a folder of its own: every played frame into frames.ild, one
// line per played frame (empty ones included) into frames.csv, with tracing every command into
// trace.jsonl, and when the session has ended its report.json. Frames
// and commands come through the stream's hand-offs (asked for with `Recording` when the emulator
// starts) to a writer thread of the recorder's own, so that a slow or full disk costs the stream
// nothing but dropped, counted frames.

#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/statistics.h>
#include <quorvane_dac_emulator/stream.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_dac_emulator::recording {

inline constexpr std::string_view THREAD_NAME = "qdac-recorder";
inline constexpr std::string_view FRAMES_FILE = "frames.ild";
inline constexpr std::string_view FRAME_LOG_FILE = "frames.csv";
// The frame log's first line; each played frame adds one after it: seconds since the session's
// start, points, the buffer's fullness once the frame had taken them, the rate in force, and 1
// when the frame found the buffer short, else 0.
inline constexpr std::string_view FRAME_LOG_HEADER
    = "time_s,points,buffer_fullness,point_rate,underflowed";
inline constexpr std::string_view TRACE_FILE = "trace.jsonl";
inline constexpr std::string_view REPORT_FILE = "report.json";

// Makes sure that recordings can go into `folder`: creates it and its missing parents, then
// creates, writes and removes a file in it.
[[nodiscard]] quorvane::io::Result<void> prepare_folder(const std::filesystem::path& folder);

// The folder of the session numbered `number` (from 1) with `client`: "0001-127.0.0.1-54321".
[[nodiscard]] std::string session_folder_name(
    std::uint64_t number, const quorvane_base::net::SocketAddressV4& client);

// What the recorder made of a session.
struct Outcome {
    // Whether the recording began: its folder made and room set aside for its report. A session
    // whose recording did not begin has no folder, and none of its frames is recorded.
    bool began { false };
    // Frames with points written to the file, and those that are not in it: dropped at the
    // hand-off while the recorder was behind, or played after the recording had stopped.
    std::uint64_t frames_recorded { 0 };
    std::uint64_t frames_not_recorded { 0 };
    // Commands left out of the trace for the same reasons; nothing when the session was not
    // traced.
    std::optional<std::uint64_t> commands_not_traced;
    // Why the recording stopped early, for people; nothing when it did not.
    std::optional<std::string> error;

    // Everything the session played, and every command when it was traced, is in the files.
    [[nodiscard]] bool complete() const
    {
        return began && !error && frames_not_recorded == 0 && commands_not_traced.value_or(0) == 0;
    }
};

// Receives one line for people, without its line end, from the recorder's thread or the owner's.
using Warn = std::function<void(const std::string&)>;

class SessionRecorder {
public:
    // The writer thread with its files and the hand-offs it takes from. Only the library makes it.
    struct Writer;

    // Creates `folder` (or, where that name is taken, the next free one: `folder-2` and so on)
    // and its files, sets room aside for its report and starts the writer thread, which takes
    // what `stream` hands over as it comes; the report names the stream's client. Where the
    // folder or the report's room cannot be had, the session is not recorded at all; any later
    // failure stops the recording, and the session is reported all the same. Either is told once
    // through `warn`.
    SessionRecorder(std::filesystem::path folder, const Stream& stream, Warn warn);
    explicit SessionRecorder(std::unique_ptr<Writer> writer);

    SessionRecorder(SessionRecorder&&) noexcept;
    SessionRecorder& operator=(SessionRecorder&&) noexcept;
    // Stops the writer thread if `finish` was never called.
    ~SessionRecorder();

    // Call once the stream's output processor has ended (its end marker taken), when no frame or
    // command can follow: writes what is still waiting, for half a second at most (the rest is
    // counted as not recorded), ends the files, stops the writer thread, and writes the report
    // from `statistics`.
    [[nodiscard]] Outcome finish(const StatisticsSnapshot& statistics);
    // Starts that half second now, without waiting: an owner ending many sessions at once gives
    // each writer the same half second rather than one after another. `finish` still ends it.
    void begin_finishing();

    // The folder the session is recorded in. Only of a recorder not moved from.
    [[nodiscard]] const std::filesystem::path& folder() const;

private:
    std::unique_ptr<Writer> m_writer;
};

}
