#pragma once

// Lines for a console (standard output, say) written by a thread of their own, so that a console
// that does not read (a pipe nobody drains, a terminal paused with Ctrl-S) never holds up the
// thread that prints: that thread only queues the line. Lines come out in the order they were
// queued and none is lost while the console takes them. While it does not, at most `capacity`
// lines wait, those being written included (a line counts until its write has returned); the
// lines printed beyond that are dropped and counted, and once the console takes lines again the
// writer says how many, in its place among the lines kept:
//     "N console lines dropped" (or "1 console line dropped")

#include <quorvane/io.h>
#include <quorvane_base/unique.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace quorvane_base {

namespace io = quorvane::io;

class Console {
public:
    // Hundreds of sessions' worth of the emulator's lines, well under 100 KB of them.
    static constexpr std::size_t DEFAULT_CAPACITY = 1024;
    // How long closing waits for the lines still queued: enough for a console that reads, short
    // enough that one that does not never holds up the program's end.
    static constexpr std::chrono::milliseconds CLOSE_TIMEOUT { 500 };

    // Starts the writer thread, "qdac-console", on a duplicate of `fd`, so that the writer never
    // writes to a descriptor number that has been closed and reused. A write error (a reader gone,
    // a descriptor that cannot be written) ends it, and later lines go nowhere; SIGPIPE is blocked
    // on that thread, so a reader gone does not end the process. A descriptor that is not open is
    // no error either: the lines then go nowhere from the start.
    [[nodiscard]] static io::Result<Console> spawn(int fd, std::size_t capacity = DEFAULT_CAPACITY);

    // Queues `line`, to be written with a newline after every line queued before it, from any
    // thread. Never waits for the console.
    void print_line(std::string line);
    // Waits up to `timeout` until everything queued before the call, the notices of dropped lines
    // included, has been written. Whether it has.
    [[nodiscard]] bool flush(std::chrono::milliseconds timeout);
    // Waits up to `CLOSE_TIMEOUT` for the lines queued, then ends the writer and waits for it if
    // it has written them all. A writer that the console still holds in a write is not waited
    // for: it ends once the console takes the rest, or with the process. Destroying the console
    // closes it; a moved-from console does nothing.
    void close() { m_state.reset(); }

private:
    struct State;
    struct Close {
        void operator()(std::shared_ptr<State>& state) const noexcept;
    };

    [[nodiscard]] static bool flush(State& state, std::chrono::milliseconds timeout);
    // The writer thread's body: takes the whole queue at a time and writes it in one go.
    static void write_lines(int fd, const std::shared_ptr<State>& state);

    explicit Console(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // Null in a moved-from console.
    [[nodiscard]] State* state() const { return m_state ? m_state->get() : nullptr; }

    // Shared with the writer thread, which may outlive the console.
    Unique<std::shared_ptr<State>, Close> m_state;
};

}
