#pragma once

#include "framework/frame.h"

#include <quorvane/io.h>

#include <string>

namespace visualiser::framework {

// Writes the image's colours, without its alpha, as a PNG file, replacing any file at `path`.
[[nodiscard]] io::Result<void> write_png(const Image& image, const std::string& path);

}
