#pragma once

// The TCP endpoint for laser clients, and the keeper of the DAC state while no client holds it.

#include "faults/state.h"
#include "stream.h"
#include "stream/output.h"
#include "tap.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/diagnostics.h>
#include <quorvane_dac_emulator/stream.h>
#include <quorvane_dac_emulator/wake.h>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>

namespace quorvane_dac_emulator::listener {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

inline constexpr int BACKLOG = 128;

// Put into the return queue by a `Stopper`, to end a wait for the DAC state that may never end.
struct Stop { };

// Carries the DAC state back from each closed stream to the listener. One queue serves all the
// streams of a listener, as only one of them holds the DAC state at a time; while the listener
// holds it, a `Stop` is all the queue can hold.
using ReturnQueue = moodycamel::BlockingConcurrentQueue<std::variant<dac::Addressed, Stop>>;

// The listener holds the DAC state and can accept a client.
struct Waiting {
    dac::Addressed dac;
};

// The DAC state is with the stream most recently accepted, or already in the return queue.
struct Active { };

using ListenerState = std::variant<Waiting, Active>;

class Stopper;

struct Listener {
    // Empty only while `accept` has taken it out, and for good after a failed `accept`.
    std::optional<ListenerState> state;
    net::TcpListener tcp_listener;
    // Shared with every stream the listener starts and with its stoppers.
    std::shared_ptr<ReturnQueue> dac_queue;
    // Handed to every stream the listener starts.
    std::uint32_t frame_rate;
    // Which hand-offs to a recorder every stream gets; set before the first `accept`.
    Recording recording {};
    // Where every stream's output processor reports; set before the first `accept`.
    Diagnostics diagnostics {};
    // Told of every frame of every stream; set before the first `accept`.
    Wake wake {};
    // What the DAC is under, for every stream and greeting; set before the first `accept`, and
    // given a handle on the listening socket, which a link down stops.
    std::shared_ptr<faults::FaultState> fault_state { std::make_shared<faults::FaultState>() };
    // Link downs that have stopped the socket and after which it listens again.
    std::uint32_t link_downs_seen { 0 };
    // Draws each greeting's jitter.
    std::minstd_rand random { faults::jitter_seed() };

    // Listens on `address`:`DAC_PORT` with address reuse, holding `dac` in state `Waiting`.
    [[nodiscard]] static io::Result<Listener> create(dac::Addressed dac, std::uint32_t frame_rate,
        net::Ipv4Address address = net::Ipv4Address::UNSPECIFIED);

    // Waits until the previous client's stream has been closed and its DAC state has come back,
    // then for the next client; greets it and starts its stream. One client's failure (a reset
    // before its greeting, a stream that cannot start) closes that connection and goes on waiting
    // for the next; only a failure of the listening socket itself is returned, after which the
    // socket no longer listens. Once a `Stopper` has stopped the listener, fails with
    // `Interrupted`, a kind that no failure of the socket has, as interrupted calls are retried.
    [[nodiscard]] io::Result<Stream> accept();

    // What lets another thread stop this listener while `accept` waits, from any state.
    [[nodiscard]] io::Result<Stopper> stopper() const;

private:
    // After a link down has stopped the socket: waits until the link is up and listens again.
    // Fails with `Interrupted` when a `Stopper` stops the listener meanwhile.
    [[nodiscard]] io::Result<void> wait_for_link();
    // Greets the client and starts its stream, or hands the DAC back with the error.
    [[nodiscard]] std::expected<stream::Handle, std::pair<io::Error, dac::Addressed>> serve(
        dac::Addressed dac, net::TcpStream connection);
};

// Ends, for good, the `accept` of the listener it came from, whichever wait that is in: for the
// previous stream's DAC state, which a stream its owner holds may never send back, or for a
// client. It has a handle of its own on the listening socket, which therefore stays open until
// both the listener and its stopper are gone.
class Stopper {
public:
    // Connections waiting in the backlog are reset. A listening socket that has failed already
    // cannot be shut down again, which is no matter: its listener has stopped.
    void stop();

private:
    friend struct Listener;

    Stopper(net::TcpListener tcp_listener, std::shared_ptr<ReturnQueue> dac_queue)
        : m_tcp_listener(std::move(tcp_listener))
        , m_dac_queue(std::move(dac_queue))
    {
    }

    net::TcpListener m_tcp_listener;
    std::shared_ptr<ReturnQueue> m_dac_queue;
};

}

namespace quorvane_dac_emulator {

struct Stream::Running {
    stream::Handle handle;
    std::shared_ptr<listener::ReturnQueue> dac_queue;
};

}
