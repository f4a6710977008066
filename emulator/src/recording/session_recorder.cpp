#include "recording/session_recorder.h"

#include "listener.h"
#include "recording/files.h"
#include "recording/report.h"
#include "tap.h"

#include <quorvane_base/os_error.h>
#include <quorvane_base/thread.h>
#include <quorvane_ilda/writer.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvane_dac_emulator::recording {

namespace io = quorvane::io;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the writer thread looks for new frames. The hand-off holds seconds of them, so this
// only sets how fresh the files are and how often the thread wakes.
constexpr auto DRAIN_PERIOD = 10ms;

// How long the writer goes on writing what is still waiting once the session has ended. What it
// has not written by then is counted as not recorded: a writer far behind must not hold up the
// program's end, nor a signal's.
constexpr auto FINISH_WITHIN = 500ms;

// What one round of the writer takes from each hand-off at most, so that a hand-off refilled as
// fast as it is emptied still lets the thread see that it is to finish.
constexpr std::size_t ROUND_FRAMES = 256;
constexpr std::size_t ROUND_FRAME_BYTES = 4 * 1024 * 1024;
constexpr std::size_t ROUND_COMMANDS = 1024;

// Room set aside for the report when the session begins: many times a report's usual size. A
// longer one, of many point rates, is cut to fit it when the disk has no more room.
constexpr off_t REPORT_RESERVE = 16 * 1024;

using quorvane_base::fail_errno;

[[nodiscard]] io::Error error_of(const std::error_code& code, const std::string& context)
{
    return quorvane_base::error_from_errno(code.value(), context);
}

std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

}

struct SessionRecorder::Writer {
    Writer(std::filesystem::path folder, std::string client, DacIdentity dac, tap::Taps taps,
        Warn warn);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    [[nodiscard]] Outcome finish(const StatisticsSnapshot& statistics);
    void begin_finishing();
    void stop_thread();
    void run();
    // Takes a round of what waits in the hand-offs and writes it, or counts it once recording has
    // stopped; false when the hand-offs ran empty.
    [[nodiscard]] bool drain();
    [[nodiscard]] bool drain_frames();
    [[nodiscard]] bool drain_commands();
    void record_frame(std::span<const tap::DacPoint> points);
    void fail(const std::string& why);
    void end_files();
    void write_report(const StatisticsSnapshot& statistics, const Outcome& outcome);

    std::filesystem::path folder;
    const std::string client;
    const DacIdentity dac;
    const tap::Taps taps;
    const Warn warn;

