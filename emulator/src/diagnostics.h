#pragma once

#include <string_view>

namespace quorvane_dac_emulator {

// Writes `line`, newline included, to standard error in one write if standard error can take it
// now, and drops it otherwise. For the emulator's own short reports from its worker threads, which
// must go on with their work whoever reads, or does not read, standard error.
void write_diagnostic_line(std::string_view line);

}
