#pragma once

// The emulator's construction: from a description of the emulated DAC to its two bound network
// endpoints, neither of them running yet.

#include "broadcaster.h"
#include "listener.h"

#include <quorvane/io.h>
#include <quorvane_dac_emulator/dac_emulator.h>

#include <utility>

namespace quorvane_dac_emulator {

// Binds the broadcaster's UDP socket and then the listener's TCP socket; each holds its own copy
// of the DAC built from `description`. The UDP socket is bound first, so a busy UDP port is
// reported before the TCP port is touched; a busy TCP port releases the UDP socket again.
[[nodiscard]] quorvane::io::Result<std::pair<broadcaster::Broadcaster, listener::Listener>> create(
    Description description);

}