    // Used by the writer thread while it runs, and by the owner only once it has been joined.
    std::optional<SessionFolder> session_folder;
    bool writing { false };
    std::optional<std::string> error;
    File frames_file;
    File frame_log_file;
    File trace_file;
    File report_file;
    std::vector<std::uint8_t> encoded;
    std::uint64_t frames_numbered { 0 };
    std::uint64_t frames_written { 0 };
    std::uint64_t frames_lost { 0 };
    std::uint64_t commands_lost { 0 };

    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`: set when the owner asks the thread to finish, to the time by which it
    // is to have ended the files.
    std::optional<Clock::time_point> finish_by;
    std::thread thread;
};

io::Result<void> prepare_folder(const std::filesystem::path& folder)
{
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    // A file in the way is an error here too.
    if (code)
        return std::unexpected(error_of(code, "create directory " + folder.string()));

    // Only a write shows that the folder takes files: permissions, a read-only file system and
    // quotas all have their say.
    const std::filesystem::path probe
        = folder / (".dac-emulator-probe-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_errno(errno, "create a file in " + folder.string());
    const std::uint8_t byte = 0;
    ssize_t written;
    do {
        written = ::write(fd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    const int close_errno = errno;
    ::unlink(probe.c_str());
    if (written != 1)
        return fail_errno(write_errno, "write a file in " + folder.string());
    if (!closed)
        return fail_errno(close_errno, "write a file in " + folder.string());
    return {};
}

std::string session_folder_name(
    std::uint64_t number, const quorvane_base::net::SocketAddressV4& client)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(number));
    return std::string(digits) + "-" + client.ip.to_string() + "-" + std::to_string(client.port);
}

SessionRecorder::Writer::Writer(std::filesystem::path folder_path, std::string client_name,
    DacIdentity serving, tap::Taps hand_offs, Warn warner)
    : folder(std::move(folder_path))
    , client(std::move(client_name))
    , dac(serving)
    , taps(std::move(hand_offs))
    , warn(std::move(warner))
{
    // The recording begins only once its report is sure of a place: without one the session is
    // not recorded at all, rather than recorded without saying how it went.
    auto made = make_session_folder(folder, warn);
    if (!made) {
        warn("not recording into " + folder.string() + ": " + made.error().message);
        return;
    }
    folder = made->path;
    auto report = File::create(*made->descriptor, std::string(REPORT_FILE));
    if (report) {
        if (auto reserved = report->reserve(REPORT_RESERVE); !reserved)
            report = std::unexpected(reserved.error());
    }
    if (!report) {
        const std::string_view made_files[] = { REPORT_FILE };
        remove_session_folder(*made, made_files);
        warn("not recording into " + folder.string() + ": " + report.error().message);
        return;
    }
    report_file = std::move(*report);
    session_folder = std::move(*made);

    auto frames = File::create(*session_folder->descriptor, std::string(FRAMES_FILE));
    if (!frames) {
        fail(frames.error().message);
        return;
    }
    frames_file = std::move(*frames);
    writing = true;
    auto frame_log = File::create(*session_folder->descriptor, std::string(FRAME_LOG_FILE));
    if (!frame_log) {
        fail(frame_log.error().message);
        return;
    }
    frame_log_file = std::move(*frame_log);
    if (auto r = frame_log_file.write_all(bytes_of(std::string(FRAME_LOG_HEADER) + "\n")); !r) {
        fail(r.error().message);
        return;
    }
    if (taps.commands) {
        auto trace = File::create(*session_folder->descriptor, std::string(TRACE_FILE));
        if (!trace) {
            fail(trace.error().message);
            return;
        }
        trace_file = std::move(*trace);
    }

    auto started = quorvane_base::spawn_named(std::string(THREAD_NAME), [this] { run(); });
    if (!started) {
        fail(started.error().message);
        return;
    }
    thread = std::move(*started);
}

SessionRecorder::Writer::~Writer()
{
    stop_thread();
}

void SessionRecorder::Writer::begin_finishing()
{
    {
        std::lock_guard lock(mutex);
        if (finish_by)
            return;
        finish_by = Clock::now() + FINISH_WITHIN;
    }
    wake.notify_one();
}

void SessionRecorder::Writer::stop_thread()
{
    if (!thread.joinable())
        return;
    begin_finishing();
    thread.join();
}

Outcome SessionRecorder::Writer::finish(const StatisticsSnapshot& statistics)
{
    if (thread.joinable()) {
        stop_thread();
    } else {
        // No writer thread ran, so nothing is being written: whatever waits is only counted,
        // here.
        while (drain()) { }
        end_files();
    }

    Outcome outcome;
    outcome.began = session_folder.has_value();
    outcome.frames_recorded = frames_written;
    outcome.frames_not_recorded = frames_lost + (taps.frames ? taps.frames->not_handed_over() : 0);
    if (taps.commands)
        outcome.commands_not_traced = commands_lost + taps.commands->not_handed_over();
    outcome.error = error;
    if (outcome.began)
        write_report(statistics, outcome);
    return outcome;
}

void SessionRecorder::Writer::run()
{
    std::unique_lock lock(mutex);
    while (!finish_by) {
        lock.unlock();
        const bool more = drain();
        lock.lock();
        if (!more)
            wake.wait_for(lock, DRAIN_PERIOD, [&] { return finish_by.has_value(); });
    }
    const Clock::time_point deadline = *finish_by;
    lock.unlock();

    // Everything was handed over before the owner asked to finish. What the time allows is
    // written; past it the files end with what was, and what still waits is only counted.
    bool waiting = true;
    while (waiting && Clock::now() < deadline)
        waiting = drain();
    end_files();
    while (waiting)
        waiting = drain();
}

bool SessionRecorder::Writer::drain()
{
    const bool more_frames = drain_frames();
    const bool more_commands = drain_commands();
    return more_frames || more_commands;
}

bool SessionRecorder::Writer::drain_frames()
{
    if (!taps.frames)
        return false;
    std::size_t bytes = 0;
    std::string log_lines;
    bool more = true;
    for (std::size_t frames = 0; more && frames < ROUND_FRAMES && bytes < ROUND_FRAME_BYTES;
         ++frames) {
        more = taps.frames->take(
            [&](std::span<const tap::DacPoint> points, const tap::FrameEntry& entry) {
                bytes += points.size() * sizeof(tap::DacPoint);
                if (writing)
                    log_lines += frame_log_line(points.size(), entry);
                if (!points.empty())
                    record_frame(points);
            });
    }
    if (writing && !log_lines.empty()) {
        if (auto r = frame_log_file.write_all(bytes_of(log_lines)); !r)
            fail(r.error().message);
    }
    return more;
}

// Each frame is written on its own: a write that fails then leaves the file at a frame's end.
void SessionRecorder::Writer::record_frame(std::span<const tap::DacPoint> points)
{
    if (!writing) {
        ++frames_lost;
        return;
    }
    encoded.clear();
    if (!quorvane_ilda::append_frame(
            encoded, points, static_cast<std::uint16_t>(frames_numbered))) {
        ++frames_lost;
        fail(
            "a frame of " + std::to_string(points.size()) + " points does not fit an ILDA section");
        return;
    }
    if (auto r = frames_file.write_all(encoded); !r) {
        ++frames_lost;
        fail(r.error().message);
        return;
    }
    ++frames_numbered;
    ++frames_written;
}

bool SessionRecorder::Writer::drain_commands()
{
    if (!taps.commands)
        return false;
    std::string lines;
    std::uint64_t commands = 0;
    bool more = true;
    for (std::size_t taken = 0; more && taken < ROUND_COMMANDS; ++taken) {
        more = taps.commands->take([&](const tap::CommandRecord& record) {
            if (!writing) {
                ++commands_lost;
                return;
            }
            lines += trace_line(record);
            lines += '\n';
            ++commands;
        });
    }
    if (writing && !lines.empty()) {
        if (auto r = trace_file.write_all(bytes_of(lines)); !r) {
            commands_lost += commands;
            fail(r.error().message);
        }
    }
    return more;
}

void SessionRecorder::Writer::fail(const std::string& why)
{
    if (error)
        return;
    error = why;
    warn("recording into " + folder.string() + " stopped: " + why);
    // A failed write has been undone, so the file reads to its last whole frame; the end header
    // goes after it if there is room for all of it.
    end_files();
}

void SessionRecorder::Writer::end_files()
{
    if (writing) {
        writing = false;
        std::vector<std::uint8_t> end;
        quorvane_ilda::append_end(end);
        if (auto r = frames_file.write_all(end); !r)
            fail(r.error().message);
    }
    frames_file.close();
    frame_log_file.close();
    trace_file.close();
}

void SessionRecorder::Writer::write_report(
    const StatisticsSnapshot& statistics, const Outcome& outcome)
{
    // Written over the room set aside for it, which a disk that filled up since still holds.
    std::string text = report_json(client, statistics, outcome, dac);
    auto written = report_file.rewrite(bytes_of(text));
    if (!written && text.size() > static_cast<std::size_t>(REPORT_RESERVE)) {
        text = report_json_within(client, statistics, outcome, dac, REPORT_RESERVE);
        written = report_file.rewrite(bytes_of(text));
    }
    report_file.close();
    if (!written)
        warn("report " + (folder / REPORT_FILE).string()
            + " not written: " + written.error().message);
}

SessionRecorder record_hand_offs(std::filesystem::path folder, std::string client,
    const tap::Taps& taps, Warn warn, DacIdentity dac)
{
    return SessionRecorder(std::make_unique<SessionRecorder::Writer>(
        std::move(folder), std::move(client), dac, taps, std::move(warn)));
}

SessionRecorder::SessionRecorder(std::filesystem::path folder, const Stream& stream, Warn warn)
    : SessionRecorder(record_hand_offs(std::move(folder), stream.peer_addr().to_string(),
        stream.running() ? stream.running()->handle.taps() : tap::Taps {}, std::move(warn),
        stream.dac()))
{
}

SessionRecorder::SessionRecorder(std::unique_ptr<Writer> writer)
    : m_writer(std::move(writer))
{
}

SessionRecorder::SessionRecorder(SessionRecorder&&) noexcept = default;
SessionRecorder& SessionRecorder::operator=(SessionRecorder&&) noexcept = default;
SessionRecorder::~SessionRecorder() = default;

void SessionRecorder::begin_finishing()
{
    if (m_writer)
        m_writer->begin_finishing();
}

Outcome SessionRecorder::finish(const StatisticsSnapshot& statistics)
{
    // A moved-from recorder has nothing left to finish.
    return m_writer ? m_writer->finish(statistics) : Outcome {};
}

const std::filesystem::path& SessionRecorder::folder() const
{
    return m_writer->folder;
}

}
