/*
 * Starts the client program with its output caught in two pipes, collects what it prints and reaps
 * it. The constructor spawns the process, and wait_for() reads both pipes together until each is
 * at its end, then fetches the exit status. m_pid ties the parts together: it holds the child
 * until wait_for() has reaped it and is -1 afterwards, which tells the destructor whether there is
 * still a process to kill.
 */
#pragma once

// Runs the tool itself as a child process, its standard output and error into pipes.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvane_dac_client::tests {

class Child {
public:
    struct Ended {
        std::string out;
        std::string err;
        // As waitpid gives it.
        int status { 0 };
        // From the start to the end of its output, which is its exit.
        std::chrono::steady_clock::duration took {};
    };

    explicit Child(std::vector<std::string> args)
    {
        int out[2];
        int err[2];
        // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2
        // below do not inherit the flag, so its standard output and error stay open.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        // The program's path must go in before the pointers are collected, because inserting can
        // move the strings.
        args.insert(args.begin(), QUORVANE_DAC_CLIENT_PATH);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_started = std::chrono::steady_clock::now();
        // Passes on this process's environment. Both write ends are closed here afterwards, since
        // a pipe reports its end only when no writer is left.
        const int failed = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (failed != 0)
            throw std::runtime_error("posix_spawn failed");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // Skipped after wait_for() has reaped the child, as its process number may belong to
        // another process by then. The waitpid keeps a killed child from remaining as a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    void interrupt() const { ::kill(m_pid, SIGINT); }

    // Everything the child printed and how it ended, once it has ended within `limit` of now;
    // nothing if it is still running then.
    std::optional<Ended> wait_for(std::chrono::steady_clock::duration limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Ended ended;
        bool out_open = true;
        bool err_open = true;
        // Both pipes are watched at once; reading one to its end first could block a child that
        // has filled the other.
        while (out_open || err_open) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero())
                return std::nullopt;
            // poll ignores an entry whose descriptor is -1, so a pipe that has ended no longer
            // wakes the loop.
            pollfd fds[2] = { { .fd = out_open ? m_out : -1, .events = POLLIN, .revents = 0 },
                { .fd = err_open ? m_err : -1, .events = POLLIN, .revents = 0 } };
            // Rounded up: with 0.4 ms left the cast gives 0, and poll would return at once and
            // spin until the deadline.
            const auto millis
                = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            // A signal can cut poll short; the time left is worked out anew on the next pass.
            if (::poll(fds, 2, static_cast<int>(millis)) < 0)
                continue;
            // Tests for any event, not just POLLIN, because a closed pipe may report only a
            // hang-up; the read then returns 0 and ends it.
            if (fds[0].revents != 0)
                out_open = take(m_out, ended.out);
            if (fds[1].revents != 0)
                err_open = take(m_err, ended.err);
        }
        ended.took = std::chrono::steady_clock::now() - m_started;
        ::waitpid(m_pid, &ended.status, 0);
        m_pid = -1;
        return ended;
    }

private:
    // Appends what the pipe holds; false once it is at its end.
    static bool take(int fd, std::string& text)
    {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read says nothing about the pipe, so it still counts as open.
        if (got < 0 && errno == EINTR)
            return true;
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid { -1 };
    int m_out { -1 };
    int m_err { -1 };
    std::chrono::steady_clock::time_point m_started;
};

}
