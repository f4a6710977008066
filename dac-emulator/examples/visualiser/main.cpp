#include "description_options.h"
#include "framework/app.h"
#include "model.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    quorvane_dac_emulator::Description description;
    if (auto exit
        = quorvane_dac_emulator::options::parse_description_options(argc, argv, "visualiser",
            "An emulated network laser DAC that draws what its projector would show.", description))
        return *exit;
    auto ran = visualiser::framework::run(
        [&](visualiser::framework::App&) { return visualiser::start(description); },
        visualiser::event, visualiser::view);
    std::fflush(nullptr);
    if (!ran) {
        // The framework's errors say what failed in their message. Its one `NotFound` is a missing
        // display, where the emulator without a window is what the user wants instead.
        const bool no_display = ran.error().kind == quorvane::io::ErrorKind::NotFound;
        std::fprintf(stderr, "visualiser: %s%s\n", ran.error().message.c_str(),
            no_display ? "; dac-emulator runs the same emulator without a window" : "");
        return EXIT_FAILURE;
    }
    // The broadcast timer and the output processors are detached and may still be running; ending
    // here, without the static destructors they could still depend on, closes the process cleanly.
    std::_Exit(EXIT_SUCCESS);
}
