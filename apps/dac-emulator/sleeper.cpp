#include "sleeper.h"

#include <quorvane_base/os_error.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace dac_emulator {

void Sleeper::CloseDescriptor::operator()(int fd) const noexcept
{
    ::close(fd);
}

quorvane::io::Result<Sleeper> Sleeper::create(const sigset_t& stop_signals)
{
    // Non-blocking both: a waker must never wait, and the sleep reads only what poll says is there.
    const int wakes = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakes < 0)
        return quorvane_base::fail_errno(errno, "eventfd");
    auto owned_wakes = std::make_shared<Descriptor>(wakes);
    const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0)
        return quorvane_base::fail_errno(errno, "signalfd");
    return Sleeper(std::move(owned_wakes), Descriptor(signals));
}

std::function<void()> Sleeper::waker() const
{
    return [wakes = m_wakes] {
        // Only a count at its very top could refuse the addition, and a sleep is due then anyway.
        const std::uint64_t one = 1;
        (void)!::write(**wakes, &one, sizeof one);
    };
}

Sleeper::Event Sleeper::sleep_until(std::optional<Clock::time_point> deadline)
{
    for (;;) {
        std::optional<timespec> timeout;
        if (deadline) {
            const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
            const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
            timeout = timespec { static_cast<std::time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(left - seconds).count()) };
        }
        pollfd waiting[] = {
            { .fd = *m_signals, .events = POLLIN, .revents = 0 },
            { .fd = **m_wakes, .events = POLLIN, .revents = 0 },
        };
        const int ready = ::ppoll(waiting, 2, timeout ? &*timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR)
            return Event::Stopped;
        // A stop outranks the wakes that came with it.
        if (waiting[0].revents & POLLIN)
            return Event::Stopped;
        if (waiting[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(**m_wakes, &count, sizeof count);
            return Event::Woken;
        }
        if (deadline && Clock::now() >= *deadline)
            return Event::DeadlinePassed;
    }
}

}
