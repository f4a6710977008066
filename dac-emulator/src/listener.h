#pragma once

// The TCP endpoint for laser clients, and the keeper of the DAC state while no client holds it.

#include "dac.h"
#include "io.h"
#include "net/socket.h"
#include "stream.h"
#include "stream/output.h"
#include "tap.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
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

class ActiveStream;

struct Listener {
    // Empty only while `accept` has taken it out, and for good after a failed `accept`.
    std::optional<ListenerState> state;
    net::TcpListener tcp_listener;
    // Handed to every stream the listener starts.
    std::uint32_t frame_rate;
    // Which hand-offs to a recorder every stream gets; set before the first `accept`.
    tap::Settings taps {};

    // Listens on 0.0.0.0:7765 with address reuse, holding `dac` in state `Waiting`.
    [[nodiscard]] static io::Result<Listener> create(dac::Addressed dac, std::uint32_t frame_rate);

    // Waits until the previous client's stream has been closed and its DAC state has come back,
    // then for the next client; greets it and starts its stream. One client's failure (a reset
    // before its greeting, a stream that cannot start) closes that connection and goes on waiting
    // for the next; only a failure of the listening socket itself is returned.
    [[nodiscard]] io::Result<std::pair<ActiveStream, net::SocketAddressV4>> accept();

private:
    // Greets the client and starts its stream, or hands the DAC back with the error.
    [[nodiscard]] std::expected<stream::Handle, std::pair<io::Error, dac::Addressed>> serve(
        dac::Addressed dac, net::TcpStream connection);
};

// The owner's handle on the running stream of the client most recently accepted. Releasing it
// ends the stream and sends the DAC state back to the listener.
class ActiveStream {
public:
    ActiveStream(stream::Handle handle, std::shared_ptr<ReturnQueue> dac_queue)
        : m_handle(std::move(handle))
        , m_dac_queue(std::move(dac_queue))
    {
    }
    ActiveStream(ActiveStream&& other) noexcept
        : m_handle(std::exchange(other.m_handle, std::nullopt))
        , m_dac_queue(std::move(other.m_dac_queue))
    {
    }
    // Closes the stream this one held, if any, before taking the other's.
    ActiveStream& operator=(ActiveStream&& other) noexcept;
    ActiveStream(const ActiveStream&) = delete;
    ActiveStream& operator=(const ActiveStream&) = delete;
    ~ActiveStream();

    // A further handle onto the stream's frames.
    [[nodiscard]] stream::output::Output output() const;
    // The session's statistics, and its hand-offs to a recorder; null once the stream is closed,
    // so take them while it is open to read them after.
    [[nodiscard]] std::shared_ptr<const SessionStatistics> statistics() const
    {
        return m_handle ? m_handle->statistics() : nullptr;
    }
    [[nodiscard]] tap::Taps taps() const { return m_handle ? m_handle->taps() : tap::Taps {}; }

    // Shuts the connection down, waits for the stream thread, pushes the DAC state into the return
    // queue and returns the error that ended the stream.
    io::Error close_inner();

private:
    std::optional<stream::Handle> m_handle;
    std::shared_ptr<ReturnQueue> m_dac_queue;
};

}
