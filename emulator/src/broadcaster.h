#pragma once

// The discovery broadcaster: once per second one `DacBroadcast` datagram announcing the emulated
// DAC. A broadcaster thread owns the socket and sends a datagram for every tick that a timer
// thread puts into their channel.

#include "channel.h"
#include "faults/state.h"

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane/protocol.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/diagnostics.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvane_dac_emulator::broadcaster {

namespace io = quorvane::io;
namespace net = quorvane_base::net;
namespace dac = quorvane::dac;
namespace protocol = quorvane::protocol;

enum class Message {
    // Send one broadcast now.
    Send,
    // Leave the message loop; the broadcaster thread ends.
    Close,
};

// What a timer's owner and its thread share: the stop request, which also cuts short the thread's
// wait for its next tick, so that a stopped timer ends at once and can be joined.
struct TimerStop {
    std::mutex mutex;
    std::condition_variable requested_now;
    bool requested { false };
};

// Stops its timer thread when destroyed and waits for it, which takes no longer than a tick's send.
class Timer {
public:
    Timer(std::shared_ptr<TimerStop> stop, std::thread thread)
        : m_running(Running { std::move(stop), std::move(thread) })
    {
    }

private:
    struct Running {
        std::shared_ptr<TimerStop> stop;
        std::thread thread;
    };
    struct Stop {
        void operator()(Running& running) const noexcept;
    };

    quorvane_base::Unique<Running, Stop> m_running;
};

// Starts a timer thread that sends `Send` on `tx` at once and then once a second.
[[nodiscard]] io::Result<Timer> spawn_once_per_second_timer(Sender<Message> tx);

// The application's control of a running broadcaster. Destroying it stops the broadcaster thread
// and the timer, and waits for both: the broadcaster serves the ticks queued before it ends.
class Handle {
public:
    Handle(Sender<Message> tx, std::thread thread);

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
    struct Running {
        Sender<Message> tx;
        std::shared_ptr<ThreadSlot> thread;
        std::shared_ptr<TimerSlot> timer;
    };
    // Closes and releases the broadcaster thread; the timer stops with the last owner of its slot.
    struct Release {
        void operator()(Running& running) const noexcept;
    };

    [[nodiscard]] static std::optional<std::thread> close_inner(Running& running);

    quorvane_base::Unique<Running, Release> m_running;
};

class Broadcaster {
public:
    // Binds a UDP socket to `address`:`broadcaster_port` with broadcasting allowed, addressed to
    // `broadcast_ip`:`DISCOVERY_PORT`; its datagrams leave from `address`, unless that is 0.0.0.0.
    // `dac` is kept as it is for good: every datagram carries it.
    [[nodiscard]] static io::Result<Broadcaster> create(dac::Addressed dac,
        std::uint16_t broadcaster_port, net::Ipv4Address broadcast_ip,
        net::Ipv4Address address = net::Ipv4Address::UNSPECIFIED);

    [[nodiscard]] protocol::DacBroadcast create_broadcast() const;
    // Sends one datagram.
    [[nodiscard]] io::Result<void> send();
    // Sends a datagram for every `Send` until `Close` or the last sender's end. A failed send is
    // retried at the next `Send`; `diagnostics` gets one line when sends start failing and one
    // when they go out again. While a link down of `faults` lasts, ticks send nothing.
    void run(Receiver<Message> rx, const Diagnostics& diagnostics = {},
        const faults::FaultState* faults = nullptr);
    // Moves the broadcaster onto its own thread, which waits for ticks.
    [[nodiscard]] io::Result<Handle> spawn(Diagnostics diagnostics = {},
        std::shared_ptr<const faults::FaultState> faults = nullptr) &&;

    [[nodiscard]] net::SocketAddressV4 broadcast_addr() const { return m_broadcast_addr; }
    [[nodiscard]] io::Result<net::SocketAddressV4> local_addr() const
    {
        return m_socket.local_addr();
    }

private:
    // Why a send fails, when it is that the socket's own address has left the machine; empty
    // otherwise.
    [[nodiscard]] std::string address_gone() const;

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
