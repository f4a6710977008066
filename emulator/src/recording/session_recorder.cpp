#include "recording/session_recorder.h"

#include "listener.h"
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
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvane_dac_emulator::recording {

namespace io = quorvane::io;

namespace {

using namespace std::chrono_literals;

// How often the writer thread looks for new frames. The hand-off holds seconds of them, so this
// only sets how fresh the files are and how often the thread wakes.
constexpr auto DRAIN_PERIOD = 10ms;

// Room kept for the report: more than the longest one, whose rate log is bounded.
constexpr off_t REPORT_RESERVE = 128 * 1024;

constexpr std::string_view PARTIAL_REPORT_FILE = ".report.json.partial";

using quorvane_base::fail_errno;

[[nodiscard]] io::Error error_of(const std::error_code& code, const std::string& context)
{
    return quorvane_base::error_from_errno(code.value(), context);
}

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
    void close();

private:
    int m_fd { -1 };
    std::string m_name;
    std::uint64_t m_whole_size { 0 };
};

}

struct SessionRecorder::Writer {
    Writer(std::filesystem::path folder, std::string client, DacIdentity dac, tap::Taps taps,
        Warn warn);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    [[nodiscard]] Outcome finish(const StatisticsSnapshot& statistics);
    void stop_thread();
    void run();
    // Takes everything waiting in the hand-offs and writes it, or counts it once recording has
    // stopped.
    void drain();
    void drain_frames();
    void drain_commands();
    void fail(const std::string& why);
    void end_files();
    void write_report(const StatisticsSnapshot& statistics, const Outcome& outcome);

    const std::filesystem::path folder;
    const std::string client;
    const DacIdentity dac;
    const tap::Taps taps;
    const Warn warn;

