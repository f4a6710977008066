// dac-emulator: the emulated DAC without a window, for laser-show software's test suites.

#include "options.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

int main(int argc, char** argv)
{
    auto parsed = dac_emulator::parse(argc, argv);
    if (const auto* exit = std::get_if<dac_emulator::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == dac_emulator::STATUS_OK ? stdout : stderr);
        return exit->status;
    }
    const int status = dac_emulator::run(std::get<dac_emulator::Options>(parsed));
    std::fflush(nullptr);
    // The emulator has gone with its accept and broadcaster threads, but its broadcast timer may
    // sleep for up to a second yet; ending here, without the static destructors it could still
    // depend on, closes the process cleanly and at once.
    std::_Exit(status);
}
