#include "recording/session_recorder.h"

#include "recording/ilda_writer.h"
#include "thread.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorvane_dac_emulator::recording {

namespace {

using namespace std::chrono_literals;

// How often the writer thread looks for new frames. The hand-off holds seconds of them, so this
// only sets how fresh the files are and how often the thread wakes.
constexpr auto DRAIN_PERIOD = 10ms;

// Room kept for the report: more than the longest one, whose rate log is bounded.
constexpr off_t REPORT_RESERVE = 128 * 1024;

constexpr std::string_view PARTIAL_REPORT_FILE = ".report.json.partial";

[[nodiscard]] io::Error error_of(const std::error_code& code, const std::string& context)
{
    return io::Error::from_errno(code.value(), context);
}

}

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
        return io::fail_errno(errno, "create a file in " + folder.string());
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
        return io::fail_errno(write_errno, "write a file in " + folder.string());
    if (!closed)
        return io::fail_errno(close_errno, "write a file in " + folder.string());
    return {};
}

std::string session_folder_name(std::uint64_t number, const net::SocketAddressV4& client)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(number));
    return std::string(digits) + "-" + client.ip.to_string() + "-" + std::to_string(client.port);
}

SessionRecorder::File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_name(std::move(other.m_name))
    , m_whole_size(other.m_whole_size)
{
}

SessionRecorder::File& SessionRecorder::File::operator=(File&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::move(other.m_name);
        m_whole_size = other.m_whole_size;
    }
    return *this;
}

SessionRecorder::File::~File()
{
    close();
}

io::Result<SessionRecorder::File> SessionRecorder::File::create(
    const std::filesystem::path& path, std::string name)
{
    File file;
    file.m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.m_fd < 0)
        return io::fail_errno(errno, "create " + name);
    file.m_name = std::move(name);
    return file;
}

io::Result<void> SessionRecorder::File::write_all(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return io::fail_errno(errno, "write " + m_name);
        }
        if (written == 0)
            return io::fail(io::ErrorKind::WriteZero, "write " + m_name + ": nothing written");
        done += static_cast<std::size_t>(written);
    }
    m_whole_size += bytes.size();
    return {};
}

void SessionRecorder::File::cut_to_whole_writes()
{
    if (m_fd < 0)
        return;
    // The offset stays where the broken write left it; the next write must follow the cut.
    (void)::ftruncate(m_fd, static_cast<off_t>(m_whole_size));
    (void)::lseek(m_fd, static_cast<off_t>(m_whole_size), SEEK_SET);
}

void SessionRecorder::File::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

SessionRecorder::SessionRecorder(
    std::filesystem::path folder, std::string client, tap::Taps taps, Warn warn)
    : m_folder(std::move(folder))
    , m_client(std::move(client))
    , m_taps(std::move(taps))
    , m_warn(std::move(warn))
{
    std::error_code code;
    if (!std::filesystem::create_directory(m_folder, code)) {
        // Never into an older session's folder, whose files would be overwritten.
        fail(code ? error_of(code, "create directory").message
                  : std::string("the directory exists already"));
        return;
    }
    m_folder_created = true;

    auto frames = File::create(m_folder / FRAMES_FILE, std::string(FRAMES_FILE));
    if (!frames) {
        fail(frames.error().message);
        return;
    }
    m_frames_file = std::move(*frames);
    m_recording = true;
    if (m_taps.commands) {
        auto trace = File::create(m_folder / TRACE_FILE, std::string(TRACE_FILE));
        if (!trace) {
            fail(trace.error().message);
            return;
        }
        m_trace_file = std::move(*trace);
    }
    // Without a name, so that nothing is left behind if the process dies; where the file system
    // cannot make such a file or set space aside, the report takes its chances.
    m_report_reserve = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_report_reserve >= 0 && ::posix_fallocate(m_report_reserve, 0, REPORT_RESERVE) != 0)
        ::close(std::exchange(m_report_reserve, -1));

    auto thread = spawn_named(std::string(THREAD_NAME), [this] { run(); });
    if (!thread) {
        fail(thread.error().message);
        return;
    }
    m_thread = std::move(*thread);
}

SessionRecorder::~SessionRecorder()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_finishing = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    if (m_report_reserve >= 0)
        ::close(m_report_reserve);
}

