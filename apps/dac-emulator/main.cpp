// dac-emulator: the emulated DAC without a window, for laser-show software's test suites.

#include "options.h"
#include "run.h"

#include <cstdio>
#include <variant>

int main(int argc, char** argv)
{
    auto parsed = dac_emulator::parse(argc, argv);
    if (const auto* exit = std::get_if<dac_emulator::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == dac_emulator::STATUS_OK ? stdout : stderr);
        return exit->status;
    }
    // Returns once the emulator and the sessions have gone with every thread they started.
    return dac_emulator::run(std::get<dac_emulator::Options>(parsed));
}
