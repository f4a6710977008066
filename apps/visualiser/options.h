#pragma once

// The visualiser's command line: the emulated DAC's description, the view the window starts in
// and the beam view's settings.

#include "beam_view.h"
#include "window_view.h"

#include <quorvane_dac_emulator/dac_emulator.h>

#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace visualiser {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_USAGE = 2;

struct Options {
    quorvane_dac_emulator::Description description;
    View view { View::Exact };
    BeamSettings beam;
};

// Adds --view, --scanner-kpps, --scanner-damping, --colour-delay, --persistence-ms and --exposure
// to `app`; each writes its field of `options`, whose values beforehand are the defaults the help
// shows. Values outside what the beam view takes are refused as usage errors.
void add_view_options(CLI::App& app, Options& options);

// The program ends before it starts: with its help (status 0, on standard output) or with a
// usage error (status 2, on standard error).
struct Exit {
    int status { STATUS_OK };
    std::string text;
};

// The description's options, as every program on the emulator takes them, and the window's.
[[nodiscard]] std::variant<Options, Exit> parse_options(int argc, const char* const* argv);

}
