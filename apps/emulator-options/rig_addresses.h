#pragma once

// The check of a rig's addresses before any of its DACs starts.

#include "rig_options.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::options {

// Why a DAC of `dacs` cannot have its address, in one line that names the address and the option
// that gave it: an address that is not this machine's, or one whose ports another program (or
// another DAC of the rig) holds. Nothing when every DAC can start. Each address's ports are bound
// for the moment of the check, the TCP port without listening, and released again before it
// returns.
[[nodiscard]] std::optional<std::string> check_addresses(const std::vector<RigDac>& dacs);

}
