/*
 * Runs the `xwd` program against an X display and turns the dump on its standard output into plain
 * 8-bit RGB pixels, which can also be written out as a PPM. A screenshot passes through three
 * stages: the child process must exit with status 0, the dump's header is checked against the
 * bytes received, and each pixel is then split by the header's colour masks. Pixels are read only
 * after the size checks, because the readers below do no bounds checks of their own. Failures in
 * running or decoding are thrown as `std::runtime_error`.
 */
#include "e2e/screen.h"

#include <quorvane_test_support/process.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// The header is a run of 32-bit big-endian words, whatever the machine that wrote it.
constexpr std::size_t HEADER_WORDS = 25;
constexpr std::uint32_t XWD_FILE_VERSION = 7;
constexpr std::uint32_t Z_PIXMAP = 2;
constexpr std::uint32_t LSB_FIRST = 0;
constexpr std::size_t COLOUR_ENTRY_SIZE = 12;

// Indexes of words, not of bytes: the decoder multiplies them by 4. Each must stay below
// `HEADER_WORDS`, which the size check relies on.
enum Field : std::size_t {
    WORD_HEADER_SIZE = 0,
    WORD_FILE_VERSION = 1,
    WORD_PIXMAP_FORMAT = 2,
    WORD_PIXMAP_WIDTH = 4,
    WORD_PIXMAP_HEIGHT = 5,
    WORD_BYTE_ORDER = 7,
    WORD_BITS_PER_PIXEL = 11,
    WORD_BYTES_PER_LINE = 12,
    WORD_RED_MASK = 14,
    WORD_GREEN_MASK = 15,
    WORD_BLUE_MASK = 16,
    WORD_COLOUR_COUNT = 19,
};

// The caller must ensure that `offset + 4` bytes exist.
std::uint32_t big_endian_word(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) << 24
        | static_cast<std::uint32_t>(bytes[offset + 1]) << 16
        | static_cast<std::uint32_t>(bytes[offset + 2]) << 8
        | static_cast<std::uint32_t>(bytes[offset + 3]);
}

// The 8-bit value of the channel that `mask` selects from `pixel`.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask)
{
    // `countr_zero(0)` is 32, and shifting a 32-bit value by that much is undefined.
    if (mask == 0)
        return 0;
    std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
    int bits = std::popcount(mask);
    // Wider channels keep their top 8 bits: 10-bit 1023 becomes 255. Narrower ones are moved up
    // with zeros below: 5-bit 31 becomes 248.
    if (bits >= 8)
        return static_cast<std::uint8_t>(value >> (bits - 8));
    return static_cast<std::uint8_t>(value << (8 - bits));
}

}

std::string to_string(Rgb8 colour)
{
    return "(" + std::to_string(colour.r) + ", " + std::to_string(colour.g) + ", "
        + std::to_string(colour.b) + ")";
}

Screenshot decode_xwd(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < HEADER_WORDS * 4)
        throw std::runtime_error(
            "xwd dump too short for its header: " + std::to_string(bytes.size()) + " bytes");
    auto field = [&](Field f) { return big_endian_word(bytes, f * 4); };
    if (field(WORD_FILE_VERSION) != XWD_FILE_VERSION || field(WORD_PIXMAP_FORMAT) != Z_PIXMAP)
        throw std::runtime_error("not a version 7 ZPixmap xwd dump");
    std::uint32_t bits_per_pixel = field(WORD_BITS_PER_PIXEL);
    if (bits_per_pixel != 32 && bits_per_pixel != 24)
        throw std::runtime_error(
            "xwd dump with " + std::to_string(bits_per_pixel) + " bits per pixel");

    Screenshot shot;
    shot.width = static_cast<int>(field(WORD_PIXMAP_WIDTH));
    shot.height = static_cast<int>(field(WORD_PIXMAP_HEIGHT));
    std::size_t bytes_per_line = field(WORD_BYTES_PER_LINE);
    std::size_t bytes_per_pixel = bits_per_pixel / 8;
    // The header's own size is used, not 100 bytes, so whatever follows the fixed words is skipped
    // too. With a header of 107 bytes and 256 colours, pixels start at 107 + 3072 = 3179.
    std::size_t data_start = field(WORD_HEADER_SIZE) + field(WORD_COLOUR_COUNT) * COLOUR_ENTRY_SIZE;
    // A dimension too large for `int` turns negative and is refused here. Lines may be longer than
    // their pixels, as padding is allowed.
    if (shot.width <= 0 || shot.height <= 0
        || bytes_per_line < static_cast<std::size_t>(shot.width) * bytes_per_pixel
        || bytes.size() < data_start + bytes_per_line * static_cast<std::size_t>(shot.height))
        throw std::runtime_error("xwd dump shorter than its image");

    bool little_endian = field(WORD_BYTE_ORDER) == LSB_FIRST;
    std::uint32_t red = field(WORD_RED_MASK);
    std::uint32_t green = field(WORD_GREEN_MASK);
    std::uint32_t blue = field(WORD_BLUE_MASK);
    // Reserved only after the check above, so the dump's size bounds the allocation.
    shot.pixels.reserve(
        static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    for (int y = 0; y < shot.height; ++y) {
        const std::uint8_t* row
            = bytes.data() + data_start + bytes_per_line * static_cast<std::size_t>(y);
        for (int x = 0; x < shot.width; ++x) {
            const std::uint8_t* p = row + bytes_per_pixel * static_cast<std::size_t>(x);
            std::uint32_t pixel = 0;
            for (std::size_t k = 0; k < bytes_per_pixel; ++k) {
                // In a 4-byte pixel, byte 0 is shifted by 0 when little-endian and by 24 when
                // big-endian.
                std::size_t shift = little_endian ? k : bytes_per_pixel - 1 - k;
                pixel |= static_cast<std::uint32_t>(p[k]) << (8 * shift);
            }
            shot.pixels.push_back(
                Rgb8 { channel(pixel, red), channel(pixel, green), channel(pixel, blue) });
        }
    }
    return shot;
}

Screenshot take_screenshot(const std::string& xwd, const std::string& display)
{
    // xwd walks the root's windows; one that goes away meanwhile (a window starting up may make and
    // drop one) fails the dump with BadWindow, though nothing is wrong with the screen: try again.
    constexpr int ATTEMPTS = 5;
    // Each pass returns, throws or retries with a new process; the fifth failure always throws.
    for (int attempt = 1;; ++attempt) {
        Process dump({ xwd, "-root", "-silent", "-display", display }, Environment::inherited());
        auto status = dump.wait_for_exit(30s);
        if (!status)
            throw std::runtime_error("xwd took longer than 30 s");
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            if (attempt < ATTEMPTS && dump.err().find("BadWindow") != std::string::npos)
                continue;
            throw std::runtime_error(
                "xwd failed with wait status " + std::to_string(*status) + ": " + dump.err());
        }
        const std::string& out = dump.out();
        // The span only views the output; decoding copies the pixels, so the result outlives
        // `dump`.
        return decode_xwd(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    }
}

void save_ppm(const Screenshot& shot, const std::string& path)
{
    // Binary mode keeps pixel bytes equal to a newline from being translated.
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << shot.width << " " << shot.height << "\n255\n";
    for (Rgb8 pixel : shot.pixels) {
        const char bytes[3] = { static_cast<char>(pixel.r), static_cast<char>(pixel.g),
            static_cast<char>(pixel.b) };
        file.write(bytes, 3);
    }
}

}
