#pragma once

// Child processes for end-to-end tests: the application itself, a virtual X display for it to
// open its window on, and the tools that take screenshots of that display.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// The environment of this process, to start children with, after changes.
class Environment {
public:
    static Environment inherited();

    void set(const std::string& name, const std::string& value) { m_variables[name] = value; }
    void unset(const std::string& name) { m_variables.erase(name); }
    // Empty when not set.
    [[nodiscard]] std::string get(const std::string& name) const
    {
        auto found = m_variables.find(name);
        return found != m_variables.end() ? found->second : std::string {};
    }
    [[nodiscard]] std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> m_variables;
};

// Where `name` is found on PATH, if anywhere.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name);

// Whether the test reads what a child writes to its standard output as it goes, or leaves it in
// the pipe, as a service manager or a stopped terminal would, until it chooses to read.
enum class StandardOutput {
    Collected,
    LeftUnread,
};

// A running child whose standard output and error come back through pipes. Its output is
// collected whenever `pump` or one of the waits runs, so a chatty child never blocks on a full
// pipe while the test waits for something else. A child still running when this goes is killed.
class Process {
public:
    // Starts `argv[0]` (a path) with `argv`. An extra descriptor can be handed over as `fd` 3,
    // for a child that reports through it. The child starts in `working_directory`, or in this
    // process's when it is empty.
    Process(const std::vector<std::string>& argv, const Environment& environment,
        int descriptor_3 = -1, StandardOutput standard_output = StandardOutput::Collected,
        const std::string& working_directory = {});
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    void signal(int signal_number) const;

    // Reads whatever the child has written so far, and notes whether it has ended. Standard
    // output left unread stays in its pipe.
    void pump();
    // From now on standard output is read like standard error.
    void collect_out() { m_collect_out = true; }
    // The bytes waiting unread in the standard output pipe, and how many it holds at most.
    [[nodiscard]] std::size_t out_pipe_unread() const;
    [[nodiscard]] std::size_t out_pipe_capacity() const;
    // Makes the standard output pipe hold `bytes` (the kernel rounds up to whole pages).
    void resize_out_pipe(std::size_t bytes) const;
    [[nodiscard]] const std::string& out() const { return m_out; }
    [[nodiscard]] const std::string& err() const { return m_err; }
    // The wait status, once the child has ended.
    [[nodiscard]] std::optional<int> status() const { return m_status; }

    // Waits until the child has ended and everything it wrote has been read; its wait status,
    // or nothing if it was still running at the deadline.
    [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Waits until the child's standard output holds `text`. False at the deadline, or as soon as
    // the child has ended without writing it.
    [[nodiscard]] bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
    // The same for standard output ending with `text`.
    [[nodiscard]] bool wait_for_out_ending(
        const std::string& text, std::chrono::milliseconds timeout);

private:
    void drain(int& fd, std::string& into);
    template <typename F> bool pump_until(F condition, std::chrono::milliseconds timeout);

    pid_t m_pid { -1 };
    int m_out_fd { -1 };
    int m_err_fd { -1 };
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;
    bool m_collect_out { true };
};

// An X server with a 1024 x 768 screen, on a display number free on this machine.
class VirtualDisplay {
public:
    // Nothing where no X server could be started; `why` then says what went wrong.
    [[nodiscard]] static std::optional<VirtualDisplay> start(
        const std::string& xvfb, std::string& why);

    VirtualDisplay(VirtualDisplay&&) = default;
    VirtualDisplay& operator=(VirtualDisplay&&) = default;
    ~VirtualDisplay();

    // ":N", as DISPLAY wants it.
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    VirtualDisplay() = default;

    std::unique_ptr<Process> m_server;
    std::string m_name;
};

}
