#include <quorvane_base/console.h>

#include <quorvane_base/os_error.h>
#include <quorvane_base/thread.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvane_base {

// A mutex is enough: it is held only to move lines in or out, never while writing, so a thread
// that prints waits at most for one such move. It also keeps the order of lines printed from
// different threads, where one print happens before the other.
struct Console::State {
    explicit State(std::size_t capacity)
        : capacity(capacity)
    {
        queued.reserve(capacity);
    }

    const std::size_t capacity;
    std::mutex mutex;
    // Lines queued, or closing.
    std::condition_variable work;
    // Something has been written, or the writer has given up.
    std::condition_variable written;

    std::vector<std::string> queued;
    // The lines the writer has taken and is writing; they count against the capacity too.
    std::size_t in_flight { 0 };
    // Lines dropped since the writer last took this count. Room is only ever made where the writer
    // takes the count together with every line queued before it (all of them, or none being
    // there), so these drops all came after the lines it has taken, and its notice goes right
    // after them.
    std::uint64_t dropped { 0 };
    // What has been handed over for writing (lines, and one notice per run of drops) and what of
    // it is out, for `flush`.
    std::uint64_t handed_over { 0 };
    std::uint64_t done { 0 };
    bool closing { false };
    // A write failed; nothing more is written.
    bool failed { false };

    // Set once by `spawn`, before the console is handed out, and used only by the console's close;
    // the writer thread never touches it.
    std::thread writer;
};

namespace {

std::string dropped_notice(std::uint64_t count)
{
    return std::to_string(count)
        + (count == 1 ? " console line dropped" : " console lines dropped");
}

// Every byte of `text`, waiting as long as the console takes. False when it cannot be written.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // The descriptor may have been made non-blocking by whoever shares it: wait for room.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd target { fd, POLLOUT, 0 };
            (void)::poll(&target, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

}

void Console::write_lines(int fd, const std::shared_ptr<State>& state)
{
    // A reader gone turns into EPIPE here rather than a signal that ends the process. The signal
    // such a write raises is meant for this thread alone, and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<std::string> taken;
    taken.reserve(state->capacity);
    std::string text;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->work.wait(
            lock, [&] { return !state->queued.empty() || state->dropped != 0 || state->closing; });
        if (state->queued.empty() && state->dropped == 0)
            break;
        taken.swap(state->queued);
        std::uint64_t dropped = std::exchange(state->dropped, 0);
        std::uint64_t runs = dropped != 0 ? 1 : 0;
        state->in_flight = taken.size();
        lock.unlock();

        text.clear();
        for (const std::string& line : taken) {
            text += line;
            text += '\n';
        }
        bool written = write_all(fd, text);
        std::uint64_t lines = taken.size();
        taken.clear();

        if (written) {
            lock.lock();
            // With nothing queued since, the drops counted while these lines were written belong
            // to the same run, and one notice tells it all. Taking that count is the moment room
            // is made, so every line queued from now on comes after the notice.
            if (state->queued.empty()) {
                if (state->dropped != 0) {
                    dropped += std::exchange(state->dropped, 0);
                    ++runs;
                }
                state->in_flight = 0;
            }
            lock.unlock();
            if (dropped != 0)
                written = write_all(fd, dropped_notice(dropped) + "\n");
        }

        lock.lock();
        // Where lines were queued meanwhile, the room made here is taken at once with them, in
        // this same hold of the lock.
        state->in_flight = 0;
        state->done += lines + runs;
        if (!written) {
            state->failed = true;
            state->queued.clear();
        }
        state->written.notify_all();
        if (!written)
            break;
    }
    lock.unlock();
    ::close(fd);
}

io::Result<Console> Console::spawn(int fd, std::size_t capacity)
{
    if (capacity == 0)
        return io::fail(io::ErrorKind::InvalidInput, "a console needs room for at least one line");
    auto state = std::make_shared<State>(capacity);
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0 && errno == EBADF) {
        // A program started with its standard output closed runs on, printing nowhere.
        state->failed = true;
        return Console(std::move(state));
    }
    if (own < 0) {
        // Saved before building the message, which may allocate and so change errno.
        const int saved_errno = errno;
        return fail_errno(saved_errno, "duplicate console descriptor " + std::to_string(fd));
    }
    auto thread = spawn_named("qdac-console", [own, state] { write_lines(own, state); });
    if (!thread) {
        ::close(own);
        return std::unexpected(thread.error());
    }
    state->writer = std::move(*thread);
    return Console(std::move(state));
}

void Console::print_line(std::string line)
{
    State* state = this->state();
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        if (state->failed)
            return;
        if (state->queued.size() + state->in_flight >= state->capacity) {
            // The first drop of a run owes the console one notice.
            if (state->dropped++ == 0)
                ++state->handed_over;
            return;
        }
        state->queued.push_back(std::move(line));
        ++state->handed_over;
    }
    state->work.notify_one();
}

bool Console::flush(std::chrono::milliseconds timeout)
{
    State* state = this->state();
    return !state || flush(*state, timeout);
}

bool Console::flush(State& state, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state.mutex);
    const std::uint64_t target = state.handed_over;
    state.written.wait_for(lock, timeout, [&] { return state.done >= target || state.failed; });
    return state.done >= target && !state.failed;
}

void Console::Close::operator()(std::shared_ptr<State>& state) const noexcept
{
    (void)flush(*state, CLOSE_TIMEOUT);
    bool idle = false;
    {
        std::lock_guard lock(state->mutex);
        state->closing = true;
        // Nothing queued or being written: the writer ends as soon as it sees `closing`.
        idle = state->done == state->handed_over || state->failed;
    }
    state->work.notify_one();
    if (!state->writer.joinable())
        return;
    if (idle) {
        state->writer.join();
        return;
    }
    // A console that takes nothing (a pipe nobody reads, a terminal paused with Ctrl-S) can hold
    // the writer in its write for good, and a blocking descriptor shared with others cannot be
    // made to give it up: the writer is left to end with the process, co-owning the state it uses.
    state->writer.detach();
}

}
