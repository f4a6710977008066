/*
 * Writes the new text in full to a partial file, closes it, and only then renames it over the
 * target. A failure at any step removes the partial file, leaves the target as it was and returns
 * the error.
 */
#include "replace_file.h"

#include <quorvane_base/os_error.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace dac_emulator {

quorvane::io::Result<void> replace_file(const std::filesystem::path& file, std::string_view text)
{
    using quorvane_base::fail_errno;
    // Beside the file, so that the rename stays on one file system; named by the process, so that
    // two runs writing the same file never share one.
    std::filesystem::path partial = file;
    // The name differs between processes only, so two threads of one process must not replace the
    // same file at once.
    partial += ".partial-" + std::to_string(::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_errno(errno, "create " + partial.string());
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from `done`.
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Saved before `close` and `unlink`, which may change `errno`. A write of 0 bytes sets
            // no `errno`, so it is reported as a full disk instead of being tried for ever.
            const int write_errno = written < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(partial.c_str());
            return fail_errno(write_errno, "write " + partial.string());
        }
        done += static_cast<std::size_t>(written);
    }
    // Closing can bring up a write error that was held back, so it is checked before the rename.
    if (::close(fd) != 0) {
        const int close_errno = errno;
        ::unlink(partial.c_str());
        return fail_errno(close_errno, "write " + partial.string());
    }
    if (::rename(partial.c_str(), file.c_str()) != 0) {
        const int rename_errno = errno;
        ::unlink(partial.c_str());
        return fail_errno(rename_errno, "rename " + partial.string() + " to " + file.string());
    }
    return {};
}

}
