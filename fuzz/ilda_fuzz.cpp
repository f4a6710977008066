// Feeds arbitrary bytes to the ILDA reader. Nothing may crash; every refusal must name the file
// and a byte offset inside it (or at its end); every frame read must hold points.

#include "check.h"

#include <quorvane_ilda/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace {

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace ilda = quorvane_ilda;
    auto file = ilda::read(std::span(data, size), "fuzz.ild");
    if (!file) {
        const std::string& message = file.error().message;
        const std::string prefix = "fuzz.ild: byte ";
        CHECK(message.starts_with(prefix));
        const std::size_t offset = std::strtoull(message.c_str() + prefix.size(), nullptr, 10);
        CHECK(offset <= size);
        return 0;
    }
    std::size_t points = 0;
    for (const ilda::Frame& frame : file->frames) {
        CHECK(!frame.points.empty());
        CHECK(frame.offset + ilda::HEADER_SIZE <= size);
        points += frame.points.size();
    }
    // The smallest record is six bytes, so a file cannot hold more points than that allows.
    CHECK(points <= size / 6);
    CHECK(file->out_of_palette_points <= points);
    return 0;
}
