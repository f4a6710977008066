#pragma once

// The visualiser's command line: the view the window starts in and the beam view's settings.

#include "beam_view.h"
#include "window_view.h"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
}

namespace visualiser {

inline constexpr std::string_view PROGRAM = "visualiser";

struct Options {
    View view { View::Exact };
    BeamSettings beam;
};

struct HelpRequested { };

struct UsageError {
    // "option '--scanner-kpps': expected a number from 1 to 200, got '0'".
    std::string message;
};

using ParsedOptions = std::variant<Options, HelpRequested, UsageError>;

// Adds --view, --scanner-kpps, --scanner-damping, --colour-delay, --persistence-ms and --exposure
// to `app`; each writes its field of `options`, whose values beforehand are the defaults the help
// shows. Values outside what the beam view takes are refused as usage errors.
void add_view_options(CLI::App& app, Options& options);

// Parses the arguments after the program's name, as "--name value" or "--name=value", the last of
// a repeated option counting.
[[nodiscard]] ParsedOptions parse_options(std::span<const std::string_view> args);

[[nodiscard]] std::string help_text();

}
