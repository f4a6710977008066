#pragma once

// The control API, for test suites in any language: HTTP/1.1 with JSON on an address and port of
// the command line's, on threads of its own. Each DAC is reached through its `DacBoard`, which
// the program's thread keeps up to date and which the server's threads only read, or ask its
// emulator's thread-safe calls of; nothing here is ever waited on by a DAC's stream or output
// processor.
//   GET    /dacs               every DAC's state
//   POST   /dacs/K/faults      one fault event for DAC K (from 1), answered with its state after
//   DELETE /dacs/K/faults      every condition of DAC K ended
//   GET    /dacs/K/sessions    DAC K's ended sessions, with their reports
//   GET    /                   the live view's page
//   GET    /live               the live view's server-sent events, until the viewer goes:
//     rig    first, once: {"dacs": [{"dac", "address", "mac_address"}, …]}
//     state  every STATE_PERIOD: {"dacs": [what GET /dacs gives], "viewer": {"frames_sent",
//            "frames_missed"}}, the frames played that this viewer was not sent
//     frame  each DAC's newest frame, at most 60 a second: {"dac", "frame" (its number among the
//            frames that DAC has played, from 1), "point_rate", "points"}, the points in the
//            order played as base64 of 8 bytes each: x and y int16 little-endian, then r, g and
//            b, the top 8 bits of each, then a 0 byte
//   At most MAX_VIEWERS at once, each on a thread of its own; one more is answered 503. A viewer
//   whose socket does not drain for IDLE_TIMEOUT is dropped.

#include "live_view.h"

#include <quorvane/io.h>
#include <quorvane_base/net/socket.h>
#include <quorvane_dac_emulator/dac_emulator.h>
#include <quorvane_dac_emulator/statistics.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dac_emulator {

// One DAC as the control API sees it.
class DacBoard {
public:
    // How many ended sessions it keeps; older ones are only counted.
    static constexpr std::size_t SESSIONS_KEPT = 1000;

    // `emulator` must outlive every server that reads this board.
    DacBoard(std::uint32_t number, const quorvane_dac_emulator::Description& description,
        quorvane_dac_emulator::Emulator& emulator);

    // The program's thread, as its sessions begin and end. `folder` holds the session's recording
    // with its report, if it was recorded.
    void session_started(quorvane_base::net::SocketAddressV4 client,
        std::shared_ptr<const quorvane_dac_emulator::SessionStatistics> statistics);
    void session_ended(std::uint64_t number, const quorvane_dac_emulator::StatisticsSnapshot& ended,
        std::optional<std::filesystem::path> folder);

    // Any thread.
    // Its number, address and MAC address.
    [[nodiscard]] nlohmann::ordered_json identity() const;
    [[nodiscard]] nlohmann::ordered_json state() const;
    [[nodiscard]] nlohmann::ordered_json sessions() const;
    void apply(const quorvane_dac_emulator::FaultEvent& event) { m_emulator.apply(event); }
    // Ends each condition in force that an event can end: clock drift, latency, an open interlock,
    // over-temperature. A link down or a stall runs its time out.
    void end_faults();

private:
    struct EndedSession {
        std::uint64_t number { 0 };
        std::string client;
        nlohmann::ordered_json statistics;
        std::optional<std::filesystem::path> folder;
    };

    const std::uint32_t m_number;
    const std::string m_address;
    const std::string m_mac_address;
    quorvane_dac_emulator::Emulator& m_emulator;

    // Held only to copy or change what it guards, never while calling out.
    mutable std::mutex m_mutex;
    std::optional<std::string> m_client;
    std::shared_ptr<const quorvane_dac_emulator::SessionStatistics> m_statistics;
    std::deque<EndedSession> m_ended;
    std::uint64_t m_ended_not_kept { 0 };
};

// A session's statistics as the control API gives them.
[[nodiscard]] nlohmann::ordered_json statistics_json(
    const quorvane_dac_emulator::StatisticsSnapshot& statistics);
// The faults a DAC is under, as the events that would put a DAC under them now: a link down or a
// stall with the seconds it has left.
[[nodiscard]] nlohmann::ordered_json faults_json(
    const quorvane_dac_emulator::FaultsInForce& faults);

class ControlServer {
public:
    static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
    // Requests are served by this many threads at least; a connection holds one while it is
    // open, at most `IDLE_TIMEOUT` without a request, so that stuck clients cost threads of the
    // server alone.
    static constexpr std::size_t WORKERS = 4;
    static constexpr std::chrono::seconds IDLE_TIMEOUT { 2 };
    // Viewers hold a thread each for as long as they watch: as many more, so that however many
    // watch, the workers are left to the rest.
    static constexpr std::size_t THREADS = WORKERS + LiveFrames::MAX_VIEWERS;

    // Binds `address` alone (port 0 for any free one) and starts serving `boards` and their
    // frames from `live`, which must outlive the server. An error says what failed.
    [[nodiscard]] static quorvane::io::Result<ControlServer> start(
        quorvane_base::net::SocketAddressV4 address, std::vector<DacBoard*> boards,
        LiveFrames& live);

    ControlServer(ControlServer&&) noexcept;
    ControlServer& operator=(ControlServer&&) noexcept;
    // Stops serving, ends every viewer's stream, and joins every thread of the server.
    ~ControlServer();

    // Where it serves, with the port it bound.
    [[nodiscard]] quorvane_base::net::SocketAddressV4 address() const;

private:
    struct Running;
    explicit ControlServer(std::unique_ptr<Running> running);

    std::unique_ptr<Running> m_running;
};

}
