#include <quorvane_dac_emulator/diagnostics.h>

#include <cerrno>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorvane_dac_emulator {

void write_to_standard_error(std::string_view line)
{
    // Standard error may be a pipe that nobody reads or a stopped terminal. A write that blocked
    // there would stall the thread that reports, so the line is dropped when it cannot be written
    // now. The descriptor is not made non-blocking instead: that flag belongs to the open file,
    // which the shell and everything else writing to it share. An error or a reader gone is
    // skipped as well, where the write would only fail or raise SIGPIPE. A pipe reported writable
    // has room for a page, far more than a line, so the write below does not block either.
    pollfd target { STDERR_FILENO, POLLOUT, 0 };
    if (::poll(&target, 1, 0) != 1 || target.revents != POLLOUT)
        return;
    // One write for the line and its end, so that lines from several threads never interleave.
    char line_end = '\n';
    const iovec parts[] = {
        { const_cast<char*>(line.data()), line.size() },
        { &line_end, 1 },
    };
    for (;;) {
        ssize_t written = ::writev(STDERR_FILENO, parts, 2);
        if (written >= 0 || errno != EINTR)
            return;
    }
}

}
