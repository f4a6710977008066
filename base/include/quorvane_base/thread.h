#pragma once

#include <quorvane_base/os_error.h>

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane_base {

namespace io = quorvane::io;

// The full name given to the calling thread by `spawn_named`; empty for any other thread.
[[nodiscard]] std::string_view current_thread_name();

namespace detail {

// Records `name` for `current_thread_name` and gives the OS its first 15 bytes, all that Linux
// keeps of a thread name.
void name_current_thread(std::string name);

}

// Starts a thread that runs `body` under `name`. A thread that cannot be started is reported as an
// I/O error instead of an exception.
template <typename F> [[nodiscard]] io::Result<std::thread> spawn_named(std::string name, F&& body)
{
    std::string context = "spawn thread " + name;
    try {
        return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
            detail::name_current_thread(std::move(name));
            std::move(body)();
        });
    } catch (const std::system_error& error) {
        return fail_errno(error.code().value(), context);
    }
}

}