    // Used by the writer thread while it runs, and by the owner only once it has been joined.
    bool folder_created { false };
    bool writing { false };
    std::optional<std::string> error;
    File frames_file;
    File frame_log_file;
    File trace_file;
    // Space kept free for the report on a disk that fills up during the session.
    int report_reserve { -1 };
    std::vector<std::uint8_t> encoded;
    std::uint64_t frames_numbered { 0 };
    std::uint64_t frames_written { 0 };
    std::uint64_t frames_lost { 0 };
    std::uint64_t commands_lost { 0 };

    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`.
    bool finishing { false };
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

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_name(std::move(other.m_name))
    , m_whole_size(other.m_whole_size)
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_name = std::move(other.m_name);
        m_whole_size = other.m_whole_size;
    }
    return *this;
}

File::~File()
{
    close();
}

io::Result<File> File::create(const std::filesystem::path& path, std::string name)
{
    File file;
    file.m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file.m_fd < 0)
        return fail_errno(errno, "create " + name);
    file.m_name = std::move(name);
    return file;
}

io::Result<void> File::write_all(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno(errno, "write " + m_name);
        }
        if (written == 0)
            return io::fail(io::ErrorKind::WriteZero, "write " + m_name + ": nothing written");
        done += static_cast<std::size_t>(written);
    }
    m_whole_size += bytes.size();
    return {};
}

void File::cut_to_whole_writes()
{
    if (m_fd < 0)
        return;
    // The offset stays where the broken write left it; the next write must follow the cut.
    (void)::ftruncate(m_fd, static_cast<off_t>(m_whole_size));
    (void)::lseek(m_fd, static_cast<off_t>(m_whole_size), SEEK_SET);
}

void File::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

SessionRecorder::Writer::Writer(std::filesystem::path folder_path, std::string client_name,
    DacIdentity serving, tap::Taps hand_offs, Warn warner)
    : folder(std::move(folder_path))
    , client(std::move(client_name))
    , dac(serving)
    , taps(std::move(hand_offs))
    , warn(std::move(warner))
{
    std::error_code code;
    if (!std::filesystem::create_directory(folder, code)) {
        // Never into an older session's folder, whose files would be overwritten.
        fail(code ? error_of(code, "create directory").message
                  : std::string("the directory exists already"));
        return;
    }
    folder_created = true;

    auto frames = File::create(folder / FRAMES_FILE, std::string(FRAMES_FILE));
    if (!frames) {
        fail(frames.error().message);
        return;
    }
    frames_file = std::move(*frames);
    writing = true;
    auto frame_log = File::create(folder / FRAME_LOG_FILE, std::string(FRAME_LOG_FILE));
    if (!frame_log) {
        fail(frame_log.error().message);
        return;
    }
    frame_log_file = std::move(*frame_log);
    const std::string header = std::string(FRAME_LOG_HEADER) + "\n";
    if (auto r = frame_log_file.write_all(
            { reinterpret_cast<const std::uint8_t*>(header.data()), header.size() });
        !r) {
        fail(r.error().message);
        return;
    }
    if (taps.commands) {
        auto trace = File::create(folder / TRACE_FILE, std::string(TRACE_FILE));
        if (!trace) {
            fail(trace.error().message);
            return;
        }
        trace_file = std::move(*trace);
    }
    // Without a name, so that nothing is left behind if the process dies; where the file system
    // cannot make such a file or set space aside, the report takes its chances.
    report_reserve = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (report_reserve >= 0 && ::posix_fallocate(report_reserve, 0, REPORT_RESERVE) != 0)
        ::close(std::exchange(report_reserve, -1));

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
    if (report_reserve >= 0)
        ::close(report_reserve);
}

void SessionRecorder::Writer::stop_thread()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard lock(mutex);
        finishing = true;
    }
    wake.notify_one();
    thread.join();
}

Outcome SessionRecorder::Writer::finish(const StatisticsSnapshot& statistics)
{
    if (thread.joinable()) {
        stop_thread();
    } else {
        // No writer thread ran: whatever waits is only counted, here.
        drain();
        end_files();
    }

    Outcome outcome;
    outcome.frames_recorded = frames_written;
    outcome.frames_not_recorded = frames_lost + (taps.frames ? taps.frames->not_handed_over() : 0);
    if (taps.commands)
        outcome.commands_not_traced = commands_lost + taps.commands->not_handed_over();
    outcome.error = error;
    if (folder_created)
        write_report(statistics, outcome);
    return outcome;
}

void SessionRecorder::Writer::run()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // What was handed over before the owner asked to finish is taken by the drain after it.
        const bool last_round = finishing;
        lock.unlock();
        drain();
        if (last_round) {
            end_files();
            return;
        }
        lock.lock();
        wake.wait_for(lock, DRAIN_PERIOD, [&] { return finishing; });
    }
}

void SessionRecorder::Writer::drain()
{
    drain_frames();
    drain_commands();
}

void SessionRecorder::Writer::drain_frames()
{
    if (!taps.frames)
        return;
    encoded.clear();
    std::string log_lines;
    std::uint64_t frames = 0;
    std::size_t unwritable = 0;
    while (unwritable == 0
        && taps.frames->take(
            [&](std::span<const tap::DacPoint> points, const tap::FrameEntry& entry) {
                if (writing)
                    log_lines += frame_log_line(points.size(), entry);
                if (points.empty())
                    return;
                if (!writing) {
                    ++frames_lost;
                    return;
                }
                const auto number = static_cast<std::uint16_t>(frames_numbered);
                if (!quorvane_ilda::append_frame(encoded, points, number)) {
                    unwritable = points.size();
                    ++frames_lost;
                    return;
                }
                ++frames_numbered;
                ++frames;
            })) { }

    if (writing && !encoded.empty()) {
        if (auto r = frames_file.write_all(encoded); !r) {
            frames_lost += frames;
            fail(r.error().message);
        } else {
            frames_written += frames;
        }
    }
    if (writing && !log_lines.empty()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(log_lines.data());
        if (auto r = frame_log_file.write_all({ bytes, log_lines.size() }); !r)
            fail(r.error().message);
    }
    if (unwritable > 0)
        fail("a frame of " + std::to_string(unwritable) + " points does not fit an ILDA section");
}

void SessionRecorder::Writer::drain_commands()
{
    if (!taps.commands)
        return;
    std::string lines;
    std::uint64_t commands = 0;
    while (taps.commands->take([&](const tap::CommandRecord& record) {
        if (!writing) {
            ++commands_lost;
            return;
        }
        lines += trace_line(record);
        lines += '\n';
        ++commands;
    })) { }
    if (!writing || lines.empty())
        return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lines.data());
    if (auto r = trace_file.write_all({ bytes, lines.size() }); !r) {
        commands_lost += commands;
        fail(r.error().message);
    }
}

void SessionRecorder::Writer::fail(const std::string& why)
{
    if (error)
        return;
    error = why;
    warn("recording into " + folder.string() + " stopped: " + why);
    if (writing) {
        writing = false;
        // Leave a file that reads to its last whole frame, if there is room for the end header
        // once the broken write is cut off.
        frames_file.cut_to_whole_writes();
        std::vector<std::uint8_t> end;
        quorvane_ilda::append_end(end);
        (void)frames_file.write_all(end);
    }
    frames_file.close();
    frame_log_file.close();
    trace_file.close();
}

void SessionRecorder::Writer::end_files()
{
    if (writing) {
        std::vector<std::uint8_t> end;
        quorvane_ilda::append_end(end);
        if (auto r = frames_file.write_all(end); !r)
            fail(r.error().message);
    }
    writing = false;
    frames_file.close();
    frame_log_file.close();
    trace_file.close();
}

void SessionRecorder::Writer::write_report(
    const StatisticsSnapshot& statistics, const Outcome& outcome)
{
    // The space set aside goes back just before the report needs it.
    if (report_reserve >= 0)
        ::close(std::exchange(report_reserve, -1));

    const std::string text = report_json(client, statistics, outcome, dac);
    // Written aside and renamed, so that a report.json is always whole.
    const std::filesystem::path partial = folder / PARTIAL_REPORT_FILE;
    auto report_failed = [&](const std::string& why) {
        ::unlink(partial.c_str());
        warn("report " + (folder / REPORT_FILE).string() + " not written: " + why);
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
    std::filesystem::rename(partial, folder / REPORT_FILE, code);
    if (code)
        report_failed(error_of(code, "rename to " + std::string(REPORT_FILE)).message);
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
