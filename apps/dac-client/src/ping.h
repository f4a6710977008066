#pragma once

// Pinging a DAC: ping commands one after the other, each answered before the next is sent.

#include "clock.h"
#include "connection.h"
#include "stats.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane_dac_client::ping {

struct Options {
    std::uint32_t count { 10 };
    Duration interval { std::chrono::milliseconds(100) };
    // How long each ping's answer may take.
    Duration timeout { DEFAULT_RESPONSE_TIMEOUT };
};

struct Outcome {
    std::vector<Duration> round_trips;
    // Responses whose response byte was not ACK.
    std::uint32_t refused { 0 };
    // Ctrl-C ended the run, even in the middle of a wait for an answer.
    bool interrupted { false };
    // What ended the run early, if anything did.
    std::optional<io::Error> error;
};

// Calls `on_response` with the sequence number (from 1), the response and its round trip.
[[nodiscard]] Outcome run(Transport& transport, Clock& clock, const Options& options,
    const std::atomic<bool>& interrupted,
    const std::function<void(std::uint32_t, const protocol::DacResponse&, Duration)>& on_response);

}
