/*
 * Encodes an image as PNG wholly in memory and only then opens the file, so a failed encoding
 * leaves whatever was at the path untouched. The encoder passes its output to `append` piece by
 * piece.
 */
#include "framework/screenshot.h"

#include <quorvane_base/os_error.h>

#include <stb_image_write.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace visualiser::framework {

namespace {

void append(void* context, void* data, int size)
{
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
    auto* first = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), first, first + size);
}

io::Result<void> write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return quorvane_base::fail_errno(errno, "open " + path);
    std::size_t written = 0;
    // One write may take only part of the bytes, so each pass resumes at `written`; a call
    // interrupted by a signal is simply repeated.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before closing, which may itself set `errno`.
            int error = errno;
            ::close(fd);
            return quorvane_base::fail_errno(error, "write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing.
    if (::close(fd) != 0)
        return quorvane_base::fail_errno(errno, "close " + path);
    return {};
}

}

io::Result<void> write_png(const Image& image, const std::string& path)
{
    constexpr int CHANNELS = 3;
    // The last test keeps the row length in bytes, `width * CHANNELS`, within an `int`.
    if (image.width <= 0 || image.height <= 0 || image.width > INT_MAX / CHANNELS)
        return io::fail(io::ErrorKind::InvalidInput, "no image to write to " + path);
    std::vector<std::uint8_t> rgb;
    rgb.reserve(image.pixels.size() * CHANNELS);
    for (Rgba8 pixel : image.pixels) {
        rgb.push_back(pixel.r);
        rgb.push_back(pixel.g);
        rgb.push_back(pixel.b);
    }
    std::vector<std::uint8_t> png;
    if (stbi_write_png_to_func(
            append, &png, image.width, image.height, CHANNELS, rgb.data(), image.width * CHANNELS)
        == 0)
        return io::fail(io::ErrorKind::Other, "failed to encode the PNG for " + path);
    return write_file(path, png);
}

}
