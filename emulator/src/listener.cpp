#include "listener.h"

#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane_base/fatal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quorvane_dac_emulator::listener {

using quorvane_base::fatal;

namespace {

using namespace std::chrono_literals;

// How long a listener short of descriptors or memory waits before it tries again, instead of
// spinning on a connection it cannot take yet.
constexpr auto RESOURCE_SHORTAGE_PAUSE = 100ms;

enum class AcceptFailure {
    // The connection went wrong before it was taken (reset, network error): try the next one.
    OfOneConnection,
    // The process is short of descriptors or memory for now.
    ResourceShortage,
    // The listening socket itself is broken.
    OfTheListener,
};

[[nodiscard]] std::unexpected<io::Error> stopped()
{
    return io::fail(io::ErrorKind::Interrupted, "the listener was stopped");
}

AcceptFailure classify_accept_error(int errno_value)
{
    switch (errno_value) {
    // Linux reports a connection's own pending network errors through accept().
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EAGAIN:
        return AcceptFailure::OfOneConnection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::ResourceShortage;
    default:
        return AcceptFailure::OfTheListener;
    }
}

}

io::Result<Listener> Listener::create(
    dac::Addressed dac, std::uint32_t frame_rate, net::Ipv4Address address)
{
    auto tcp_listener = net::TcpListener::bind({ address, quorvane::protocol::DAC_PORT }, BACKLOG);
    if (!tcp_listener)
        return std::unexpected(tcp_listener.error());
    return Listener {
        .state = Waiting { std::move(dac) },
        .tcp_listener = std::move(*tcp_listener),
        .dac_queue = std::make_shared<ReturnQueue>(),
        .frame_rate = frame_rate,
    };
}

io::Result<Stopper> Listener::stopper() const
{
    auto handle = tcp_listener.try_clone();
    if (!handle)
        return std::unexpected(handle.error());
    return Stopper(std::move(*handle), dac_queue);
}

void Stopper::stop()
{
    // The stop goes first, so that the failure the shutdown causes in `accept` finds it there.
    m_dac_queue->enqueue(Stop {});
    (void)m_tcp_listener.shutdown();
}

io::Result<Stream> Listener::accept()
{
    for (;;) {
        if (!state)
            fatal("listener has no state: `accept` was called after it had failed");
        ListenerState taken = std::move(*state);
        state.reset();

        if (std::holds_alternative<Active>(taken)) {
            // One client at a time: the next is accepted only once the previous stream is closed.
            std::variant<dac::Addressed, Stop> returned;
            dac_queue->wait_dequeue(returned);
            auto* dac = std::get_if<dac::Addressed>(&returned);
            if (!dac)
                return stopped();
            (*dac)->status = dac::initial_dac_status();
            state = Waiting { std::move(*dac) };
            continue;
        }

        dac::Addressed dac = std::move(std::get<Waiting>(taken).dac);
        auto accepted = tcp_listener.accept();
        if (!accepted) {
            switch (classify_accept_error(tcp_listener.last_accept_errno())) {
            case AcceptFailure::OfOneConnection:
                state = Waiting { std::move(dac) };
                continue;
            case AcceptFailure::ResourceShortage:
                state = Waiting { std::move(dac) };
                std::this_thread::sleep_for(RESOURCE_SHORTAGE_PAUSE);
                continue;
            case AcceptFailure::OfTheListener:
                // A stopper's shutdown, then: it queues its stop before it shuts the socket down.
                if (std::variant<dac::Addressed, Stop> stop; dac_queue->try_dequeue(stop))
                    return stopped();
                // A link down stopped the socket, for a while.
                if (fault_state->link_downs() != link_downs_seen) {
                    if (auto r = wait_for_link(); !r)
                        return std::unexpected(r.error());
                    state = Waiting { std::move(dac) };
                    continue;
                }
                // A stopper's handle may keep the socket open; clients must be refused, not left
                // in a backlog that nobody takes.
                (void)tcp_listener.shutdown();
                return std::unexpected(accepted.error());
            }
        }

        auto [connection, peer] = std::move(*accepted);
        // Asked of the connection, since a listener on every interface has no one address; a
        // socket just accepted always has one.
        const DacIdentity identity {
            .address = connection.local_addr().value_or(net::SocketAddressV4 {}).ip,
            .mac_address = dac.mac_address,
        };
        auto handle = serve(std::move(dac), std::move(connection));
        if (!handle) {
            // That client is gone or could not be served; the DAC waits for the next one with its
            // status reset, as after any client.
            dac::Addressed returned = std::move(handle.error().second);
            returned->status = dac::initial_dac_status();
            state = Waiting { std::move(returned) };
            continue;
        }

        state = Active {};
        return Stream(
            std::make_unique<Stream::Running>(Stream::Running { std::move(*handle), dac_queue }),
            peer, identity);
    }
}

