#include <quorvane_dac_emulator/dac_emulator.h>

#include "broadcaster.h"
#include "channel.h"
#include "create.h"
#include "listener.h"

#include <quorvane_base/thread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quorvane_dac_emulator {

namespace io = quorvane::io;
namespace dac = quorvane::dac;
namespace net = quorvane_base::net;

namespace {

constexpr const char* ACCEPT_THREAD_NAME = "qdac-accept";

// Said after the message of a start that finds a port in use: the ports are fixed, so this is most
// often a second emulator beside the first.
constexpr const char* ADDRESS_IN_USE_HINT
    = " (another DAC emulator may be running in this network namespace: give each its own "
      "address, or run this one in a private network namespace)";

// The step that failed, then what it failed with, of the same kind.
[[nodiscard]] io::Error in_step(const char* step, io::Error error)
{
    std::string message = step;
    message += ": ";
    message += error.message;
    return io::Error { error.kind, std::move(message) };
}

// Set by the accept thread when a failure of the listening socket ends it. The thread writes
// `error` and then sets `failed` (release), and writes nothing after; the owner reads `error` only
// once it has seen `failed` (acquire).
struct ListenerFailure {
    std::atomic<bool> failed { false };
    io::Error error {};
};

// Accepts clients one after another and hands each stream to the emulator's owner. Ends when the
// owner stops the listener or has gone, or at the first failure of the listener, which it leaves in
// `failure`: later clients are then refused while broadcasting goes on.
void accept_clients(listener::Listener listener, Sender<Stream> streams,
    std::shared_ptr<ListenerFailure> failure, const Wake& wake)
{
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) {
            // A stop is the owner's own doing, nothing to tell it.
            if (accepted.error().kind != io::ErrorKind::Interrupted) {
                failure->error = std::move(accepted.error());
                failure->failed.store(true, std::memory_order_release);
                wake();
            }
            return;
        }
        if (!streams.send(std::move(*accepted)))
            return;
        wake();
    }
}

// Stops the broadcaster thread and waits for it, which closes its socket.
void stop_broadcasting(broadcaster::Handle& broadcaster)
{
    if (auto thread = broadcaster.close_inner())
        thread->join();
}

}

struct Emulator::Running {
    // Keeps the broadcaster thread and its once-per-second timer alive.
    broadcaster::Handle broadcaster;
    // Streams accepted by the accept thread, waiting to be taken.
    Receiver<Stream> streams;
    // Wakes the accept thread from its waits. Its handle on the listening socket keeps the port
    // bound until the emulator is gone, even after the accept thread has ended.
    listener::Stopper accept_stopper;
    std::thread accept_thread;
    std::shared_ptr<ListenerFailure> listener_failure;
    std::shared_ptr<faults::FaultState> faults;
};

io::Result<std::pair<broadcaster::Broadcaster, listener::Listener>> create(Description description)
{
    const dac::Addressed dac {
        .mac_address = description.mac_address,
        .dac = {
            .hw_revision = description.hw_revision,
            .sw_revision = description.sw_revision,
            .buffer_capacity = description.buffer_capacity,
            .max_point_rate = description.max_point_rate,
            .status = dac::initial_dac_status(),
        },
    };
    // The broadcaster's copy never changes; the listener's travels from stream to stream.
    auto broadcaster = broadcaster::Broadcaster::create(
        dac, description.broadcaster_port, description.broadcast_ip, description.address);
    if (!broadcaster)
        return std::unexpected(broadcaster.error());
    auto listener = listener::Listener::create(dac, description.frame_rate, description.address);
    if (!listener)
        return std::unexpected(listener.error());
    return std::pair { std::move(*broadcaster), std::move(*listener) };
}

net::Ipv4Address default_broadcast_ip(net::Ipv4Address address)
{
    return address.is_loopback() ? net::Ipv4Address::LOOPBACK_BROADCAST
                                 : net::Ipv4Address::BROADCAST;
}

