#include "broadcaster.h"

#include <quorvane_base/thread.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane_dac_emulator::broadcaster {

using quorvane_base::spawn_named;

namespace {

constexpr const char* BROADCASTER_THREAD_NAME = "qdac-broadcast";
constexpr const char* TIMER_THREAD_NAME = "qdac-timer";
constexpr auto TICK_INTERVAL = std::chrono::seconds(1);

void request_stop(TimerStop& stop)
{
    {
        std::lock_guard lock(stop.mutex);
        stop.requested = true;
    }
    stop.requested_now.notify_one();
}

}

void Timer::Stop::operator()(Running& running) const noexcept
{
    request_stop(*running.stop);
    running.thread.join();
}

io::Result<Timer> spawn_once_per_second_timer(Sender<Message> tx)
{
    auto stop = std::make_shared<TimerStop>();
    auto thread = spawn_named(TIMER_THREAD_NAME, [stop, tx = std::move(tx)]() mutable {
        std::unique_lock lock(stop->mutex);
        while (!stop->requested) {
            lock.unlock();
            // A failed send means that the broadcaster thread has ended.
            if (!tx.send(Message::Send))
                return;
            lock.lock();
            stop->requested_now.wait_for(lock, TICK_INTERVAL, [&] { return stop->requested; });
        }
    });
    if (!thread)
        return std::unexpected(thread.error());
    return Timer(std::move(stop), std::move(*thread));
}

Handle::Handle(Sender<Message> tx, std::thread thread)
    : m_running(Running {
        .tx = std::move(tx),
        .thread = std::make_shared<ThreadSlot>(),
        .timer = std::make_shared<TimerSlot>(),
    })
{
    m_running->thread->thread = std::move(thread);
}

void Handle::Release::operator()(Running& running) const noexcept
{
    if (auto thread = close_inner(running))
        thread->join();
}

io::Result<void> Handle::spawn_once_per_second_timer()
{
    TimerSlot& slot = *m_running->timer;
    // std::mutex cannot be poisoned by a failing holder, so locking cannot fail here. The lock is
    // held throughout so that concurrent replacements happen one after the other.
    std::lock_guard lock(slot.mutex);
    slot.timer.reset();
    auto timer = broadcaster::spawn_once_per_second_timer(m_running->tx);
    if (!timer)
        return std::unexpected(timer.error());
    slot.timer = std::move(*timer);
    return {};
}

std::optional<std::thread> Handle::close_inner()
{
    if (!m_running)
        return std::nullopt;
    return close_inner(*m_running);
}

std::optional<std::thread> Handle::close_inner(Running& running)
{
    // The broadcaster thread has ended already if an earlier close stopped it.
    (void)running.tx.send(Message::Close);
    std::lock_guard lock(running.thread->mutex);
    return std::exchange(running.thread->thread, std::nullopt);
}

io::Result<Broadcaster> Broadcaster::create(dac::Addressed dac, std::uint16_t broadcaster_port,
    net::Ipv4Address broadcast_ip, net::Ipv4Address address)
{
    net::SocketAddressV4 broadcast_addr { broadcast_ip, protocol::DISCOVERY_PORT };
    auto socket = net::UdpSocket::bind({ address, broadcaster_port });
    if (!socket)
        return std::unexpected(socket.error());
    if (auto r = socket->set_broadcast(true); !r)
        return std::unexpected(r.error());
    return Broadcaster(dac, std::move(*socket), broadcast_addr);
}

protocol::DacBroadcast Broadcaster::create_broadcast() const
{
    return protocol::DacBroadcast {
        .mac_address = m_dac.mac_address.to_array(),
        .hw_revision = m_dac->hw_revision,
        .sw_revision = m_dac->sw_revision,
        .buffer_capacity = m_dac->buffer_capacity,
        .max_point_rate = m_dac->max_point_rate,
        .dac_status = m_dac->status.to_protocol(),
    };
}

io::Result<void> Broadcaster::send()
{
    protocol::ByteWriter writer(m_buffer);
    if (auto r = protocol::write_bytes(writer, create_broadcast()); !r)
        return r;
    // A datagram is sent whole or not at all, so the count is not worth checking.
    if (auto sent = m_socket.send_to(m_buffer, m_broadcast_addr); !sent)
        return std::unexpected(sent.error());
    return {};
}

std::string Broadcaster::address_gone() const
{
    auto local = m_socket.local_addr();
    if (!local || local->ip == net::Ipv4Address::UNSPECIFIED)
        return {};
    // Binding another socket to the address is how to ask whether it is still this machine's.
    auto probe = net::UdpSocket::bind({ local->ip, 0 });
    if (probe || probe.error().kind != io::ErrorKind::AddrNotAvailable)
        return {};
    return " (" + local->ip.to_string() + " is no longer an address of this machine)";
}

void Broadcaster::run(
    Receiver<Message> rx, const Diagnostics& diagnostics, const faults::FaultState* faults)
{
    // A DAC announces itself for as long as it runs, so a network that is down for a while (a
    // dropped link, a route being changed) only costs the ticks it lasts. It is reported once per
    // outage rather than once per tick.
    std::uint64_t failed_sends = 0;
    while (auto message = rx.recv()) {
        switch (*message) {
        case Message::Send:
            if (faults && faults->link_down_until())
                break;
            if (auto sent = send(); !sent) {
                if (failed_sends++ == 0)
                    diagnostics.report("broadcast failed: " + sent.error().message + address_gone()
                        + "; retrying every second");
            } else if (failed_sends != 0) {
                diagnostics.report("broadcast resumed after " + std::to_string(failed_sends)
                    + (failed_sends == 1 ? " failed send" : " failed sends"));
                failed_sends = 0;
            }
            break;
        case Message::Close:
            return;
        }
    }
}

io::Result<Handle> Broadcaster::spawn(
    Diagnostics diagnostics, std::shared_ptr<const faults::FaultState> faults) &&
{
    auto [tx, rx] = channel<Message>();
    auto thread = spawn_named(BROADCASTER_THREAD_NAME,
        [broadcaster = std::move(*this), rx = std::move(rx), diagnostics = std::move(diagnostics),
            faults = std::move(faults)]() mutable {
            broadcaster.run(std::move(rx), diagnostics, faults.get());
        });
    if (!thread)
        return std::unexpected(thread.error());
    return Handle(std::move(tx), std::move(*thread));
}

}
