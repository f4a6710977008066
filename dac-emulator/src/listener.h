#pragma once

// The TCP endpoint for laser clients, and the keeper of the DAC state while no client holds it.

#include "dac.h"
#include "io.h"
#include "net/socket.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace quorvane_dac_emulator::listener {

namespace io = quorvane::io;
namespace dac = quorvane::dac;

// Clients connect here, on every interface.
inline constexpr std::uint16_t PORT = 7765;
inline constexpr int BACKLOG = 128;

// Carries the DAC state back from a closed stream to the listener: one element in its life.
using ReturnQueue = moodycamel::BlockingConcurrentQueue<dac::Addressed>;

// The listener holds the DAC state and can accept a client.
struct Waiting {
    dac::Addressed dac;
};

// The DAC state is with the stream most recently accepted, or already in its return queue.
struct Active {
    std::shared_ptr<ReturnQueue> dac_queue;
};

using ListenerState = std::variant<Waiting, Active>;

struct Listener {
    // Empty only while `accept` has taken it out, and for good after a failed `accept`.
    std::optional<ListenerState> state;
    net::TcpListener tcp_listener;
    // Handed to every stream the listener starts.
    std::uint32_t frame_rate;

    // Listens on 0.0.0.0:7765 with address reuse, holding `dac` in state `Waiting`.
    [[nodiscard]] static io::Result<Listener> create(dac::Addressed dac, std::uint32_t frame_rate);
};

}
