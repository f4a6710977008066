#include "framework/app.h"
#include "model.h"
#include "options.h"

#include <rig_addresses.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

int main(int argc, char** argv)
{
    namespace framework = visualiser::framework;
    auto parsed = visualiser::parse_options(argc, argv);
    if (const auto* exit = std::get_if<visualiser::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == visualiser::STATUS_OK ? stdout : stderr);
        return exit->status;
    }
    const visualiser::Options& options = std::get<visualiser::Options>(parsed);
    // Refused before any port is bound or the window opens, so that a mistake costs nothing and
    // says what it is.
    if (!options.dacs.front().origin.empty()) {
        if (auto refused = quorvane_dac_emulator::options::check_addresses(options.dacs)) {
            std::fprintf(stderr, "visualiser: %s\n", refused->c_str());
            return EXIT_FAILURE;
        }
    }
    // No model when it could not start: the loop then ends before its first pass.
    using Model = std::optional<visualiser::Model>;
    auto ran = framework::run(
        [&](framework::App& app) -> Model {
            auto started = visualiser::start(options.dacs, options.beam, options.start_faults);
            if (!started) {
                std::fprintf(stderr, "visualiser: %s\n", started.error().message.c_str());
                app.fail();
                return std::nullopt;
            }
            visualiser::show_view(*started, options.view, app.window_rect());
            return std::move(*started);
        },
        [](framework::App& app, Model model, const framework::Event& what) -> Model {
            return visualiser::event(app, std::move(*model), what);
        },
        [](framework::App& app, const Model& model, framework::Frame frame) {
            return visualiser::view(app, *model, std::move(frame));
        });
    std::fflush(nullptr);
    if (!ran) {
        // The framework's errors say what failed in their message. Its one `NotFound` is a missing
        // display, where the emulator without a window is what the user wants instead.
        const bool no_display = ran.error().kind == quorvane::io::ErrorKind::NotFound;
        std::fprintf(stderr, "visualiser: %s%s\n", ran.error().message.c_str(),
            no_display ? "; dac-emulator runs the same emulator without a window" : "");
        return EXIT_FAILURE;
    }
    // The model has gone with the loop, and with it every thread it started.
    return *ran == framework::Ending::Failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
