#pragma once

#include <string_view>

namespace quorvane_base {

// Stops the program after printing `message` and the name of the calling thread to standard
// error. Only for broken internal invariants, never for anything a peer can send.
[[noreturn]] void fatal(std::string_view message);

}
