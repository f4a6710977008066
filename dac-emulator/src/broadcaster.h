#pragma once

// The discovery broadcaster: once per second one `DacBroadcast` datagram announcing the emulated
// DAC. A broadcaster thread owns the socket and sends a datagram for every tick that a timer
// thread puts into their channel.

#include "channel.h"
#include "dac.h"
#include "io.h"
#include "net/socket.h"
#include "protocol.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane_dac_emulator::broadcaster {

namespace io = quorvane::io;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

// Where discovery datagrams go, on whatever address they are sent to.
inline constexpr std::uint16_t BROADCAST_PORT = 7654;

enum class Message {
    // Send one broadcast now.
    Send,
    // Leave the message loop; the broadcaster thread ends.
    Close,
};

// Stops its timer thread when destroyed, without waiting for it: the thread sees the flag at its
// next tick, at most a second later.
class Timer {
public:
    Timer(std::shared_ptr<std::atomic<bool>> closed, std::thread thread)
        : m_closed(std::move(closed))
        , m_thread(std::move(thread))
    {
    }
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { release(); }

    void close();

private:
    void release();

    // Written by `close` on the owner's thread, read by the timer thread before every tick.
    // Relaxed is enough: the flag guards no other data, and a tick sent just after the store is
    // harmless.
    std::shared_ptr<std::atomic<bool>> m_closed;
    std::thread m_thread;
};

// Starts a timer thread that sends `Send` on `tx` at once and then once a second.
[[nodiscard]] io::Result<Timer> spawn_once_per_second_timer(Sender<Message> tx);

// The application's control of a running broadcaster. Destroying it stops the broadcaster thread
// and the timer; neither is waited for.
class Handle {
public:
    Handle(Sender<Message> tx, std::thread thread);
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    // Starts a timer, replacing the running one, whose last tick may still go out.
    [[nodiscard]] io::Result<void> spawn_once_per_second_timer();
    // Asks the broadcaster thread to stop and gives up its join handle, which only the first call
    // returns.
    [[nodiscard]] std::optional<std::thread> close_inner();

private:
    struct ThreadSlot {
        std::mutex mutex;
        std::optional<std::thread> thread;
    };
    struct TimerSlot {
        std::mutex mutex;
        std::optional<Timer> timer;
    };

    void release();

    Sender<Message> m_tx;
    // Null only in a moved-from handle, which then does nothing.
    std::shared_ptr<ThreadSlot> m_thread;
    std::shared_ptr<TimerSlot> m_timer;
};

class Broadcaster {
public:
    // Binds a UDP socket to 0.0.0.0:`broadcaster_port` with broadcasting allowed, addressed to
    // `broadcast_ip`:7654. `dac` is kept as it is for good: every datagram carries it.
    [[nodiscard]] static io::Result<Broadcaster> create(
        dac::Addressed dac, std::uint16_t broadcaster_port, net::Ipv4Address broadcast_ip);

    [[nodiscard]] protocol::DacBroadcast create_broadcast() const;
    // Sends one datagram.
    [[nodiscard]] io::Result<void> send();
    // Sends a datagram for every `Send` until `Close` or the last sender's end. A failed send is
    // retried at the next `Send`; standard error gets one line when sends start failing and one
    // when they go out again.
    void run(Receiver<Message> rx);
    // Moves the broadcaster onto its own thread, which waits for ticks.
    [[nodiscard]] io::Result<Handle> spawn() &&;

    [[nodiscard]] net::SocketAddressV4 broadcast_addr() const { return m_broadcast_addr; }
    [[nodiscard]] io::Result<net::SocketAddressV4> local_addr() const
    {
        return m_socket.local_addr();
    }

private:
    Broadcaster(dac::Addressed dac, net::UdpSocket socket, net::SocketAddressV4 broadcast_addr)
        : m_dac(dac)
        , m_socket(std::move(socket))
        , m_broadcast_addr(broadcast_addr)
    {
    }

    dac::Addressed m_dac;
    net::UdpSocket m_socket;
    net::SocketAddressV4 m_broadcast_addr;
    std::array<std::uint8_t, protocol::DacBroadcast::SIZE> m_buffer {};
};

}
