/*
 * Sends the same encoded ping up to `count` times, one request at a time, gathering round trips
 * and refusals until the count is reached, a request fails or the interruption flag is set.
 */
#include "ping.h"

#include <quorvane/protocol/command.h>

namespace quorvane_dac_client::ping {

Outcome run(Transport& transport, Clock& clock, const Options& options,
    const std::atomic<bool>& interrupted,
    const std::function<void(std::uint32_t, const protocol::DacResponse&, Duration)>& on_response)
{
    const auto command = protocol::encode(protocol::command::Ping {});
    Outcome outcome;
    for (std::uint32_t sequence = 1; sequence <= options.count; ++sequence) {
        // Catches a Ctrl-C that came during the pause, before another ping goes out.
        if (interrupted.load(std::memory_order_relaxed)) {
            outcome.interrupted = true;
            break;
        }
        const auto sent = clock.now();
        auto response = transport.request(
            command, Patience { .limit = options.timeout, .interrupted = &interrupted });
        const Duration round_trip = clock.now() - sent;
        // Unanswered pings leave no round trip, and a Ctrl-C during the wait is not reported as an
        // error.
        if (!response) {
            if (response.error().kind == io::ErrorKind::Interrupted)
                outcome.interrupted = true;
            else
                outcome.error = response.error();
            break;
        }
        outcome.round_trips.push_back(round_trip);
        if (response->response != protocol::DacResponse::ACK)
            ++outcome.refused;
        on_response(sequence, *response, round_trip);
        // The last ping is followed by no pause, so the result is not held back.
        if (sequence < options.count && options.interval > Duration::zero())
            sleep_unless_interrupted(clock, options.interval, interrupted);
    }
    return outcome;
}

}
