#pragma once

// The subcommands, from parsed arguments to an exit status: 0 success, 1 runtime failure.

#include "cli.h"

#include <atomic>
#include <iosfwd>

namespace quorvane_dac_client {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILURE = 1;
inline constexpr int STATUS_USAGE = 2;

// What Ctrl-C does: while `armed` (a command is talking to a DAC that must be stopped first) it
// sets `requested`, which the command polls; otherwise the process ends at once as usual.
// Both are lock-free atomics, so a signal handler may use them; relaxed order is enough, as they
// guard no other data.
struct Interruption {
    std::atomic<bool> armed { false };
    std::atomic<bool> requested { false };
};

[[nodiscard]] int run_discover(const cli::DiscoverArgs& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int run_ping(
    const cli::PingArgs& args, std::ostream& out, std::ostream& err, Interruption& interruption);
[[nodiscard]] int run_play(
    const cli::PlayArgs& args, std::ostream& out, std::ostream& err, Interruption& interruption);

}
