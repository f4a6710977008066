#pragma once

// A laser client's stream, as the emulator hands it to its owner once the client has been greeted.

#include <quorvane/dac.h>
#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_base/unique.h>
#include <quorvane_dac_emulator/frame.h>
#include <quorvane_dac_emulator/statistics.h>

#include <memory>

namespace quorvane_dac_emulator {

// The DAC that serves a stream, as a recording names it.
struct DacIdentity {
    // The DAC's address as its client reached it: the one it is bound to, or for a DAC bound to
    // every interface the one the client chose.
    quorvane_base::net::Ipv4Address address {};
    quorvane::dac::MacAddress mac_address {};

    friend bool operator==(const DacIdentity&, const DacIdentity&) = default;
};

// The owner's handle on the running stream of the client most recently accepted. Releasing it
// ends the stream and sends the DAC state back to the listener, which then accepts the next
// client.
class Stream {
public:
    // The library's side of the stream while it is open: the stream thread's handle and the way
    // back to the listener. Only the library makes and reads it.
    struct Running;

    // Made by the emulator for each client it greets.
    Stream(std::unique_ptr<Running> running, quorvane_base::net::SocketAddressV4 peer,
        DacIdentity dac = {});
    Stream(Stream&&) noexcept;
    // Closes the stream this one held, if any, before taking the other's.
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // The client's address.
    [[nodiscard]] quorvane_base::net::SocketAddressV4 peer_addr() const { return m_peer; }
    // The DAC serving it.
    [[nodiscard]] const DacIdentity& dac() const { return m_dac; }

    // A further reader of the stream's frames.
    [[nodiscard]] Output output() const;

    // What the session has done so far, read without slowing it; kept after the stream's release
    // by whoever holds it, final once the frames' end marker has been taken.
    [[nodiscard]] std::shared_ptr<const SessionStatistics> statistics() const;

    // Shuts the connection down, waits for the stream thread, sends the DAC state back to the
    // listener and returns the error that ended the stream. Only once: releasing the stream closes
    // it too, and a second close stops the program.
    quorvane::io::Error close();

    // Null once the stream is closed. For the library's recorder, which takes the stream's
    // hand-offs from it.
    [[nodiscard]] const Running* running() const;

private:
    struct Close {
        void operator()(std::unique_ptr<Running>& running) const noexcept;
    };

    quorvane_base::Unique<std::unique_ptr<Running>, Close> m_running;
    quorvane_base::net::SocketAddressV4 m_peer;
    DacIdentity m_dac;
};

}
