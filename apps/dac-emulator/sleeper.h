#pragma once

// Where the program's one thread sleeps between events: until a DAC wakes it (a client greeted, a
// frame played, a session ended, a listener failed), a stop signal comes, or the deadline passes.
// Nothing else wakes it, so that a rig with no client costs no CPU of its own.

#include <quorvane/io.h>
#include <quorvane_base/unique.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

namespace dac_emulator {

class Sleeper {
public:
    using Clock = std::chrono::steady_clock;

    enum class Event {
        // A wake since the last return; what woke it may have been taken already.
        Woken,
        // One of the stop signals came.
        Stopped,
        DeadlinePassed,
    };

    // `stop_signals` must be blocked in every thread, so that they wait for `sleep_until`.
    [[nodiscard]] static quorvane::io::Result<Sleeper> create(const sigset_t& stop_signals);

    // What ends the next or current sleep with `Woken`: callable from any thread, at any time,
    // never blocking, and kept working as long as a copy of it lives, even past the sleeper.
    [[nodiscard]] std::function<void()> waker() const;

    [[nodiscard]] Event sleep_until(std::optional<Clock::time_point> deadline);

private:
    struct CloseDescriptor {
        void operator()(int fd) const noexcept;
    };
    using Descriptor = quorvane_base::Unique<int, CloseDescriptor>;

    Sleeper(std::shared_ptr<Descriptor> wakes, Descriptor signals)
        : m_wakes(std::move(wakes))
        , m_signals(std::move(signals))
    {
    }

    // An eventfd: each wake adds to its count, and a sleep that finds it above zero takes it all.
    // Shared with every waker.
    std::shared_ptr<Descriptor> m_wakes;
    // A signalfd of the stop signals.
    Descriptor m_signals;
};

}
