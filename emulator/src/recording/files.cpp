#include "recording/files.h"

#include <quorvane_base/os_error.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quorvane_dac_emulator::recording {

namespace io = quorvane::io;
using quorvane_base::fail_errno;

namespace {

// Names tried after the wanted one before giving up: far more than sessions of one client port.
constexpr int MOST_NAME_SUFFIXES = 1000;

}

void CloseDescriptor::operator()(int fd) const noexcept
{
    ::close(fd);
}

File::File(Descriptor fd, std::string name)
    : m_fd(std::move(fd))
    , m_name(std::move(name))
{
}

io::Result<File> File::create(int folder, std::string name)
{
    const int fd = ::openat(
        folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail_errno(errno, "create " + name);
    return File(Descriptor(fd), std::move(name));
}

io::Result<void> File::write_all(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(*m_fd, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        const int error = errno;
        // A file size limit or a full disk lets a write through in part before it refuses the
        // rest. The offset stays where that part left it; the next write must follow the cut.
        (void)::ftruncate(*m_fd, static_cast<off_t>(m_whole_size));
        (void)::lseek(*m_fd, static_cast<off_t>(m_whole_size), SEEK_SET);
        if (written == 0)
            return io::fail(io::ErrorKind::WriteZero, "write " + m_name + ": nothing written");
        return fail_errno(error, "write " + m_name);
    }
    m_whole_size += bytes.size();
    return {};
}

io::Result<void> File::reserve(off_t bytes)
{
    if (::fallocate(*m_fd, FALLOC_FL_KEEP_SIZE, 0, bytes) == 0)
        return {};
    if (errno == EOPNOTSUPP || errno == ENOSYS)
        return {};
    return fail_errno(errno, "set room aside for " + m_name);
}

io::Result<void> File::rewrite(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written
            = ::pwrite(*m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            return io::fail(io::ErrorKind::WriteZero, "write " + m_name + ": nothing written");
        return fail_errno(errno, "write " + m_name);
    }
    // Also gives back the room set aside beyond the end.
    if (::ftruncate(*m_fd, static_cast<off_t>(bytes.size())) != 0)
        return fail_errno(errno, "write " + m_name);
    m_whole_size = bytes.size();
    return {};
}

io::Result<SessionFolder> make_session_folder(const std::filesystem::path& wanted, const Warn& warn)
{
    bool parent_made = false;
    for (int suffix = 1; suffix <= MOST_NAME_SUFFIXES;) {
        std::filesystem::path path = wanted;
        if (suffix > 1)
            path += "-" + std::to_string(suffix);
        // mkdir never follows a link in the last place of the path: a planted link is a name
        // taken like any other.
        if (::mkdir(path.c_str(), 0755) != 0) {
            const int error = errno;
            if (error == EEXIST) {
                ++suffix;
                continue;
            }
            if (error == ENOENT && !parent_made) {
                std::error_code code;
                std::filesystem::create_directories(wanted.parent_path(), code);
                if (code)
                    return fail_errno(
                        code.value(), "create directory " + wanted.parent_path().string());
                parent_made = true;
                warn("the recording folder " + wanted.parent_path().string()
                    + " had gone; made it again");
                continue;
            }
            return fail_errno(error, "create directory " + path.string());
        }
        // Opened without following a link, in case the folder was swapped for one meanwhile: its
        // files are made through this descriptor alone.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail_errno(errno, "open directory " + path.string());
        return SessionFolder { std::move(path), Descriptor(fd) };
    }
    return io::fail(io::ErrorKind::AlreadyExists,
        "create directory " + wanted.string() + ": it and " + std::to_string(MOST_NAME_SUFFIXES - 1)
            + " names after it exist already");
}

void remove_session_folder(SessionFolder& folder, std::span<const std::string_view> files)
{
    for (std::string_view name : files)
        (void)::unlinkat(*folder.descriptor, std::string(name).c_str(), 0);
    folder.descriptor.reset();
    (void)::rmdir(folder.path.c_str());
}

}
