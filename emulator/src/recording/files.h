#pragma once

// The files of a session's recording: its folder, made under a name nothing else has and opened
// without following a link, and the files in it, made there the same way.

#include <quorvane/io.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/recorder.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

namespace quorvane_dac_emulator::recording {

struct CloseDescriptor {
    void operator()(int fd) const noexcept;
};
using Descriptor = quorvane_base::Unique<int, CloseDescriptor>;

// A file written from the start. A write that fails is undone: the file is cut back to what the
// writes before it wrote, so that it never ends in part of one.
class File {
public:
    File() = default;

    // Creates `name` in the open folder `folder`; anything of that name already there, a link
    // included, is an error.
    [[nodiscard]] static quorvane::io::Result<File> create(int folder, std::string name);

    [[nodiscard]] quorvane::io::Result<void> write_all(std::span<const std::uint8_t> bytes);
    // Sets `bytes` of room aside for the file without making it longer, so that later writes up
    // to that size cannot fail for want of space. A file system that cannot set room aside is no
    // error: the file then takes its chances.
    [[nodiscard]] quorvane::io::Result<void> reserve(off_t bytes);
    // Makes `bytes` the whole of the file.
    [[nodiscard]] quorvane::io::Result<void> rewrite(std::span<const std::uint8_t> bytes);
    void close() { m_fd.reset(); }
    [[nodiscard]] bool is_open() const { return m_fd.has_value(); }

private:
    File(Descriptor fd, std::string name);

    Descriptor m_fd;
    std::string m_name;
    std::uint64_t m_whole_size { 0 };
};

// A session's folder, made by the recorder.
struct SessionFolder {
    std::filesystem::path path;
    Descriptor descriptor;
};

// Makes the folder `wanted` or, where anything has that name already (a link too, dangling or
// not), the first of `wanted-2`, `wanted-3` and so on that is free. A parent that has gone is made
// again first, which `warn` is told.
[[nodiscard]] quorvane::io::Result<SessionFolder> make_session_folder(
    const std::filesystem::path& wanted, const Warn& warn);

// Removes `folder`, which holds no more than the files named `files`, made in it by the recorder.
void remove_session_folder(SessionFolder& folder, std::span<const std::string_view> files);

}
