#pragma once

// Standard error pointed, for the lifetime of a test, at a pipe: read line by line as lines
// arrive, or left full as when the reader of the emulator's standard error has stalled.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

class StderrPipe {
public:
    StderrPipe()
    {
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        m_read_end = ends[0];
        m_write_end = ends[1];
        set_blocking(m_read_end, false);
        std::fflush(stderr);
        m_saved_stderr = ::dup(STDERR_FILENO);
        if (m_saved_stderr < 0 || ::dup2(m_write_end, STDERR_FILENO) < 0)
            ADD_FAILURE() << "redirecting standard error: " << std::strerror(errno);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;
    ~StderrPipe()
    {
        if (m_saved_stderr >= 0) {
            (void)::dup2(m_saved_stderr, STDERR_FILENO);
            ::close(m_saved_stderr);
        }
        // Emptied before it is closed, so that a write still blocked on it ends instead of raising
        // SIGPIPE in a later test.
        discard();
        if (m_read_end >= 0)
            ::close(m_read_end);
        if (m_write_end >= 0)
            ::close(m_write_end);
    }

    // The next whole line written, newline included, or nothing if none is complete within
    // `timeout`.
    [[nodiscard]] std::optional<std::string> next_line(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = m_unread.find('\n'); end != std::string::npos) {
                std::string line = m_unread.substr(0, end + 1);
                m_unread.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int wait_ms
                = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            pollfd source { m_read_end, POLLIN, 0 };
            if (::poll(&source, 1, wait_ms) != 1)
                return std::nullopt;
            char chunk[4096];
            ssize_t got = ::read(m_read_end, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_unread.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Fills the pipe to the last byte: a write to standard error then blocks until `discard`.
    // Whole pages first, then single bytes into what is left of the last one.
    void fill()
    {
        set_blocking(m_write_end, false);
        static const char page[4096] = {};
        while (::write(m_write_end, page, sizeof page) > 0) { }
        while (::write(m_write_end, page, 1) > 0) { }
        set_blocking(m_write_end, true);
    }

    // Whether standard error is the pipe and a write to it would block now.
    [[nodiscard]] bool full() const
    {
        if (m_saved_stderr < 0)
            return false;
        pollfd target { STDERR_FILENO, POLLOUT, 0 };
        return ::poll(&target, 1, 0) == 0;
    }

    // Throws away everything written so far, read or not.
    void discard()
    {
        m_unread.clear();
        if (m_read_end < 0)
            return;
        char sink[4096];
        while (::read(m_read_end, sink, sizeof sink) > 0) { }
    }

private:
    static void set_blocking(int fd, bool blocking)
    {
        int flags = ::fcntl(fd, F_GETFL);
        (void)::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    }

    int m_read_end { -1 };
    int m_write_end { -1 };
    int m_saved_stderr { -1 };
    std::string m_unread;
};
