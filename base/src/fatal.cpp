#include <quorvane_base/fatal.h>

#include <quorvane_base/thread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane_base {

void fatal(std::string_view message)
{
    std::string_view name = current_thread_name();
    std::string line = "thread '";
    line += name.empty() ? std::string_view("<unnamed>") : name;
    line += "' stopped the program: ";
    line += message;
    line += '\n';
    // One write, so that the line is not interleaved with other threads' output.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

}
