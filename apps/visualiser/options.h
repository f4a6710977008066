#pragma once

// The visualiser's command line: the emulated DACs, one or a rig of them, the view the window
// starts in and the beam view's settings.

#include "beam_view.h"
#include "window_view.h"

#include <quorvane_cli/cli.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <rig_options.h>

#include <variant>
#include <vector>

namespace visualiser {

inline constexpr int STATUS_OK = quorvane_cli::STATUS_OK;
inline constexpr int STATUS_USAGE = quorvane_cli::STATUS_USAGE;

struct Options {
    // One DAC on every interface, or the rig's DACs in the order the window's tiles show them.
    std::vector<quorvane_dac_emulator::options::RigDac> dacs;
    // Each DAC's fault events to apply at start, in the same order.
    std::vector<std::vector<quorvane_dac_emulator::FaultEvent>> start_faults;
    View view { View::Exact };
    BeamSettings beam;
};

// Adds --view, --scanner-kpps, --scanner-damping, --colour-delay, --persistence-ms, --exposure,
// --max-dwell-ms, --min-scan-speed and --min-figure-size to `app`; each writes its field of
// `options`, whose values beforehand are the defaults the help shows. Values outside what the beam
// view takes are refused as usage errors.
void add_view_options(CLI::App& app, Options& options);

// The program ends before it starts: with its help or with a usage error.
using Exit = quorvane_cli::Exit;

// The description's, the rig's and the start faults' options, as every program on the emulator
// takes them, and the window's.
[[nodiscard]] std::variant<Options, Exit> parse_options(int argc, const char* const* argv);

}