Outcome SessionRecorder::finish(const StatisticsSnapshot& statistics)
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_finishing = true;
        }
        m_wake.notify_one();
        m_thread.join();
    } else {
        // No writer thread ran: whatever waits is only counted, here.
        drain();
        end_files();
    }

    Outcome outcome;
    outcome.frames_recorded = m_frames_written;
    outcome.frames_not_recorded
        = m_frames_lost + (m_taps.frames ? m_taps.frames->not_handed_over() : 0);
    if (m_taps.commands)
        outcome.commands_not_traced = m_commands_lost + m_taps.commands->not_handed_over();
    outcome.error = m_error;
    if (m_folder_created)
        write_report(statistics, outcome);
    return outcome;
}

void SessionRecorder::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // What was handed over before the owner asked to finish is taken by the drain after it.
        const bool finishing = m_finishing;
        lock.unlock();
        drain();
        if (finishing) {
            end_files();
            return;
        }
        lock.lock();
        m_wake.wait_for(lock, DRAIN_PERIOD, [&] { return m_finishing; });
    }
}

void SessionRecorder::drain()
{
    drain_frames();
    drain_commands();
}

void SessionRecorder::drain_frames()
{
    if (!m_taps.frames)
        return;
    m_bytes.clear();
    std::uint64_t frames = 0;
    std::size_t unwritable = 0;
    while (unwritable == 0 && m_taps.frames->take([&](std::span<const tap::DacPoint> points) {
        if (!m_recording) {
            ++m_frames_lost;
            return;
        }
        const auto number = static_cast<std::uint16_t>(m_frames_numbered);
        if (!ilda::append_frame(m_bytes, points, number)) {
            unwritable = points.size();
            ++m_frames_lost;
            return;
        }
        ++m_frames_numbered;
        ++frames;
    })) { }

    if (m_recording && !m_bytes.empty()) {
        if (auto r = m_frames_file.write_all(m_bytes); !r) {
            m_frames_lost += frames;
            fail(r.error().message);
        } else {
            m_frames_written += frames;
        }
    }
    if (unwritable > 0)
        fail("a frame of " + std::to_string(unwritable) + " points does not fit an ILDA section");
}

void SessionRecorder::drain_commands()
{
    if (!m_taps.commands)
        return;
    std::string lines;
    std::uint64_t commands = 0;
    while (m_taps.commands->take([&](const tap::CommandRecord& record) {
        if (!m_recording) {
            ++m_commands_lost;
            return;
        }
        lines += trace_line(record);
        lines += '\n';
        ++commands;
    })) { }
    if (!m_recording || lines.empty())
        return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lines.data());
    if (auto r = m_trace_file.write_all({ bytes, lines.size() }); !r) {
        m_commands_lost += commands;
        fail(r.error().message);
    }
}

void SessionRecorder::fail(const std::string& why)
{
    if (m_error)
        return;
    m_error = why;
    m_warn("recording into " + m_folder.string() + " stopped: " + why);
    if (m_recording) {
        m_recording = false;
        // Leave a file that reads to its last whole frame, if there is room for the end header
        // once the broken write is cut off.
        m_frames_file.cut_to_whole_writes();
        std::vector<std::uint8_t> end;
        ilda::append_end(end);
        (void)m_frames_file.write_all(end);
    }
    m_frames_file.close();
    m_trace_file.close();
}

void SessionRecorder::end_files()
{
    if (m_recording) {
        std::vector<std::uint8_t> end;
        ilda::append_end(end);
        if (auto r = m_frames_file.write_all(end); !r)
            fail(r.error().message);
    }
    m_recording = false;
    m_frames_file.close();
    m_trace_file.close();
}

void SessionRecorder::write_report(const StatisticsSnapshot& statistics, const Outcome& outcome)
{
    // The space set aside goes back just before the report needs it.
    if (m_report_reserve >= 0)
        ::close(std::exchange(m_report_reserve, -1));

    const std::string text = report_json(m_client, statistics, outcome);
    // Written aside and renamed, so that a report.json is always whole.
    const std::filesystem::path partial = m_folder / PARTIAL_REPORT_FILE;
    auto report_failed = [&](const std::string& why) {
        ::unlink(partial.c_str());
        m_warn("report " + (m_folder / REPORT_FILE).string() + " not written: " + why);
    };
    auto file = File::create(partial, std::string(REPORT_FILE));
    if (!file) {
        report_failed(file.error().message);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto r = file->write_all({ bytes, text.size() }); !r) {
        report_failed(r.error().message);
        return;
    }
    file->close();
    std::error_code code;
    std::filesystem::rename(partial, m_folder / REPORT_FILE, code);
    if (code)
        report_failed(error_of(code, "rename to " + std::string(REPORT_FILE)).message);
}

}
