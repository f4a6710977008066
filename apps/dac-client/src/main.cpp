// dac-client: discover, ping and play test patterns or ILDA files against a network laser DAC.

#include "cli.h"
#include "commands.h"

#include <quorvane_cli/cli.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

namespace {

// Global because a signal handler is given nothing but the signal number; the ping and play
// commands get it by reference.
quorvane_dac_client::Interruption interruption;

extern "C" void on_interrupt(int signal)
{
    // While armed, the handler only sets a flag and returns, leaving the running command to notice
    // it and stop in its own way.
    if (interruption.armed.load(std::memory_order_relaxed)) {
        interruption.requested.store(true, std::memory_order_relaxed);
        return;
    }
    // Nothing to stop cleanly yet: end as an interrupted program does.
    std::signal(signal, SIG_DFL);
    // SIGINT is blocked while its handler runs, so the raised signal is delivered on return and
    // then meets the default action, which ends the process.
    std::raise(signal);
}

}

int main(int argc, char** argv)
{
    namespace client = quorvane_dac_client;
    namespace cli = quorvane_dac_client::cli;

    // Skips the program name, if there is one: `argc` may be 0.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = cli::parse(args);
    if (!parsed) {
        std::cerr << quorvane_cli::usage_error_text(
            cli::PROGRAM, parsed.error().message, parsed.error().command);
        return client::STATUS_USAGE;
    }

    // The empty braces zero `sa_flags`, so SA_RESTART is off and a blocking call can return early
    // with EINTR on Ctrl-C.
    struct sigaction action { };
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    struct Dispatch {
        int operator()(const cli::HelpArgs& help) const
        {
            std::cout << cli::help(help.topic);
            return client::STATUS_OK;
        }
        int operator()(const cli::DiscoverArgs& discover) const
        {
            return client::run_discover(discover, std::cout, std::cerr);
        }
        int operator()(const cli::PingArgs& ping) const
        {
            return client::run_ping(ping, std::cout, std::cerr, interruption);
        }
        int operator()(const cli::PlayArgs& play) const
        {
            return client::run_play(play, std::cout, std::cerr, interruption);
        }
    };
    return std::visit(Dispatch {}, *parsed);
}
