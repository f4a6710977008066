#pragma once

// The frames of a recording found by their section headers alone, so that a recording of any
// length can be gone through, or a few of its frames read, with the memory of one frame.

#include <quorvane/io.h>
#include <quorvane/protocol/command.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace dac_emulator {

class RecordedFrames {
public:
    // Finds every frame of `file` up to its end header or its last whole section. Only true-colour
    // frames are taken: a recording has no others, and an indexed frame's colours would depend on
    // the palettes before it.
    [[nodiscard]] static quorvane::io::Result<RecordedFrames> open(
        const std::filesystem::path& file);

    [[nodiscard]] std::size_t size() const { return m_sections.size(); }
    [[nodiscard]] std::size_t points(std::size_t frame) const { return m_sections[frame].points; }
    // The points of frame `frame` (below `size()`), as the ILDA reader decodes them.
    [[nodiscard]] quorvane::io::Result<std::vector<quorvane::protocol::DacPoint>> read(
        std::size_t frame);

private:
    struct Section {
        std::uint64_t offset { 0 };
        std::size_t points { 0 };
        std::size_t bytes { 0 };
    };

    RecordedFrames(std::filesystem::path file, std::ifstream in, std::vector<Section> sections);

    std::filesystem::path m_file;
    std::ifstream m_in;
    std::vector<Section> m_sections;
};

}
