#pragma once

// The command-line options that make a rig of DACs, each an emulator bound to an address of its
// own: --dacs N for 127.0.0.1 to 127.0.0.N, or --address A for each DAC.

#include <quorvane_dac_emulator/dac_emulator.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_dac_emulator::options {

inline constexpr std::uint64_t MOST_DACS = 250;

// What the rig options asked for: nothing (one DAC on every interface), a count or addresses.
struct Rig {
    std::optional<std::uint64_t> dacs;
    std::vector<quorvane_base::net::Ipv4Address> addresses;
};

// One DAC of a rig.
struct RigDac {
    Description description;
    // How the command line named its address ("--dacs 4", "--address"), for messages that must
    // say which option gave it; empty for the one DAC on every interface.
    std::string origin;
};

// Adds --dacs and --address to `app`, in the description options' group.
void add_rig_options(CLI::App& app, Rig& rig);

// Why `rig` cannot be run, for a usage error: --dacs and --address together, more than
// `MOST_DACS` addresses, an address given twice.
[[nodiscard]] std::optional<std::string> rig_usage_error(const Rig& rig);

// `mac_address` plus `offset`, as a 48-bit number that wraps.
[[nodiscard]] quorvane::dac::MacAddress mac_plus(
    quorvane::dac::MacAddress mac_address, std::uint64_t offset);

// The DACs of `rig`, each `description` but for three fields: DAC k has the rig's k-th address
// and `description`'s MAC address plus k − 1; and unless `broadcast_given` says that the command
// line named one, the broadcast address that suits its address (`default_broadcast_ip`). No rig
// is the one DAC `description` describes.
[[nodiscard]] std::vector<RigDac> rig_dacs(
    const Description& description, const Rig& rig, bool broadcast_given);

}
