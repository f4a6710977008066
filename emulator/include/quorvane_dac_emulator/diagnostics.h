#pragma once

// Where the emulator's lines for people go: the library prints nothing itself.

#include <functional>
#include <string_view>

namespace quorvane_dac_emulator {

// Writes `line` and a line end to standard error in one write if standard error can take it now,
// and drops it otherwise: a pipe nobody reads or a stopped terminal costs the line, never a wait.
void write_to_standard_error(std::string_view line);

// The emulator's diagnostic lines: "output processor underflowed" for every frame that finds the
// point buffer short, one line when broadcasts start failing and one when they go out again, and
// "fault: " and the event's description for every fault event.
struct Diagnostics {
    // Receives each line whole, without its line end. It is called on the output processors' and
    // the broadcaster's threads and on those that apply faults, from several of them at once, until
    // the emulator and every stream taken from it are gone. It must never block (on a pipe, a disk
    // or a lock held for long): while it waits, the stream it reports on plays nothing and the DAC
    // is not announced. An empty sink drops the lines.
    std::function<void(std::string_view line)> sink { write_to_standard_error };

    void report(std::string_view line) const
    {
        if (sink)
            sink(line);
    }
};

}