io::Result<Emulator> Emulator::start(
    Description description, Recording recording, Diagnostics diagnostics, Wake wake)
{
    auto created = create(description);
    if (!created) {
        io::Error error = in_step("failed to create the DAC emulator", created.error());
        if (error.kind == io::ErrorKind::AddrInUse)
            error.message += ADDRESS_IN_USE_HINT;
        return std::unexpected(std::move(error));
    }
    auto [broadcaster, listener] = std::move(*created);
    // Before the accept thread starts, so that every stream gets the same.
    listener.recording = recording;
    listener.diagnostics = diagnostics;
    listener.wake = wake;
    auto faults = std::make_shared<faults::FaultState>(diagnostics);
    listener.fault_state = faults;
    auto handle = std::move(broadcaster).spawn(std::move(diagnostics), faults);
    if (!handle)
        return std::unexpected(in_step("failed to start the broadcaster", handle.error()));
    // From here on a failure stops what has started, so that the ports are free once it returns.
    if (auto r = handle->spawn_once_per_second_timer(); !r) {
        stop_broadcasting(*handle);
        return std::unexpected(in_step("failed to start the broadcast timer", r.error()));
    }
    auto stopper = listener.stopper();
    if (!stopper) {
        stop_broadcasting(*handle);
        return std::unexpected(in_step("failed to start the accept thread", stopper.error()));
    }
    auto for_faults = listener.tcp_listener.try_clone();
    if (!for_faults) {
        stop_broadcasting(*handle);
        return std::unexpected(in_step("failed to start the accept thread", for_faults.error()));
    }
    faults->watch_listener(std::move(*for_faults));

    auto [stream_tx, stream_rx] = channel<Stream>();
    auto listener_failure = std::make_shared<ListenerFailure>();
    auto accept_thread = quorvane_base::spawn_named(ACCEPT_THREAD_NAME,
        [listener = std::move(listener), stream_tx = std::move(stream_tx), listener_failure,
            wake = std::move(wake)]() mutable {
            accept_clients(
                std::move(listener), std::move(stream_tx), std::move(listener_failure), wake);
        });
    if (!accept_thread) {
        stop_broadcasting(*handle);
        return std::unexpected(in_step("failed to start the accept thread", accept_thread.error()));
    }
    return Emulator(std::make_unique<Running>(Running {
        .broadcaster = std::move(*handle),
        .streams = std::move(stream_rx),
        .accept_stopper = std::move(*stopper),
        .accept_thread = std::move(*accept_thread),
        .listener_failure = std::move(listener_failure),
        .faults = std::move(faults),
    }));
}

Emulator::Emulator(std::unique_ptr<Running> running)
    : m_running(std::move(running))
{
}

Emulator::Emulator(Emulator&&) noexcept = default;
Emulator& Emulator::operator=(Emulator&&) noexcept = default;
Emulator::~Emulator() = default;

void Emulator::Stop::operator()(std::unique_ptr<Running>& running) const noexcept
{
    stop_broadcasting(running->broadcaster);
    // Whether it waits for a client or for a stream still held, the accept thread ends now; its
    // end closes its handle on the listening socket.
    running->accept_stopper.stop();
    running->accept_thread.join();
    running->faults->watch_listener(std::nullopt);
    // The stopper's handle goes with the rest, freeing the port, and the streams never taken are
    // closed with the channel.
    running.reset();
}

std::optional<Stream> Emulator::wait_for_client(std::chrono::milliseconds timeout)
{
    if (!m_running)
        return std::nullopt;
    return (*m_running)->streams.recv_for(timeout);
}

std::optional<Stream> Emulator::try_take()
{
    if (!m_running)
        return std::nullopt;
    auto taken = (*m_running)->streams.try_recv();
    if (!taken)
        return std::nullopt;
    return std::move(*taken);
}

void Emulator::apply(const FaultEvent& event)
{
    if (m_running)
        (*m_running)->faults->apply(event);
}

FaultsInForce Emulator::faults() const
{
    return m_running ? (*m_running)->faults->in_force() : FaultsInForce {};
}

std::optional<io::Error> Emulator::accept_error() const
{
    if (!m_running)
        return std::nullopt;
    const ListenerFailure& failure = *(*m_running)->listener_failure;
    if (!failure.failed.load(std::memory_order_acquire))
        return std::nullopt;
    return failure.error;
}

}
