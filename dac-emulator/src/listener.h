#pragma once

// The TCP endpoint for laser clients, and the keeper of the DAC state while no client holds it.

#include "stream.h"
#include "stream/output.h"
#include "tap.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/active_stream.h>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quorvane_dac_emulator::listener {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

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
    // Which hand-offs to a recorder every stream gets; set before the first `accept`.
    tap::Settings taps {};

    // Listens on 0.0.0.0:`DAC_PORT` with address reuse, holding `dac` in state `Waiting`.
    [[nodiscard]] static io::Result<Listener> create(dac::Addressed dac, std::uint32_t frame_rate);

    // Waits until the previous client's stream has been closed and its DAC state has come back,
    // then for the next client; greets it and starts its stream. One client's failure (a reset
    // before its greeting, a stream that cannot start) closes that connection and goes on waiting
    // for the next; only a failure of the listening socket itself is returned.
    [[nodiscard]] io::Result<ActiveStream> accept();

private:
    // Greets the client and starts its stream, or hands the DAC back with the error.
    [[nodiscard]] std::expected<stream::Handle, std::pair<io::Error, dac::Addressed>> serve(
        dac::Addressed dac, net::TcpStream connection);
};

struct ActiveStream::Open {
    stream::Handle handle;
    std::shared_ptr<ReturnQueue> dac_queue;
};

}
