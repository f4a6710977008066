#pragma once

#include <quorvane/io.h>

#include <filesystem>
#include <string_view>

namespace dac_emulator {

// Puts `text` in place of `file`'s contents all at once: written to a file beside it, then renamed
// over it, so that a reader (or a run killed half-way) never meets a part-written file.
[[nodiscard]] quorvane::io::Result<void> replace_file(
    const std::filesystem::path& file, std::string_view text);

}
