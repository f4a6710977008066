#include "framework/app.h"
#include "model.h"
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    visualiser::ParsedOptions parsed = visualiser::parse_options(args);
    if (const auto* error = std::get_if<visualiser::UsageError>(&parsed)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", visualiser::PROGRAM.data(),
            error->message.c_str(), visualiser::PROGRAM.data());
        return 2;
    }
    if (std::holds_alternative<visualiser::HelpRequested>(parsed)) {
        std::fputs(visualiser::help_text().c_str(), stdout);
        return EXIT_SUCCESS;
    }
    const visualiser::Options& options = std::get<visualiser::Options>(parsed);

    auto ran = visualiser::framework::run(
        [&](visualiser::framework::App& app) { return visualiser::model(app, options); },
        visualiser::event, visualiser::view);
    std::fflush(nullptr);
    if (!ran) {
        // The framework's errors say what failed in their message; their kind adds nothing there.
        std::fprintf(stderr, "visualiser: %s\n", ran.error().message.c_str());
        return EXIT_FAILURE;
    }
    // The accept thread and the output processors are detached and may still be running; ending
    // here, without the static destructors they could still depend on, closes the process cleanly.
    std::_Exit(EXIT_SUCCESS);
}
