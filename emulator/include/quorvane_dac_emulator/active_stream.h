#pragma once

// A laser client's stream, as the emulator hands it to its owner once the client has been greeted.

#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/frame.h>
#include <quorvane_dac_emulator/statistics.h>

#include <memory>

namespace quorvane_dac_emulator::recording {
class SessionRecorder;
}

namespace quorvane_dac_emulator::listener {

namespace io = quorvane::io;
namespace net = quorvane_base::net;

struct Listener;

// The owner's handle on the running stream of the client most recently accepted. Releasing it
// ends the stream and sends the DAC state back to the listener, which then accepts the next
// client.
class ActiveStream {
public:
    ActiveStream(ActiveStream&&) noexcept;
    // Closes the stream this one held, if any, before taking the other's.
    ActiveStream& operator=(ActiveStream&&) noexcept;
    ~ActiveStream();

    // The client's address.
    [[nodiscard]] net::SocketAddressV4 peer_addr() const { return m_peer; }

    // A further handle onto the stream's frames.
    [[nodiscard]] stream::output::Output output() const;

    // What the session has done so far, read without slowing it; kept after the stream's release
    // by whoever holds it, final once the frames' end marker has been taken.
    [[nodiscard]] std::shared_ptr<const SessionStatistics> statistics() const;

    // Shuts the connection down, waits for the stream thread, pushes the DAC state into the return
    // queue and returns the error that ended the stream.
    io::Error close_inner();

private:
    friend struct Listener;
    // Takes the stream's hand-offs of frames and commands.
    friend class recording::SessionRecorder;

    // The stream's handle and the queue that takes its DAC state back to the listener.
    struct Open;
    struct Close {
        void operator()(std::unique_ptr<Open>& open) const noexcept;
    };

    ActiveStream(std::unique_ptr<Open> open, net::SocketAddressV4 peer);

    [[nodiscard]] static io::Error close(Open& open);

    quorvane_base::Unique<std::unique_ptr<Open>, Close> m_open;
    net::SocketAddressV4 m_peer;
};

}
