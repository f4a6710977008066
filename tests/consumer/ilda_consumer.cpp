// Writes two frames as an ILDA file and reads them back with the installed ILDA library, as a
// program that reads the emulator's recordings would. Prints "ilda consumer: ok" and exits 0 when
// the frames read back are the frames written.

#include <quorvane/protocol/command.h>
#include <quorvane_ilda/reader.h>
#include <quorvane_ilda/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main()
{
    using quorvane::protocol::DacPoint;
    // Colours of whole bytes, so that the format keeps them exactly.
    const std::vector<std::vector<DacPoint>> frames {
        { DacPoint { .x = -100, .y = 200, .i = 0xFFFF, .r = 0xFFFF, .g = 0x8080, .b = 0 },
            DacPoint { .x = 300, .y = -400, .i = 0x1212, .r = 0, .g = 0, .b = 0x1212 } },
        { DacPoint { .x = 0, .y = 0, .i = 0, .r = 0, .g = 0, .b = 0 } },
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        if (!quorvane_ilda::append_frame(bytes, frames[n], static_cast<std::uint16_t>(n))) {
            std::fprintf(stderr, "ilda consumer: frame %zu not written\n", n);
            return EXIT_FAILURE;
        }
    }
    quorvane_ilda::append_end(bytes);

    const auto file = quorvane_ilda::read(bytes, "frames.ild");
    if (!file) {
        std::fprintf(stderr, "ilda consumer: %s\n", file.error().message.c_str());
        return EXIT_FAILURE;
    }
    std::vector<std::vector<DacPoint>> read;
    for (const quorvane_ilda::Frame& frame : file->frames)
        read.push_back(frame.points);
    if (read != frames) {
        std::fprintf(stderr, "ilda consumer: the frames read back differ from those written\n");
        return EXIT_FAILURE;
    }
    std::puts("ilda consumer: ok");
    return EXIT_SUCCESS;
}
