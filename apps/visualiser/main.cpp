#include "framework/app.h"
#include "model.h"
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

int main(int argc, char** argv)
{
    auto parsed = visualiser::parse_options(argc, argv);
    if (const auto* exit = std::get_if<visualiser::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == visualiser::STATUS_OK ? stdout : stderr);
        return exit->status;
    }
    const visualiser::Options& options = std::get<visualiser::Options>(parsed);
    auto ran = visualiser::framework::run(
        [&](visualiser::framework::App& app) {
            visualiser::Model model = visualiser::start(options.description, options.beam);
            visualiser::show_view(model, options.view, app.window_rect());
            return model;
        },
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
