#pragma once

// The emulator library: an emulated laser DAC, run in process, that announces itself by UDP once a
// second and serves one laser client at a time over TCP. Its owner takes each accepted client's
// stream and reads the frames it plays.

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane/ports.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/diagnostics.h>
#include <quorvane_dac_emulator/faults.h>
#include <quorvane_dac_emulator/frame.h>
#include <quorvane_dac_emulator/stream.h>
#include <quorvane_dac_emulator/wake.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane_dac_emulator {

// The emulated DAC's identity, limits and addresses. The defaults are what the application uses.
struct Description {
    quorvane::dac::MacAddress mac_address { { 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC } };
    // The local address that the DAC's sockets bind to: its listener, and its broadcaster, whose
    // datagrams therefore leave from it. Every interface by default; emulators bound to different
    // addresses (127.0.0.1, 127.0.0.2, ...) run side by side.
    quorvane_base::net::Ipv4Address address { quorvane_base::net::Ipv4Address::UNSPECIFIED };
    std::uint16_t hw_revision { 0 };
    std::uint16_t sw_revision { 0 };
    // In points; carried in every broadcast and sizing each stream's command buffer.
    std::uint16_t buffer_capacity { 1800 };
    // In points per second.
    std::uint32_t max_point_rate { 100000 };
    // Discovery datagrams go to this address, port `DISCOVERY_PORT`.
    quorvane_base::net::Ipv4Address broadcast_ip { quorvane_base::net::Ipv4Address::BROADCAST };
    // The broadcaster's local UDP port, on `address`.
    std::uint16_t broadcaster_port { quorvane::protocol::BROADCASTER_PORT };
    // Frames per second into which each stream's played points are cut.
    std::uint32_t frame_rate { 60 };
};

// Where a DAC bound to `address` announces itself unless told otherwise. A DAC on the loopback
// network (one of a rig on this machine, 127.0.0.k) sends to that network's own broadcast address,
// 127.255.255.255: every program on this machine hears it from the DAC's own address, on a desktop
// and in a private network namespace alike, and it never leaves the machine, whatever the routes.
// Any other DAC sends to 255.255.255.255, as the hardware does, which leaves by the interface that
// holds its address.
[[nodiscard]] quorvane_base::net::Ipv4Address default_broadcast_ip(
    quorvane_base::net::Ipv4Address address);

// What each stream hands over to a `recording::SessionRecorder`, besides its frames to its owner.
// Nothing by default, and then a stream copies nothing. Decided before the first client is
// accepted and the same for every stream.
struct Recording {
    // Every played frame with points.
    bool frames { false };
    // Every command, with its answer.
    bool commands { false };
};

// A running emulator. Clients are accepted one at a time: the next is greeted only once the stream
// of the previous one, taken from here, has been released. Destroying the emulator ends the
// announcements and the accepting, closes the streams not taken yet and turns away the clients not
// yet greeted. Once it returns both ports are free, so that the next emulator can start at once,
// and none of its threads runs. A stream taken from it keeps serving its client until its owner
// releases it, before or after the emulator; releasing it ends the stream's threads.
class Emulator {
public:
    // Binds the broadcaster's UDP port and the listener's TCP port `DAC_PORT`, starts the
    // broadcaster and its once-per-second timer, and starts accepting clients on a thread of its
    // own. An error names the step that failed ("failed to create the DAC emulator", "failed to
    // start the broadcaster", "failed to start the broadcast timer", "failed to start the accept
    // thread") and keeps the kind of the error it failed with.
    // `recording` says what every stream hands over to a recorder; `diagnostics` gets the
    // emulator's lines for people, on standard error by default; `wake` is told of every client,
    // frame and end waiting to be taken.
    [[nodiscard]] static quorvane::io::Result<Emulator> start(Description description,
        Recording recording = {}, Diagnostics diagnostics = {}, Wake wake = {});

    Emulator(Emulator&&) noexcept;
    Emulator& operator=(Emulator&&) noexcept;
    ~Emulator();

    // The stream of a client accepted since the last take, as soon as there is one; nothing once
    // `timeout` has passed without one.
    [[nodiscard]] std::optional<Stream> wait_for_client(std::chrono::milliseconds timeout);
    // The same without waiting, for a loop that has other things to wait for.
    [[nodiscard]] std::optional<Stream> try_take();

    // The failure of the listening socket that has ended the accepting, if one has: later clients
    // are refused, while the announcements and a stream already taken go on. Never waits.
    [[nodiscard]] std::optional<quorvane::io::Error> accept_error() const;

    // Puts the DAC under a fault, or takes it out of one, at once: from any thread, while a client
    // streams or not. The event goes into the current session's statistics (and so its report
    // and trace) and makes one line to the diagnostics.
    void apply(const FaultEvent& event);
    // What the DAC is under now; nothing once the emulator is moved from.
    [[nodiscard]] FaultsInForce faults() const;

private:
    struct Running;
    // Stops the emulator's threads and waits for them, so that both ports are free once it returns.
    struct Stop {
        void operator()(std::unique_ptr<Running>& running) const noexcept;
    };

    explicit Emulator(std::unique_ptr<Running> running);

    quorvane_base::Unique<std::unique_ptr<Running>, Stop> m_running;
};

}
