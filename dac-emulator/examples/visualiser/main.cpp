#include "framework/app.h"
#include "model.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    auto ran = visualiser::framework::run(visualiser::model, visualiser::event, visualiser::view);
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
