#pragma once

// Records one client's session into a folder of its own: every played frame into frames.ild, with
// tracing every command into trace.jsonl, and when the session has ended its report.json. Frames
// and commands come through the stream's hand-offs to a writer thread of the recorder's own, so
// that a slow or full disk costs the stream nothing but dropped, counted frames.

#include "io.h"
#include "net/socket.h"
#include "recording/report.h"
#include "statistics.h"
#include "tap.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane_dac_emulator::recording {

namespace io = quorvane::io;

inline constexpr std::string_view THREAD_NAME = "quorvane-dac-emulator-recorder";
inline constexpr std::string_view FRAMES_FILE = "frames.ild";
inline constexpr std::string_view TRACE_FILE = "trace.jsonl";
inline constexpr std::string_view REPORT_FILE = "report.json";

// Makes sure that recordings can go into `folder`: creates it and its missing parents, then
// creates, writes and removes a file in it.
[[nodiscard]] io::Result<void> prepare_folder(const std::filesystem::path& folder);

// The folder of the session numbered `number` (from 1) with `client`: "0001-127.0.0.1-54321".
[[nodiscard]] std::string session_folder_name(
    std::uint64_t number, const net::SocketAddressV4& client);

// Receives one line for people, without its line end.
using Warn = std::function<void(const std::string&)>;

class SessionRecorder {
public:
    // Creates `folder` and its files and starts the writer thread, which takes frames and commands
    // from `taps` as they come. The first failure, now or later, is told once through `warn` and
    // stops the recording; the session is reported all the same.
    SessionRecorder(std::filesystem::path folder, std::string client, tap::Taps taps, Warn warn);

    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;
    // Stops the writer thread if `finish` was never called.
    ~SessionRecorder();

    // Call once the stream's output processor has ended, when no frame or command can follow:
    // writes what is still waiting, ends the files, stops the writer thread, and writes the report
    // from `statistics`.
    [[nodiscard]] Outcome finish(const StatisticsSnapshot& statistics);

    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }

private:
    // A file written from the start, never read.
    class File {
    public:
        File() = default;
        File(File&& other) noexcept;
        File& operator=(File&& other) noexcept;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File();

        [[nodiscard]] static io::Result<File> create(
            const std::filesystem::path& path, std::string name);
        [[nodiscard]] io::Result<void> write_all(std::span<const std::uint8_t> bytes);
        // Cuts the file back to what the writes before the last failed one wrote.
        void cut_to_whole_writes();
        [[nodiscard]] bool is_open() const { return m_fd >= 0; }
        void close();

    private:
        int m_fd { -1 };
        std::string m_name;
        std::uint64_t m_whole_size { 0 };
    };

    void run();
    // Takes everything waiting in the hand-offs and writes it, or counts it once recording has
    // stopped.
    void drain();
    void drain_frames();
    void drain_commands();
    void fail(const std::string& why);
    void end_files();
    void write_report(const StatisticsSnapshot& statistics, const Outcome& outcome);

    const std::filesystem::path m_folder;
    const std::string m_client;
    const tap::Taps m_taps;
    const Warn m_warn;

    // Used by the writer thread while it runs, and by the owner only once it has been joined.
    bool m_folder_created { false };
    bool m_recording { false };
    std::optional<std::string> m_error;
    File m_frames_file;
    File m_trace_file;
    // Space kept free for the report on a disk that fills up during the session.
    int m_report_reserve { -1 };
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_frames_numbered { 0 };
    std::uint64_t m_frames_written { 0 };
    std::uint64_t m_frames_lost { 0 };
    std::uint64_t m_commands_lost { 0 };

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by `m_mutex`.
    bool m_finishing { false };
    std::thread m_thread;
};

}
