#pragma once

// A laser client that shows one still picture: it plays the picture's N points at N x 60 points
// per second, so that every frame of the DAC holds the whole picture, and keeps the DAC's buffer
// topped up with whole pictures so that it never runs dry and no frame is cut short.

#include <quorvane/protocol/command.h>
#include <quorvane_base/net/socket.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace net = quorvane_base::net;
using quorvane::protocol::DacPoint;

class PictureClient {
public:
    static constexpr std::uint32_t FRAME_RATE = 60;
    // The DAC's buffer is kept this many points short of full, so that no data command is cut and
    // the buffer holds whole pictures only.
    static constexpr std::size_t HEADROOM = 300;

    // Connects to the DAC at `dac` and reads its greeting. Throws if either fails.
    // `buffer_capacity` is the DAC's: the client keeps it filled but for `HEADROOM`. A picture of
    // a few points fills the default 1800 for seconds; one of hundreds needs a larger buffer to
    // stay ahead of a sanitized DAC on a loaded machine, where the feeder may not run for a tenth
    // of a second.
    explicit PictureClient(std::vector<DacPoint> picture, std::size_t buffer_capacity = 1800,
        net::Ipv4Address dac = net::Ipv4Address::LOCALHOST);
    PictureClient(const PictureClient&) = delete;
    PictureClient& operator=(const PictureClient&) = delete;
    ~PictureClient();

    [[nodiscard]] const std::array<std::uint8_t, 22>& greeting() const { return m_greeting; }
    [[nodiscard]] net::SocketAddressV4 local_address() const { return m_local; }

    // Prepares, fills the buffer, begins, and from then on keeps the buffer filled from a thread
    // of its own. Every answer must be ACK for the command sent; anything else is noted in
    // `problems`.
    void play();
    // Ends the connection in order, after every answer has been read (unread answers would make
    // the close a reset).
    void disconnect();

    // What went against the protocol so far, one line each.
    [[nodiscard]] std::vector<std::string> problems();
    // The error with which the DAC ended the connection while the client was feeding it.
    [[nodiscard]] std::optional<std::string> ended_by();
    // The light engine's flags in the DAC's latest answer.
    [[nodiscard]] std::uint16_t light_engine_flags();

private:
    // Sends one command and reads its answer; false when the connection failed.
    template <typename Command> bool exchange(const Command& command, std::uint8_t opcode);
    [[nodiscard]] bool top_up();
    void feed();
    void stop_feeding();
    void note(std::string problem);

    std::vector<DacPoint> m_picture;
    // Points kept in the DAC's buffer.
    std::size_t m_reserve;
    // Empty once disconnected.
    std::optional<net::TcpStream> m_connection;
    std::array<std::uint8_t, 22> m_greeting {};
    net::SocketAddressV4 m_local;
    // Written by whichever thread talks to the DAC at the time (the caller, then the feeder).
    std::uint16_t m_fullness { 0 };

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping { false };
    std::vector<std::string> m_problems;
    std::optional<std::string> m_ended_by;
    std::uint16_t m_light_engine_flags { 0 };
    std::thread m_feeder;
};

}
