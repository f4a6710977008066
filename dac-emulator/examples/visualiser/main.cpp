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
        // The framework's errors say what failed in their message; their kind adds nothing there.
        std::fprintf(stderr, "visualiser: %s\n", ran.error().message.c_str());
        return EXIT_FAILURE;
    }
    // The accept thread and the output processors are detached and may still be running; ending
    // here, without the static destructors they could still depend on, closes the process cleanly.
    std::_Exit(EXIT_SUCCESS);
}
