#include <quorvane_base/thread.h>

#include <pthread.h>

namespace quorvane_base {

namespace {

thread_local std::string t_thread_name;

}

std::string_view current_thread_name()
{
    return t_thread_name;
}

namespace detail {

void name_current_thread(std::string name)
{
    constexpr std::size_t OS_NAME_LIMIT = 15;
    std::string os_name = name.substr(0, OS_NAME_LIMIT);
    // The OS name only helps debuggers and `ps`; a thread that cannot be renamed still works.
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
    t_thread_name = std::move(name);
}

}

}