io::Result<void> Listener::wait_for_link()
{
    for (;;) {
        const std::uint32_t link_downs = fault_state->link_downs();
        auto listening = fault_state->listen_again_if_link_up();
        if (!listening)
            return std::unexpected(listening.error());
        if (*listening) {
            link_downs_seen = link_downs;
            return {};
        }
        // Ends at once when a stopper stops the listener; the queue holds nothing else now.
        const auto up_at = fault_state->link_down_until().value_or(faults::Clock::now());
        const auto left
            = std::chrono::ceil<std::chrono::microseconds>(up_at - faults::Clock::now());
        if (std::variant<dac::Addressed, Stop> stop;
            dac_queue->wait_dequeue_timed(stop, std::max(left, std::chrono::microseconds(1))))
            return stopped();
    }
}

std::expected<stream::Handle, std::pair<io::Error, dac::Addressed>> Listener::serve(
    dac::Addressed dac, net::TcpStream connection)
{
    auto failed = [&](io::Error error) {
        return std::unexpected(std::pair { std::move(error), std::move(dac) });
    };
    if (auto r = connection.set_read_timeout(1s); !r)
        return failed(r.error());
    if (auto r = connection.set_write_timeout(1s); !r)
        return failed(r.error());

    // A condition in force stops the light engine from the first status on.
    (void)faults::LightEngineWatch(*fault_state, dac->status);
    const protocol::DacResponse greeting {
        .response = protocol::DacResponse::ACK,
        .command = protocol::command::Ping::OPCODE,
        .dac_status = dac->status.to_protocol(),
    };
    // The greeting answers the connection, which was carried out once accepted.
    const std::uint32_t link_downs = fault_state->link_downs();
    if (const auto delay = fault_state->answer_delay(random);
        delay > faults::Clock::duration::zero())
        // Cut short when the listener is stopped, or the link goes down.
        faults::wait_on_connection(connection, faults::Clock::now() + delay, &tcp_listener);
    // A link that went down meanwhile took this client's connection too, and a listener stopped
    // meanwhile greets nobody: while the listener holds the DAC, a stop is all its queue holds.
    if (fault_state->link_downs() != link_downs || dac_queue->size_approx() != 0) {
        (void)connection.abort();
        return failed(io::Error { io::ErrorKind::ConnectionReset,
            "the link went down or the listener stopped before the greeting" });
    }
    if (auto r = connection.write_all(protocol::encode(greeting)); !r)
        return failed(r.error());

    // The stream takes the DAC over; should it fail to start, this copy is what goes back to the
    // listener. Only identity and limits matter in it, as the status is reset anyway.
    const dac::Addressed kept = dac;
    auto created = stream::Stream::create(std::move(dac), std::move(connection), frame_rate,
        recording, diagnostics, wake, fault_state);
    if (!created)
        return std::unexpected(std::pair { std::move(created.error()), kept });
    auto handle = stream::Stream::spawn(std::move(*created));
    if (!handle)
        return std::unexpected(std::pair { std::move(handle.error()), kept });
    return std::move(*handle);
}

}

namespace quorvane_dac_emulator {

using quorvane_base::fatal;

namespace {

// Closes the stream: the listener waits for its DAC state before it greets the next client.
quorvane::io::Error end(Stream::Running& running)
{
    stream::ThreadResult result = std::move(running.handle).close();
    running.dac_queue->enqueue(std::move(result.dac));
    return std::move(result.error);
}

}

Stream::Stream(
    std::unique_ptr<Running> running, quorvane_base::net::SocketAddressV4 peer, DacIdentity dac)
    : m_running(std::move(running))
    , m_peer(peer)
    , m_dac(dac)
{
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

void Stream::Close::operator()(std::unique_ptr<Running>& running) const noexcept
{
    // Releasing the stream closes it, and nobody is left to hear how it ended.
    (void)end(*running);
}

std::shared_ptr<const SessionStatistics> Stream::statistics() const
{
    return m_running ? (*m_running)->handle.statistics() : nullptr;
}

Output Stream::output() const
{
    if (!m_running)
        fatal("`output` was called but stream has been closed");
    return (*m_running)->handle.output();
}

quorvane::io::Error Stream::close()
{
    if (!m_running)
        fatal("`close` was called but stream has already been closed");
    return end(*m_running.release());
}

const Stream::Running* Stream::running() const
{
    return m_running ? m_running->get() : nullptr;
}

}
