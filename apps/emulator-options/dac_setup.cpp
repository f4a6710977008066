/*
 * Turns parsed options into a rig's DACs and their start faults, checking the rig first because
 * the faults need its final size.
 */
#include "dac_setup.h"

namespace quorvane_dac_emulator::options {

std::variant<DacSetup, std::string> dac_setup(
    const CLI::App& app, const Description& description, const Rig& rig, const FaultOptions& faults)
{
    if (auto error = rig_usage_error(rig))
        return *error;
    DacSetup setup;
    // The count tells an address the user gave from the default.
    setup.dacs = rig_dacs(description, rig, app.count("--broadcast-address") > 0);
    auto start = start_faults(faults, setup.dacs.size());
    if (auto* refused = std::get_if<std::string>(&start))
        return std::move(*refused);
    setup.start_faults = std::get<0>(std::move(start));
    return setup;
}

}
