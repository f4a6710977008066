#pragma once

// How an emulator tells its owner that something waits to be taken, so that the owner can sleep
// until then instead of looking every few milliseconds.

#include <functional>

namespace quorvane_dac_emulator {

// Called after each thing the owner may take has been queued: a greeted client (`try_take`), the
// failure that ended the accepting (`accept_error`), and every frame and the end marker of each
// stream (`Output`). It is called on the accept thread and the output processors' threads, from
// several at once, until the emulator and every stream taken from it are gone, so it must never
// block; a call may find what it announced taken already. An empty notifier is never called.
struct Wake {
    std::function<void()> notify;

    void operator()() const
    {
        if (notify)
            notify();
    }
};

}
